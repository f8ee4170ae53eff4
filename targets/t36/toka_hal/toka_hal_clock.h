// The clock tree: 160 MHz from the 16 MHz crystal through PLL1, and the
// kernel clocks of the peripherals that ask for their frequency.
#pragma once

#include <cstdint>

typedef enum {
    TokaHalClockHwSdMmc12 = 0,
    TokaHalClockHwSAI1 = 1,
} TokaHalClockHW;

// Core clock of the reset oscillator (4 MHz); 1 ms system tick, interrupt off.
void toka_hal_clock_init_early(void);
// Does nothing: the clock tree is left as it is before a jump.
void toka_hal_clock_deinit_early(void);
// Oscillators, voltage range, flash latency, PLL1 and the bus prescalers;
// 160 MHz core clock and a 1 ms tick with its interrupt on. Waits without
// limit for every ready flag.
void toka_hal_clock_init(void);
// Kernel clock of `hw` in Hz (160000000). A clock tree other than the one
// set up here is a fatal check; an unknown id crashes with "Unknown hardware".
uint32_t toka_hal_clock_get_freq(TokaHalClockHW hw);
// The core clock recorded by the last initialisation step.
uint32_t toka_hal_clock_get_core_freq(void);
