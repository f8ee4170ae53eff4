/*
 * Wraps the kernel's tick, state and delay calls so that callers need not know their context. The
 * interrupt test picks the matching tick call and decides whether a millisecond delay blocks or
 * spins.
 */
#include <kernel/kernel.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_cortex.h>

bool toka_kernel_is_irq_or_masked(void) {
    if (k_in_isr()) return true;
    if (k_scheduler_state() == KSchedulerState::NotStarted) return false;
    return k_irq_masked();
}

bool toka_kernel_is_running(void) { return k_scheduler_state() != KSchedulerState::NotStarted; }

uint32_t toka_get_tick(void) {
    return toka_kernel_is_irq_or_masked() ? k_tick_get_from_isr() : k_tick_get();
}

uint32_t toka_ms_to_ticks(uint32_t milliseconds) { return milliseconds; }

void toka_delay_tick(uint32_t ticks) {
    toka_check(!toka_kernel_is_irq_or_masked());
    // The idle task must always stay ready to run, so it may not block.
    toka_check(k_task_current() != k_task_idle_handle());
    k_task_delay(ticks);
}

void toka_delay_ms(uint32_t milliseconds) {
    if (!toka_kernel_is_irq_or_masked() && toka_kernel_is_running()) {
        // One extra tick: the first tick boundary may be only moments away.
        if (milliseconds >= 1 && milliseconds <= 0xFFFFFFFCU) {
            toka_delay_tick(milliseconds + 1);
        } else {
            toka_delay_tick(milliseconds);
        }
    } else {
        for (uint32_t i = 0; i < milliseconds; i++) {
            toka_delay_us(1000);
        }
    }
}

void toka_delay_us(uint32_t microseconds) {
    const uint32_t cycles_per_us = toka_hal_cpu_get_cycles_per_us();
    // Keeps the product within 32 bits: at 64 cycles per microsecond the argument must be below
    // 67108863.
    toka_check(microseconds < 0xFFFFFFFFU / cycles_per_us);
    toka_hal_cpu_delay_cycles(microseconds * cycles_per_us);
}
