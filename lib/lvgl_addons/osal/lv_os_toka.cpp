// The graphics library's operating-system layer on the runtime core: threads,
// plain mutexes, a thread sync that remembers one pending signal, and the
// library's assertion path.
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/mutex.h>
#include <toka/core/thread.h>

#include "lvgl.h"

// Library priorities onto runtime priorities.
static const TokaThreadPriority lv_prio_map[] = {
    TokaThreadPriorityLowest,   // LV_THREAD_PRIO_LOWEST
    TokaThreadPriorityLow,      // LV_THREAD_PRIO_LOW
    TokaThreadPriorityNormal,   // LV_THREAD_PRIO_MID
    TokaThreadPriorityHigh,     // LV_THREAD_PRIO_HIGH
    TokaThreadPriorityHighest,  // LV_THREAD_PRIO_HIGHEST
};

// Adapts LVGL's callback, which returns nothing, to the runtime's thread function, which returns a
// code. The lv_thread_t is read when the thread starts, so it must still exist then.
static int32_t lv_thread_body(void* context) {
    lv_thread_t* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    toka_check(thread);
    toka_check(callback);
    // The cast turns a negative value into a large one, so a single comparison guards both ends of
    // lv_prio_map.
    toka_check((unsigned)prio <= LV_THREAD_PRIO_HIGHEST);
    // Stored before the start, because the new thread may read them at once.
    thread->callback = callback;
    thread->user_data = user_data;
    thread->toka_thread = toka_thread_alloc_ex(name, (uint32_t)stack_size, lv_thread_body, thread);
    toka_thread_set_priority(thread->toka_thread, lv_prio_map[prio]);
    toka_thread_start(thread->toka_thread);
    return LV_RESULT_OK;
}

// Accepts only null; a real thread has to end by returning from its callback.
lv_result_t lv_thread_delete(lv_thread_t* thread) {
    if (thread) toka_crash("TokaOsal: Cannot delete threads");
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    toka_check(mutex);
    mutex->toka_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    return mutex->toka_mutex ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    toka_check(mutex);
    return toka_mutex_acquire(mutex->toka_mutex, TokaWaitForever) == TokaStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    toka_check(mutex);
    // The zero timeout means no waiting: a mutex that is held gives LV_RESULT_INVALID at once.
    return toka_mutex_acquire(mutex->toka_mutex, 0) == TokaStatusOk ? LV_RESULT_OK
                                                                    : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    toka_check(mutex);
    return toka_mutex_release(mutex->toka_mutex) == TokaStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    toka_check(mutex);
    toka_mutex_free(mutex->toka_mutex);
    mutex->toka_mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    toka_check(sync);
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

// Takes the remembered signal or registers the caller, both in one critical section, so a signal
// cannot fall between the two. Signals do not add up: after two of them the first wait returns at
// once and the second blocks. There is room for one waiting thread.
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    toka_check(sync);
    bool pending;
    {
        TokaCriticalSection cs;
        pending = sync->sync_pending;
        sync->sync_pending = false;
        if (!pending) sync->sync_thread = toka_thread_get_current_id();
    }
    // A signal may arrive after the critical section ends; the thread flag stays set, so this wait
    // still sees it.
    if (!pending) toka_thread_flags_wait(1, TokaFlagWaitAny, TokaWaitForever);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    toka_check(sync);
    void* waiter;
    {
        TokaCriticalSection cs;
        waiter = sync->sync_thread;
        // Each registration is used up by one signal; a further signal before the next wait
        // becomes the pending one.
        sync->sync_thread = nullptr;
        if (waiter == nullptr) sync->sync_pending = true;
    }
    // Works on the local copy, so the thread is woken outside the critical section.
    if (waiter) toka_thread_flags_set(waiter, 1);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    toka_check(sync);
    return LV_RESULT_OK;
}

[[noreturn]] void lv_assert_handler(void) { toka_crash("LVGL Assert"); }
