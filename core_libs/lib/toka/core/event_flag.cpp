/*
 * Wraps a kernel event group in a heap object that an event loop can also watch through its link.
 * Set and clear change the bits and notify the link inside one critical section; from an interrupt
 * the kernel makes the change later, in its timer task. Wait blocks outside that section and
 * notifies the link once its condition was met.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/event_flag.h>
#include <toka/core/event_loop_link.h>
#include <toka/core/kernel.h>

namespace {
// Refusing these bits also keeps flag values apart from error results, which have bit 31 set.
constexpr uint32_t kInvalidBits = ~K_EVENT_GROUP_BITS;  // bits 24..31
}

struct TokaEventFlag {
    KStaticEventGroup container;
    TokaEventLoopLink event_loop_link;
    KEventGroup* handle;
    void* heap_block;
};

TokaEventFlag* toka_event_flag_alloc(void) {
    toka_check(!toka_kernel_is_irq_or_masked());
    TokaEventFlag* flag = toka_block_alloc<TokaEventFlag>();
    flag->handle = k_event_group_create_static(&flag->container);
    toka_check(flag->handle);
    return flag;
}

void toka_event_flag_free(TokaEventFlag* flag) {
    toka_check(flag);
    toka_check(!toka_kernel_is_irq_or_masked());
    // A subscribed loop item still points at this object, so it must be unsubscribed first.
    toka_check(!flag->event_loop_link.item_in && !flag->event_loop_link.item_out);
    toka_block_free(flag);
}

uint32_t toka_event_flag_set(TokaEventFlag* flag, uint32_t flags) {
    toka_check(flag);
    toka_check((flags & kInvalidBits) == 0);
    uint32_t result;
    bool woken = false;
    bool from_isr;
    {
        TokaCriticalSection critical;
        from_isr = k_in_isr();
        if (from_isr) {
            // Deferred to the kernel's timer task.
            result = k_event_group_set_bits_from_isr(flag->handle, flags, &woken)
                         ? flags
                         : (uint32_t)TokaFlagErrorResource;
        } else {
            result = k_event_group_set_bits(flag->handle, flags);
        }
        if ((result & TokaFlagError) == 0 && (result & flags) != 0) {
            toka_event_loop_link_notify(&flag->event_loop_link, TokaEventLoopEventIn);
        }
    }
    // Done after the critical section has closed, so that the switch to a woken task is not held
    // back by it.
    if (from_isr) k_yield_from_isr(woken);
    return result;
}

uint32_t toka_event_flag_clear(TokaEventFlag* flag, uint32_t flags) {
    toka_check(flag);
    toka_check((flags & kInvalidBits) == 0);
    uint32_t result;
    bool from_isr;
    {
        TokaCriticalSection critical;
        from_isr = k_in_isr();
        if (from_isr) {
            // The clear itself comes later, so this reads the value before clearing, as the thread
            // path returns.
            result = k_event_group_get_bits(flag->handle);
            if (!k_event_group_clear_bits_from_isr(flag->handle, flags)) {
                result = TokaFlagErrorResource;
            }
        } else {
            result = k_event_group_clear_bits(flag->handle, flags);
        }
        // Only a bit that was really set counts as a change: clearing 0x2 from 0x5 notifies
        // nobody.
        if ((result & TokaFlagError) == 0 && (result & flags) != 0) {
            toka_event_loop_link_notify(&flag->event_loop_link, TokaEventLoopEventOut);
        }
    }
    // The deferred clear runs in the timer task; let it run if it outranks us.
    if (from_isr) k_yield_from_isr(true);
    return result;
}

uint32_t toka_event_flag_get(TokaEventFlag* flag) {
    toka_check(flag);
    return k_event_group_get_bits(flag->handle);
}

uint32_t toka_event_flag_wait(TokaEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout) {
    toka_check(flag);
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check((flags & kInvalidBits) == 0);
    const bool wait_all = (options & TokaFlagWaitAll) != 0;
    const bool clear = (options & TokaFlagNoClear) == 0;
    const uint32_t result = k_event_group_wait_bits(flag->handle, flags, clear, wait_all, timeout);
    // Success is worked out from the returned bits: for flags 0x3 and result 0x1, wait-any is met
    // and wait-all is not.
    const bool met = wait_all ? (result & flags) == flags : (result & flags) != 0;
    if (!met) return timeout ? TokaFlagErrorTimeout : TokaFlagErrorResource;
    toka_event_loop_link_notify(&flag->event_loop_link, TokaEventLoopEventOut);
    return result;
}
