// The virtual board's CPU: one simulated Cortex-M core at 160 MHz.
//
// Exactly one context runs at a time: a task, the reset handler (main) or an
// interrupt handler. Contexts are coroutines on one host thread, so every
// schedule is the kernel's own decision and every run is deterministic.
//
// Virtual time counts CPU cycles. It moves only when the firmware does
// something that costs time on the board: every register access through the
// register layer (ll/mmio.h) and every cycle-counter read costs
// SIM_ACCESS_CYCLES, and sim_advance() consumes a stated amount. At each of
// those checkpoints (and when a task blocks, and when masking is lowered) due
// device events fire, then pending unmasked interrupts are taken on the
// current context, nested by priority as on the real core (lower number =
// more urgent; a pending exception preempts only one of numerically higher
// priority). When every task is blocked, the idle task's wait-for-interrupt
// jumps straight to the next event.
//
// Device models (host code) talk to the CPU through: events
// (sim_event_schedule), interrupt lines (sim_irq_raise / sim_irq_set_level),
// register windows (sim_mmio_map) and bus addresses (sim_bus_*). Events run in
// "device context": they may change model state, raise lines and schedule
// further events, but must not call the kernel or touch firmware registers.
//
// A run: sim_board_run(entry) resets the CPU, runs `entry` as the reset
// handler (it sets up and calls k_scheduler_start()), and returns an outcome
// once the firmware resets the chip, halts, deadlocks, passes the time limit,
// or someone calls sim_request_stop(). All contexts are then discarded and
// the CPU and kernel state are reset, so one process can boot many times.
// The board is used from one host thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

struct KTask;

// ---- Virtual time ----------------------------------------------------------

inline constexpr uint64_t SIM_CPU_HZ = 160000000;
inline constexpr uint64_t SIM_CYCLES_PER_US = SIM_CPU_HZ / 1000000;
inline constexpr uint64_t SIM_CYCLES_PER_MS = SIM_CPU_HZ / 1000;
// Cost of one register access or cycle-counter read.
inline constexpr uint32_t SIM_ACCESS_CYCLES = 8;

constexpr uint64_t sim_us_to_cycles(uint64_t us) { return us * SIM_CYCLES_PER_US; }
constexpr uint64_t sim_ms_to_cycles(uint64_t ms) { return ms * SIM_CYCLES_PER_MS; }
// Rounded up, so a delay is never shorter than asked.
constexpr uint64_t sim_ns_to_cycles(uint64_t ns) { return (ns * 16 + 99) / 100; }
// The nanosecond a cycle lies in (sim_now_ns() at that cycle).
constexpr uint64_t sim_cycles_to_ns(uint64_t cycles) { return cycles * 100 / 16; }

uint64_t sim_now();     // cycles since the run began
uint64_t sim_now_ns();  // the same in nanoseconds
// Firmware context: busy for `cycles` (until virtual time reaches now +
// cycles), firing events and taking interrupts that fall due on the way;
// time spent in preempting contexts counts.
void sim_advance(uint64_t cycles);

// Firmware context: the running context computes for `cycles` cycles of its
// own work. Time moves event by event as in sim_advance(), so events fire and
// interrupts and preemption happen inside the computation at their own
// instants; the time that handlers and other contexts take in between does
// not count towards `cycles` (the computation resumes where it was). Outside
// a firmware context (device events, the host, between runs) it does nothing.
void sim_compute(uint64_t cycles);

// ---- Events (device context) -------------------------------------------------

using SimEventFn = void (*)(void* ctx);
using SimEventId = uint64_t;  // never 0

// Runs fn(ctx) at `at_cycle` (at once, at the next checkpoint, if already
// past). Events at the same cycle run in the order they were scheduled.
// Events belong to a run: those scheduled between runs go to the next run
// (its time starts at 0), those still pending when a run ends are dropped.
SimEventId sim_event_schedule(uint64_t at_cycle, SimEventFn fn, void* ctx);
SimEventId sim_event_schedule_in(uint64_t delay_cycles, SimEventFn fn, void* ctx);
bool sim_event_cancel(SimEventId id);  // false when it already ran or was cancelled
bool sim_in_device_context();          // an event callback is running

// ---- Interrupt lines and exceptions ---------------------------------------------

inline constexpr uint32_t SIM_IRQ_LINES = 128;
inline constexpr uint32_t SIM_EXC_NMI = 2;
inline constexpr uint32_t SIM_EXC_HARDFAULT = 3;
inline constexpr uint32_t SIM_EXC_SVCALL = 11;
inline constexpr uint32_t SIM_EXC_PENDSV = 14;
inline constexpr uint32_t SIM_EXC_SYSTICK = 15;
inline constexpr uint32_t SIM_EXC_IRQ0 = 16;  // vector index of line n is 16 + n
inline constexpr uint32_t SIM_VECTORS = SIM_EXC_IRQ0 + SIM_IRQ_LINES;

// Pulse: makes the line pending (taken once when enabled and unmasked).
void sim_irq_raise(uint32_t line);
void sim_irq_clear(uint32_t line);  // drops a pending (not yet taken) request
// Level-triggered line: pending while asserted, pending again after its
// handler returns if still asserted.
void sim_irq_set_level(uint32_t line, bool asserted);
// NVIC state, as the firmware sets it through the NVIC registers; tests may
// set it directly. Priorities are numbers 0 (most urgent) .. 15.
void sim_irq_enable(uint32_t line, bool enabled);
void sim_irq_set_priority(uint32_t line, uint32_t priority);
bool sim_irq_enabled(uint32_t line);
bool sim_irq_pending(uint32_t line);
bool sim_irq_active(uint32_t line);
uint32_t sim_irq_priority(uint32_t line);

// The non-maskable interrupt's input (a device model's error line, such as
// the flash's double ECC error): taken above every priority, BASEPRI and
// PRIMASK. A pulse pends it once; a level keeps it pending while asserted,
// so it is taken again after its handler returns unless the handler made
// the device drop the line. Software pends it through ICSR NMIPENDSET.
void sim_nmi_raise();
void sim_nmi_set_level(bool asserted);
bool sim_nmi_pending();

// System exceptions (SIM_EXC_PENDSV, SIM_EXC_SYSTICK).
void sim_exception_pend(uint32_t exception);
void sim_exception_set_priority(uint32_t exception, uint32_t priority);
// The running exception number (IPSR): 0 in thread mode, 15 in SysTick,
// 16 + n in the handler of line n.
uint32_t sim_current_exception();

// Vector table. Handlers are looked up in the table SCB->VTOR points at, when
// one is registered at that device address; otherwise (or when that entry is
// null) in the CPU's own table, which sim_set_vector fills. A taken interrupt
// without any handler halts the run.
using SimVector = void (*)();
void sim_set_vector(uint32_t index, SimVector handler);
SimVector sim_get_vector(uint32_t index);
void sim_vector_table_register(uint32_t device_address, const SimVector* table, uint32_t entries);

// ---- Masking (core special registers; ll/core_regs.h wraps these) ----------------

// BASEPRI as a priority number: 0 masks nothing, n masks numbers n..15.
void sim_basepri_set(uint32_t priority);
uint32_t sim_basepri_get();
void sim_primask_set(bool disabled);  // true masks every configurable exception
bool sim_primask_get();
// Wait for interrupt: returns after an interrupt was taken (or became pending
// while masked). With PRIMASK set and nothing pending the run halts.
void sim_wfi();

// ---- Run control ------------------------------------------------------------

enum class SimOutcome : uint8_t {
    Reset,     // the firmware requested a system reset (SCB->AIRCR SYSRESETREQ)
    Halt,      // WFI with all interrupts disabled, sim_halt(), a kernel assert
    Deadlock,  // nothing can ever happen again
    Limit,     // the virtual-time limit passed
    Stopped,   // sim_request_stop()
};
const char* sim_outcome_name(SimOutcome outcome);

struct SimBoardConfig {
    uint64_t limit_cycles = 0;       // 0: no limit
    bool debugger_attached = false;  // CoreDebug->DHCSR C_DEBUGEN
};
// Applies to the following runs; the defaults hold until called.
void sim_board_config(const SimBoardConfig& config);
SimBoardConfig sim_board_get_config();

// Runs `entry` as the reset handler on a fresh CPU; returns how the run ended.
SimOutcome sim_board_run(void (*entry)());
bool sim_board_running();
// Why the last run ended, e.g. "FreeRTOS Assert" or the halt reason.
const char* sim_board_end_reason();
// Virtual time at which the last run ended.
uint64_t sim_board_end_cycles();
// The message of the exception a device model's callback (a register access,
// an event) threw, which ended the last run at once with Halt; nullptr when
// no model failed.
const char* sim_board_model_error();

// Ends the run with Stopped at the next checkpoint. Callable from events,
// console sinks, tests, or firmware context (then it ends at once).
void sim_request_stop();
// Firmware context: end the run now.
[[noreturn]] void sim_halt(const char* reason);
[[noreturn]] void sim_system_reset();
// Firmware context: print "<reason> (<file>:<line>)" to stderr and halt with
// `reason` as the end reason (the kernel's default assert hook uses it).
[[noreturn]] void sim_crash(const char* reason, const char* file, int line);
void sim_set_debugger_attached(bool attached);

// Called at the start and end of every run (before `entry`, after the last
// context is gone), in registration order. Models use them to reset
// themselves like a power-on; they stay registered until removed.
using SimRunHook = void (*)(void* ctx);
void sim_on_run_start(SimRunHook hook, void* ctx);
void sim_on_run_end(SimRunHook hook, void* ctx);
void sim_remove_run_hooks(void* ctx);

// ---- Register windows and bus addresses (used by ll/mmio.h) ----------------------

// A model for the registers at device addresses [base, base + size). Offsets
// are from `base`; `bytes` is 1, 2 or 4. Windows must not overlap; they stay
// mapped across runs until unmapped.
using SimMmioRead = uint32_t (*)(void* ctx, uint32_t offset, uint32_t bytes);
using SimMmioWrite = void (*)(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
void sim_mmio_map(uint32_t base, uint32_t size, SimMmioRead read, SimMmioWrite write, void* ctx);
void sim_mmio_unmap(uint32_t base);
// The register layer's entry points; each access costs SIM_ACCESS_CYCLES. An
// access to an unmapped address halts the run ("bus fault").
uint32_t sim_mmio_read(uint32_t address, uint32_t bytes);
void sim_mmio_write(uint32_t address, uint32_t value, uint32_t bytes);
// Host base of the address window that register blocks are placed in: the
// register at device address A is the object at host address base + A. The
// window is reserved but never touched.
uintptr_t sim_mmio_window();

// A model may say how long a register keeps its value: stable(ctx, offset,
// bytes) gives the first cycle at which a read may return something else
// without an event of the queue or a register write happening first
// (UINT64_MAX: only those change it; 0 or a past cycle: at any time). Reads
// of such a register must have no side effect. Polls on a window without it
// are stepped access by access.
using SimMmioStable = uint64_t (*)(void* ctx, uint32_t offset, uint32_t bytes);
void sim_mmio_set_stable(uint32_t base, SimMmioStable stable);

// ---- Read traps (memory that checks its reads: the flash's ECC) -------------------

// A model whose memory the firmware reads through plain pointers (the object
// at sim_mmio_window() + address, mapped read-only by the model) can have
// those reads checked. It registers the range with a hook and guards the
// host pages it wants checked: a firmware read of a guarded page traps, the
// hook runs in device context with the device range the access may cover
// (the host's load width from the faulting byte: at most 64 bytes, within
// the page), the access then completes with the memory's contents, and the
// page is guarded again. An NMI the hook raises is taken right after the
// access, as on the device. Guarding is per host page (sim_read_trap_page()
// bytes); reads of other bytes of a guarded page trap too and are handed to
// the hook, which decides. Host code reading there outside a run is let
// through unchecked.
using SimReadTrap = void (*)(void* ctx, uint32_t address, uint32_t bytes);
void sim_read_trap_map(uint32_t base, uint32_t size, SimReadTrap hook, void* ctx);
void sim_read_trap_unmap(uint32_t base);
// Guards or releases the host pages holding [address, address + size) of a
// mapped trap range; released pages are readable again.
void sim_read_trap_guard(uint32_t address, uint32_t size, bool guarded);
uint32_t sim_read_trap_page();
// Reads that trapped so far (for tests).
uint64_t sim_read_trap_count();

// ---- Polls (ll/poll.h uses these) ----------------------------------------------------------

// What bounds a poll: nothing, the cycle counter (as a cycle-counter
// deadline does it: at each check the counter's advance since the last one
// is added to `elapsed`), or the number of iterations.
enum class SimPollLimit : uint8_t { Forever, CycleCounter, Iterations };
struct SimPollDeadline {
    SimPollLimit kind = SimPollLimit::Forever;
    uint32_t last = 0;       // cycle counter at the last check
    uint64_t elapsed = 0;    // cycles (or iterations) counted so far
    uint64_t expire_at = 0;  // expired once elapsed >= expire_at
};
using SimPollMatch = bool (*)(const void* ctx, uint32_t value);
// Firmware context: does exactly what this loop does on the device, access
// for access in virtual time,
//     for (;;) {
//         v = read(address);                          // SIM_ACCESS_CYCLES
//         if (match(ctx, v)) return true;
//         CycleCounter: c = DWT->CYCCNT;              // SIM_ACCESS_CYCLES
//                       elapsed += c - last; last = c;
//         Iterations:   elapsed += 1;
//         if (kind != Forever && elapsed >= expire_at) return false;
//     }
// but takes the iterations in which nothing can change in one step: no
// event, SysTick or time limit falls due, the deadline does not expire and
// the register's model says its value holds (sim_mmio_set_stable). The poll
// ends at the same iteration boundary, with the same deadline state, and
// interrupts are taken at the same instants as by the loop. `*value` is the
// last value read.
bool sim_mmio_poll(uint32_t address, uint32_t bytes, SimPollMatch match, const void* ctx,
                   SimPollDeadline* deadline, uint32_t* value);
// The same loop on a word of memory that a handler or another context sets:
// the read costs no bus cycles, so only the deadline's checks take time.
// With a cycle-counter deadline the stretches before the next event are
// taken in one step, as above.
bool sim_memory_poll(const volatile uint32_t* word, SimPollMatch match, const void* ctx,
                     SimPollDeadline* deadline, uint32_t* value);

// The same loop on a register with a step between the reads that may yield
// the processor to other tasks and may end the wait:
//     for (;;) {
//         v = read(address);
//         if (match(ctx, v)) return true;
//         if (!between(between_ctx)) return false;
//     }
// `between` may depend on time only through the kernel's tick (a time-out
// in ticks) and may have no effect besides yielding. An iteration in which
// nothing fired, no other context ran and the register kept a value that
// does not match is repeated in one step up to the next event, SysTick or
// time limit, or until the register's model says its value may change, at
// the cost in cycles, accesses and exceptions the iteration had.
using SimPollBetween = bool (*)(void* ctx);
bool sim_mmio_poll_between(uint32_t address, uint32_t bytes, SimPollMatch match, const void* ctx,
                           SimPollBetween between, void* between_ctx, uint32_t* value);

// A wait whose every iteration runs a step that works one device (sends a
// command the device answers) and then checks the deadline, as the loop
//     for (;;) {
//         if (step(step_ctx)) return true;
//         (the deadline's check, as in sim_mmio_poll)
//         if (kind != Forever && elapsed >= expire_at) return false;
//     }
// does access for access. The step must do the same each time the device
// answers the same. An iteration that started with nothing pending, in which
// exactly one event ran (the device's own), no other context ran, no
// exception was taken and SysTick did not fire, is repeated in one step when
// the repeat hook of the window holding `address` (sim_mmio_set_repeat)
// replays it: up to the next event, SysTick, time limit or the iteration in
// which the deadline expires, at the cost in cycles and accesses the
// iteration had, ending at the same iteration boundary as the loop.
using SimPollStep = bool (*)(void* ctx);
bool sim_mmio_poll_steps(uint32_t address, SimPollStep step, void* step_ctx,
                         SimPollDeadline* deadline);

// What a repeat hook is given: the iteration just run started at `start`
// and took `period` cycles (the next one starts now, at start + period).
// The hook checks that the iteration's work on its device was one it can
// repeat, and returns how many of at most `iterations` more it repeats (the
// device answering each exactly as it answered this one), having applied
// their effects on its own state at their instants (iteration j, from 1,
// does at start + j * period what this one did at start). The engine then
// charges their time and accesses.
struct SimRepeat {
    uint64_t start;
    uint64_t period;
    uint64_t iterations;
};
using SimMmioRepeat = uint64_t (*)(void* ctx, const SimRepeat& repeat);
// Sets (or, with a null hook, removes) the repeat hook of the device whose
// registers are [base, base + size).
void sim_mmio_set_repeat(uint32_t base, uint32_t size, SimMmioRepeat hook, void* ctx);

// A run of byte writes, each after a poll (ll/write_block.h uses this):
// does exactly what this loop does on the device, access for access,
//     for (i = 0; i < size; ++i) {
//         if (!sim_mmio_poll(status, status_bytes, ready, ctx, deadline, &v)) return i;
//         write(data, bytes[i], data_bytes);          // SIM_ACCESS_CYCLES
//     }
//     return size;
// When the data register's model has a block hook (sim_mmio_set_block_write)
// and nothing is pending, the model takes the bytes whose status read matches
// at once in one call, each at the cycles of the loop; without a deadline
// (Forever) also the status reads that wait for room before a byte.
size_t sim_mmio_write_block(uint32_t status, uint32_t status_bytes, SimPollMatch ready,
                            const void* ctx, SimPollDeadline* deadline, uint32_t data,
                            uint32_t data_bytes, const uint8_t* bytes, size_t size);

// What a block hook is given. Byte j of `bytes` is the loop's iteration j:
// the status read at `start` + 2 * j * SIM_ACCESS_CYCLES, the data write
// SIM_ACCESS_CYCLES later. The hook takes bytes in order, as long as the
// status value it would read matches (`ready(ready_ctx, value)`) and the
// checkpoint after that read, and every earlier one, lies before `horizon`
// and before any event it scheduled itself; it raises no interrupt while it
// does. With `waits` set (a poll without deadline: each of its iterations
// is one status read) the hook may also take the reads that do not match
// before a byte, each SIM_ACCESS_CYCLES, under the same rule, adding their
// count to *waits; every later read and write moves by their cycles. It
// counts only the reads before bytes it took. It returns how many bytes it
// took; the engine then charges their cycles and accesses (and the waits')
// and runs the checkpoint after the last write.
struct SimBlockWrite {
    uint64_t start;
    uint64_t horizon;  // the first cycle at which something else falls due
    uint32_t status_offset;
    uint32_t status_bytes;
    SimPollMatch ready;
    const void* ready_ctx;
    uint32_t data_offset;
    const uint8_t* bytes;
    size_t size;
    uint64_t* waits;  // null: every status read must match
};
using SimMmioBlockWrite = size_t (*)(void* ctx, const SimBlockWrite& block);
// Sets (or, with a null hook, removes) the block hook of the window at `base`
// (offsets from `base`, which holds both registers).
void sim_mmio_set_block_write(uint32_t base, uint32_t size, SimMmioBlockWrite hook, void* ctx);

// Counters of the engine's work since the process started, for benchmarks:
// register accesses (those a poll took in one step included), events run,
// exceptions taken and switches between contexts.
struct SimStats {
    uint64_t accesses;
    uint64_t events;
    uint64_t exceptions;
    uint64_t switches;
};
SimStats sim_stats();

// ---- Busy time --------------------------------------------------------------------

// Virtual cycles of the running (or last) run by what the core was running:
// one line per context (a task, or the reset handler), named as it was
// created, and one per exception handler. Time inside a handler counts for
// the handler, not for what it interrupted; the time the core slept in
// wait-for-interrupt counts for no line. Register accesses, polls and
// sim_advance() are busy time of the line that spends them.
struct SimBusyLine {
    char name[32];       // the context's name; "" for an exception
    uint32_t exception;  // 0: a context; else the exception number
    uint64_t cycles;
};
// Every line so far (contexts in the order they were created, exceptions in
// the order first taken), up to now.
std::vector<SimBusyLine> sim_busy_lines();
uint64_t sim_busy_asleep_cycles();  // cycles the core slept

// Firmware hands buffers to DMA engines as 32-bit bus addresses. On the host,
// sim_bus_address gives host memory such an address (stable for the run) and
// models turn it back with sim_bus_pointer (null when [address, address+len)
// is not inside one registered range).
uint32_t sim_bus_address(const volatile void* host, size_t length);
void* sim_bus_pointer(uint32_t address, size_t length);

// ---- Contexts (the kernel port uses these) ---------------------------------------

struct SimContext;
// A coroutine with a host stack of its own (large enough for host code) and
// an inaccessible guard region below it. `owner` is the kernel task, handed
// to sim_on_stack_overflow. The entry must never return.
SimContext* sim_context_create(void (*entry)(void* arg), void* arg, KTask* owner, const char* name);
// Frees a context that is not running (the current one is freed after the
// next switch away from it).
void sim_context_destroy(SimContext* context);
// Saves the current context and resumes `to`.
void sim_context_switch(SimContext* to);
SimContext* sim_context_current();
KTask* sim_context_owner(SimContext* context);
// Deepest use of the host stack so far, in bytes.
size_t sim_context_stack_used_bytes(const SimContext* context);
// Entering a context for the first time and returning from PendSV both end
// in thread mode; a new context calls this first.
void sim_context_enter_thread_mode();

// Called when a context touches its stack guard, on an alternate signal
// stack, as a memory-management fault (exception 4 active). `task` is null
// for the reset handler's context. The runtime core defines it (crash path);
// the weak default prints the task and aborts. If it returns, the run halts.
void sim_on_stack_overflow(KTask* task);

// What the CPU asks of the kernel (the kernel port registers these).
struct SimKernelHooks {
    // Ticks from the next one on whose handler can be skipped because no
    // delay, time-out, timer or round robin falls due; UINT32_MAX: none due.
    uint32_t (*idle_ticks_skippable)();
    void (*step_ticks)(uint32_t ticks);  // account skipped ticks
    void (*run_ended)();                 // drop all kernel state
};
void sim_set_kernel_hooks(const SimKernelHooks* hooks);

// ---- Test helpers (implemented by the kernel port: link t36_kernel) ----------------

// Boots a board whose only application task runs fn(arg) at `priority`; the
// run ends with Stopped when fn returns (or with any other outcome first).
SimOutcome sim_run_task(void (*fn)(void* arg), void* arg, uint32_t priority = 10,
                        uint32_t stack_words = 2048);

template <class F>
SimOutcome sim_run_in_task(F&& fn, uint32_t priority = 10, uint32_t stack_words = 2048) {
    using Fn = std::remove_reference_t<F>;
    return sim_run_task([](void* p) { (*static_cast<Fn*>(p))(); }, &fn, priority, stack_words);
}
