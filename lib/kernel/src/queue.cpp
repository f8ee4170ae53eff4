// Queues, semaphores and mutexes: a semaphore is a queue of items without
// data whose count is the number of items; a mutex is a binary semaphore
// that remembers its holder and lends it the priority of its waiters.
#include <cstring>
#include <new>

#include "kernel_i.h"

using kern::k;

namespace {

// Zeroing the block leaves both waiting lists empty, the count at 0 and no holder; the create
// functions then change only what differs. Storage is kept by pointer, so it must hold length *
// item_size bytes and outlive the queue.
KQueue* init(KStaticQueue* block, KQueueType type, uint32_t length, uint32_t item_size,
             uint8_t* storage) {
    K_ASSERT(block != nullptr);
    auto* q = new (block) KQueue();
    std::memset(static_cast<void*>(q), 0, sizeof *q);
    q->magic = kern::QUEUE_MAGIC;
    q->type = type;
    q->length = length;
    q->item_size = item_size;
    q->storage = storage;
    return q;
}

KQueue* checked(KQueue* q) {
    K_ASSERT(q != nullptr && q->magic == kern::QUEUE_MAGIC);
    return q;
}

bool is_mutex(const KQueue* q) {
    return q->type == KQueueType::Mutex || q->type == KQueueType::RecursiveMutex;
}

// The caller must have checked for space under the lock. The index wraps at the end of the
// storage: with length 4, a write to slot 3 moves it to 0. Semaphores have item size 0 and change
// the count alone.
void copy_in(KQueue* q, const void* item) {
    if (q->item_size != 0 && item != nullptr) {
        std::memcpy(q->storage + static_cast<size_t>(q->write_index) * q->item_size, item,
                    q->item_size);
        q->write_index = (q->write_index + 1) % q->length;
    }
    q->count++;
}

// The caller must have checked that the count is above 0, since it is unsigned and would wrap.
void copy_out(KQueue* q, void* item) {
    if (q->item_size != 0 && item != nullptr) {
        std::memcpy(item, q->storage + static_cast<size_t>(q->read_index) * q->item_size,
                    q->item_size);
        q->read_index = (q->read_index + 1) % q->length;
    }
    q->count--;
}

// Adds an item (or gives a semaphore); true when a receiver of higher
// priority than the running task woke.
bool put(KQueue* q, const void* item) {
    copy_in(q, item);
    // The item is stored, not handed to the woken task, which must run through its loop in receive
    // again and may find that another task was faster.
    return kern::wake_first(&q->receivers);
}

// Takes an item; true when a sender of higher priority woke.
bool get(KQueue* q, void* item) {
    copy_out(q, item);
    if (is_mutex(q)) {
        // Before the scheduler runs there is no task: the holder stays null
        // and only a give made before the start matches it.
        q->holder = k.current;
        // Counts the mutexes a task holds, so that mutex_release knows when the last one is gone
        // and the lent priority can end.
        if (q->holder != nullptr) q->holder->mutexes_held++;
    }
    return kern::wake_first(&q->senders);
}

bool send(KQueue* q, const void* item, KTick timeout) {
    kern::check_may_block(timeout);
    // Computed once before the loop, so a task that wakes, finds the queue full again and blocks
    // anew does not extend its total wait.
    uint64_t deadline = kern::deadline_for(timeout);
    for (;;) {
        kern::Lock lock;
        if (q->count < q->length) {
            // The switch is only requested here; it happens when the lock drops on return.
            kern::yield_if(put(q, item));
            return true;
        }
        if (timeout == 0 || k.tick >= deadline) return false;
        kern::block_current(&q->senders, deadline);
    }
}

// Returns the priority a mutex holder should run at: its own, or that of the
// most urgent task still waiting for the mutex.
uint32_t inherited_priority(const KQueue* q, const KTask* holder) {
    // The result never falls below the holder's own priority: with base 2 and a first waiter at 5
    // it is 5, with no waiters it is 2.
    uint32_t p = holder->base_priority;
    if (q->receivers.first != nullptr) {
        const KTask* w = static_cast<const KTask*>(q->receivers.first->owner);
        if (w->priority > p) p = w->priority;
    }
    return p;
}

// Every pass takes the lock afresh: it either takes an item, gives up, or blocks and tries again
// after waking. With may_wait false it is a plain poll that never lends priority.
bool receive(KQueue* q, void* item, uint64_t deadline, bool may_wait) {
    for (;;) {
        kern::Lock lock;
        if (q->count > 0) {
            kern::yield_if(get(q, item));
            return true;
        }
        if (!may_wait || k.tick >= deadline) {
            // A waiter that gives up lowers what it lent to the holder, as far
            // as the holder keeps no other mutex.
            if (is_mutex(q) && q->holder != nullptr && may_wait && q->holder->mutexes_held == 1) {
                KTask* h = q->holder;
                uint32_t before = h->priority;
                kern::set_effective_priority(h, inherited_priority(q, h));
                // A switch is needed here only if the running task lowered itself, which takes a
                // task that waited for a mutex it already holds.
                kern::yield_if(h == k.current ? h->priority < before : false);
            }
            return false;
        }
        // Lends our priority before sleeping, so that tasks ranked between us and the holder
        // cannot keep it from finishing. A holder at 1 with a caller at 5 runs at 5. Repeated on
        // each pass, as the holder may have changed meanwhile.
        if (is_mutex(q) && q->holder != nullptr && q->holder->priority < k.current->priority) {
            kern::set_effective_priority(q->holder, k.current->priority);
        }
        kern::block_current(&q->receivers, deadline);
    }
}

// Gives a mutex back; false when the caller does not hold it.
bool mutex_release(KQueue* q) {
    kern::Lock lock;
    KTask* c = k.current;
    // A count of 1 means the mutex is free. Before the scheduler starts both holder and current
    // are null, so a take and give in start-up code still match.
    if (q->count != 0 || q->holder != c) return false;
    q->holder = nullptr;
    q->recursion = 0;
    bool yield = false;
    // The priority drops only with the last mutex. A task holding two keeps the raised priority
    // after giving the first, even if that one caused the raise.
    if (c != nullptr && --c->mutexes_held == 0 && c->priority != c->base_priority) {
        kern::set_effective_priority(c, c->base_priority);
        yield = true;  // a task that was lent our priority may outrank us now
    }
    // Comes after the priority was lowered, so the woken waiter is compared with the priority we
    // really keep.
    if (put(q, nullptr)) yield = true;
    kern::yield_if(yield);
    return true;
}

}  // namespace

namespace kern {

// Takes an absolute tick instead of a timeout; a deadline that is already reached turns the call
// into a poll.
bool queue_receive_until(KQueue* queue, void* item, uint64_t deadline) {
    return receive(queue, item, deadline, deadline > k.tick);
}

}  // namespace kern

// ---- Queues -----------------------------------------------------------------------

KQueue* k_queue_create_static(uint32_t length, uint32_t item_size, uint8_t* storage,
                              KStaticQueue* block) {
    K_ASSERT(length > 0);
    K_ASSERT(item_size == 0 || storage != nullptr);
    return init(block, KQueueType::Queue, length, item_size, storage);
}

bool k_queue_send(KQueue* queue, const void* item, KTick timeout) {
    KQueue* q = checked(queue);
    K_ASSERT(!is_mutex(q) && (item != nullptr || q->item_size == 0));
    return send(q, item, timeout);
}

// Never blocks: a full queue returns false at once. The flag at woken is only ever set to true, so
// the caller must start it at false and can pass it through several calls.
bool k_queue_send_from_isr(KQueue* queue, const void* item, bool* woken) {
    KQueue* q = checked(queue);
    K_ASSERT(!is_mutex(q) && (item != nullptr || q->item_size == 0));
    kern::Lock lock;
    if (q->count >= q->length) return false;
    if (put(q, item) && woken != nullptr) *woken = true;
    return true;
}

bool k_queue_receive(KQueue* queue, void* item, KTick timeout) {
    KQueue* q = checked(queue);
    K_ASSERT(!is_mutex(q) && (item != nullptr || q->item_size == 0));
    kern::check_may_block(timeout);
    return receive(q, item, kern::deadline_for(timeout), timeout != 0);
}

bool k_queue_receive_from_isr(KQueue* queue, void* item, bool* woken) {
    KQueue* q = checked(queue);
    K_ASSERT(!is_mutex(q) && (item != nullptr || q->item_size == 0));
    kern::Lock lock;
    if (q->count == 0) return false;
    copy_out(q, item);
    if (kern::wake_first(&q->senders) && woken != nullptr) *woken = true;
    return true;
}

uint32_t k_queue_messages_waiting(KQueue* queue) {
    KQueue* q = checked(queue);
    kern::Lock lock;
    return q->count;
}

uint32_t k_queue_spaces_available(KQueue* queue) {
    KQueue* q = checked(queue);
    kern::Lock lock;
    return q->length - q->count;
}

// ---- Semaphores and mutexes ----------------------------------------------------------

KSemaphore* k_sem_create_binary_static(KStaticSemaphore* block) {
    // Starts with count 0, so the first take waits until someone gives.
    return init(block, KQueueType::Binary, 1, 0, nullptr);
}

KSemaphore* k_sem_create_counting_static(uint32_t max_count, uint32_t initial_count,
                                         KStaticSemaphore* block) {
    K_ASSERT(max_count > 0 && initial_count <= max_count);
    KQueue* q = init(block, KQueueType::Counting, max_count, 0, nullptr);
    q->count = initial_count;
    return q;
}

KSemaphore* k_mutex_create_static(KStaticSemaphore* block) {
    KQueue* q = init(block, KQueueType::Mutex, 1, 0, nullptr);
    // One item in the queue stands for a free mutex, so it can be taken right after creation.
    q->count = 1;
    return q;
}

KSemaphore* k_mutex_create_recursive_static(KStaticSemaphore* block) {
    KQueue* q = init(block, KQueueType::RecursiveMutex, 1, 0, nullptr);
    q->count = 1;
    return q;
}

bool k_sem_take(KSemaphore* sem, KTick timeout) {
    KQueue* q = checked(sem);
    K_ASSERT(q->type != KQueueType::Queue && q->type != KQueueType::RecursiveMutex);
    kern::check_may_block(timeout);
    return receive(q, nullptr, kern::deadline_for(timeout), timeout != 0);
}

bool k_sem_give(KSemaphore* sem) {
    KQueue* q = checked(sem);
    K_ASSERT(q->type != KQueueType::Queue && q->type != KQueueType::RecursiveMutex);
    K_ASSERT(!kern::in_isr());
    // A mutex has a holder to check and a priority to restore, which the plain give below does not
    // do.
    if (q->type == KQueueType::Mutex) return mutex_release(q);
    kern::Lock lock;
    if (q->count >= q->length) return false;
    kern::yield_if(put(q, nullptr));
    return true;
}

bool k_sem_take_from_isr(KSemaphore* sem, bool* woken) {
    KQueue* q = checked(sem);
    // Mutexes are refused because their holder is a task, and an interrupt has none of its own to
    // record or lend priority to.
    K_ASSERT(q->type == KQueueType::Binary || q->type == KQueueType::Counting);
    kern::Lock lock;
    if (q->count == 0) return false;
    q->count--;
    if (kern::wake_first(&q->senders) && woken != nullptr) *woken = true;
    return true;
}

bool k_sem_give_from_isr(KSemaphore* sem, bool* woken) {
    KQueue* q = checked(sem);
    K_ASSERT(q->type == KQueueType::Binary || q->type == KQueueType::Counting);
    kern::Lock lock;
    if (q->count >= q->length) return false;
    if (put(q, nullptr) && woken != nullptr) *woken = true;
    return true;
}

bool k_mutex_take_recursive(KSemaphore* mutex, KTick timeout) {
    KQueue* q = checked(mutex);
    K_ASSERT(q->type == KQueueType::RecursiveMutex);
    kern::check_may_block(timeout);
    {
        kern::Lock lock;
        // Must come before receive, which would find the count at 0 and make the holder wait for
        // itself.
        if (q->count == 0 && q->holder == k.current) {
            q->recursion++;
            return true;
        }
    }
    if (!receive(q, nullptr, kern::deadline_for(timeout), timeout != 0)) return false;
    // Needs no lock: the mutex is ours by now, and the other functions change the depth only for
    // the holder.
    q->recursion = 1;
    return true;
}

bool k_mutex_give_recursive(KSemaphore* mutex) {
    KQueue* q = checked(mutex);
    K_ASSERT(q->type == KQueueType::RecursiveMutex);
    K_ASSERT(!kern::in_isr());
    {
        kern::Lock lock;
        if (q->count != 0 || q->holder != k.current) return false;
        // After two takes the depth is 2: the first give leaves 1 and keeps the mutex, the second
        // reaches 0 and goes on to release it.
        if (--q->recursion > 0) return true;
    }
    return mutex_release(q);
}

// Null for a free mutex as well as for a queue or semaphore. The answer can be outdated once the
// lock drops, unless the caller is the holder.
KTask* k_mutex_holder(KSemaphore* mutex) {
    KQueue* q = checked(mutex);
    kern::Lock lock;
    return is_mutex(q) ? q->holder : nullptr;
}

uint32_t k_sem_count(KSemaphore* sem) {
    KQueue* q = checked(sem);
    kern::Lock lock;
    return q->count;
}
