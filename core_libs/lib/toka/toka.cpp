#include <kernel/kernel.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>
#include <toka/toka.h>

namespace {

void check_start_context() {
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(k_scheduler_state() == KSchedulerState::NotStarted);
}

}  // namespace

void toka_init(void) {
    check_start_context();
    toka_thread_init();
    toka_log_init();
    toka_record_init();
}

void toka_run(void) {
    check_start_context();
    k_scheduler_start();
}

void toka_background(void) { toka_thread_scrub(); }

// ---- What the kernel asks of the application -----------------------------

#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_mpu.h>
#include <toka_hal/toka_hal_os.h>

namespace {

constexpr uint32_t kIdleStackWords = 128;
constexpr uint32_t kTimerStackWords = 256;

}  // namespace

// The kernel's own tasks take their memory from the pool: it is never freed.
void k_app_idle_task_memory(KStaticTask** block, uint32_t** stack, uint32_t* stack_words) {
    *block = static_cast<KStaticTask*>(memmgr_alloc_from_pool(sizeof(KStaticTask)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kIdleStackWords * sizeof(uint32_t)));
    *stack_words = kIdleStackWords;
}

void k_app_timer_task_memory(KStaticTask** block, uint32_t** stack, uint32_t* stack_words) {
    *block = static_cast<KStaticTask*>(memmgr_alloc_from_pool(sizeof(KStaticTask)));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kTimerStackWords * sizeof(uint32_t)));
    *stack_words = kTimerStackWords;
}

void k_app_assert_failed(const char* file, int line) {
    (void)file;
    (void)line;
    toka_crash("FreeRTOS Assert");
}

void k_app_idle_hook() { toka_hal_os_idle(); }

// The lowest 32 bytes of the incoming task's stack become read-only, so an
// overflow faults instead of corrupting what lies below. (On the virtual
// board tasks run on host stacks; there the CPU's guard below each host stack
// raises the fault, and the region records the nominal stack's guard.)
void k_app_task_switched_in(KTask* task) {
    toka_hal_mpu_set_stack_protection(k_task_stack_base(task));
}
