// One synchronous call into another thread: the caller puts a message holding
// the lock into the serving thread's queue and waits; the server handles the
// request, writes the result into the message and unlocks.
#pragma once

#include <toka/core/base.h>
#include <toka/core/check.h>
#include <toka/core/event_flag.h>

typedef TokaEventFlag* TokaApiLock;

#define TOKA_API_LOCK_EVENT (1U << 0)

static inline TokaApiLock toka_api_lock_alloc_locked(void) { return toka_event_flag_alloc(); }

static inline void toka_api_lock_free(TokaApiLock lock) { toka_event_flag_free(lock); }

// Server side: the request is done.
static inline void toka_api_lock_unlock(TokaApiLock lock) {
    toka_event_flag_set(lock, TOKA_API_LOCK_EVENT);
}

// Caller side: waits forever for the server.
static inline void toka_api_lock_wait_unlock(TokaApiLock lock) {
    uint32_t result =
        toka_event_flag_wait(lock, TOKA_API_LOCK_EVENT, TokaFlagWaitAny, TokaWaitForever);
    toka_check((result & TokaFlagError) == 0 && (result & TOKA_API_LOCK_EVENT) != 0);
}

static inline void toka_api_lock_wait_unlock_and_free(TokaApiLock lock) {
    toka_api_lock_wait_unlock(lock);
    toka_api_lock_free(lock);
}
