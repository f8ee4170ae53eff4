// State shared between the CPU's source files.
#pragma once

#include <sim/cpu.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "event_queue.h"

namespace sim {

struct Exception {
    int8_t priority = 0;   // 0..15; fixed negative for NMI and HardFault
    bool enabled = false;  // system exceptions are always enabled
    bool pending = false;
    bool active = false;
    bool level = false;       // level-triggered line currently asserted
    int8_t ready_level = -1;  // its level in Cpu::ready while pending and enabled
};

// Priority levels of the ready summary: priority + 2 (NMI -2 .. 15).
inline constexpr int kReadyLevels = 18;
inline constexpr int kReadyWords = (SIM_VECTORS + 63) / 64;

struct Cpu {
    // Run state.
    bool running = false;
    bool stop_requested = false;
    SimOutcome outcome = SimOutcome::Halt;
    char end_reason[200] = {};
    bool end_pending = false;  // an end was requested from device context
    SimOutcome pending_outcome = SimOutcome::Stopped;
    char pending_reason[200] = {};
    uint64_t end_cycles = 0;
    bool model_failed = false;  // a model's callback threw: model_error says what
    char model_error[200] = {};
    SimBoardConfig config;

    // Time and events.
    uint64_t now = 0;
    EventQueue events;
    std::vector<std::pair<uint32_t, const SimVector*>> tables;  // registered vector tables
    std::vector<uint32_t> table_sizes;
    bool in_device_context = false;

    // Exceptions, indexed by exception number.
    Exception exc[SIM_VECTORS];
    std::vector<uint32_t> active;  // nesting, innermost last
    uint32_t npending = 0;
    // Exceptions pending and enabled, per priority level, and a bit per
    // level that has any: the most urgent one is found in constant time.
    uint64_t ready[kReadyLevels][kReadyWords] = {};
    uint32_t ready_levels = 0;
    uint64_t taken = 0;  // exceptions taken so far
    uint32_t basepri = 0;
    bool primask = false;
    SimVector vectors[SIM_VECTORS] = {};
    uint32_t vtor = 0;

    // SysTick.
    uint32_t systick_ctrl = 0;
    uint32_t systick_load = 0;
    bool systick_countflag = false;
    uint64_t systick_next = UINT64_MAX;  // cycle of the next wrap; MAX when stopped

    // DWT / debug.
    uint32_t dwt_ctrl = 0;
    uint32_t cyccnt_frozen = 0;  // value while stopped
    uint64_t cyccnt_base = 0;    // now - base = count while running
    uint32_t demcr = 0;
    uint32_t dhcsr = 0;
    uint32_t dbgmcu_cr = 0;  // DBGMCU->CR

    // Busy time per line (busy.cpp): the lines, the exceptions' lines (-1:
    // none yet), the cycle up to which time is accounted, and the context
    // that sleeps in wait-for-interrupt (null: none).
    std::vector<SimBusyLine> busy;
    int32_t busy_exception[SIM_VECTORS];
    uint64_t busy_at = 0;
    const SimContext* busy_sleeper = nullptr;
    uint64_t busy_asleep = 0;
    Cpu() {
        for (auto& l : busy_exception) l = -1;
    }

    // SCB registers kept as plain storage.
    uint32_t aircr_prigroup = 0;
    uint32_t scr = 0, ccr = 0, shcsr = 0, cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0,
             afsr = 0, cpacr = 0;
};

extern Cpu cpu;

// Advances time by `cycles` and runs a checkpoint.
void charge(uint64_t cycles);
// Fires due events and takes eligible interrupts; ends the run if asked to.
void checkpoint();
// Ends the run from firmware context (never returns), or records the
// outcome when called from device context or the host.
void end_run(SimOutcome outcome, const char* reason);
void set_pending(uint32_t exception, bool pending);
// Exception state changes go through these, which keep the ready summary.
void set_enabled(uint32_t exception, bool enabled);
void set_priority(uint32_t exception, int8_t priority);
// The most urgent pending and enabled exception (lowest number among equal
// priorities), or -1.
int best_ready();
// Takes a pending NMI at once (a read trap's, right after the access).
void take_nmi_now();
// The handler exception `exception` runs (VTOR's table, else the CPU's own).
SimVector vector_of(uint32_t exception);
extern const SimKernelHooks* kernel_hooks;

// Core registers (core_regs.cpp).
void core_regs_install();
void systick_fire();
uint64_t systick_period();
bool cyccnt_running();

// Contexts (context.cpp).
void contexts_run_start();
[[noreturn]] void contexts_switch_to_host();  // leaves the current context for good
void contexts_enter_main(void (*entry)());    // runs entry on a fresh context until the run ends
void contexts_run_end();
// True while a firmware context (not the host's) runs; set at every switch.
extern bool firmware_context_running;
inline bool in_firmware_context() { return firmware_context_running; }

uint32_t cyccnt_at(uint64_t cycle);  // the cycle counter's value at `cycle`

// Register windows (mmio.cpp).
void mmio_run_end();
// Reads a register without charging time (device context for the model):
// false when no window holds it. `*stable_until` is what the window's
// stability hook says, 0 without one.
bool mmio_peek(uint32_t address, uint32_t bytes, uint32_t* value, uint64_t* stable_until);

// Busy time (busy.cpp). busy_account() gives the cycles since the last call
// to whatever ran them (the innermost active exception, else the running
// context, or sleep); call it before anything changes what runs.
void busy_account();
void busy_sleep(bool asleep);                  // wait-for-interrupt's wait begins / ends
uint32_t busy_context_line(const char* name);  // a line for a new context
uint32_t context_busy_line(const SimContext* context);

// Read traps (read_trap.cpp), called from the fault handlers: true when the
// fault or the single step was a read trap's (then it was handled).
bool read_trap_fault(void* fault_address, void* ucontext);
bool read_trap_step(void* ucontext);

// Engine counters.
extern uint64_t stat_accesses;
extern uint64_t stat_events;
extern uint64_t stat_exceptions;
extern uint64_t stat_switches;  // context switches
// A firmware context runs (not an event, not the host).
inline bool firmware_ready() {
    return cpu.running && in_firmware_context() && !cpu.in_device_context;
}

// Firmware code reached from inside a model's callback (a crash of a check
// there) waits for the hardware or an interrupt: nothing can advance while the
// callback runs, so the callback is abandoned and the run ends now, with the
// end already asked for (the crash's reset) or else Halt. Returns otherwise.
void end_if_waiting_in_device_context();

// Ends the run at once with Halt after a model's callback threw `what`
// (firmware context only).
[[noreturn]] void model_failed(const char* what);

// Runs a device model's callback in device context. When it throws, a model
// cannot go on: called from firmware, the run ends at once (model_failed);
// inside another callback, or from the host, the exception goes on to that
// caller.
template <typename Call>
decltype(auto) device_call(Call&& call) {
    struct Scope {
        bool outer = cpu.in_device_context;
        Scope() { cpu.in_device_context = true; }
        ~Scope() { cpu.in_device_context = outer; }
    };
    try {
        Scope scope;
        return call();
    } catch (const std::exception& e) {
        if (!firmware_ready()) throw;
        model_failed(e.what());
    } catch (...) {
        if (!firmware_ready()) throw;
        model_failed("an exception that is not a std::exception");
    }
}
// Whether nothing would happen at a checkpoint now: no pending end, no
// exception that may be taken.
bool quiet_now();
uint64_t next_due();  // the earliest event or SysTick wrap

}  // namespace sim
