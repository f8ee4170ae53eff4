// Bounded queue of fixed-size messages copied by value, first in first out.
// Usable from threads and interrupts (timeout 0) and subscribable by an event loop.
#pragma once

#include <toka/core/base.h>
#include <toka/core/event_loop_link.h>

typedef struct TokaMessageQueue TokaMessageQueue;

TokaMessageQueue* toka_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void toka_message_queue_free(TokaMessageQueue* queue);
TokaStatus toka_message_queue_put(TokaMessageQueue* queue, const void* message, uint32_t timeout);
TokaStatus toka_message_queue_get(TokaMessageQueue* queue, void* message, uint32_t timeout);
uint32_t toka_message_queue_get_capacity(TokaMessageQueue* queue);
uint32_t toka_message_queue_get_message_size(TokaMessageQueue* queue);
uint32_t toka_message_queue_get_count(TokaMessageQueue* queue);
uint32_t toka_message_queue_get_space(TokaMessageQueue* queue);

// Event loop contract: In = count > 0, Out = space > 0.
extern const TokaEventLoopContract toka_message_queue_event_loop_contract;
