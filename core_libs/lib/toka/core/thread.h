// Threads: named kernel tasks with their own stack, priority, entry function,
// return code, lifecycle state, application identifier and signal hook.
// Finished threads are deleted by the reaper (toka_thread_scrub).
#pragma once

#include <toka/core/base.h>

typedef enum : uint32_t {
    TokaThreadPriorityIdle = 0,
    TokaThreadPriorityInit = 4,
    TokaThreadPriorityLowest = 14,
    TokaThreadPriorityLow = 15,
    TokaThreadPriorityNormal = 16,
    TokaThreadPriorityHigh = 17,
    TokaThreadPriorityHighest = 18,
    TokaThreadPriorityIsr = 31,
} TokaThreadPriority;

typedef enum : uint32_t {
    TokaThreadStateStopped = 0,
    TokaThreadStateStopping = 1,
    TokaThreadStateStarting = 2,
    TokaThreadStateRunning = 3,
} TokaThreadState;

typedef enum : uint32_t {
    TokaSignalExit = 0,
    TokaSignalAboutToExit = 1,
    TokaSignalCustom = 100,
} TokaSignal;

typedef struct TokaThread TokaThread;
// Names a kernel task; for a TokaThread it is the thread object's address.
typedef void* TokaThreadId;

typedef int32_t (*TokaThreadCallback)(void* context);
typedef void (*TokaThreadStateCallback)(TokaThread* thread, TokaThreadState state, void* context);
typedef bool (*TokaThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*TokaThreadStdoutWriteCallback)(const char* data, size_t size, void* context);

TokaThread* toka_thread_alloc(void);
TokaThread* toka_thread_alloc_ex(const char* name, uint32_t stack_size, TokaThreadCallback callback,
                                 void* context);
// Stack from the pool allocator, never freed or joined; must never return.
TokaThread* toka_thread_alloc_service(const char* name, uint32_t stack_size,
                                      TokaThreadCallback callback, void* context);
void toka_thread_free(TokaThread* thread);

// Setters: the thread must be stopped.
void toka_thread_set_name(TokaThread* thread, const char* name);
void toka_thread_set_appid(TokaThread* thread, const char* appid);
void toka_thread_set_stack_size(TokaThread* thread, size_t stack_size);
void toka_thread_set_callback(TokaThread* thread, TokaThreadCallback callback);
void toka_thread_set_context(TokaThread* thread, void* context);
void toka_thread_set_priority(TokaThread* thread, TokaThreadPriority priority);
void toka_thread_set_state_callback(TokaThread* thread, TokaThreadStateCallback callback);
// Allowed on a stopped thread or on the calling thread.
void toka_thread_set_signal_callback(TokaThread* thread, TokaThreadSignalCallback callback,
                                     void* context);
TokaThreadSignalCallback toka_thread_get_signal_callback(TokaThread* thread);
// Standard output of the thread: written text is buffered and flushed when
// the thread ends, to the write callback or (without one) to the raw log.
void toka_thread_set_stdout_callback(TokaThread* thread, TokaThreadStdoutWriteCallback callback,
                                     void* context);
void toka_thread_stdout_write(const char* data, size_t size);  // calling thread

void toka_thread_start(TokaThread* thread);
// Waits (polling every 2 ticks) until the thread is stopped; returns true.
bool toka_thread_join(TokaThread* thread);

TokaThreadState toka_thread_get_state(TokaThread* thread);
TokaThreadId toka_thread_get_id(TokaThread* thread);
int32_t toka_thread_get_return_code(TokaThread* thread);   // thread must be stopped
const char* toka_thread_get_name(TokaThreadId thread_id);  // null id: the caller
size_t toka_thread_get_heap_size(TokaThread* thread);

TokaThread* toka_thread_get_current(void);  // null for tasks that are not TokaThreads
TokaThreadId toka_thread_get_current_id(void);
// "system" from an interrupt, for a null id and for tasks that are not TokaThreads.
const char* toka_thread_get_appid(TokaThreadId thread_id);

void toka_thread_set_current_priority(TokaThreadPriority priority);
TokaThreadPriority toka_thread_get_current_priority(void);
void toka_thread_yield(void);

// Thread flags (bits 0..30) in notification slot 1 of the target.
uint32_t toka_thread_flags_set(TokaThreadId thread_id, uint32_t flags);
uint32_t toka_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// Creates the reaper queue; called once before the kernel starts.
void toka_thread_init(void);
// The reaper loop; never returns.
[[noreturn]] void toka_thread_scrub(void);
