// Host stand-ins for runtime threads, thread flags, critical sections, mutexes
// and the crash path, for testing the library's OS layer on its own.
#include "thread_stand_in.h"

#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/mutex.h>
#include <toka/core/thread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Runs the runtime's threads as detached std::threads and keeps with each one what the tests read
// back: name, stack size and priority. Allocation registers a thread by name, start gives it a
// host thread, and t_current then ties that host thread to its record. Thread flags live in the
// record under its own mutex, with the condition variable waking the waiter. Mutexes wrap
// std::mutex and remember the type asked for.
struct TokaThread {
    std::string name;
    uint32_t stack_size;
    TokaThreadCallback callback;
    void* context;
    TokaThreadPriority priority = TokaThreadPriorityNormal;
    std::mutex m;
    std::condition_variable cv;
    uint32_t flags = 0;
};

namespace {
// Recursive, so that a thread already in a critical section can enter another; each enter needs
// its own exit.
std::recursive_mutex g_critical;
thread_local TokaThread* t_current = nullptr;
TokaThread g_main_thread;  // flags of threads the test did not create
std::mutex g_registry;
std::map<std::string, TokaThread*> g_threads;
}  // namespace

TokaThread* stand_in_thread_by_name(const std::string& name) {
    std::lock_guard<std::mutex> l(g_registry);
    auto it = g_threads.find(name);
    return it == g_threads.end() ? nullptr : it->second;
}

uint32_t stand_in_thread_flags(TokaThread* t) {
    std::lock_guard<std::mutex> l(t->m);
    return t->flags;
}

// The message is either a string or a code carried in the pointer's value, so it is compared as a
// number before it is printed as text.
[[noreturn]] void __toka_crash_implementation(const char* message) {
    uintptr_t code = reinterpret_cast<uintptr_t>(message);
    fprintf(stderr, "CRASH: %s\n", code == TOKA_CRASH_CODE_CHECK ? "toka_check failed" : message);
    abort();
}

__TokaCriticalInfo __toka_critical_enter(void) {
    g_critical.lock();
    return __TokaCriticalInfo{0, false, true};
}
void __toka_critical_exit(__TokaCriticalInfo info) {
    (void)info;
    g_critical.unlock();
}

TokaThread* toka_thread_alloc_ex(const char* name, uint32_t stack_size, TokaThreadCallback callback,
                                 void* context) {
    TokaThread* t = new TokaThread();
    t->name = name;
    t->stack_size = stack_size;
    t->callback = callback;
    t->context = context;
    std::lock_guard<std::mutex> l(g_registry);
    // A second thread of the same name takes over the entry, and lookups then find the newer one.
    g_threads[name] = t;
    return t;
}

void toka_thread_set_priority(TokaThread* thread, TokaThreadPriority priority) {
    thread->priority = priority;
}

void toka_thread_start(TokaThread* thread) {
    std::thread([thread] {
        // Set before the callback runs, so that the callback already sees its own id.
        t_current = thread;
        thread->callback(thread->context);
    }).detach();
}

TokaThreadId toka_thread_get_current_id(void) {
    return t_current ? static_cast<TokaThreadId>(t_current)
                     : static_cast<TokaThreadId>(&g_main_thread);
}

uint32_t toka_thread_flags_set(TokaThreadId thread_id, uint32_t flags) {
    TokaThread* t = static_cast<TokaThread*>(thread_id);
    {
        std::lock_guard<std::mutex> l(t->m);
        t->flags |= flags;
    }
    // The flags changed under the lock, so a waiter cannot test the old value and then miss this
    // call.
    t->cv.notify_all();
    return flags;
}

uint32_t toka_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    (void)options;
    (void)timeout;
    TokaThread* t = static_cast<TokaThread*>(toka_thread_get_current_id());
    std::unique_lock<std::mutex> l(t->m);
    // Any one of the asked flags ends the wait, and one set earlier ends it at once.
    t->cv.wait(l, [&] { return (t->flags & flags) != 0; });
    uint32_t got = t->flags & flags;
    // Takes the asked flags and leaves the rest: with 5 set, a wait for 1 returns 1 and leaves 4.
    t->flags &= ~flags;
    return got;
}

struct TokaMutex {
    std::mutex m;
    TokaMutexType type;
};
TokaMutex* toka_mutex_alloc(TokaMutexType type) {
    TokaMutex* m = new TokaMutex();
    m->type = type;
    return m;
}
void toka_mutex_free(TokaMutex* mutex) { delete mutex; }
TokaStatus toka_mutex_acquire(TokaMutex* mutex, uint32_t timeout) {
    // A zero timeout tries once; any other value waits until the mutex is free.
    if (timeout == 0) return mutex->m.try_lock() ? TokaStatusOk : TokaStatusErrorTimeout;
    mutex->m.lock();
    return TokaStatusOk;
}
TokaStatus toka_mutex_release(TokaMutex* mutex) {
    mutex->m.unlock();
    return TokaStatusOk;
}

TokaMutexType stand_in_mutex_type(TokaMutex* m) { return m->type; }
TokaThreadPriority stand_in_thread_priority(TokaThread* t) { return t->priority; }
uint32_t stand_in_thread_stack(TokaThread* t) { return t->stack_size; }
