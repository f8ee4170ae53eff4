// Kernel software timer; the callback runs in the kernel's timer task.
#pragma once

#include <toka/core/base.h>

typedef enum : uint32_t {
    TokaTimerTypeOnce = 0,
    TokaTimerTypePeriodic = 1,
} TokaTimerType;

typedef void (*TokaTimerCallback)(void* context);
typedef struct TokaTimer TokaTimer;

TokaTimer* toka_timer_alloc(TokaTimerCallback callback, TokaTimerType type, void* context);
// Sets the period to `ticks` and (re)starts the timer.
TokaStatus toka_timer_start(TokaTimer* timer, uint32_t ticks);
TokaStatus toka_timer_stop(TokaTimer* timer);
bool toka_timer_is_running(TokaTimer* timer);
