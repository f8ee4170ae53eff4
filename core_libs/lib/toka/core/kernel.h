// Kernel services: context queries, the tick and delays.
#pragma once

#include <toka/core/base.h>

// True in an interrupt handler or with interrupts masked; before the
// scheduler starts only the interrupt state counts.
bool toka_kernel_is_irq_or_masked(void);
// True while the scheduler runs.
bool toka_kernel_is_running(void);
// Kernel tick counter (1 tick = 1 ms).
uint32_t toka_get_tick(void);
// The tick rate is 1000 Hz, so this is the identity.
uint32_t toka_ms_to_ticks(uint32_t milliseconds);
// Blocks the calling thread for `ticks`; 0 yields. Thread context only.
void toka_delay_tick(uint32_t ticks);
// Blocks for at least `milliseconds` (ms + 1 ticks) in a thread; spins in
// interrupts, with interrupts masked or before the scheduler runs.
void toka_delay_ms(uint32_t milliseconds);
// Spins on the cycle counter for `microseconds`.
void toka_delay_us(uint32_t microseconds);
