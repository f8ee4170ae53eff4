// Event groups: 24 bits that tasks wait on for any or all of a set. Setting
// and clearing from interrupts is handed to the timer task.
#include <cstring>
#include <new>

#include "kernel_i.h"

using kern::k;

namespace {

// The magic word is written at creation, so a null pointer, a block that was never set up or a
// handle of another kind trips the assert here.
KEventGroup* checked(KEventGroup* g) {
    K_ASSERT(g != nullptr && g->magic == kern::GROUP_MAGIC);
    return g;
}

// With value 0b0101 and bits 0b0110, any holds through the shared bit 2, while all fails because
// bit 1 is missing.
bool met(uint32_t value, uint32_t bits, bool all) {
    return all ? (value & bits) == bits : (value & bits) != 0;
}

void deferred_set(void* group, uint32_t bits) {
    k_event_group_set_bits(static_cast<KEventGroup*>(group), bits);
}

void deferred_clear(void* group, uint32_t bits) {
    k_event_group_clear_bits(static_cast<KEventGroup*>(group), bits);
}

}  // namespace

KEventGroup* k_event_group_create_static(KStaticEventGroup* block) {
    K_ASSERT(block != nullptr);
    auto* g = new (block) KEventGroup();
    std::memset(static_cast<void*>(g), 0, sizeof *g);
    g->magic = kern::GROUP_MAGIC;
    return g;
}

// The result is read after the clearing for woken waiters, so it may lack bits that this very call
// has set.
uint32_t k_event_group_set_bits(KEventGroup* group, uint32_t bits) {
    KEventGroup* g = checked(group);
    K_ASSERT((bits & ~K_EVENT_GROUP_BITS) == 0);
    K_ASSERT(!kern::in_isr());
    kern::Lock lock;
    g->bits |= bits;
    uint32_t to_clear = 0;
    bool yield = false;
    kern::ListNode* node = g->waiters.first;
    while (node != nullptr) {
        // Read before the node is unlinked below, since removal takes it out of the chain being
        // walked.
        kern::ListNode* next = node->next;
        auto* t = static_cast<KTask*>(node->owner);
        if (met(g->bits, t->eg_wait_bits, t->eg_wait_all)) {
            // The waiter gets the bits as they were before any clearing, and the flag tells it
            // later that it was woken by a match and not by its timeout.
            t->eg_result = g->bits;
            t->eg_satisfied = true;
            if (t->eg_clear) to_clear |= t->eg_wait_bits;
            kern::list_remove(&t->event_node);
            if (kern::wake_task(t)) yield = true;
        }
        node = next;
    }
    // Clearing waits until the whole list was walked: if two tasks wait for bit 0 and the first
    // asks for clearing, the second still sees the bit and wakes too.
    g->bits &= ~to_clear;
    kern::yield_if(yield);
    return g->bits;
}

// Returns the bits from before the clearing. No waiter is examined, because removing bits cannot
// fulfil a wait.
uint32_t k_event_group_clear_bits(KEventGroup* group, uint32_t bits) {
    KEventGroup* g = checked(group);
    K_ASSERT((bits & ~K_EVENT_GROUP_BITS) == 0);
    kern::Lock lock;
    uint32_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

// True means only that the request was queued; the bits change when the timer task runs it.
bool k_event_group_set_bits_from_isr(KEventGroup* group, uint32_t bits, bool* woken) {
    checked(group);
    K_ASSERT((bits & ~K_EVENT_GROUP_BITS) == 0);
    return k_timer_pend_function_call_from_isr(deferred_set, group, bits, woken);
}

bool k_event_group_clear_bits_from_isr(KEventGroup* group, uint32_t bits) {
    checked(group);
    K_ASSERT((bits & ~K_EVENT_GROUP_BITS) == 0);
    bool woken = false;
    bool queued = k_timer_pend_function_call_from_isr(deferred_clear, group, bits, &woken);
    k_yield_from_isr(woken);
    return queued;
}

uint32_t k_event_group_get_bits(KEventGroup* group) {
    KEventGroup* g = checked(group);
    kern::Lock lock;
    return g->bits;
}

uint32_t k_event_group_wait_bits(KEventGroup* group, uint32_t bits, bool clear_on_exit,
                                 bool wait_all, KTick timeout) {
    KEventGroup* g = checked(group);
    K_ASSERT(bits != 0 && (bits & ~K_EVENT_GROUP_BITS) == 0);
    kern::check_may_block(timeout);
    KTask* c = k.current;
    {
        kern::Lock lock;
        uint32_t value = g->bits;
        if (met(value, bits, wait_all)) {
            if (clear_on_exit) g->bits &= ~bits;
            return value;
        }
        if (timeout == 0) return value;
        // The wait is described under the same lock that queues the task, so a setter cannot find
        // it half filled in. The task sleeps when this scope drops the lock.
        c->eg_wait_bits = bits;
        c->eg_wait_all = wait_all;
        c->eg_clear = clear_on_exit;
        c->eg_satisfied = false;
        kern::block_current(&g->waiters, kern::deadline_for(timeout));
    }
    kern::Lock lock;
    // After a timeout the node may still be among the waiters; after a match the setter has
    // already removed it and this does nothing.
    kern::list_remove(&c->event_node);
    if (c->eg_satisfied) return c->eg_result;
    // Timed out: report the bits as they are now, and take them when the
    // condition happens to hold.
    uint32_t value = g->bits;
    if (met(value, bits, wait_all) && clear_on_exit) g->bits &= ~bits;
    return value;
}
