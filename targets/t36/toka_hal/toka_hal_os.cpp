/*
 * Passes the system tick to the kernel once its scheduler has started, and sleeps the core when
 * idle.
 */
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_os.h>

#define TAG "TokaHalOs"

void toka_hal_os_init(void) { TOKA_LOG_I(TAG, "Init OK"); }

void toka_hal_os_tick(void) {
    if (k_scheduler_state() == KSchedulerState::NotStarted) {
        return;
    }
    k_systick_handler();
}

void toka_hal_os_idle(void) { ll::wfi(); }
