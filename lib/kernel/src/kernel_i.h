// Kernel internals shared by the kernel's files and its port.
#pragma once

#include <kernel/kernel.h>

#include "port.h"

#if defined(__FILE_NAME__)
#define K_ASSERT(cond)                                             \
    do {                                                           \
        if (!(cond)) k_app_assert_failed(__FILE_NAME__, __LINE__); \
    } while (0)
#else
#define K_ASSERT(cond)                                        \
    do {                                                      \
        if (!(cond)) k_app_assert_failed(__FILE__, __LINE__); \
    } while (0)
#endif

// Unconditional failure of a precondition.
#define K_FAIL() K_ASSERT(false)

namespace kern {

// ---- Intrusive lists: ascending by key, FIFO among equal keys ------------------

struct List;
struct ListNode {
    ListNode* prev;
    ListNode* next;
    List* list;  // null when not in a list
    uint64_t key;
    void* owner;
};
struct List {
    ListNode* first;
    ListNode* last;
    uint32_t count;
};

void list_push_back(List* list, ListNode* node);
void list_insert(List* list, ListNode* node, uint64_t key);
void list_remove(ListNode* node);  // no-op when not in a list
inline bool list_empty(const List* list) { return list->first == nullptr; }

inline constexpr uint64_t FOREVER = UINT64_MAX;

}  // namespace kern

enum class KTaskState : uint8_t { Ready, Blocked, Suspended, Deleted };
enum KNotifyState : uint8_t { KNotifyIdle = 0, KNotifyWaiting = 1, KNotifyReceived = 2 };

struct KTask {
    kern::ListNode state_node;  // ready, delayed, blocked-forever or suspended list
    kern::ListNode event_node;  // an object's waiters, or the pending-ready list
    KTask* next_task;           // all live tasks
    uint32_t priority;          // effective (may be inherited)
    uint32_t base_priority;
    uint32_t mutexes_held;
    KTaskState state;
    uint8_t notify_state[K_NOTIFY_SLOTS];
    uint32_t notify_value[K_NOTIFY_SLOTS];
    void* tls[K_TLS_SLOTS];
    KTaskEntry entry;
    void* param;
    uint32_t* stack;
    uint32_t stack_words;
    // Event-group wait in progress.
    uint32_t eg_wait_bits;
    uint32_t eg_result;
    bool eg_wait_all;
    bool eg_clear;
    bool eg_satisfied;
    char name[K_TASK_NAME_MAX + 1];
    void* port;  // the port's context for this task
};
static_assert(sizeof(KTask) <= sizeof(KStaticTask), "KStaticTask too small");
static_assert(alignof(KTask) <= alignof(KStaticTask));

enum class KQueueType : uint8_t { Queue, Binary, Counting, Mutex, RecursiveMutex };

struct KQueue {
    uint32_t magic;
    KQueueType type;
    uint8_t* storage;
    uint32_t length;
    uint32_t item_size;
    uint32_t count;
    uint32_t read_index;
    uint32_t write_index;
    kern::List senders;    // waiting for space
    kern::List receivers;  // waiting for an item (takers of semaphores and mutexes)
    KTask* holder;         // mutexes
    uint32_t recursion;    // recursive mutexes
};
static_assert(sizeof(KQueue) <= sizeof(KStaticQueue), "KStaticQueue too small");

struct KEventGroup {
    uint32_t magic;
    uint32_t bits;
    kern::List waiters;
};
static_assert(sizeof(KEventGroup) <= sizeof(KStaticEventGroup), "KStaticEventGroup too small");

struct KStreamBuffer {
    uint32_t magic;
    uint8_t* storage;
    size_t ring;  // storage bytes: capacity + 1
    size_t trigger;
    size_t read_index;
    size_t write_index;
    KTask* receiver;  // blocked in receive
    KTask* sender;    // blocked in send
};
static_assert(sizeof(KStreamBuffer) <= sizeof(KStaticStreamBuffer),
              "KStaticStreamBuffer too small");

struct KTimer {
    kern::ListNode node;  // in the active list, key = expiry tick
    uint32_t magic;
    KTick period;
    const char* name;
    void* id;
    KTimerCallback callback;
    bool auto_reload;
    bool active;
};
static_assert(sizeof(KTimer) <= sizeof(KStaticTimer), "KStaticTimer too small");

namespace kern {

inline constexpr uint32_t QUEUE_MAGIC = 0x51554555u;
inline constexpr uint32_t GROUP_MAGIC = 0x45564752u;
inline constexpr uint32_t STREAM_MAGIC = 0x53545242u;
inline constexpr uint32_t TIMER_MAGIC = 0x54494D52u;

struct Kernel {
    List ready[K_PRIORITIES];
    uint32_t ready_mask;
    List delayed;        // by wake tick
    List forever;        // blocked without a time limit
    List suspended;      // suspended tasks
    List pending_ready;  // woken while the scheduler was suspended (event_node)
    KTask* tasks;        // all live tasks
    KTask* current;
    KTask* idle;
    KTask* timer_task;
    uint64_t tick;
    uint32_t pended_ticks;
    uint32_t suspend_nesting;
    uint32_t critical_nesting;
    bool started;
    bool yield_pending;
    bool rotate;  // the running task goes behind its equals at the next switch
    // Timer service.
    bool timer_queue_ready;
    KStaticQueue timer_queue_block;
    List active_timers;
};
extern Kernel k;

// Mask for kernel-internal sections, usable from tasks and interrupts.
struct Lock {
    uint32_t previous;
    Lock() : previous(k_isr_mask_raise()) {}
    ~Lock() { k_isr_mask_restore(previous); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

bool in_isr();
void make_ready(KTask* task);
// Blocks the running task until `wake` (FOREVER: no limit), on `waiters` when
// given. Call with the lock held; the switch happens when the lock drops.
void block_current(List* waiters, uint64_t wake);
// Wakes the most urgent waiter; true when it outranks the running task.
bool wake_first(List* waiters);
bool wake_task(KTask* task);  // a blocked task not on any waiters list
void set_effective_priority(KTask* task, uint32_t priority);
uint64_t deadline_for(KTick timeout);
void check_may_block(KTick timeout);
void yield_if(bool needed);  // task context: switch when needed

// Scheduler entry for the port's context switch (lock held): picks the task
// to run next and makes it current.
KTask* switch_context();
[[noreturn]] void task_returned();
void kernel_reset();
uint32_t idle_ticks_skippable();
void step_ticks(uint32_t ticks);

// Timer service.
void timer_queue_init();
void timer_task_entry(void* param);
bool queue_receive_until(KQueue* queue, void* item, uint64_t deadline);

}  // namespace kern
