/*
 * Runs the event loop of one thread: object events, timers, custom events, pending callbacks and
 * stop requests all arrive as bits in one notification slot of its task. A notifier first stores
 * its item or data under a critical section and then raises the bit; the run function sleeps on
 * the slot and calls the handlers in the owner thread. Links, the waiting list, custom events and
 * the pending queue are shared and need that lock, while the subscription map belongs to the
 * owner. Freeing requires a stopped loop with no subscription waiting and no timers left.
 */
#include <kernel/kernel.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/event_loop.h>
#include <toka/core/event_loop_i.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>

#include <cstdlib>
#include <cstring>
#include <new>

#define TAG "TokaEventLoop"

namespace {
// The slot belongs to the task, not to the loop, and alloc and free wipe it, so two loops on one
// thread would lose each other's wakes.
constexpr uint32_t kNotifyEventLoopSlot = 2;
}

// ---- Subscription map
// --------------------------------------------------------

// Index of the first entry whose object address is not below `object`.
static size_t toka_event_loop_tree_lower_bound(const TokaEventLoopTree* tree, const void* object) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(object);
    // Binary search over addresses in ascending order. For 0x10, 0x20, 0x30 and key 0x20, the
    // first middle is 1, which makes hi 1; then middle 0 is below the key, which makes lo 1, the
    // answer. If all addresses are below the key the result equals count, so callers must test the
    // index before reading.
    size_t lo = 0;
    size_t hi = tree->count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(tree->items[mid]->object) < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

static TokaEventLoopItem* toka_event_loop_tree_find(const TokaEventLoopTree* tree,
                                                    const void* object) {
    const size_t index = toka_event_loop_tree_lower_bound(tree, object);
    if (index < tree->count && tree->items[index]->object == object) return tree->items[index];
    return nullptr;
}

static void toka_event_loop_tree_insert(TokaEventLoopTree* tree, TokaEventLoopItem* item) {
    if (tree->count == tree->capacity) {
        // Capacity goes 4, 8, 16 and so on, so most insertions need no reallocation.
        const size_t capacity = tree->capacity ? tree->capacity * 2 : 4;
        tree->items = static_cast<TokaEventLoopItem**>(
            realloc(tree->items, capacity * sizeof(TokaEventLoopItem*)));
        tree->capacity = capacity;
    }
    const size_t index = toka_event_loop_tree_lower_bound(tree, item->object);
    // Opens a gap that keeps the array sorted, which the search relies on. The ranges overlap,
    // hence memmove: inserting at index 1 of 3 entries shifts two pointers. Equal addresses are
    // not looked for here; the subscribing code has ruled them out.
    memmove(&tree->items[index + 1], &tree->items[index],
            (tree->count - index) * sizeof(TokaEventLoopItem*));
    tree->items[index] = item;
    tree->count++;
}

// Only takes the item out of the map and hands it to the caller, who decides when to free it.
// Returns null when the object has no entry.
static TokaEventLoopItem* toka_event_loop_tree_remove(TokaEventLoopTree* tree, const void* object) {
    const size_t index = toka_event_loop_tree_lower_bound(tree, object);
    if (index >= tree->count || tree->items[index]->object != object) return nullptr;
    TokaEventLoopItem* item = tree->items[index];
    memmove(&tree->items[index], &tree->items[index + 1],
            (tree->count - index - 1) * sizeof(TokaEventLoopItem*));
    tree->count--;
    return item;
}

// ---- Notification
// ----------------------------------------------------------------

void toka_event_loop_raise(TokaEventLoop* loop, uint32_t flags) {
    KTask* task = static_cast<KTask*>(loop->thread_id);
    if (k_in_isr()) {
        bool woken = false;
        k_notify_from_isr(task, kNotifyEventLoopSlot, flags, KNotifyAction::SetBits, nullptr,
                          &woken);
        k_yield_from_isr(woken);
    } else {
        k_notify(task, kNotifyEventLoopSlot, flags, KNotifyAction::SetBits, nullptr);
    }
}

static void toka_event_loop_item_notify(TokaEventLoopItem* item) {
    toka_assert(item);
    TokaCriticalSection critical;
    toka_assert(item->owner);
    TokaEventLoop* loop = item->owner;
    // An item stands in the list at most once, so a burst of notifications leads to a single
    // dispatch.
    if (!loop->waiting_list.contains(item)) {
        loop->waiting_list.push_back(item);
    }
    toka_event_loop_raise(loop, TokaEventLoopFlagEvent);
}

void toka_event_loop_link_notify(TokaEventLoopLink* link, TokaEventLoopEvent event) {
    toka_assert(link);
    // Held from reading the link until the item is queued; otherwise the owner thread could
    // unsubscribe and free the item in between.
    TokaCriticalSection critical;
    if (event & TokaEventLoopEventIn) {
        if (link->item_in) toka_event_loop_item_notify(link->item_in);
    } else if (event & TokaEventLoopEventOut) {
        if (link->item_out) toka_event_loop_item_notify(link->item_out);
    } else {
        toka_crash();
    }
}

// ---- Allocation
// ----------------------------------------------------------------

static bool toka_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    // Turns the thread's exit signal into a stop request, so the run function returns in its own
    // thread.
    if (signal == TokaSignalExit) {
        toka_event_loop_stop(static_cast<TokaEventLoop*>(context));
        return true;
    }
    return false;
}

static void toka_event_loop_check_owner(TokaEventLoop* loop) {
    toka_check(loop);
    toka_check(loop->thread_id == toka_thread_get_current_id());
}

TokaEventLoop* toka_event_loop_alloc(void) {
    TokaThread* thread = toka_thread_get_current();
    toka_check(thread);
    TokaEventLoop* loop = static_cast<TokaEventLoop*>(malloc(sizeof(TokaEventLoop)));
    new (loop) TokaEventLoop();
    loop->thread_id = toka_thread_get_id(thread);
    loop->state = TokaEventLoopStateStopped;

    KTask* task = static_cast<KTask*>(loop->thread_id);
    // Removes bits left in the slot by earlier use, which would otherwise wake the new loop for
    // nothing or stop it at once.
    k_notify_state_clear(task, kNotifyEventLoopSlot);
    k_notify_value_clear(task, kNotifyEventLoopSlot, 0xFFFFFFFFU);

    // A callback the thread already has is kept; the exit signal then does not stop this loop by
    // itself.
    if (!toka_thread_get_signal_callback(thread)) {
        toka_thread_set_signal_callback(thread, toka_event_loop_signal_callback, loop);
    }
    return loop;
}

void toka_event_loop_free(TokaEventLoop* loop) {
    toka_event_loop_check_owner(loop);
    toka_check(loop->state == TokaEventLoopStateStopped);

    TokaThread* thread = toka_thread_get_current();
    // Removes the callback only if it is the loop's own, since its context is about to be freed.
    if (toka_thread_get_signal_callback(thread) == toka_event_loop_signal_callback) {
        toka_thread_set_signal_callback(thread, nullptr, nullptr);
    }

    // Timer requests still in the queue are handled before the timer list is required to be empty.
    toka_event_loop_timer_process_queue(loop);
    toka_check(loop->timer_list.empty());
    toka_check(loop->waiting_list.empty());

    free(loop->tree.items);
    // Callbacks still pending are dropped without being called, and their contexts are left
    // untouched.
    while (loop->pending_head) {
        TokaEventLoopPendingQueueItem* next = loop->pending_head->next;
        free(loop->pending_head);
        loop->pending_head = next;
    }

    KTask* task = static_cast<KTask*>(loop->thread_id);
    const uint32_t bits = k_notify_value_clear(task, kNotifyEventLoopSlot, 0xFFFFFFFFU);
    k_notify_state_clear(task, kNotifyEventLoopSlot);
    if (bits) {
        toka_log_print_format(TokaLogLevelDebug, TAG, "Some events were not processed: 0x%lx",
                              (unsigned long)bits);
    }

    // The object was built by placement new in malloc memory, so it is destroyed by hand before
    // the block is freed.
    loop->~TokaEventLoop();
    free(loop);
}

TokaEventLoopState toka_event_loop_get_state(TokaEventLoop* loop) {
    toka_check(loop);
    return loop->state;
}

// ---- Subscriptions
// -------------------------------------------------------------

static TokaEventLoopItem** toka_event_loop_link_slot(TokaEventLoopLink* link,
                                                     TokaEventLoopEvent event) {
    // The mask strips the edge and once flags. What remains must be exactly one direction; both
    // together, or neither, crash.
    const uint32_t direction = event & TokaEventLoopEventMask;
    if (direction == TokaEventLoopEventIn) return &link->item_in;
    if (direction == TokaEventLoopEventOut) return &link->item_out;
    toka_crash();
}

void toka_event_loop_subscribe(TokaEventLoop* loop, void* object,
                               const TokaEventLoopContract* contract, TokaEventLoopEvent event,
                               TokaEventLoopEventCallback callback, void* callback_context) {
    toka_event_loop_check_owner(loop);
    toka_check(object);
    toka_check(callback);
    toka_assert(contract);

    // The map belongs to the owner thread; only the link and the waiting
    // list are shared with notifiers.
    toka_check(toka_event_loop_tree_find(&loop->tree, object) == nullptr);
    TokaEventLoopItem* item = static_cast<TokaEventLoopItem*>(malloc(sizeof(TokaEventLoopItem)));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = callback_context;

    const TokaEventLoopEvent direction =
        static_cast<TokaEventLoopEvent>(event & TokaEventLoopEventMask);
    TokaEventLoopLink* link = contract->get_link(object);
    toka_event_loop_tree_insert(&loop->tree, item);
    {
        TokaCriticalSection critical;
        TokaEventLoopItem** slot = toka_event_loop_link_slot(link, event);
        // Each direction of an object has room for one subscriber, whichever loop it belongs to.
        toka_check(*slot == nullptr);
        *slot = item;
        // A level subscription to an object that is already ready, such as a queue holding a
        // message, might never see another notification, so it is queued at once. Doing this in
        // the section that fills the slot leaves no gap in which a change could go unnoticed.
        if (!(event & TokaEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
            toka_event_loop_item_notify(item);
        }
    }
}

void toka_event_loop_subscribe_message_queue(TokaEventLoop* loop, TokaMessageQueue* queue,
                                             TokaEventLoopEvent event,
                                             TokaEventLoopEventCallback callback, void* context) {
    toka_event_loop_subscribe(loop, queue, &toka_message_queue_event_loop_contract, event, callback,
                              context);
}

void toka_event_loop_subscribe_stream_buffer(TokaEventLoop* loop, TokaStreamBuffer* stream_buffer,
                                             TokaEventLoopEvent event,
                                             TokaEventLoopEventCallback callback, void* context) {
    toka_event_loop_subscribe(loop, stream_buffer, &toka_stream_buffer_event_loop_contract, event,
                              callback, context);
}

void toka_event_loop_subscribe_semaphore(TokaEventLoop* loop, TokaSemaphore* semaphore,
                                         TokaEventLoopEvent event,
                                         TokaEventLoopEventCallback callback, void* context) {
    toka_event_loop_subscribe(loop, semaphore, &toka_semaphore_event_loop_contract, event, callback,
                              context);
}

// The object must still exist here, because its link is looked up through the contract.
// Unsubscribe before freeing it.
void toka_event_loop_unsubscribe(TokaEventLoop* loop, void* object) {
    toka_event_loop_check_owner(loop);
    TokaEventLoopItem* item = toka_event_loop_tree_remove(&loop->tree, object);
    toka_check(item);
    toka_check(item->owner == loop);
    bool release = false;
    {
        TokaCriticalSection critical;
        TokaEventLoopItem** slot =
            toka_event_loop_link_slot(item->contract->get_link(object), item->event);
        toka_check(*slot == item);
        *slot = nullptr;
        // A waiting item must leave the list too, or the loop would later dispatch freed memory.
        if (loop->waiting_list.contains(item)) loop->waiting_list.remove(item);
        // True when called during the item's own dispatch, which goes on reading the item after
        // its callback returns, so freeing it now would be too early.
        if (loop->current_item == item) {
            item->owner = nullptr;  // the dispatcher releases it after the callback
        } else {
            release = true;
        }
    }
    if (release) free(item);
}

// ---- Tick, custom events, pending callbacks
// ----------------------------------------

void toka_event_loop_tick_set(TokaEventLoop* loop, uint32_t interval,
                              TokaEventLoopTickCallback callback, void* context) {
    toka_event_loop_check_owner(loop);
    // A null callback switches the tick off, and the interval is then ignored. An interval of 0
    // would be due in every round.
    if (callback) toka_check(interval != 0);
    loop->tick.interval = callback ? interval : 0;
    loop->tick.callback = callback;
    loop->tick.callback_context = callback ? context : nullptr;
    loop->tick.prev_time = toka_get_tick();
}

static uint32_t toka_event_loop_tick_get_wait_time(TokaEventLoop* loop) {
    if (!loop->tick.callback) return TokaWaitForever;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFFB to 5 gives 10,
    // so an interval of 15 leaves 5 to wait.
    const uint32_t elapsed = toka_get_tick() - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

// With interval 100, previous time 1000 and now 1350, three rounds move the previous time to 1100,
// 1200 and 1300 and call back each time; the loop then sleeps for the remaining 50.
static void toka_event_loop_tick_process(TokaEventLoop* loop) {
    if (!loop->tick.callback) return;
    if (toka_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    // Fixed phase: missed periods are delivered one per iteration.
    loop->tick.prev_time += loop->tick.interval;
    // Called after the phase has moved on, so a callback may set a new tick without having its
    // start time altered afterwards.
    loop->tick.callback(loop->tick.callback_context);
}

void toka_event_loop_set_custom_event_callback(TokaEventLoop* loop,
                                               TokaEventLoopCustomCallback callback,
                                               void* context) {
    toka_event_loop_check_owner(loop);
    toka_check(callback);
    bool waiting;
    {
        TokaCriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        // Events set while there was no callback have stayed stored, but their wake may be used
        // up, so it is raised again.
        waiting = loop->custom.events != 0;
    }
    if (waiting) toka_event_loop_raise(loop, TokaEventLoopFlagCustom);
}

void toka_event_loop_set_custom_event(TokaEventLoop* loop, uint32_t events) {
    toka_check(loop);
    {
        TokaCriticalSection critical;
        // Events accumulate until the loop takes them: 0x1 and then 0x4 can arrive as one call
        // with 0x5.
        loop->custom.events |= events;
    }
    toka_event_loop_raise(loop, TokaEventLoopFlagCustom);
}

static void toka_event_loop_custom_process(TokaEventLoop* loop) {
    // Without a callback the events are left in place for the one set later.
    if (!loop->custom.callback) return;
    uint32_t events;
    {
        // Reading and clearing in one section keeps an event set by another thread from being
        // wiped unseen. The callback runs outside it, with interrupts and other threads free to go
        // on.
        TokaCriticalSection critical;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

void toka_event_loop_pend_callback(TokaEventLoop* loop, TokaEventLoopPendingCallback callback,
                                   void* context) {
    toka_check(loop);
    toka_check(callback);
    toka_check(!toka_kernel_is_irq_or_masked());
    TokaEventLoopPendingQueueItem* node =
        static_cast<TokaEventLoopPendingQueueItem*>(malloc(sizeof(TokaEventLoopPendingQueueItem)));
    // The next pointer is not written here: the heap hands out zero-filled memory, so the node
    // already ends the list.
    node->callback = callback;
    node->context = context;
    {
        TokaCriticalSection critical;
        // Appending at the tail makes callbacks run in the order they were pended.
        if (loop->pending_tail) {
            loop->pending_tail->next = node;
        } else {
            loop->pending_head = node;
        }
        loop->pending_tail = node;
    }
    toka_event_loop_raise(loop, TokaEventLoopFlagPending);
}

// Empties the whole queue in one pass, because many additions may share a single wake. Callbacks
// run unlocked and may pend more, which join the same pass; one that always pends itself again
// would keep the loop from reaching its timers or a stop.
static void toka_event_loop_pending_process(TokaEventLoop* loop) {
    for (;;) {
        TokaEventLoopPendingQueueItem* node;
        {
            TokaCriticalSection critical;
            node = loop->pending_head;
            if (!node) return;
            loop->pending_head = node->next;
            if (!loop->pending_head) loop->pending_tail = nullptr;
        }
        TokaEventLoopPendingCallback callback = node->callback;
        void* context = node->context;
        free(node);
        callback(context);
    }
}

// ---- Dispatch
// -----------------------------------------------------------------

static TokaEventLoopProcessStatus toka_event_loop_dispatch(TokaEventLoop* loop,
                                                           TokaEventLoopItem* item) {
    // Must be set before the unsubscribe below: it makes that call mark the item by clearing its
    // owner instead of freeing it. Ending a once subscription before its callback also lets the
    // callback subscribe the object again.
    loop->current_item = item;
    if (item->event & TokaEventLoopEventFlagOnce) {
        toka_event_loop_unsubscribe(loop, item->object);
    }

    TokaEventLoopProcessStatus status = TokaEventLoopProcessStatusComplete;
    if (item->event & TokaEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else {
        const TokaEventLoopEvent direction =
            static_cast<TokaEventLoopEvent>(item->event & TokaEventLoopEventMask);
        // The level is read again because another thread may have emptied or filled the object
        // since the notification.
        if (item->contract->get_level(item->object, direction)) {
            item->callback(item->object, item->callback_context);
            // The owner is tested first: if the callback unsubscribed, it may have freed the
            // object as well, and the level must not be read. A queue of three messages whose
            // callback takes one each time gives Incomplete, Incomplete, Complete.
            if (item->owner && item->contract->get_level(item->object, direction)) {
                status = TokaEventLoopProcessStatusIncomplete;
            }
        }
    }

    loop->current_item = nullptr;
    if (!item->owner) status = TokaEventLoopProcessStatusFreeLater;
    return status;
}

static void toka_event_loop_process_waiting_list(TokaEventLoop* loop) {
    TokaEventLoopItem* item;
    {
        TokaCriticalSection critical;
        item = loop->waiting_list.pop_front();
    }
    // The wake can outlive its item, for instance when the item was unsubscribed after being
    // queued.
    if (!item) return;

    switch (toka_event_loop_dispatch(loop, item)) {
        case TokaEventLoopProcessStatusComplete:
            break;
        case TokaEventLoopProcessStatusIncomplete:
            // Puts the item back at the end of the list, so other waiting items get their turn
            // before it.
            toka_event_loop_item_notify(item);
            break;
        case TokaEventLoopProcessStatusFreeLater:
            free(item);
            break;
    }

    bool more;
    {
        TokaCriticalSection critical;
        more = !loop->waiting_list.empty();
    }
    // One item per wake; the rest wait for the next iteration, after timers
    // and the tick had their turn.
    if (more) toka_event_loop_raise(loop, TokaEventLoopFlagEvent);
}

// ---- Run
// -------------------------------------------------------------------------

void toka_event_loop_stop(TokaEventLoop* loop) {
    toka_check(loop);
    // Only requests the stop; the loop ends when it next reads its bits. Raised before a run, the
    // bit stays in the slot and ends that run at its first wait.
    toka_event_loop_raise(loop, TokaEventLoopFlagStop);
}

void toka_event_loop_run(TokaEventLoop* loop) {
    toka_event_loop_check_owner(loop);
    // Starts the period afresh, so time spent stopped does not count as missed ticks.
    if (loop->tick.callback) loop->tick.prev_time = toka_get_tick();
    loop->state = TokaEventLoopStateRunning;

    // A stop drops the other bits of its wake; raise again whatever is still
    // waiting from an earlier run so nothing is stranded.
    uint32_t leftover = 0;
    {
        TokaCriticalSection critical;
        if (!loop->waiting_list.empty()) leftover |= TokaEventLoopFlagEvent;
        if (!loop->timer_queue.empty()) leftover |= TokaEventLoopFlagTimer;
        if (loop->pending_head) leftover |= TokaEventLoopFlagPending;
        if (loop->custom.events && loop->custom.callback) leftover |= TokaEventLoopFlagCustom;
    }
    if (leftover) toka_event_loop_raise(loop, leftover);

    for (;;) {
        const uint32_t timer_wait = toka_event_loop_timer_get_wait_time(loop);
        const uint32_t tick_wait = toka_event_loop_tick_get_wait_time(loop);
        // The wait-forever value is the largest 32-bit number, so taking the minimum needs no
        // special case when a timer or the tick is absent.
        const uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t bits = 0;
        // Nothing is cleared on entry, so bits raised while handlers were running end this wait
        // immediately; the bits received are cleared on the way out.
        if (k_notify_wait(kNotifyEventLoopSlot, 0, TokaEventLoopFlagAll, &bits, wait)) {
            if (bits & TokaEventLoopFlagStop) {
                loop->state = TokaEventLoopStateStopped;
                return;
            }
            if (bits & TokaEventLoopFlagEvent) toka_event_loop_process_waiting_list(loop);
            if (bits & TokaEventLoopFlagTimer) toka_event_loop_timer_process_queue(loop);
            if (bits & TokaEventLoopFlagPending) toka_event_loop_pending_process(loop);
            if (bits & TokaEventLoopFlagCustom) toka_event_loop_custom_process(loop);
        }
        // Reached after a timeout as well as after a wake. The tick gets its turn only in a round
        // where this returns false; an overdue tick makes the next wait 0, so it is tried again
        // without delay.
        if (!toka_event_loop_timer_process_expired(loop)) {
            toka_event_loop_tick_process(loop);
        }
    }
}
