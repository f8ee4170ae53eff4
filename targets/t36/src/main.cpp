#include <toka/core/check.h>
#include <toka/core/thread.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal.h>
#include <vornel.h>

#include "board.h"

int32_t init_task(void* context) {
    (void)context;
    toka_hal_init();
    vornel_init();
    toka_thread_set_current_priority(TokaThreadPriorityHighest);
    toka_background();
}

int main(void) {
    // The log has no sink yet: its lines go nowhere until the serial
    // control layer puts the console on USART6 (toka_hal_init, in "Init").
    toka_init();
    toka_hal_init_early();
    TokaThread* init = toka_thread_alloc_ex("Init", 4096, init_task, nullptr);
    toka_thread_set_priority(init, TokaThreadPriorityInit);
    toka_thread_start(init);
    toka_run();
    toka_crash("Kernel is Dead");
}
