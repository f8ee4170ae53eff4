// Software timers and the timer task "TimersSrv". Every timer command, and
// every function call deferred from an interrupt, goes through the task's
// command queue; the task runs the callbacks of expired timers.
#include <cstring>
#include <new>

#include "kernel_i.h"

using kern::k;

namespace {

enum class Op : uint8_t { Start, Stop, ChangePeriod, Delete, Call };

// One layout serves each Op; fields that an operation does not use are null or 0.
struct Command {
    Op op;
    KTimer* timer;
    uint64_t value;  // Start: tick of the request; ChangePeriod: the period
    KPendedFunction fn;
    void* param1;
    uint32_t param2;
};

uint8_t command_storage[K_TIMER_QUEUE_LENGTH * sizeof(Command)];

// Creates the queue on first use, so timers can be commanded before k_scheduler_start.
KQueue* commands() {
    if (!k.timer_queue_ready) kern::timer_queue_init();
    return reinterpret_cast<KQueue*>(&k.timer_queue_block);
}

// Creation sets the magic and Delete clears it, so a deleted timer is caught in the calling code
// instead of later in the timer task.
KTimer* checked(KTimer* t) {
    K_ASSERT(t != nullptr && t->magic == kern::TIMER_MAGIC);
    return t;
}

// Unlinking first lets an active timer be restarted. The list is sorted by absolute expiry, so its
// head is the next timer due.
void arm(KTimer* t, uint64_t expiry) {
    kern::list_remove(&t->node);
    kern::list_insert(&k.active_timers, &t->node, expiry);
    t->active = true;
}

void disarm(KTimer* t) {
    kern::list_remove(&t->node);
    t->active = false;
}

bool post(const Command& c, KTick wait) {
    // Before the scheduler runs nobody can wait; commands queue up for the
    // timer task's first run.
    if (k_scheduler_state() != KSchedulerState::Running) wait = 0;
    return k_queue_send(commands(), &c, wait);
}

// The head is read afresh each round because arming changes the order. With period 10, expiry 100
// and tick 125, the callback runs for 100, 110 and 120, and the timer is then armed for 130.
void run_expired() {
    while (!kern::list_empty(&k.active_timers) && k.active_timers.first->key <= k.tick) {
        auto* t = static_cast<KTimer*>(k.active_timers.first->owner);
        uint64_t expiry = t->node.key;
        if (t->auto_reload) {
            // Periods missed while the task was held up are still delivered.
            arm(t, expiry + t->period);
        } else {
            disarm(t);
        }
        // Called after the list is updated, so a one-shot timer already reads as inactive inside
        // its own callback.
        t->callback(t);
    }
}

void execute(const Command& c) {
    switch (c.op) {
        case Op::Start:
            // Counts from the request, so time spent in the queue is not added: requested at 200
            // with period 50 and handled at 203, the timer expires at 250. A start still queued
            // behind a delete is ignored.
            if (c.timer->magic == kern::TIMER_MAGIC) arm(c.timer, c.value + c.timer->period);
            break;
        case Op::Stop:
            disarm(c.timer);
            break;
        case Op::ChangePeriod:
            if (c.timer->magic == kern::TIMER_MAGIC) {
                c.timer->period = static_cast<KTick>(c.value);
                // Also starts a stopped timer, and counts from the moment of handling, unlike
                // Start.
                arm(c.timer, k.tick + c.value);
            }
            break;
        case Op::Delete:
            disarm(c.timer);
            c.timer->magic = 0;
            break;
        case Op::Call:
            c.fn(c.param1, c.param2);
            break;
    }
}

}  // namespace

namespace kern {

// Both k_scheduler_start and commands() may get here, so a second call must leave a queue that
// already holds commands alone.
void timer_queue_init() {
    if (k.timer_queue_ready) return;
    k_queue_create_static(K_TIMER_QUEUE_LENGTH, sizeof(Command), command_storage,
                          &k.timer_queue_block);
    k.timer_queue_ready = true;
}

// Waits for a command at most until the next expiry; a false result just leads back to
// run_expired. Taking one command per round lets due timers run between commands.
void timer_task_entry(void*) {
    for (;;) {
        run_expired();
        uint64_t next = list_empty(&k.active_timers) ? FOREVER : k.active_timers.first->key;
        Command c;
        if (queue_receive_until(commands(), &c, next)) execute(c);
    }
}

}  // namespace kern

KTimer* k_timer_create_static(const char* name, KTick period, bool auto_reload, void* id,
                              KTimerCallback callback, KStaticTimer* block) {
    K_ASSERT(block != nullptr && callback != nullptr && period > 0);
    auto* t = new (block) KTimer();
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    t->node.owner = t;
    t->magic = kern::TIMER_MAGIC;
    t->period = period;
    // Only the pointer is kept, so the string must live as long as the timer.
    t->name = name;
    t->id = id;
    t->callback = callback;
    t->auto_reload = auto_reload;
    return t;
}

bool k_timer_start(KTimer* timer, KTick wait) {
    K_ASSERT(!kern::in_isr());
    Command c = {Op::Start, checked(timer), k.tick, nullptr, nullptr, 0};
    return post(c, wait);
}

bool k_timer_stop(KTimer* timer, KTick wait) {
    K_ASSERT(!kern::in_isr());
    Command c = {Op::Stop, checked(timer), 0, nullptr, nullptr, 0};
    return post(c, wait);
}

bool k_timer_change_period(KTimer* timer, KTick period, KTick wait) {
    K_ASSERT(!kern::in_isr() && period > 0);
    Command c = {Op::ChangePeriod, checked(timer), period, nullptr, nullptr, 0};
    return post(c, wait);
}

bool k_timer_delete(KTimer* timer, KTick wait) {
    K_ASSERT(!kern::in_isr());
    Command c = {Op::Delete, checked(timer), 0, nullptr, nullptr, 0};
    return post(c, wait);
}

bool k_timer_is_active(KTimer* timer) {
    KTimer* t = checked(timer);
    kern::Lock lock;
    return t->active;
}

void* k_timer_get_id(KTimer* timer) { return checked(timer)->id; }

bool k_timer_pend_function_call_from_isr(KPendedFunction fn, void* param1, uint32_t param2,
                                         bool* woken) {
    K_ASSERT(fn != nullptr);
    Command c = {Op::Call, nullptr, 0, fn, param1, param2};
    // The interrupt only queues the call; fn runs later in the timer task, between timer
    // callbacks.
    return k_queue_send_from_isr(commands(), &c, woken);
}
