// Mutex, plain or recursive, over the kernel's mutex.
#pragma once

#include <toka/core/base.h>
#include <toka/core/thread.h>

typedef enum : uint32_t {
    TokaMutexTypeNormal = 0,
    TokaMutexTypeRecursive = 1,
} TokaMutexType;

typedef struct TokaMutex TokaMutex;

TokaMutex* toka_mutex_alloc(TokaMutexType type);
void toka_mutex_free(TokaMutex* mutex);
TokaStatus toka_mutex_acquire(TokaMutex* mutex, uint32_t timeout);
TokaStatus toka_mutex_release(TokaMutex* mutex);
// Holder of the mutex or null; also callable from interrupts.
TokaThreadId toka_mutex_get_owner(TokaMutex* mutex);
