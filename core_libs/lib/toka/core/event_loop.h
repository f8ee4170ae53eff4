// Per-thread event loop: waits on subscribed objects (message queues, stream
// buffers, semaphores), loop timers, a periodic tick and custom event bits;
// every callback runs in the owning thread, one at a time.
#pragma once

#include <toka/core/base.h>
#include <toka/core/event_loop_link.h>
#include <toka/core/message_queue.h>
#include <toka/core/semaphore.h>
#include <toka/core/stream_buffer.h>

// Bits of the loop thread's notification slot 2.
typedef enum : uint32_t {
    TokaEventLoopFlagEvent = (1 << 0),  // waiting list not empty
    TokaEventLoopFlagStop = (1 << 1),
    TokaEventLoopFlagTimer = (1 << 2),  // timer requests queued
    TokaEventLoopFlagPending = (1 << 3),
    TokaEventLoopFlagCustom = (1 << 4),
} TokaEventLoopFlag;

#define TokaEventLoopFlagAll                                                   \
    (TokaEventLoopFlagEvent | TokaEventLoopFlagStop | TokaEventLoopFlagTimer | \
     TokaEventLoopFlagPending | TokaEventLoopFlagCustom)

typedef enum : uint32_t {
    TokaEventLoopStateStopped = 0,
    TokaEventLoopStateRunning = 1,
} TokaEventLoopState;

typedef enum : uint32_t {
    TokaEventLoopProcessStatusComplete = 0,
    TokaEventLoopProcessStatusIncomplete = 1,
    TokaEventLoopProcessStatusFreeLater = 2,
} TokaEventLoopProcessStatus;

typedef struct TokaEventLoop TokaEventLoop;

// `object` is the subscribed queue, stream buffer or semaphore.
typedef void (*TokaEventLoopEventCallback)(void* object, void* context);
typedef void (*TokaEventLoopTickCallback)(void* context);
typedef void (*TokaEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*TokaEventLoopPendingCallback)(void* context);

// Owner thread only (the thread that allocated the loop).
TokaEventLoop* toka_event_loop_alloc(void);
void toka_event_loop_free(TokaEventLoop* loop);
void toka_event_loop_run(TokaEventLoop* loop);
TokaEventLoopState toka_event_loop_get_state(TokaEventLoop* loop);

void toka_event_loop_subscribe(TokaEventLoop* loop, void* object,
                               const TokaEventLoopContract* contract, TokaEventLoopEvent event,
                               TokaEventLoopEventCallback callback, void* callback_context);
void toka_event_loop_subscribe_message_queue(TokaEventLoop* loop, TokaMessageQueue* queue,
                                             TokaEventLoopEvent event,
                                             TokaEventLoopEventCallback callback, void* context);
void toka_event_loop_subscribe_stream_buffer(TokaEventLoop* loop, TokaStreamBuffer* stream_buffer,
                                             TokaEventLoopEvent event,
                                             TokaEventLoopEventCallback callback, void* context);
void toka_event_loop_subscribe_semaphore(TokaEventLoop* loop, TokaSemaphore* semaphore,
                                         TokaEventLoopEvent event,
                                         TokaEventLoopEventCallback callback, void* context);
void toka_event_loop_unsubscribe(TokaEventLoop* loop, void* object);

// A null callback disables the tick; otherwise `interval` must be non-zero.
void toka_event_loop_tick_set(TokaEventLoop* loop, uint32_t interval,
                              TokaEventLoopTickCallback callback, void* context);
void toka_event_loop_set_custom_event_callback(TokaEventLoop* loop,
                                               TokaEventLoopCustomCallback callback, void* context);

// Any thread or interrupt.
void toka_event_loop_stop(TokaEventLoop* loop);
void toka_event_loop_set_custom_event(TokaEventLoop* loop, uint32_t events);
// Any thread (not interrupts): runs `callback(context)` in the loop's thread.
void toka_event_loop_pend_callback(TokaEventLoop* loop, TokaEventLoopPendingCallback callback,
                                   void* context);
