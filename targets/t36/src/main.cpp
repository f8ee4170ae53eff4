#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/thread.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal.h>
#include <vornel.h>

#include "board.h"

namespace {

TokaLogHandler board_console;

}  // namespace

void t36_board_set_console(TokaLogHandler handler) { board_console = handler; }

int32_t init_task(void* context) {
    (void)context;
    toka_hal_init();
    vornel_init();
    toka_thread_set_current_priority(TokaThreadPriorityHighest);
    toka_background();
}

int main(void) {
    toka_init();
    if (board_console.callback != nullptr) {
        toka_log_add_handler(board_console);
    }
    toka_hal_init_early();
    TokaThread* init = toka_thread_alloc_ex("Init", 4096, init_task, nullptr);
    toka_thread_set_priority(init, TokaThreadPriorityInit);
    toka_thread_start(init);
    toka_run();
    toka_crash("Kernel is Dead");
}
