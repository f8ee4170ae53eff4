// One-shot or periodic timers whose callbacks run in an event loop's thread.
// Every change (start, restart, stop, free) is queued and applied by the loop
// between callbacks, so a timer may be changed or freed from its own callback.
// All functions: owner thread of the loop only.
#pragma once

#include <toka/core/base.h>
#include <toka/core/event_loop.h>

typedef enum : uint32_t {
    TokaEventLoopTimerTypeOnce = 0,
    TokaEventLoopTimerTypePeriodic = 1,
} TokaEventLoopTimerType;

typedef enum : uint32_t {
    TokaEventLoopTimerRequestNone = 0,
    TokaEventLoopTimerRequestStart = 1,
    TokaEventLoopTimerRequestStop = 2,
    TokaEventLoopTimerRequestFree = 3,
} TokaEventLoopTimerRequest;

typedef struct TokaEventLoopTimer TokaEventLoopTimer;
typedef void (*TokaEventLoopTimerCallback)(void* context);

TokaEventLoopTimer* toka_event_loop_timer_alloc(TokaEventLoop* loop,
                                                TokaEventLoopTimerCallback callback,
                                                TokaEventLoopTimerType type, void* context);
void toka_event_loop_timer_free(TokaEventLoopTimer* timer);  // the timer must not be used after
void toka_event_loop_timer_start(TokaEventLoopTimer* timer, uint32_t interval);
void toka_event_loop_timer_restart(TokaEventLoopTimer* timer);
void toka_event_loop_timer_stop(TokaEventLoopTimer* timer);
// These reflect the last request the loop applied, not a merely queued one.
uint32_t toka_event_loop_timer_get_remaining_time(TokaEventLoopTimer* timer);
uint32_t toka_event_loop_timer_get_interval(TokaEventLoopTimer* timer);
bool toka_event_loop_timer_is_running(TokaEventLoopTimer* timer);
