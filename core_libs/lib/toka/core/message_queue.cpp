/*
 * Wraps a kernel queue so that threads, interrupts and an event loop can share it. Allocation
 * places the control structure and the message storage in one block. A successful put or get first
 * changes the kernel queue and then notifies the event loop link, which is read back through the
 * contract functions at the end. Each of put and get has an interrupt path, which never waits, and
 * a thread path, which may.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/kernel.h>
#include <toka/core/message_queue.h>

struct TokaMessageQueue {
    KStaticQueue container;
    // Its two items must both be empty before the queue can be freed.
    TokaEventLoopLink event_loop_link;
    KQueue* handle;
    uint32_t msg_count;
    uint32_t msg_size;
    void* heap_block;
    // followed by msg_count * msg_size bytes of message storage
};

TokaMessageQueue* toka_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(msg_count > 0);
    toka_check(msg_size > 0);
    // Multiplied in 64 bits so the limit below sees the true product: 65536 messages of 65536
    // bytes would wrap to 0 in 32 bits and pass.
    const uint64_t storage = (uint64_t)msg_count * msg_size;
    toka_check(storage <= 0x7FFFFFFFU);
    TokaMessageQueue* queue = toka_block_alloc<TokaMessageQueue>((size_t)storage);
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    // The kernel works inside container and the trailing bytes, so both must stay in place for the
    // life of the queue, which freeing the single block ends.
    queue->handle =
        k_queue_create_static(msg_count, msg_size, toka_block_trailing(queue), &queue->container);
    toka_check(queue->handle);
    return queue;
}

void toka_message_queue_free(TokaMessageQueue* queue) {
    toka_check(queue);
    toka_check(!toka_kernel_is_irq_or_masked());
    // A queue still subscribed to an event loop must be unsubscribed first, or the loop would keep
    // a link into freed memory.
    toka_check(!queue->event_loop_link.item_in && !queue->event_loop_link.item_out);
    toka_block_free(queue);
}

TokaStatus toka_message_queue_put(TokaMessageQueue* queue, const void* message, uint32_t timeout) {
    toka_check(queue);
    if (toka_kernel_is_irq_or_masked()) {
        // Waiting is impossible here, so a nonzero timeout is a parameter error. A full queue
        // gives the resource error at once.
        if (!message || timeout != 0) return TokaStatusErrorParameter;
        bool woken = false;
        if (!k_queue_send_from_isr(queue->handle, message, &woken)) return TokaStatusErrorResource;
        // Notified after the message is stored, so a reader of the level sees a count above 0. The
        // yield comes last, so the notification is complete before a woken task is switched to.
        toka_event_loop_link_notify(&queue->event_loop_link, TokaEventLoopEventIn);
        k_yield_from_isr(woken);
        return TokaStatusOk;
    }
    if (!message) return TokaStatusErrorParameter;
    if (!k_queue_send(queue->handle, message, timeout)) {
        // With timeout 0 the caller did not ask to wait, so failure means no room rather than an
        // expired wait.
        return timeout ? TokaStatusErrorTimeout : TokaStatusErrorResource;
    }
    toka_event_loop_link_notify(&queue->event_loop_link, TokaEventLoopEventIn);
    return TokaStatusOk;
}

TokaStatus toka_message_queue_get(TokaMessageQueue* queue, void* message, uint32_t timeout) {
    toka_check(queue);
    if (toka_kernel_is_irq_or_masked()) {
        if (!message || timeout != 0) return TokaStatusErrorParameter;
        bool woken = false;
        if (!k_queue_receive_from_isr(queue->handle, message, &woken)) {
            return TokaStatusErrorResource;
        }
        // Taking a message frees a slot, so the direction is Out, the opposite of put.
        toka_event_loop_link_notify(&queue->event_loop_link, TokaEventLoopEventOut);
        k_yield_from_isr(woken);
        return TokaStatusOk;
    }
    if (!message) return TokaStatusErrorParameter;
    if (!k_queue_receive(queue->handle, message, timeout)) {
        return timeout ? TokaStatusErrorTimeout : TokaStatusErrorResource;
    }
    toka_event_loop_link_notify(&queue->event_loop_link, TokaEventLoopEventOut);
    return TokaStatusOk;
}

uint32_t toka_message_queue_get_capacity(TokaMessageQueue* queue) {
    toka_check(queue);
    return queue->msg_count;
}

uint32_t toka_message_queue_get_message_size(TokaMessageQueue* queue) {
    toka_check(queue);
    return queue->msg_size;
}

uint32_t toka_message_queue_get_count(TokaMessageQueue* queue) {
    toka_check(queue);
    return k_queue_messages_waiting(queue->handle);
}

uint32_t toka_message_queue_get_space(TokaMessageQueue* queue) {
    toka_check(queue);
    // With interrupts masked the space is derived under a critical section from the fixed
    // capacity: 8 slots with 3 messages waiting give 5.
    if (toka_kernel_is_irq_or_masked()) {
        TokaCriticalSection critical;
        return queue->msg_count - k_queue_messages_waiting(queue->handle);
    }
    return k_queue_spaces_available(queue->handle);
}

static TokaEventLoopLink* toka_message_queue_get_link(void* object) {
    toka_assert(object);
    return &static_cast<TokaMessageQueue*>(object)->event_loop_link;
}

static bool toka_message_queue_get_level(void* object, TokaEventLoopEvent direction) {
    toka_assert(object);
    TokaMessageQueue* queue = static_cast<TokaMessageQueue*>(object);
    // Exactly one direction is expected; any other value, including a combination of both, ends in
    // the crash below.
    if (direction == TokaEventLoopEventIn) return toka_message_queue_get_count(queue) > 0;
    if (direction == TokaEventLoopEventOut) return toka_message_queue_get_space(queue) > 0;
    toka_crash();
}

const TokaEventLoopContract toka_message_queue_event_loop_contract = {
    .get_link = toka_message_queue_get_link,
    .get_level = toka_message_queue_get_level,
};
