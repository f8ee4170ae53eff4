// Microsecond deadlines on the CPU cycle counter.
#pragma once

#include <cstdint>

typedef struct {
    uint32_t start_cycles;
    uint32_t timeout_cycles;
} PreciseTimer;

typedef bool (*PreciseTimerCondition)(void* context);

PreciseTimer precise_timer_create(uint32_t timeout_us);
bool precise_timer_is_expired(const PreciseTimer* timer);
// Polls `condition_cb` until it holds or the timer expires; true only when
// the condition held before the deadline.
bool precise_timer_wait_for(const PreciseTimer* timer, PreciseTimerCondition condition_cb,
                            void* context);
