// Processor facilities: cycle counter, system reset, debugger state, halt.
#pragma once

#include <cstdint>

void toka_hal_cortex_init_early(void);
// Requests a system reset through the application interrupt and reset
// control register; does not return.
[[noreturn]] void toka_hal_cortex_system_reset(void);

// 32-bit free-running cycle counter of the core (160 MHz).
uint32_t toka_hal_cpu_get_cycle_count(void);
// Busy-waits until the cycle counter has advanced by `cycles` since its
// first read here (a read per iteration, as a plain loop on the counter).
void toka_hal_cpu_delay_cycles(uint32_t cycles);
// Core clock / 1000000.
uint32_t toka_hal_cpu_get_cycles_per_us(void);

// True when a debugger has enabled the core's halting debug.
bool toka_hal_cortex_is_debugger_attached(void);
// Number of the exception being served; 0 in thread mode.
uint32_t toka_hal_cortex_get_exception_number(void);

// Keep (or stop keeping) the debug interface alive in low-power modes.
void toka_hal_debug_enable(void);
void toka_hal_debug_disable(void);
bool toka_hal_debug_is_enabled(void);

// Stops the processor for good with interrupts disabled: a breakpoint
// followed by wait-for-interrupt when `breakpoint`, else wait-for-interrupt.
[[noreturn]] void toka_hal_cortex_halt(bool breakpoint);
