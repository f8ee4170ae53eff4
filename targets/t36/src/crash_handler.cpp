#include <toka/core/check.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_rtc.h>

struct KTask;
void sim_on_stack_overflow(KTask* task);

// Restart unless someone wants to look at the crashed board: a debugger is
// attached, or the persistent debug flag asks for a halt.
bool toka_crash_handler(bool debug) {
    if (debug) {
        return false;
    }
    return !toka_hal_nvm_is_flag_set(TokaHalNvmFlagDebug);
}

// A task ran into the guard below its stack. The virtual CPU calls this in
// the memory-management fault's context, with the fault status and the guard
// address set as the board's MPU sets them, so the report is the device's
// "Mem fault:" one. On the device the guard region faults by itself.
void sim_on_stack_overflow(KTask* task) {
    (void)task;
    MemManage_Handler();
}
