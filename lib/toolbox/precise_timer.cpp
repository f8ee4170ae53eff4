/*
 * Keeps a deadline as a start reading of the 32-bit cycle counter plus a length in cycles, and
 * compares differences rather than absolute counts.
 */
#include <toka/core/check.h>
#include <toolbox/precise_timer.h>
#include <toolbox/toolbox_hal.h>

PreciseTimer precise_timer_create(uint32_t timeout_us) {
    // Multiplied in 64 bits so the check sees an overflow; at 160 cycles per microsecond the limit
    // is 26843545 us.
    uint64_t cycles = uint64_t{timeout_us} * toka_hal_cpu_get_cycles_per_us();
    toka_check(cycles <= UINT32_MAX);
    PreciseTimer timer;
    timer.start_cycles = toka_hal_cpu_get_cycle_count();
    timer.timeout_cycles = static_cast<uint32_t>(cycles);
    return timer;
}

bool precise_timer_is_expired(const PreciseTimer* timer) {
    toka_check(timer != nullptr);
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 is 0x20 cycles.
    uint32_t elapsed = toka_hal_cpu_get_cycle_count() - timer->start_cycles;
    return elapsed >= timer->timeout_cycles;
}

bool precise_timer_wait_for(const PreciseTimer* timer, PreciseTimerCondition condition_cb,
                            void* context) {
    toka_check(timer != nullptr && condition_cb != nullptr);
    for (;;) {
        bool held = condition_cb(context);
        // Read after the condition, so one that holds too late yields false; the condition runs at
        // least once even with a zero timeout.
        bool expired = precise_timer_is_expired(timer);
        if (held) return !expired;
        if (expired) return false;
    }
}
