/*
 * Runs an event loop's timers in two stages. Public calls only record a request on the timer,
 * queue it and raise the timer flag; toka_event_loop_timer_process_queue later applies the
 * requests, and it alone starts, stops or releases timers. Started timers sit in a list sorted by
 * remaining time, so the wait time and the expiry check need to look only at its head. An expiry
 * runs one callback and returns, which lets the loop apply requests made by that callback before
 * the next one runs.
 */
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/event_loop_i.h>
#include <toka/core/event_loop_timer.h>
#include <toka/core/kernel.h>

#include <cstdlib>
#include <new>

// Unsigned subtraction keeps this right when the tick counter wraps: with start_time 0xFFFFFFF0,
// now 0x10 and interval 100, elapsed is 32 and 68 ticks remain. An overdue timer gives 0, not a
// negative value.
static uint32_t toka_event_loop_timer_remaining(const TokaEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

// The request queue is changed without a critical section, so public calls have to come from the
// loop's own thread; a call from elsewhere is a fatal check.
static void toka_event_loop_timer_check(TokaEventLoopTimer* timer) {
    toka_check(timer);
    toka_check(timer->owner);
    toka_check(timer->owner->thread_id == toka_thread_get_current_id());
}

TokaEventLoopTimer* toka_event_loop_timer_alloc(TokaEventLoop* loop,
                                                TokaEventLoopTimerCallback callback,
                                                TokaEventLoopTimerType type, void* context) {
    toka_check(loop);
    toka_check(loop->thread_id == toka_thread_get_current_id());
    toka_check(callback);
    toka_check(type == TokaEventLoopTimerTypeOnce || type == TokaEventLoopTimerTypePeriodic);
    TokaEventLoopTimer* timer =
        static_cast<TokaEventLoopTimer*>(malloc(sizeof(TokaEventLoopTimer)));
    // Value-initialises the raw memory from malloc, so the links start null, `active` false and
    // the intervals 0.
    new (timer) TokaEventLoopTimer();
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == TokaEventLoopTimerTypePeriodic;
    timer->request = TokaEventLoopTimerRequestNone;
    return timer;
}

// A timer has one set of queue links and one request field, so it is queued at most once. A
// replaced request loses its place and the new one goes to the tail.
static void toka_event_loop_timer_enqueue(TokaEventLoopTimer* timer,
                                          TokaEventLoopTimerRequest request) {
    TokaEventLoop* loop = timer->owner;
    if (timer->request != TokaEventLoopTimerRequestNone) {
        // Free is final: a further request on the timer is fatal, including a second free.
        toka_check(timer->request != TokaEventLoopTimerRequestFree);
        loop->timer_queue.remove(timer);  // the new request replaces the old one
    }
    timer->request = request;
    loop->timer_queue.push_back(timer);
    toka_event_loop_raise(loop, TokaEventLoopFlagTimer);
}

void toka_event_loop_timer_start(TokaEventLoopTimer* timer, uint32_t interval) {
    toka_event_loop_timer_check(timer);
    toka_check(timer->request != TokaEventLoopTimerRequestFree);
    timer->next_interval = interval;
    toka_event_loop_timer_enqueue(timer, TokaEventLoopTimerRequestStart);
}

void toka_event_loop_timer_restart(TokaEventLoopTimer* timer) {
    toka_event_loop_timer_check(timer);
    toka_check(timer->request != TokaEventLoopTimerRequestFree);
    // Uses the interval last applied, not one still queued: if 100 is in effect and a start with
    // 200 is waiting, a restart replaces that start and the timer runs with 100.
    timer->next_interval = timer->interval;
    toka_event_loop_timer_enqueue(timer, TokaEventLoopTimerRequestStart);
}

void toka_event_loop_timer_stop(TokaEventLoopTimer* timer) {
    toka_event_loop_timer_check(timer);
    toka_event_loop_timer_enqueue(timer, TokaEventLoopTimerRequestStop);
}

void toka_event_loop_timer_free(TokaEventLoopTimer* timer) {
    toka_event_loop_timer_check(timer);
    toka_event_loop_timer_enqueue(timer, TokaEventLoopTimerRequestFree);
}

uint32_t toka_event_loop_timer_get_remaining_time(TokaEventLoopTimer* timer) {
    toka_event_loop_timer_check(timer);
    // `active` is not consulted, so a stopped timer still reports what its last start time and
    // interval give; one that was never started reports 0.
    return toka_event_loop_timer_remaining(timer, toka_get_tick());
}

uint32_t toka_event_loop_timer_get_interval(TokaEventLoopTimer* timer) {
    toka_event_loop_timer_check(timer);
    return timer->interval;
}

bool toka_event_loop_timer_is_running(TokaEventLoopTimer* timer) {
    toka_event_loop_timer_check(timer);
    return timer->active;
}

// Keeps timer_list ordered by remaining time; equal times keep scheduling
// order.
static void toka_event_loop_timer_schedule(TokaEventLoop* loop, TokaEventLoopTimer* timer) {
    // One `now` serves every comparison. The order stays valid as time passes, because all
    // remaining times shrink together and stop at 0. Scanning from the tail, a new timer with 50
    // left goes after the last 50 in 10, 50, 50, while one with 20 left goes after the 10.
    TokaCriticalSection critical;
    const uint32_t now = toka_get_tick();
    const uint32_t remaining = toka_event_loop_timer_remaining(timer, now);
    TokaEventLoopTimer* pos = loop->timer_list.tail;
    while (pos && toka_event_loop_timer_remaining(pos, now) > remaining) {
        pos = pos->timer_list.prev;
    }
    loop->timer_list.insert_after(pos, timer);
}

// The head expires first, so its remaining time is the longest the loop may sleep; 0 means a timer
// is already due.
uint32_t toka_event_loop_timer_get_wait_time(TokaEventLoop* loop) {
    if (loop->timer_list.empty()) return TokaWaitForever;
    return toka_event_loop_timer_remaining(loop->timer_list.head, toka_get_tick());
}

void toka_event_loop_timer_process_queue(TokaEventLoop* loop) {
    while (TokaEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        // Unlinked for every kind of request: a start needs a new sorted position, and a freed
        // timer must not stay reachable from the list.
        if (timer->active) {
            TokaCriticalSection critical;
            loop->timer_list.remove(timer);
        }
        switch (timer->request) {
            case TokaEventLoopTimerRequestStart:
                timer->active = true;
                // The interval may change only here, while the timer is out of timer_list;
                // changing it in place would break the sort order.
                timer->interval = timer->next_interval;
                timer->start_time = toka_get_tick();
                timer->request = TokaEventLoopTimerRequestNone;
                toka_event_loop_timer_schedule(loop, timer);
                break;
            case TokaEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = TokaEventLoopTimerRequestNone;
                break;
            case TokaEventLoopTimerRequestFree:
                timer->~TokaEventLoopTimer();
                free(timer);
                break;
            default:
                // A queued timer always carries a request, so any other value means its state is
                // corrupt.
                toka_crash();
        }
    }
}

bool toka_event_loop_timer_process_expired(TokaEventLoop* loop) {
    TokaEventLoopTimer* timer = loop->timer_list.head;
    if (!timer) return false;
    const uint32_t now = toka_get_tick();
    if (now - timer->start_time < timer->interval) return false;
    // A queued stop or free wins over the expiry; a queued start does not.
    if (timer->request == TokaEventLoopTimerRequestStop ||
        timer->request == TokaEventLoopTimerRequestFree) {
        return false;
    }
    {
        TokaCriticalSection critical;
        loop->timer_list.remove(timer);
    }
    if (timer->periodic) {
        // Skip the periods missed while the loop was busy, keeping the phase.
        if (timer->interval) {
            // With interval 100, start_time 1000 and now 1350, three whole periods have passed:
            // start_time becomes 1300 and the next expiry is at 1400, with one callback for all
            // three.
            timer->start_time += ((now - timer->start_time) / timer->interval) * timer->interval;
        } else {
            // An interval of 0 would divide by zero above; such a timer is simply due again at
            // once.
            timer->start_time = now;
        }
        // Relinked before the callback, so the callback sees the timer as running and can queue a
        // stop or restart for it.
        toka_event_loop_timer_schedule(loop, timer);
    } else {
        timer->active = false;
    }
    // The timer is out of the list or rescheduled by now, and a free from the callback is only
    // queued, so `timer` remains valid throughout the call.
    timer->callback(timer->context);
    return true;
}
