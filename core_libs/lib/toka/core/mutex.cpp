/*
 * Provides normal and recursive mutexes that work both before and after the scheduler starts.
 * Before the start, takes are only counted in early_count; afterwards they go to the kernel
 * semaphore. The two records are never converted into each other, so every early take must be
 * released before the start. Successful takes and releases also notify the event loop link.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/event_loop_link.h>
#include <toka/core/kernel.h>
#include <toka/core/mutex.h>

struct TokaMutex {
    KStaticSemaphore container;
    TokaEventLoopLink event_loop_link;
    KSemaphore* handle;
    // Fixed at allocation, because it selects the matching kernel create, take and give functions.
    TokaMutexType type;
    // Takes made before the scheduler runs: only `main` exists then, so the
    // mutex is held by it without involving the kernel.
    uint32_t early_count;
    void* heap_block;
};

TokaMutex* toka_mutex_alloc(TokaMutexType type) {
    toka_check(!toka_kernel_is_irq_or_masked());
    if (type != TokaMutexTypeNormal && type != TokaMutexTypeRecursive) {
        toka_crash();
    }
    TokaMutex* mutex = toka_block_alloc<TokaMutex>();
    mutex->type = type;
    mutex->handle = type == TokaMutexTypeRecursive
                        ? k_mutex_create_recursive_static(&mutex->container)
                        : k_mutex_create_static(&mutex->container);
    toka_check(mutex->handle);
    return mutex;
}

void toka_mutex_free(TokaMutex* mutex) {
    toka_check(mutex);
    toka_check(!toka_kernel_is_irq_or_masked());
    // Freeing is refused while an event loop is still subscribed through the link.
    toka_check(!mutex->event_loop_link.item_in && !mutex->event_loop_link.item_out);
    toka_block_free(mutex);
}

TokaStatus toka_mutex_acquire(TokaMutex* mutex, uint32_t timeout) {
    toka_check(mutex);
    if (toka_kernel_is_irq_or_masked()) return TokaStatusErrorISR;
    if (!toka_kernel_is_running()) {
        // Nobody else could release the mutex yet, so a second take of a normal one fails at once,
        // even with a timeout. A recursive one just counts up.
        if (mutex->early_count > 0 && mutex->type != TokaMutexTypeRecursive) {
            return timeout ? TokaStatusErrorTimeout : TokaStatusErrorResource;
        }
        mutex->early_count++;
        toka_event_loop_link_notify(&mutex->event_loop_link, TokaEventLoopEventOut);
        return TokaStatusOk;
    }
    const bool taken = mutex->type == TokaMutexTypeRecursive
                           ? k_mutex_take_recursive(mutex->handle, timeout)
                           : k_sem_take(mutex->handle, timeout);
    if (!taken) return timeout ? TokaStatusErrorTimeout : TokaStatusErrorResource;
    toka_event_loop_link_notify(&mutex->event_loop_link, TokaEventLoopEventOut);
    return TokaStatusOk;
}

TokaStatus toka_mutex_release(TokaMutex* mutex) {
    toka_check(mutex);
    if (toka_kernel_is_irq_or_masked()) return TokaStatusErrorISR;
    // Two early takes of a recursive mutex need two releases here, and a third returns the
    // resource error. An early take still counted once the kernel runs fails the check, as the
    // kernel semaphore was never taken for it.
    if (!toka_kernel_is_running() || mutex->early_count > 0) {
        // A take made before the start must be given back before it, too.
        toka_check(!toka_kernel_is_running());
        if (mutex->early_count == 0) return TokaStatusErrorResource;
        mutex->early_count--;
        toka_event_loop_link_notify(&mutex->event_loop_link, TokaEventLoopEventIn);
        return TokaStatusOk;
    }
    const bool given = mutex->type == TokaMutexTypeRecursive ? k_mutex_give_recursive(mutex->handle)
                                                             : k_sem_give(mutex->handle);
    if (!given) return TokaStatusErrorResource;
    toka_event_loop_link_notify(&mutex->event_loop_link, TokaEventLoopEventIn);
    return TokaStatusOk;
}

TokaThreadId toka_mutex_get_owner(TokaMutex* mutex) {
    toka_check(mutex);
    // Asks the kernel only, so a take held in early_count does not show here.
    return static_cast<TokaThreadId>(k_mutex_holder(mutex->handle));
}
