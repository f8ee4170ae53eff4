// Counting (or, with a maximum of 1, binary) semaphore.
#pragma once

#include <toka/core/base.h>
#include <toka/core/event_loop_link.h>

typedef struct TokaSemaphore TokaSemaphore;

TokaSemaphore* toka_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void toka_semaphore_free(TokaSemaphore* semaphore);
// From an interrupt only timeout 0 is allowed.
TokaStatus toka_semaphore_acquire(TokaSemaphore* semaphore, uint32_t timeout);
TokaStatus toka_semaphore_release(TokaSemaphore* semaphore);
uint32_t toka_semaphore_get_count(TokaSemaphore* semaphore);
uint32_t toka_semaphore_get_space(TokaSemaphore* semaphore);

// Event loop contract: In = count > 0, Out = space > 0.
extern const TokaEventLoopContract toka_semaphore_event_loop_contract;
