/*
 * Wraps a kernel software timer and its callback in one object. toka_timer_alloc creates the
 * kernel timer with the object as its id, toka_timer_start gives it its real period, and on expiry
 * toka_timer_callback uses the id to find the user's callback and context.
 */
#include <kernel/kernel.h>
#include <toka/core/block_alloc.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/timer.h>

struct TokaTimer {
    // The kernel keeps its timer data in here, so the object must stay in place as long as the
    // timer exists.
    KStaticTimer container;
    TokaTimerCallback cb_func;
    void* cb_context;
    KTimer* handle;
    void* heap_block;
};

static void toka_timer_callback(KTimer* ktimer) {
    TokaTimer* timer = static_cast<TokaTimer*>(k_timer_get_id(ktimer));
    toka_check(timer);
    timer->cb_func(timer->cb_context);
}

TokaTimer* toka_timer_alloc(TokaTimerCallback callback, TokaTimerType type, void* context) {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(callback);
    toka_check(type == TokaTimerTypeOnce || type == TokaTimerTypePeriodic);
    TokaTimer* timer = toka_block_alloc<TokaTimer>();
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period given here is a placeholder that toka_timer_start replaces.
    timer->handle = k_timer_create_static(nullptr, TokaWaitForever, type == TokaTimerTypePeriodic,
                                          timer, toka_timer_callback, &timer->container);
    toka_check(timer->handle);
    return timer;
}

TokaStatus toka_timer_start(TokaTimer* timer, uint32_t ticks) {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(timer);
    // The largest tick value means "wait forever" and is not a valid period.
    toka_check(ticks != TokaWaitForever);
    return k_timer_change_period(timer->handle, ticks, TokaWaitForever) ? TokaStatusOk
                                                                        : TokaStatusErrorResource;
}

TokaStatus toka_timer_stop(TokaTimer* timer) {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(timer);
    // A refused stop command fails the check, so a caller that gets a result gets Ok.
    toka_check(k_timer_stop(timer->handle, TokaWaitForever));
    return TokaStatusOk;
}

bool toka_timer_is_running(TokaTimer* timer) {
    toka_check(timer);
    return k_timer_is_active(timer->handle);
}
