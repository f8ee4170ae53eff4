/*
 * Wraps a kernel semaphore so that threads and interrupt handlers use the same calls and event
 * loops can watch it. Acquire and release pick the interrupt or thread kernel call by context, and
 * after a successful change they notify the embedded event loop link. The contract at the end
 * gives an event loop that link and a way to read the current level.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/kernel.h>
#include <toka/core/semaphore.h>

struct TokaSemaphore {
    // The kernel semaphore is created on this storage, so the block must stay in place until it is
    // freed.
    KStaticSemaphore container;
    TokaEventLoopLink event_loop_link;
    KSemaphore* handle;
    uint32_t max_count;
    void* heap_block;
};

TokaSemaphore* toka_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(max_count > 0);
    toka_check(initial_count <= max_count);
    TokaSemaphore* semaphore = toka_block_alloc<TokaSemaphore>();
    semaphore->max_count = max_count;
    if (max_count == 1) {
        semaphore->handle = k_sem_create_binary_static(&semaphore->container);
        toka_check(semaphore->handle);
        // The binary create call takes no initial count, so a starting count of 1 is reached by
        // one give.
        if (initial_count == 1) {
            toka_check(k_sem_give(semaphore->handle));
        }
    } else {
        semaphore->handle =
            k_sem_create_counting_static(max_count, initial_count, &semaphore->container);
        toka_check(semaphore->handle);
    }
    return semaphore;
}

void toka_semaphore_free(TokaSemaphore* semaphore) {
    toka_check(semaphore);
    toka_check(!toka_kernel_is_irq_or_masked());
    // The link is part of the block, so no event loop item may be attached when the block is
    // freed.
    toka_check(!semaphore->event_loop_link.item_in && !semaphore->event_loop_link.item_out);
    toka_block_free(semaphore);
}

TokaStatus toka_semaphore_acquire(TokaSemaphore* semaphore, uint32_t timeout) {
    toka_check(semaphore);
    if (toka_kernel_is_irq_or_masked()) {
        // An interrupt handler can't block, so a nonzero timeout is refused before the count is
        // touched.
        if (timeout != 0) return TokaStatusErrorParameter;
        bool woken = false;
        if (!k_sem_take_from_isr(semaphore->handle, &woken)) return TokaStatusErrorResource;
        // Taking a unit adds space, which is the Out condition; release raises the count and
        // signals In.
        toka_event_loop_link_notify(&semaphore->event_loop_link, TokaEventLoopEventOut);
        // Comes last, so the link is notified before a switch to a woken thread is requested.
        k_yield_from_isr(woken);
        return TokaStatusOk;
    }
    if (!k_sem_take(semaphore->handle, timeout)) {
        // With timeout 0 nothing was waited for, so the failure is reported as a missing unit
        // rather than a timeout.
        return timeout ? TokaStatusErrorTimeout : TokaStatusErrorResource;
    }
    toka_event_loop_link_notify(&semaphore->event_loop_link, TokaEventLoopEventOut);
    return TokaStatusOk;
}

TokaStatus toka_semaphore_release(TokaSemaphore* semaphore) {
    toka_check(semaphore);
    if (toka_kernel_is_irq_or_masked()) {
        bool woken = false;
        // A refused give returns early, so no event is sent for a count that did not change.
        if (!k_sem_give_from_isr(semaphore->handle, &woken)) return TokaStatusErrorResource;
        toka_event_loop_link_notify(&semaphore->event_loop_link, TokaEventLoopEventIn);
        k_yield_from_isr(woken);
        return TokaStatusOk;
    }
    if (!k_sem_give(semaphore->handle)) return TokaStatusErrorResource;
    toka_event_loop_link_notify(&semaphore->event_loop_link, TokaEventLoopEventIn);
    return TokaStatusOk;
}

uint32_t toka_semaphore_get_count(TokaSemaphore* semaphore) {
    toka_check(semaphore);
    return k_sem_count(semaphore->handle);
}

// Units that can still be released: a maximum of 5 and a count of 2 give 3.
uint32_t toka_semaphore_get_space(TokaSemaphore* semaphore) {
    toka_check(semaphore);
    if (toka_kernel_is_irq_or_masked()) {
        TokaCriticalSection critical;
        return semaphore->max_count - k_sem_count(semaphore->handle);
    }
    return semaphore->max_count - k_sem_count(semaphore->handle);
}

static TokaEventLoopLink* toka_semaphore_get_link(void* object) {
    toka_assert(object);
    return &static_cast<TokaSemaphore*>(object)->event_loop_link;
}

// Reads the level at the moment of the call. A direction other than In or Out ends in the crash.
static bool toka_semaphore_get_level(void* object, TokaEventLoopEvent direction) {
    toka_assert(object);
    TokaSemaphore* semaphore = static_cast<TokaSemaphore*>(object);
    if (direction == TokaEventLoopEventIn) return toka_semaphore_get_count(semaphore) > 0;
    if (direction == TokaEventLoopEventOut) return toka_semaphore_get_space(semaphore) > 0;
    toka_crash();
}

const TokaEventLoopContract toka_semaphore_event_loop_contract = {
    .get_link = toka_semaphore_get_link,
    .get_level = toka_semaphore_get_level,
};
