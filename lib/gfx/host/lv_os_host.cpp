// Host port of the library's operating-system layer: host threads, plain
// mutexes and a thread sync that remembers one signal sent while nobody
// waits. Used by the desk tools and the host tests.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lvgl.h"

namespace {
// `pending` is a flag and not a counter: two signals sent before a wait release one wait.
struct HostSync {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
};
// One lock for the lazy creation in all sync objects, so two threads that first touch the same one
// cannot both allocate.
std::mutex g_sync_alloc;

HostSync* sync_of(lv_thread_sync_t* s) {
    std::lock_guard<std::mutex> g(g_sync_alloc);
    if (s->sync_thread == nullptr) s->sync_thread = new HostSync();
    return static_cast<HostSync*>(s->sync_thread);
}
}  // namespace

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    (void)name;
    (void)prio;
    (void)stack_size;
    if (thread == nullptr || callback == nullptr) abort();
    thread->callback = callback;
    thread->user_data = user_data;
    // The lambda copies callback and user_data, so the new thread does not read the lv_thread_t.
    // What user_data points to must still outlive it.
    std::thread t([callback, user_data] { callback(user_data); });
    t.detach();
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    (void)thread;
    // The thread was detached at creation and cannot be ended from here.
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    // TokaMutex is just the handle's type; lock, unlock and delete have to cast back to
    // std::mutex.
    mutex->toka_mutex = reinterpret_cast<TokaMutex*>(new std::mutex());
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    reinterpret_cast<std::mutex*>(mutex->toka_mutex)->lock();
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) { return lv_mutex_lock(mutex); }
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    reinterpret_cast<std::mutex*>(mutex->toka_mutex)->unlock();
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    delete reinterpret_cast<std::mutex*>(mutex->toka_mutex);
    mutex->toka_mutex = nullptr;
    return LV_RESULT_OK;
}

// Here sync_thread holds the host sync object and sync_pending is unused.
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    // Must be null before sync_of, which takes a non-null pointer for an existing HostSync.
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    sync_of(sync);
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    HostSync* s = sync_of(sync);
    std::unique_lock<std::mutex> l(s->m);
    // The predicate returns at once for an earlier signal and sleeps on after a spurious wake-up.
    s->cv.wait(l, [s] { return s->pending; });
    s->pending = false;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    HostSync* s = sync_of(sync);
    {
        std::lock_guard<std::mutex> l(s->m);
        s->pending = true;
    }
    // Notifies after m is released, so the woken thread need not block on it again.
    s->cv.notify_one();
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    // No thread may still be waiting, as the mutex and condition variable go too.
    delete static_cast<HostSync*>(sync->sync_thread);
    sync->sync_thread = nullptr;
    return LV_RESULT_OK;
}

[[noreturn]] void lv_assert_handler(void) {
    fprintf(stderr, "LVGL Assert\n");
    abort();
}
