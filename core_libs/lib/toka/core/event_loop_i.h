// Internals shared by the event loop and its timers.
#pragma once

#include <toka/core/event_loop.h>
#include <toka/core/event_loop_timer.h>
#include <toka/core/intrusive_list.h>
#include <toka/core/thread.h>

struct TokaEventLoopItem {
    TokaEventLoop* owner;  // null once the item is to be released after its callback
    TokaEventLoopEvent event;
    void* object;
    const TokaEventLoopContract* contract;
    TokaEventLoopEventCallback callback;
    void* callback_context;
    TokaListLinks<TokaEventLoopItem> waiting;
};

// One timer can sit in both loop lists at once, which is why it carries two sets of links:
// timer_list while it is counting down, and timer_queue while a request waits to be applied.
struct TokaEventLoopTimer {
    TokaEventLoop* owner;
    TokaEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    // Tick at which the current period began; a periodic timer moves it forward by whole
    // intervals, not to the time of the callback.
    uint32_t start_time;
    // Holds the interval of a queued start. It is copied to `interval` only when the loop applies
    // the request, so the sort order of timer_list stays valid until then.
    uint32_t next_interval;
    TokaListLinks<TokaEventLoopTimer> timer_list;
    TokaListLinks<TokaEventLoopTimer> timer_queue;
    TokaEventLoopTimerRequest request;
    // True while the timer is linked into timer_list, so it decides whether the timer has to be
    // unlinked before a request is applied.
    bool active;
    bool periodic;
};

typedef struct TokaEventLoopPendingQueueItem {
    TokaEventLoopPendingCallback callback;
    void* context;
    struct TokaEventLoopPendingQueueItem* next;
} TokaEventLoopPendingQueueItem;

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    TokaEventLoopTickCallback callback;
    void* callback_context;
} TokaEventLoopTick;

typedef struct {
    uint32_t events;
    TokaEventLoopCustomCallback callback;
    void* context;
} TokaEventLoopCustom;

// Subscriptions sorted by object address, for lookup by binary search.
typedef struct {
    TokaEventLoopItem** items;
    size_t count;
    size_t capacity;
} TokaEventLoopTree;

using TokaEventLoopWaitingList = TokaList<TokaEventLoopItem, &TokaEventLoopItem::waiting>;
using TokaEventLoopTimerList = TokaList<TokaEventLoopTimer, &TokaEventLoopTimer::timer_list>;
using TokaEventLoopTimerQueue = TokaList<TokaEventLoopTimer, &TokaEventLoopTimer::timer_queue>;

struct TokaEventLoop {
    TokaThreadId thread_id;
    volatile TokaEventLoopState state;
    TokaEventLoopItem* volatile current_item;
    TokaEventLoopTree tree;
    TokaEventLoopWaitingList waiting_list;
    TokaEventLoopTimerList timer_list;
    TokaEventLoopTimerQueue timer_queue;
    TokaEventLoopPendingQueueItem* pending_head;
    TokaEventLoopPendingQueueItem* pending_tail;
    TokaEventLoopTick tick;
    TokaEventLoopCustom custom;
};

// Sets `flags` in the loop thread's notification slot; any context.
void toka_event_loop_raise(TokaEventLoop* loop, uint32_t flags);

// Timer side, used by the loop.
uint32_t toka_event_loop_timer_get_wait_time(TokaEventLoop* loop);
// Drains the whole queue and may release timers, so no timer pointer held across this call can be
// relied on.
void toka_event_loop_timer_process_queue(TokaEventLoop* loop);
// Runs at most one callback per call and returns true if it did.
bool toka_event_loop_timer_process_expired(TokaEventLoop* loop);
