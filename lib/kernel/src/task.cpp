// Scheduler, tasks, the tick, critical sections and task notifications.
#include <cstring>
#include <new>

#include "kernel_i.h"

namespace kern {

// Some code here relies on zero being a valid empty state: kernel_reset returns all of k to zero
// bytes, which must then mean empty lists, no ready bits, no nesting and a scheduler that has not
// started.
Kernel k;

// ---- Lists ------------------------------------------------------------------

void list_push_back(List* list, ListNode* node) {
    node->list = list;
    node->next = nullptr;
    node->prev = list->last;
    if (list->last != nullptr) {
        list->last->next = node;
    } else {
        list->first = node;
    }
    list->last = node;
    list->count++;
}

// Keeps the keys ascending, searching from the tail. The scan passes over strictly greater keys
// only, so equal keys stay in order of arrival: with 3, 5, 5, 9 a new 5 goes between the second 5
// and the 9.
void list_insert(List* list, ListNode* node, uint64_t key) {
    node->key = key;
    ListNode* after = list->last;
    while (after != nullptr && after->key > key) after = after->prev;
    node->list = list;
    node->prev = after;
    node->next = after != nullptr ? after->next : list->first;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        list->last = node;
    }
    if (after != nullptr) {
        after->next = node;
    } else {
        list->first = node;
    }
    list->count++;
}

// A node on no list is left alone, so callers can unlink without checking first. Clearing
// node->list is what marks the node as free again.
void list_remove(ListNode* node) {
    List* list = node->list;
    if (list == nullptr) return;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->last = node->prev;
    }
    node->prev = node->next = nullptr;
    node->list = nullptr;
    list->count--;
}

namespace {

KTask* owner_of(ListNode* node) { return static_cast<KTask*>(node->owner); }

// Turns a high priority into a small key, so the ascending list puts the most urgent waiter first.
// With 32 priorities, 31 becomes key 0 and 0 becomes key 31.
uint64_t waiter_key(const KTask* t) { return K_PRIORITIES - 1 - t->priority; }

bool is_ready_list(const List* list) {
    return list >= &k.ready[0] && list < &k.ready[K_PRIORITIES];
}

// The list pointer is read before unlinking because list_remove clears it. The ready bit may go
// only when that priority has no task left; its number is the list's index in k.ready, so
// &k.ready[3] clears bit 3.
void remove_state(KTask* t) {
    List* list = t->state_node.list;
    list_remove(&t->state_node);
    if (list != nullptr && is_ready_list(list) && list_empty(list)) {
        k.ready_mask &= ~(1u << (list - &k.ready[0]));
    }
}

// Finds the highest set bit: mask 0b10001 has 27 leading zeros, and 31 - 27 = 4. __builtin_clz is
// undefined for 0, so at least one task must be ready here.
uint32_t top_ready_priority() { return 31u - static_cast<uint32_t>(__builtin_clz(k.ready_mask)); }

KTask* resolve(KTask* task) {
    KTask* t = task != nullptr ? task : k.current;
    K_ASSERT(t != nullptr);
    return t;
}

// The comparison is strict: a task of equal priority does not preempt, it waits for a rotation in
// switch_context.
bool outranks_current(const KTask* t) {
    return k.current != nullptr && t->priority > k.current->priority;
}

}  // namespace

bool in_isr() { return port_in_isr(); }

// Moves the task from whatever state list holds it to the tail of its ready list. The event node
// is not touched, so a caller that ends a wait early must unlink that itself.
void make_ready(KTask* t) {
    remove_state(t);
    t->state = KTaskState::Ready;
    list_push_back(&k.ready[t->priority], &t->state_node);
    k.ready_mask |= 1u << t->priority;
}

// A waiting task can be on two lists at once: event_node among the waiters, ordered by priority,
// and state_node on k.delayed or k.forever. Whichever ends the wait, event or tick, must also take
// the task off the other list.
void block_current(List* waiters, uint64_t wake) {
    K_ASSERT(k.started);  // before the scheduler runs nothing can wait
    KTask* c = k.current;
    // The running task stays on its ready list while it runs. Taking it off here keeps
    // switch_context from choosing it again.
    remove_state(c);
    if (waiters != nullptr) list_insert(waiters, &c->event_node, waiter_key(c));
    c->state = KTaskState::Blocked;
    if (wake == FOREVER) {
        list_push_back(&k.forever, &c->state_node);
    } else {
        list_insert(&k.delayed, &c->state_node, wake);
    }
    port_yield();
}

// Returns whether the task outranks the running one and leaves the yield to the caller. While the
// scheduler is suspended, event_node links the task into pending_ready, so it must already be off
// its waiters list; the state stays Blocked until k_scheduler_resume.
bool wake_task(KTask* t) {
    if (k.suspend_nesting != 0) {
        // The lists may be in use; the task is readied when the scheduler resumes.
        list_push_back(&k.pending_ready, &t->event_node);
    } else {
        make_ready(t);
    }
    bool higher = outranks_current(t);
    if (higher && k.suspend_nesting != 0) k.yield_pending = true;
    return higher;
}

// The head is the waiter of highest priority and, among equals, the one that came first. False can
// also mean that a task was woken but does not outrank the running one.
bool wake_first(List* waiters) {
    if (list_empty(waiters)) return false;
    KTask* t = owner_of(waiters->first);
    list_remove(&t->event_node);
    return wake_task(t);
}

// Changes the priority in use and leaves base_priority alone. Both nodes may have to move, because
// priority selects the ready list and also orders the waiters list.
void set_effective_priority(KTask* t, uint32_t priority) {
    if (t->priority == priority) return;
    t->priority = priority;
    if (t->state == KTaskState::Ready && t->state_node.list != nullptr &&
        is_ready_list(t->state_node.list)) {
        // Works from the list the node is on, not from t->priority, so the bit of the old level is
        // cleared although the priority has already changed.
        remove_state(t);
        list_push_back(&k.ready[priority], &t->state_node);
        k.ready_mask |= 1u << priority;
    }
    List* waiters = t->event_node.list;
    // pending_ready is kept in order of arrival without keys, and make_ready will read the new
    // priority when the scheduler resumes.
    if (waiters != nullptr && waiters != &k.pending_ready) {
        list_remove(&t->event_node);
        list_insert(waiters, &t->event_node, waiter_key(t));
    }
}

// Turns a relative timeout into an absolute tick: at tick 1000 a timeout of 50 gives 1050. FOREVER
// makes block_current use the unsorted k.forever list, which the tick does not look at.
uint64_t deadline_for(KTick timeout) {
    return timeout == K_WAIT_FOREVER ? FOREVER : k.tick + timeout;
}

// A task cannot be switched out while the scheduler is suspended, since switch_context would keep
// returning it. Calls with a zero timeout never wait and are exempt from these checks.
void check_may_block(KTick timeout) {
    K_ASSERT(!in_isr());
    // Before the scheduler runs, calls that need no waiting succeed; one
    // that would have to wait asserts in block_current.
    if (timeout != 0 && k.started) {
        K_ASSERT(k.suspend_nesting == 0);
        K_ASSERT(k.critical_nesting == 0);
    }
}

void yield_if(bool needed) {
    if (needed && k.started) port_yield();
}

// Picks the head of the highest ready list that is not empty. With A running and A, B ready at one
// priority, a rotation gives B, A and B runs next; without one A carries on. While the scheduler
// is suspended the request is only remembered, for k_scheduler_resume.
KTask* switch_context() {
    if (k.suspend_nesting != 0) {
        k.yield_pending = true;
        return k.current;
    }
    k.yield_pending = false;
    KTask* previous = k.current;
    // The task may have blocked, been suspended or been deleted since the rotation was requested;
    // it is then on no ready list and must not be put back.
    if (k.rotate && previous != nullptr && previous->state == KTaskState::Ready) {
        List* list = &k.ready[previous->priority];
        list_remove(&previous->state_node);
        list_push_back(list, &previous->state_node);
    }
    // Cleared even if nothing was rotated, so an old request cannot cost a later task its turn.
    k.rotate = false;
    KTask* next = owner_of(k.ready[top_ready_priority()].first);
    k.current = next;
    if (next != previous) k_app_task_switched_in(next);
    return next;
}

void task_returned() {
    // A task function must not return; it deletes itself instead.
    K_FAIL();
    __builtin_unreachable();
}

void kernel_reset() { std::memset(static_cast<void*>(&k), 0, sizeof k); }

// Counts the ticks that can pass with nothing to do, and is 0 unless the idle task runs alone. The
// wake tick is left out so that k_tick_increment handles it: at tick 100 with a wake at 110 the
// result is 9. UINT32_MAX means that no task has a timed wait, so a long finite gap is capped one
// below it.
uint32_t idle_ticks_skippable() {
    if (!k.started || k.suspend_nesting != 0 || k.current != k.idle || k.yield_pending) return 0;
    // Mask 1 means that only priority 0 is ready, and a count of 1 that the idle task has no
    // company there.
    if (k.ready_mask != 1u || k.ready[0].count != 1 || !list_empty(&k.pending_ready)) return 0;
    if (list_empty(&k.delayed)) return UINT32_MAX;
    uint64_t wake = k.delayed.first->key;
    if (wake <= k.tick + 1) return 0;
    uint64_t n = wake - k.tick - 1;
    return n >= UINT32_MAX ? UINT32_MAX - 1 : static_cast<uint32_t>(n);
}

// Does not look at k.delayed, so a step beyond the result of idle_ticks_skippable would pass a
// wake tick, and that task would stay blocked until the next k_tick_increment.
void step_ticks(uint32_t ticks) { k.tick += ticks; }

}  // namespace kern

using kern::k;

namespace {
// Kept outside k, so kernel_reset does not change it.
uint32_t core_clock_hz = K_DEFAULT_CORE_CLOCK_HZ;
}  // namespace

// ---- Scheduler ----------------------------------------------------------------

void k_set_core_clock(uint32_t hz) {
    // The clock is handed to the tick setup once, in k_scheduler_start, so a change after that
    // would not reach the tick.
    K_ASSERT(!k.started && hz >= 1000);
    core_clock_hz = hz;
}

uint32_t k_core_clock() { return core_clock_hz; }

// Adds the idle and timer tasks to those already created, then chooses the first task directly,
// without switch_context. The idle task guarantees that some ready bit is set by then.
void k_scheduler_start() {
    K_ASSERT(!k.started);
    KStaticTask* block = nullptr;
    uint32_t* stack = nullptr;
    uint32_t words = 0;
    k_app_idle_task_memory(&block, &stack, &words);
    K_ASSERT(block != nullptr && stack != nullptr && words > 0);
    // The idle task counts itself in ready[0], so a count above 1 means that another task shares
    // its priority.
    auto idle_entry = [](void*) {
        for (;;) {
            // Other tasks at the idle priority get the processor first.
            if (k.ready[0].count > 1) k_task_yield();
            k_app_idle_hook();
            port_idle_step();
        }
    };
    k.idle = k_task_create_static(idle_entry, "(-_-)", words, nullptr, 0, stack, block);

    kern::timer_queue_init();
    // Cleared again so that the assertion checks what the timer hook supplied and not the idle
    // task's leftovers.
    block = nullptr;
    stack = nullptr;
    words = 0;
    k_app_timer_task_memory(&block, &stack, &words);
    K_ASSERT(block != nullptr && stack != nullptr && words > 0);
    k.timer_task = k_task_create_static(kern::timer_task_entry, "TimersSrv", words, nullptr,
                                        K_TIMER_TASK_PRIORITY, stack, block);

    // Interrupts are masked before started is set, so no handler finds a started kernel whose
    // k.current is still null.
    port_primask_set(true);
    k.started = true;
    k.current = kern::owner_of(k.ready[kern::top_ready_priority()].first);
    k_app_task_switched_in(k.current);
    port_setup_tick(core_clock_hz);
    port_start_first_task();
}

KSchedulerState k_scheduler_state() {
    if (!k.started) return KSchedulerState::NotStarted;
    return k.suspend_nesting != 0 ? KSchedulerState::Suspended : KSchedulerState::Running;
}

// Stops task switches, not interrupts. Until the matching resume, woken tasks gather in
// pending_ready and ticks in pended_ticks. Calls nest.
void k_scheduler_suspend() {
    K_ASSERT(!kern::in_isr());
    kern::Lock lock;
    k.suspend_nesting++;
}

// Only the outermost resume catches up. The nesting count must reach 0 before the ticks are
// replayed, or k_tick_increment would just pend them again.
void k_scheduler_resume() {
    K_ASSERT(!kern::in_isr());
    kern::Lock lock;
    K_ASSERT(k.suspend_nesting > 0);
    if (--k.suspend_nesting != 0) return;
    while (!kern::list_empty(&k.pending_ready)) {
        KTask* t = kern::owner_of(k.pending_ready.first);
        kern::list_remove(&t->event_node);
        // This also takes the task off k.delayed, so the ticks replayed below cannot time out a
        // task whose event has already come.
        kern::make_ready(t);
        if (kern::outranks_current(t)) k.yield_pending = true;
    }
    while (k.pended_ticks > 0) {
        k.pended_ticks--;
        if (k_tick_increment()) k.yield_pending = true;
    }
    if (k.yield_pending && k.started) port_yield();
}

bool k_tick_increment() {
    if (!k.started) return false;
    kern::Lock lock;
    if (k.suspend_nesting != 0) {
        k.pended_ticks++;
        return false;
    }
    k.tick++;
    bool switch_needed = false;
    // The list is sorted by wake tick, so the first task that is not yet due ends the search.
    while (!kern::list_empty(&k.delayed) && k.delayed.first->key <= k.tick) {
        KTask* t = kern::owner_of(k.delayed.first);
        // The wait timed out, so the task must leave the waiters too; otherwise wake_first could
        // later pick a task that no longer waits.
        kern::list_remove(&t->event_node);
        // Ends an open notification wait, so a later notify does not take this task for a waiter.
        for (uint32_t s = 0; s < K_NOTIFY_SLOTS; ++s) {
            if (t->notify_state[s] == KNotifyWaiting) t->notify_state[s] = KNotifyIdle;
        }
        kern::make_ready(t);
        if (kern::outranks_current(t)) switch_needed = true;
    }
    // Round robin between ready tasks of the running task's priority.
    KTask* c = k.current;
    // The running task is counted in its own ready list, so a count above 1 means that another
    // task of that priority is ready.
    if (c != nullptr && c->state == KTaskState::Ready && k.ready[c->priority].count > 1) {
        k.rotate = true;
        switch_needed = true;
    }
    if (k.yield_pending) switch_needed = true;
    return switch_needed;
}

KTick k_tick_get() { return static_cast<KTick>(k.tick); }
KTick k_tick_get_from_isr() { return static_cast<KTick>(k.tick); }

void k_systick_handler() {
    uint32_t previous = k_isr_mask_raise();
    if (k_tick_increment()) port_yield();
    k_isr_mask_restore(previous);
}

// ---- Critical sections and interrupt state ---------------------------------------

void k_critical_enter() {
    K_ASSERT(!kern::in_isr());
    // BASEPRI holds back interrupts whose priority number is this value or higher. More urgent
    // ones still run inside the critical section.
    port_basepri_set(K_MAX_SYSCALL_PRIORITY);
    k.critical_nesting++;
}

// Only the outermost exit opens the mask: after two enters the first exit goes from 2 to 1 and
// leaves it closed.
void k_critical_exit() {
    K_ASSERT(k.critical_nesting > 0);
    if (--k.critical_nesting == 0) port_basepri_set(0);
}

// Never loosens a mask. In BASEPRI 0 means off and a lower number masks more, so with a limit of
// 0x50 a previous 0 or 0x80 becomes 0x50, while 0x20 stays. The result must go back to
// k_isr_mask_restore.
uint32_t k_isr_mask_raise() {
    uint32_t previous = port_basepri_get();
    if (previous == 0 || previous > K_MAX_SYSCALL_PRIORITY)
        port_basepri_set(K_MAX_SYSCALL_PRIORITY);
    return previous;
}

void k_isr_mask_restore(uint32_t previous) { port_basepri_set(previous); }
void k_irq_disable_all() { port_primask_set(true); }
void k_irq_enable_all() { port_primask_set(false); }
bool k_in_isr() { return kern::in_isr(); }
bool k_irq_masked() { return port_basepri_get() != 0 || port_primask_get(); }

void k_yield_from_isr(bool woken) {
    if (woken && k.started) port_yield();
}

// ---- Tasks ---------------------------------------------------------------------

KTask* k_task_create_static(KTaskEntry entry, const char* name, uint32_t stack_words, void* param,
                            uint32_t priority, uint32_t* stack, KStaticTask* block) {
    // The block and the stack belong to the caller and are used in place, so both must stay valid
    // for as long as the task exists.
    K_ASSERT(entry != nullptr && stack != nullptr && block != nullptr);
    K_ASSERT(stack_words > 0 && priority < K_PRIORITIES);
    K_ASSERT(!kern::in_isr());
    // Checked before the block is written, because zeroing a live task would break the lists that
    // run through its nodes.
    for (KTask* t = k.tasks; t != nullptr; t = t->next_task) {
        K_ASSERT(t != reinterpret_cast<KTask*>(block));  // block already holds a live task
    }
    auto* t = new (block) KTask();
    // Null list pointers let make_ready call remove_state on a new task, and the zero bytes
    // terminate a name shorter than the limit.
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    // Lists link nodes, not tasks; owner is the way back from a node to its task.
    t->state_node.owner = t;
    t->event_node.owner = t;
    t->priority = t->base_priority = priority;
    t->entry = entry;
    t->param = param;
    t->stack = stack;
    t->stack_words = stack_words;
    if (name != nullptr) {
        size_t n = std::strlen(name);
        if (n > K_TASK_NAME_MAX) n = K_TASK_NAME_MAX;
        std::memcpy(t->name, name, n);
    }
    // Must come before make_ready, since from then on the task can be chosen to run.
    port_task_init(t);
    kern::Lock lock;
    t->next_task = k.tasks;
    k.tasks = t;
    kern::make_ready(t);
    kern::yield_if(kern::outranks_current(t));
    return t;
}

// Takes the task off its state list, its wait list and k.tasks. A task that deletes itself gets no
// port_task_destroy here, because it is still running on its own stack; it only yields.
void k_task_delete(KTask* task) {
    K_ASSERT(!kern::in_isr());
    KTask* t = kern::resolve(task);
    K_ASSERT(t != k.idle);
    bool self = t == k.current && k.started;
    {
        kern::Lock lock;
        kern::remove_state(t);
        kern::list_remove(&t->event_node);
        t->state = KTaskState::Deleted;
        // p points to the link itself, so removing the first task needs no special case.
        for (KTask** p = &k.tasks; *p != nullptr; p = &(*p)->next_task) {
            if (*p == t) {
                *p = t->next_task;
                break;
            }
        }
        if (self) {
            K_ASSERT(k.suspend_nesting == 0 && k.critical_nesting == 0);
            port_yield();
        } else {
            port_task_destroy(t);
        }
    }
    if (self) K_FAIL();  // a deleted task never runs again
}

// Works on ready and blocked tasks alike and abandons a wait in progress. Suspensions do not nest,
// so one resume is enough.
void k_task_suspend(KTask* task) {
    K_ASSERT(!kern::in_isr());
    KTask* t = kern::resolve(task);
    K_ASSERT(t != k.idle);
    kern::Lock lock;
    if (t->state == KTaskState::Suspended) return;
    kern::remove_state(t);
    kern::list_remove(&t->event_node);
    for (uint32_t s = 0; s < K_NOTIFY_SLOTS; ++s) {
        if (t->notify_state[s] == KNotifyWaiting) t->notify_state[s] = KNotifyIdle;
    }
    t->state = KTaskState::Suspended;
    kern::list_push_back(&k.suspended, &t->state_node);
    if (t == k.current && k.started) {
        K_ASSERT(k.suspend_nesting == 0 && k.critical_nesting == 0);
        port_yield();
    }
}

// A resume for a task that is not suspended is ignored and not remembered. An abandoned wait is
// not taken up again: a task suspended in k_notify_wait goes on from there and finds no
// notification unless one came meanwhile.
void k_task_resume(KTask* task) {
    K_ASSERT(task != nullptr && task != k.current);
    kern::Lock lock;
    if (task->state != KTaskState::Suspended) return;
    kern::make_ready(task);
    kern::yield_if(kern::outranks_current(task));
}

void k_task_delay(KTick ticks) {
    K_ASSERT(k.started);
    kern::check_may_block(ticks);
    if (ticks == 0) {
        k_task_yield();
        return;
    }
    kern::Lock lock;
    // The current, partly elapsed tick counts: a delay of 5 called during tick 100 ends when
    // k.tick reaches 105, between 4 and 5 tick periods later.
    kern::block_current(nullptr, kern::deadline_for(ticks));
}

void k_task_yield() {
    K_ASSERT(!kern::in_isr());
    if (!k.started) return;
    kern::Lock lock;
    // Puts the caller behind ready tasks of its own priority. Lower priorities still get no turn,
    // and with no equals the caller is chosen again.
    k.rotate = true;
    port_yield();
}

KTask* k_task_current() { return k.started ? k.current : nullptr; }
KTask* k_task_idle_handle() { return k.idle; }
KTask* k_task_timer_handle() { return k.timer_task; }

uint32_t k_task_priority_get(KTask* task) {
    kern::Lock lock;
    return kern::resolve(task)->priority;
}

// With a base of 2 raised to 6 by inheritance, setting 4 changes only the base, while setting 8
// takes effect at once.
void k_task_priority_set(KTask* task, uint32_t priority) {
    K_ASSERT(priority < K_PRIORITIES);
    kern::Lock lock;
    KTask* t = kern::resolve(task);
    uint32_t before = t->priority;
    bool inherited = t->priority != t->base_priority;
    t->base_priority = priority;
    // An inherited priority stays until the mutex is given back, unless the
    // new base is higher.
    if (!inherited || priority > t->priority) kern::set_effective_priority(t, priority);
    // Lowering the running task may leave it below another ready task; for a different task it
    // matters only whether it now outranks the running one.
    bool yield = t == k.current ? t->priority < before : kern::outranks_current(t);
    kern::yield_if(yield);
}

const char* k_task_name(KTask* task) { return kern::resolve(task)->name; }

// Gives the words never used so far. With 256 words and 600 bytes used, 600 / 4 = 150 leaves 106.
// The clamp keeps the unsigned subtraction from wrapping.
uint32_t k_task_stack_high_water_words(KTask* task) {
    KTask* t = kern::resolve(task);
    uint32_t used_words = port_stack_used_bytes(t) / 4;
    return used_words >= t->stack_words ? 0 : t->stack_words - used_words;
}

uint32_t* k_task_stack_base(KTask* task) { return kern::resolve(task)->stack; }

void* k_task_tls_get(KTask* task, uint32_t index) {
    K_ASSERT(index < K_TLS_SLOTS);
    return kern::resolve(task)->tls[index];
}

void k_task_tls_set(KTask* task, uint32_t index, void* value) {
    K_ASSERT(index < K_TLS_SLOTS);
    kern::resolve(task)->tls[index] = value;
}

// ---- Task notifications ---------------------------------------------------------

namespace {

// Serves tasks and interrupts: a null woken means a task is calling and may yield here, otherwise
// the flag is set and the switch is left to the caller. The flag is never cleared, so one variable
// can collect the results of several calls.
bool notify(KTask* t, uint32_t slot, uint32_t value, KNotifyAction action, uint32_t* previous,
            bool* woken) {
    K_ASSERT(t != nullptr && slot < K_NOTIFY_SLOTS);
    kern::Lock lock;
    if (previous != nullptr) *previous = t->notify_value[slot];
    uint8_t before = t->notify_state[slot];
    switch (action) {
        case KNotifyAction::NoAction:
            break;
        case KNotifyAction::SetBits:
            t->notify_value[slot] |= value;
            break;
        case KNotifyAction::Increment:
            t->notify_value[slot]++;
            break;
        case KNotifyAction::Overwrite:
            t->notify_value[slot] = value;
            break;
        case KNotifyAction::OverwriteIfEmpty:
            // A received value has not been taken yet, so it is kept and the call fails; *previous
            // has been filled in all the same.
            if (before == KNotifyReceived) return false;
            t->notify_value[slot] = value;
            break;
        default:
            K_ASSERT(false);
    }
    t->notify_state[slot] = KNotifyReceived;
    // k_notify_wait marks the slot as waiting even with a zero timeout, so the task must also be
    // blocked before it is woken.
    if (before == KNotifyWaiting && t->state == KTaskState::Blocked) {
        bool higher = kern::wake_task(t);
        if (woken != nullptr) {
            if (higher) *woken = true;
        } else {
            kern::yield_if(higher);
        }
    }
    return true;
}

}  // namespace

bool k_notify(KTask* task, uint32_t slot, uint32_t value, KNotifyAction action,
              uint32_t* previous) {
    K_ASSERT(!kern::in_isr());
    return notify(task, slot, value, action, previous, nullptr);
}

bool k_notify_from_isr(KTask* task, uint32_t slot, uint32_t value, KNotifyAction action,
                       uint32_t* previous, bool* woken) {
    // Stands in for a missing flag, since passing null on would select the task path and its
    // yield.
    bool local = false;
    return notify(task, slot, value, action, previous, woken != nullptr ? woken : &local);
}

// Checking the slot and blocking happen under one lock, so a notification cannot slip in between.
// The second lock covers reading the outcome once the task runs again.
bool k_notify_wait(uint32_t slot, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                   KTick timeout) {
    K_ASSERT(slot < K_NOTIFY_SLOTS);
    kern::check_may_block(timeout);
    K_ASSERT(k.started);
    KTask* c = k.current;
    {
        kern::Lock lock;
        if (c->notify_state[slot] != KNotifyReceived) {
            // Done only when nothing is pending, so the bits of a notification that has already
            // arrived are not lost.
            c->notify_value[slot] &= ~clear_on_entry;
            c->notify_state[slot] = KNotifyWaiting;
            if (timeout != 0) kern::block_current(nullptr, kern::deadline_for(timeout));
        }
    }
    kern::Lock lock;
    if (value != nullptr) *value = c->notify_value[slot];
    bool received = c->notify_state[slot] == KNotifyReceived;
    // Cleared after the copy, so the caller still sees the bits: value 5 with clear_on_exit 4
    // reports 5 and leaves 1. After a timeout the value stays as it is.
    if (received) c->notify_value[slot] &= ~clear_on_exit;
    c->notify_state[slot] = KNotifyIdle;
    return received;
}

// Changes the value only; a pending notification stays pending. k_notify_state_clear does the
// reverse.
uint32_t k_notify_value_clear(KTask* task, uint32_t slot, uint32_t bits) {
    K_ASSERT(slot < K_NOTIFY_SLOTS);
    kern::Lock lock;
    KTask* t = kern::resolve(task);
    uint32_t old = t->notify_value[slot];
    t->notify_value[slot] &= ~bits;
    return old;
}

bool k_notify_state_clear(KTask* task, uint32_t slot) {
    K_ASSERT(slot < K_NOTIFY_SLOTS);
    kern::Lock lock;
    KTask* t = kern::resolve(task);
    if (t->notify_state[slot] != KNotifyReceived) return false;
    t->notify_state[slot] = KNotifyIdle;
    return true;
}
