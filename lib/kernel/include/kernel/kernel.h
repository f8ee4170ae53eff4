// The kernel: a preemptive priority scheduler with statically allocated
// objects. Every object's control block is supplied by the caller, so the
// kernel itself never allocates. Semantics follow the classic small-RTOS
// model the runtime core is written against:
//
//  - 32 priorities (0 lowest .. 31 highest), strict preemption, round robin
//    between ready tasks of equal priority on each tick;
//  - a 1 ms tick; all timeouts are ticks, K_WAIT_FOREVER never expires;
//  - per task: 3 notification slots (0 is used by stream buffers, 1 by thread
//    flags, 2 by the event loop) and K_TLS_SLOTS thread-local pointers;
//  - queues, binary/counting semaphores, mutexes (with priority inheritance)
//    and recursive mutexes, event groups (24 usable bits; the *_from_isr set
//    and clear are deferred to the timer task through its command queue),
//    stream buffers with a trigger level, software timers run by the timer
//    task "TimersSrv" (priority 2, command queue of 32 entries), and the idle
//    task "(-_-)" (priority 0);
//  - scheduler suspension (nestable) and nestable critical sections that mask
//    interrupts with priority numbers >= K_MAX_SYSCALL_PRIORITY (5); numbers
//    0..4 are never masked and must not call the kernel.
//
// Functions named *_from_isr may be called from interrupt context (or with
// interrupts masked) and never block; `woken` (may be null) is set to true
// when a task of higher priority than the interrupted one became ready, and
// the caller then passes it to k_yield_from_isr().
//
// Any broken precondition ends in k_app_assert_failed().
#pragma once

#include <cstddef>
#include <cstdint>

using KTick = uint32_t;
inline constexpr KTick K_WAIT_FOREVER = 0xFFFFFFFFu;
inline constexpr uint32_t K_PRIORITIES = 32;
inline constexpr uint32_t K_NOTIFY_SLOTS = 3;
inline constexpr uint32_t K_TLS_SLOTS = 4;
inline constexpr uint32_t K_TASK_NAME_MAX = 31;  // characters kept of a task name
inline constexpr uint32_t K_MAX_SYSCALL_PRIORITY = 5;
inline constexpr uint32_t K_TIMER_TASK_PRIORITY = 2;
inline constexpr uint32_t K_TIMER_QUEUE_LENGTH = 32;
inline constexpr uint32_t K_EVENT_GROUP_BITS = 0x00FFFFFFu;

// Opaque, caller-owned control blocks. Their contents belong to the kernel.
struct alignas(16) KStaticTask {
    uint8_t opaque[512];
};
struct alignas(16) KStaticQueue {
    uint8_t opaque[160];
};
struct alignas(16) KStaticEventGroup {
    uint8_t opaque[96];
};
struct alignas(16) KStaticStreamBuffer {
    uint8_t opaque[160];
};
struct alignas(16) KStaticTimer {
    uint8_t opaque[96];
};
using KStaticSemaphore = KStaticQueue;  // semaphores and mutexes are queues of no data

struct KTask;
struct KQueue;
struct KEventGroup;
struct KStreamBuffer;
struct KTimer;
using KSemaphore = KQueue;

using KTaskEntry = void (*)(void* param);
using KTimerCallback = void (*)(KTimer* timer);
using KPendedFunction = void (*)(void* param1, uint32_t param2);

enum class KSchedulerState : uint8_t { NotStarted, Running, Suspended };
enum class KNotifyAction : uint8_t { NoAction, SetBits, Increment, Overwrite, OverwriteIfEmpty };

// ---- Scheduler -----------------------------------------------------------

// The core clock the tick is derived from (SysTick counts processor cycles);
// set it before the scheduler starts. 160 MHz unless set.
inline constexpr uint32_t K_DEFAULT_CORE_CLOCK_HZ = 160000000u;
void k_set_core_clock(uint32_t hz);
uint32_t k_core_clock();

// Creates the idle and timer tasks (memory from the application hooks) and
// starts scheduling. Returns only when the scheduler cannot start, or (on the
// host) when the virtual board's run has ended.
void k_scheduler_start();
KSchedulerState k_scheduler_state();
void k_scheduler_suspend();  // nestable; interrupts stay enabled
void k_scheduler_resume();   // may switch to a task that became ready

// Called by the tick interrupt once per millisecond. Returns true when a
// context switch is needed on return from the interrupt.
bool k_tick_increment();
KTick k_tick_get();
KTick k_tick_get_from_isr();
// The kernel's exception handlers, for the vector table: the tick interrupt
// body (k_tick_increment, then a switch when needed), the context switch and
// the supervisor call that starts the first task.
void k_systick_handler();
extern "C" void k_pendsv_handler();
extern "C" void k_svc_handler();

// ---- Critical sections and interrupt state --------------------------------

void k_critical_enter();  // nestable; masks priority numbers >= 5
void k_critical_exit();
uint32_t k_isr_mask_raise();  // from interrupts: returns the previous mask
void k_isr_mask_restore(uint32_t previous);
void k_irq_disable_all();  // masks every maskable interrupt (crash path, pre-start)
void k_irq_enable_all();
bool k_in_isr();      // an interrupt handler is running
bool k_irq_masked();  // interrupts are masked (critical section, raised mask or disabled)
void k_yield_from_isr(bool woken);  // request a switch on interrupt return when woken

// ---- Tasks ---------------------------------------------------------------

// Creates a ready task. `stack` holds `stack_words` 32-bit words (the task's
// nominal stack, owned by the caller); `block` becomes the task; the returned
// handle is `block` itself. A task of higher priority than the caller runs
// at once.
KTask* k_task_create_static(KTaskEntry entry, const char* name, uint32_t stack_words, void* param,
                            uint32_t priority, uint32_t* stack, KStaticTask* block);
void k_task_delete(KTask* task);   // null deletes the caller (does not return)
void k_task_suspend(KTask* task);  // null suspends the caller
void k_task_resume(KTask* task);
void k_task_delay(KTick ticks);  // blocks for `ticks` tick interrupts; 0 yields
void k_task_yield();
KTask* k_task_current();  // null before the scheduler runs
KTask* k_task_idle_handle();
KTask* k_task_timer_handle();
uint32_t k_task_priority_get(KTask* task);                 // null: the caller
void k_task_priority_set(KTask* task, uint32_t priority);  // null: the caller
const char* k_task_name(KTask* task);                      // null: the caller
// Smallest amount of stack, in 32-bit words, the task has ever had free.
uint32_t k_task_stack_high_water_words(KTask* task);
// Lowest word of the task's stack as given at creation.
uint32_t* k_task_stack_base(KTask* task);           // null: the caller
void* k_task_tls_get(KTask* task, uint32_t index);  // null task: the caller
void k_task_tls_set(KTask* task, uint32_t index, void* value);

// ---- Task notifications (slots 0..2) ------------------------------------

// Applies `action` with `value` to the target's slot and makes it pending;
// returns false only for OverwriteIfEmpty on a pending slot. `previous` (may
// be null) receives the value before the action.
bool k_notify(KTask* task, uint32_t slot, uint32_t value, KNotifyAction action, uint32_t* previous);
bool k_notify_from_isr(KTask* task, uint32_t slot, uint32_t value, KNotifyAction action,
                       uint32_t* previous, bool* woken);
// Waits up to `timeout` for the caller's slot to become pending. On entry the
// bits `clear_on_entry` are cleared (only when nothing is pending); on a
// notification the value is stored to `value` (may be null), the bits
// `clear_on_exit` are cleared, the pending state is reset and true returned.
bool k_notify_wait(uint32_t slot, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                   KTick timeout);
uint32_t k_notify_value_clear(KTask* task, uint32_t slot, uint32_t bits);  // returns the old value
bool k_notify_state_clear(KTask* task, uint32_t slot);  // returns whether it was pending

// ---- Queues --------------------------------------------------------------

// `storage` holds length * item_size bytes; items are copied in and out.
KQueue* k_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage,
                              KStaticQueue* block);
bool k_queue_send(KQueue* queue, const void* item, KTick timeout);  // to the back
bool k_queue_send_from_isr(KQueue* queue, const void* item, bool* woken);
bool k_queue_receive(KQueue* queue, void* item, KTick timeout);
bool k_queue_receive_from_isr(KQueue* queue, void* item, bool* woken);
uint32_t k_queue_messages_waiting(KQueue* queue);  // also safe from interrupts
uint32_t k_queue_spaces_available(KQueue* queue);

// ---- Semaphores and mutexes ----------------------------------------------

KSemaphore* k_sem_create_binary_static(KStaticSemaphore* block);  // created empty
KSemaphore* k_sem_create_counting_static(uint32_t max_count, uint32_t initial_count,
                                         KStaticSemaphore* block);
KSemaphore* k_mutex_create_static(KStaticSemaphore* block);            // free
KSemaphore* k_mutex_create_recursive_static(KStaticSemaphore* block);  // free
bool k_sem_take(KSemaphore* sem, KTick timeout);  // semaphores and plain mutexes
bool k_sem_give(KSemaphore* sem);  // false when full, or a mutex not held by the caller
bool k_sem_take_from_isr(KSemaphore* sem, bool* woken);  // not for mutexes
bool k_sem_give_from_isr(KSemaphore* sem, bool* woken);  // not for mutexes
bool k_mutex_take_recursive(KSemaphore* mutex, KTick timeout);
bool k_mutex_give_recursive(KSemaphore* mutex);  // false when not held by the caller
KTask* k_mutex_holder(KSemaphore* mutex);        // also safe from interrupts
uint32_t k_sem_count(KSemaphore* sem);           // also safe from interrupts

// ---- Event groups ----------------------------------------------------------

KEventGroup* k_event_group_create_static(KStaticEventGroup* block);
// Returns the bits at the moment the call returns (waiters woken by the set
// may already have cleared theirs).
uint32_t k_event_group_set_bits(KEventGroup* group, uint32_t bits);
uint32_t k_event_group_clear_bits(KEventGroup* group, uint32_t bits);  // returns the bits before
// Deferred to the timer task; false when its command queue is full.
bool k_event_group_set_bits_from_isr(KEventGroup* group, uint32_t bits, bool* woken);
bool k_event_group_clear_bits_from_isr(KEventGroup* group, uint32_t bits);
uint32_t k_event_group_get_bits(KEventGroup* group);  // also safe from interrupts
// Waits for any (or, with `wait_all`, all) of `bits`. Returns the group's bits
// at the moment the condition was met (before the clear) or the time-out
// expired; the caller tests the result against `bits`.
uint32_t k_event_group_wait_bits(KEventGroup* group, uint32_t bits, bool clear_on_exit,
                                 bool wait_all, KTick timeout);

// ---- Stream buffers --------------------------------------------------------

// `storage` holds size + 1 bytes. A blocked receiver wakes once at least
// `trigger_level` bytes (or, with less, whatever arrived before its time-out)
// are present. One writer and one reader at a time.
KStreamBuffer* k_stream_buffer_create_static(size_t size, size_t trigger_level, uint8_t* storage,
                                             KStaticStreamBuffer* block);
size_t k_stream_buffer_send(KStreamBuffer* sb, const void* data, size_t length, KTick timeout);
size_t k_stream_buffer_send_from_isr(KStreamBuffer* sb, const void* data, size_t length,
                                     bool* woken);
size_t k_stream_buffer_receive(KStreamBuffer* sb, void* data, size_t length, KTick timeout);
size_t k_stream_buffer_receive_from_isr(KStreamBuffer* sb, void* data, size_t length, bool* woken);
size_t k_stream_buffer_bytes_available(KStreamBuffer* sb);
size_t k_stream_buffer_spaces_available(KStreamBuffer* sb);

// ---- Software timers (run in "TimersSrv") ----------------------------------

KTimer* k_timer_create_static(const char* name, KTick period, bool auto_reload, void* id,
                              KTimerCallback callback, KStaticTimer* block);
// Commands go through the timer task's queue, waiting up to `wait` for room.
bool k_timer_start(KTimer* timer, KTick wait);
bool k_timer_stop(KTimer* timer, KTick wait);
bool k_timer_change_period(KTimer* timer, KTick period, KTick wait);  // also starts it
bool k_timer_delete(KTimer* timer, KTick wait);
bool k_timer_is_active(KTimer* timer);
void* k_timer_get_id(KTimer* timer);
// Runs `fn(param1, param2)` in the timer task; false when its queue is full.
bool k_timer_pend_function_call_from_isr(KPendedFunction fn, void* param1, uint32_t param2,
                                         bool* woken);

// ---- Hooks the application provides -----------------------------------------

// Memory for the idle task (128 words) and the timer task (256 words).
void k_app_idle_task_memory(KStaticTask** block, uint32_t** stack, uint32_t* stack_words);
void k_app_timer_task_memory(KStaticTask** block, uint32_t** stack, uint32_t* stack_words);
[[noreturn]] void k_app_assert_failed(const char* file, int line);
void k_app_idle_hook();                    // called in the idle task's loop
void k_app_task_switched_in(KTask* task);  // every switch, and at scheduler start
