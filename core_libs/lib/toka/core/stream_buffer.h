// Byte stream buffer: one writer and one reader at a time.
#pragma once

#include <toka/core/base.h>
#include <toka/core/event_loop_link.h>

typedef struct TokaStreamBuffer TokaStreamBuffer;

// A blocked receiver wakes when at least `trigger_level` bytes are present.
TokaStreamBuffer* toka_stream_buffer_alloc(size_t size, size_t trigger_level);
void toka_stream_buffer_free(TokaStreamBuffer* stream_buffer);
// From an interrupt the timeout is ignored. Return the bytes moved.
size_t toka_stream_buffer_send(TokaStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout);
size_t toka_stream_buffer_receive(TokaStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t toka_stream_buffer_bytes_available(TokaStreamBuffer* stream_buffer);
size_t toka_stream_buffer_spaces_available(TokaStreamBuffer* stream_buffer);

// Event loop contract: In = bytes available > 0, Out = free space > 0.
extern const TokaEventLoopContract toka_stream_buffer_event_loop_contract;
