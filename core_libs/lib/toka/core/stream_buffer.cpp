/*
 * Wraps a kernel stream buffer whose control data and byte storage share one allocation. Send and
 * receive choose the interrupt or thread variant of the kernel call, then notify the event loop
 * link: a send signals In once enough bytes are stored, a receive signals Out when it has removed
 * some. The contract at the end lets an event loop find the link and poll either direction.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/stream_buffer.h>

struct TokaStreamBuffer {
    KStaticStreamBuffer container;
    TokaEventLoopLink event_loop_link;
    KStreamBuffer* handle;
    // Kept beside the value given to the kernel so that send can compare against it.
    size_t trigger_level;
    void* heap_block;
    // followed by the storage area of size + 1 bytes
};

TokaStreamBuffer* toka_stream_buffer_alloc(size_t size, size_t trigger_level) {
    toka_check(size > 0);
    // The kernel needs one spare byte to hold `size` bytes.
    TokaStreamBuffer* sb = toka_block_alloc<TokaStreamBuffer>(size + 1);
    sb->trigger_level = trigger_level;
    sb->handle =
        k_stream_buffer_create_static(size, trigger_level, toka_block_trailing(sb), &sb->container);
    toka_check(sb->handle);
    return sb;
}

void toka_stream_buffer_free(TokaStreamBuffer* sb) {
    toka_check(sb);
    // The link goes away with the block, so event loop items have to be detached first.
    toka_check(!sb->event_loop_link.item_in && !sb->event_loop_link.item_out);
    toka_block_free(sb);
}

size_t toka_stream_buffer_send(TokaStreamBuffer* sb, const void* data, size_t length,
                               uint32_t timeout) {
    toka_check(sb);
    // A null pointer is accepted only with a zero length.
    toka_check(data || length == 0);
    size_t written;
    bool woken = false;
    const bool from_isr = toka_kernel_is_irq_or_masked();
    if (from_isr) {
        written = k_stream_buffer_send_from_isr(sb->handle, data, length, &woken);
    } else {
        written = k_stream_buffer_send(sb->handle, data, length, timeout);
    }
    // Tests the total stored, not the size of this send: with a trigger level of 4, three bytes
    // into an empty buffer send no event, and one more byte then does. Bytes a reader has taken in
    // the meantime lower the total.
    if (written > 0 && k_stream_buffer_bytes_available(sb->handle) >= sb->trigger_level) {
        toka_event_loop_link_notify(&sb->event_loop_link, TokaEventLoopEventIn);
    }
    // Held back until after the notification, so that work is done before a switch to a woken
    // thread is requested.
    if (from_isr) k_yield_from_isr(woken);
    return written;
}

size_t toka_stream_buffer_receive(TokaStreamBuffer* sb, void* data, size_t length,
                                  uint32_t timeout) {
    toka_check(sb);
    toka_check(data || length == 0);
    size_t read;
    bool woken = false;
    const bool from_isr = toka_kernel_is_irq_or_masked();
    if (from_isr) {
        read = k_stream_buffer_receive_from_isr(sb->handle, data, length, &woken);
    } else {
        read = k_stream_buffer_receive(sb->handle, data, length, timeout);
    }
    // Even one byte read signals Out; this side has no threshold.
    if (read > 0) {
        toka_event_loop_link_notify(&sb->event_loop_link, TokaEventLoopEventOut);
    }
    if (from_isr) k_yield_from_isr(woken);
    return read;
}

size_t toka_stream_buffer_bytes_available(TokaStreamBuffer* sb) {
    toka_check(sb);
    return k_stream_buffer_bytes_available(sb->handle);
}

size_t toka_stream_buffer_spaces_available(TokaStreamBuffer* sb) {
    toka_check(sb);
    return k_stream_buffer_spaces_available(sb->handle);
}

static TokaEventLoopLink* toka_stream_buffer_get_link(void* object) {
    toka_assert(object);
    return &static_cast<TokaStreamBuffer*>(object)->event_loop_link;
}

// The In level is any nonzero byte count; the trigger level plays no part here.
static bool toka_stream_buffer_get_level(void* object, TokaEventLoopEvent direction) {
    toka_assert(object);
    TokaStreamBuffer* sb = static_cast<TokaStreamBuffer*>(object);
    if (direction == TokaEventLoopEventIn) return toka_stream_buffer_bytes_available(sb) > 0;
    if (direction == TokaEventLoopEventOut) return toka_stream_buffer_spaces_available(sb) > 0;
    toka_crash();
}

const TokaEventLoopContract toka_stream_buffer_event_loop_contract = {
    .get_link = toka_stream_buffer_get_link,
    .get_level = toka_stream_buffer_get_level,
};
