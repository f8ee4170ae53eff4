#include <toka/core/check.h>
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
// the memory-management fault's context, as the board's stack guard region
// would fault; the report then names that exception. On the device the
// stack limit and the guard region fault by themselves and this is unused.
// TODO: go through MemManage_Handler (with its "Mem fault:" lines) once the
// CPU sets the fault status and address registers before calling this.
void sim_on_stack_overflow(KTask* task) {
    (void)task;
    toka_crash("MemManage");
}
