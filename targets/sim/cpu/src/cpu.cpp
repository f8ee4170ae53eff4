// Virtual time, the event queue, the interrupt controller and run control.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace sim {

// Drives the simulated core: it moves virtual time, fires due events and ticks, takes exceptions
// by priority, and starts and ends runs. Nearly all state sits in the global cpu, which
// sim_board_run rebuilds for each run. Time moves through charge, sim_advance and sim_wfi, which
// then call checkpoint; that fires what is due, ends the run if asked to, and takes interrupts.
// Handlers run as plain nested calls on top of the interrupted code. Changes to an exception's
// pending, enabled or priority state must go through the set_ functions, or the ready bitmap goes
// stale.
Cpu cpu;
// Null until sim_set_kernel_hooks is called. Without hooks idle ticks are not skipped and nothing
// is told that the run ended.
const SimKernelHooks* kernel_hooks = nullptr;

// The counters live outside cpu, so rebuilding it for a new run does not reset them.
uint64_t stat_events = 0;
uint64_t stat_exceptions = 0;

namespace {

struct RunHook {
    SimRunHook hook;
    void* ctx;
};
// The hook lists are also outside cpu and carry over from run to run until sim_remove_run_hooks
// drops them.
std::vector<RunHook> start_hooks;
std::vector<RunHook> end_hooks;

// Cuts the text to 199 characters plus the terminator and turns a null reason into an empty
// string.
void copy_reason(char (&dst)[200], const char* reason) {
    std::snprintf(dst, sizeof dst, "%s", reason != nullptr ? reason : "");
}

bool is_system(uint32_t e) { return e < SIM_EXC_IRQ0; }

// Execution priority: the most urgent of the active exceptions and the masks.
// A pending exception preempts only when its priority number is lower.
int execution_priority(bool with_primask) {
    int p = 16;  // thread mode: below every configurable priority
    for (uint32_t e : cpu.active) {
        if (cpu.exc[e].priority < p) p = cpu.exc[e].priority;
    }
    // A basepri of 0 means no masking, not the highest priority. With basepri 5 and nothing
    // active, the result is 5: a pending exception of priority 4 runs, one of priority 5 waits.
    if (cpu.basepri != 0 && static_cast<int>(cpu.basepri) < p) p = static_cast<int>(cpu.basepri);
    // primask raises the level to 0 and no further, so NMI at -2 and exception 3 at -1 can still
    // get through.
    if (with_primask && cpu.primask && p > 0) p = 0;
    return p;
}

// The most urgent pending exception that may run now, or -1.
int best_eligible(int exec) {
    const int e = best_ready();
    // The comparison is strict, so an exception of equal priority does not preempt. Checking the
    // best candidate is enough, since the others are no more urgent.
    return e >= 0 && cpu.exc[e].priority < exec ? e : -1;
}

// Keeps the ready bitmap in step with one exception's flags. Levels are priority + 2, so that NMI
// at -2 lands on index 0: exception 70 with priority 5 is bit 6 of word 1 in level 7.
// x.ready_level remembers where the bit was put, so it can be removed after the priority has
// changed.
void refresh_ready(uint32_t e) {
    Exception& x = cpu.exc[e];
    // System exceptions ignore the enabled flag; interrupt lines need both pending and enabled.
    const bool ready = x.pending && (is_system(e) || x.enabled);
    const int level = ready ? x.priority + 2 : -1;
    if (level == x.ready_level) return;
    const uint64_t bit = uint64_t{1} << (e % 64);
    if (x.ready_level >= 0) {
        uint64_t* words = cpu.ready[x.ready_level];
        words[e / 64] &= ~bit;
        bool any = false;
        for (int w = 0; w < kReadyWords; ++w) any = any || words[w] != 0;
        // The summary bit may go only when no other exception is left at this level, otherwise
        // best_ready would overlook those.
        if (!any) cpu.ready_levels &= ~(1u << x.ready_level);
    }
    if (level >= 0) {
        cpu.ready[level][e / 64] |= bit;
        cpu.ready_levels |= 1u << level;
    }
    x.ready_level = static_cast<int8_t>(level);
}

// Prefers a non-null entry in the table registered at the address in vtor. If there is no such
// table, or it is too short or has a null entry, the handler from sim_set_vector is used, which
// may also be null.
SimVector lookup_vector(uint32_t e) {
    for (size_t i = 0; i < cpu.tables.size(); ++i) {
        if (cpu.tables[i].first == cpu.vtor && e < cpu.table_sizes[i] &&
            cpu.tables[i].second[e] != nullptr) {
            return cpu.tables[i].second[e];
        }
    }
    return cpu.vectors[e];
}

void take(uint32_t e) {
    Exception& x = cpu.exc[e];
    // Cleared before the handler runs, so that raising the same exception from inside the handler
    // is remembered and it is taken again afterwards.
    set_pending(e, false);
    busy_account();
    x.active = true;
    cpu.active.push_back(e);
    cpu.taken++;
    stat_exceptions++;
    SimVector handler = lookup_vector(e);
    if (handler == nullptr) {
        char reason[80];
        std::snprintf(reason, sizeof reason, "exception %u taken without a handler", e);
        end_run(SimOutcome::Halt, reason);
    }
    handler();
    // Exception return. A context that was switched out inside PendSV comes
    // back here in another PendSV activation with the same nesting, so the
    // innermost entry is always this exception.
    busy_account();
    cpu.active.pop_back();
    x.active = false;
    // A level that is still asserted pends the exception again on return. This also covers an
    // assertion made during the handler, which sim_irq_set_level only records.
    if (x.level) set_pending(e, true);
}

}  // namespace

// Takes a pending NMI at once, without comparing priorities and without firing events first. The
// active check stops it from nesting within itself.
void take_nmi_now() {
    if (cpu.exc[SIM_EXC_NMI].pending && !cpu.exc[SIM_EXC_NMI].active) take(SIM_EXC_NMI);
}

namespace {

void take_interrupts() {
    for (;;) {
        if (cpu.ready_levels == 0) return;
        // Worked out afresh on each pass, since the handler just run may have changed masks,
        // priorities or pending flags. The loop ends when nothing left is urgent enough.
        int e = best_eligible(execution_priority(true));
        if (e < 0) return;
        take(static_cast<uint32_t>(e));
    }
}

void fire_due() {
    // A device callback that reaches a checkpoint must not start further callbacks inside itself;
    // what is due waits for the loop that called it.
    if (cpu.in_device_context) return;
    for (;;) {
        uint64_t event_at = cpu.events.next_cycle();
        uint64_t next = event_at < cpu.systick_next ? event_at : cpu.systick_next;
        if (next > cpu.now) return;
        // On a tie the tick goes before the event.
        if (cpu.systick_next <= event_at) {
            systick_fire();
            continue;
        }
        // The event is taken off the queue before its callback runs, so the callback can schedule
        // new events; those already due are fired by this same loop.
        const EventQueue::Event ev = cpu.events.pop();
        stat_events++;
        device_call([&] { ev.fn(ev.ctx); });
    }
}

[[noreturn]] void deadlock() {
    std::fprintf(stderr,
                 "sim: deadlock at cycle %llu: every task is blocked forever and nothing is "
                 "scheduled\n",
                 static_cast<unsigned long long>(cpu.now));
    end_run(SimOutcome::Deadlock, "deadlock: nothing can ever happen again");
    std::abort();  // end_run does not return from firmware context
}

// Idle tick skipping: when the next wake source is the tick and the kernel
// says the coming ticks have nothing to do, account them in one step.
bool skip_idle_ticks(uint64_t event_at) {
    if (kernel_hooks == nullptr || cpu.systick_next == UINT64_MAX || (cpu.systick_ctrl & 2u) == 0 ||
        cpu.systick_next > event_at) {
        return false;
    }
    uint32_t n = kernel_hooks->idle_ticks_skippable();
    // UINT32_MAX is the kernel's answer when no number of ticks would wake anything. With no event
    // queued either, the run cannot go on.
    if (n == UINT32_MAX && event_at == UINT64_MAX) deadlock();
    if (n == 0) return false;
    uint64_t target = event_at;
    if (cpu.config.limit_cycles != 0 && cpu.config.limit_cycles < target) {
        target = cpu.config.limit_cycles;
    }
    uint64_t period = systick_period();
    uint64_t first = cpu.systick_next;
    uint64_t k = n;
    if (target != UINT64_MAX) {
        // Counts the ticks that fall strictly before the target. With the first at 1000, a period
        // of 1000 and a target of 3500 that is 3; with a target of 3000 it is 2, and the tick at
        // 3000 is left to fire normally.
        uint64_t fit = target > first ? (target - first + period - 1) / period : 0;
        if (fit < k) k = fit;
    }
    if (k == 0) return false;
    uint64_t last = first + (k - 1) * period;
    // Time stops at the last skipped tick, not at the target, and the next deadline is one period
    // later. In the example with 3 ticks, now becomes 3000 and the deadline 4000.
    if (last > cpu.now) cpu.now = last;
    cpu.systick_next = first + k * period;
    cpu.systick_countflag = true;
    // The kernel accounts the ticks directly. No exception is taken for them, so cpu.taken stays
    // the same and sim_wfi does not mistake them for a wake-up.
    kernel_hooks->step_ticks(static_cast<uint32_t>(k));
    return true;
}

}  // namespace

SimVector vector_of(uint32_t exception) { return lookup_vector(exception); }

bool quiet_now() { return !cpu.end_pending && best_eligible(execution_priority(true)) < 0; }

uint64_t next_due() {
    const uint64_t event_at = cpu.events.next_cycle();
    return event_at < cpu.systick_next ? event_at : cpu.systick_next;
}

void set_pending(uint32_t e, bool pending) {
    Exception& x = cpu.exc[e];
    // Pending an exception twice counts once; without this return npending would drift from the
    // flags.
    if (x.pending == pending) return;
    x.pending = pending;
    if (pending) {
        cpu.npending++;
    } else {
        cpu.npending--;
    }
    refresh_ready(e);
}

void set_enabled(uint32_t e, bool enabled) {
    cpu.exc[e].enabled = enabled;
    refresh_ready(e);
}

// The priority is used as an array index in refresh_ready, so callers must keep it in range. Those
// here mask or shift it to 0 to 15; the negative ones are set by sim_board_run.
void set_priority(uint32_t e, int8_t priority) {
    cpu.exc[e].priority = priority;
    refresh_ready(e);
}

// Returns the ready exception with the lowest priority number and, among equals, the lowest
// exception number, or -1. Masks and active handlers are not considered; best_eligible does that.
// The zero check is needed because __builtin_ctz is undefined for 0.
int best_ready() {
    if (cpu.ready_levels == 0) return -1;
    const uint64_t* words = cpu.ready[__builtin_ctz(cpu.ready_levels)];
    for (int w = 0; w < kReadyWords; ++w) {
        if (words[w] != 0) return w * 64 + __builtin_ctzll(words[w]);
    }
    return -1;
}

// The order matters: due events may request a stop or pend interrupts, a deferred stop is carried
// out before the limit is tested, and handlers run last. They can therefore run before this
// returns, so callers must leave shared state consistent first.
void checkpoint() {
    if (!firmware_ready()) return;
    fire_due();
    if (cpu.end_pending) {
        cpu.end_pending = false;
        end_run(cpu.pending_outcome, cpu.pending_reason);
    }
    if (cpu.config.limit_cycles != 0 && cpu.now >= cpu.config.limit_cycles) {
        end_run(SimOutcome::Limit, "virtual-time limit reached");
    }
    take_interrupts();
}

void charge(uint64_t cycles) {
    if (!cpu.running) return;
    cpu.now += cycles;
    checkpoint();
}

void end_run(SimOutcome outcome, const char* reason) {
    if (!cpu.running) return;
    if (!firmware_ready()) {
        // Where the switch to the host cannot be made now, the request is stored for the next
        // checkpoint. The first one wins; later requests do not replace its outcome or reason.
        if (!cpu.end_pending) {
            cpu.end_pending = true;
            cpu.pending_outcome = outcome;
            copy_reason(cpu.pending_reason, reason);
        }
        return;
    }
    cpu.outcome = outcome;
    copy_reason(cpu.end_reason, reason);
    cpu.end_cycles = cpu.now;
    busy_account();
    contexts_switch_to_host();
}

void end_if_waiting_in_device_context() {
    if (!cpu.running || !in_firmware_context() || !cpu.in_device_context) return;
    cpu.in_device_context = false;
    // A stop that the callback had already requested takes precedence over the Halt reported
    // below.
    if (cpu.end_pending) {
        cpu.end_pending = false;
        end_run(cpu.pending_outcome, cpu.pending_reason);
    }
    end_run(SimOutcome::Halt, "firmware waits inside a device model's callback");
}

void model_failed(const char* what) {
    cpu.model_failed = true;
    copy_reason(cpu.model_error, what);
    char reason[200];
    std::snprintf(reason, sizeof reason, "device model failed: %s", what);
    end_run(SimOutcome::Halt, reason);
    std::abort();  // end_run does not return from firmware context
}

}  // namespace sim

using sim::cpu;

// ---- Time ---------------------------------------------------------------------

uint64_t sim_now() { return cpu.now; }
uint64_t sim_now_ns() { return sim_cycles_to_ns(cpu.now); }

// Moves time in steps, stopping at each due event or tick so that it fires at its own cycle. From
// cycle 100, advancing by 50 with an event at 120 stops at 120 and then at 150. The target is
// fixed on entry, so time spent by handlers on the way counts towards it.
void sim_advance(uint64_t cycles) {
    if (!cpu.running) return;
    uint64_t target = cpu.now + cycles;
    while (cpu.now < target) {
        uint64_t event_at = cpu.events.next_cycle();
        uint64_t next = event_at < cpu.systick_next ? event_at : cpu.systick_next;
        cpu.now = next < target ? (next > cpu.now ? next : cpu.now) : target;
        sim::checkpoint();
    }
}

// ---- Events ---------------------------------------------------------------------

SimEventId sim_event_schedule(uint64_t at_cycle, SimEventFn fn, void* ctx) {
    return cpu.events.schedule(at_cycle, fn, ctx);
}

SimEventId sim_event_schedule_in(uint64_t delay_cycles, SimEventFn fn, void* ctx) {
    return sim_event_schedule(cpu.now + delay_cycles, fn, ctx);
}

bool sim_event_cancel(SimEventId id) { return cpu.events.cancel(id); }

bool sim_in_device_context() { return cpu.in_device_context; }

SimStats sim_stats() {
    return SimStats{sim::stat_accesses, sim::stat_events, sim::stat_exceptions, sim::stat_switches};
}

// ---- Interrupts ---------------------------------------------------------------------

namespace {

uint32_t line_index(uint32_t line) {
    if (line >= SIM_IRQ_LINES) {
        std::fprintf(stderr, "sim: interrupt line %u does not exist\n", line);
        std::abort();
    }
    return SIM_EXC_IRQ0 + line;
}

// Accepts exceptions 4 to 15. Lower numbers, which include NMI and exception 3 with their fixed
// negative priorities, abort the process.
uint32_t system_index(uint32_t exception) {
    if (exception < 4 || exception >= SIM_EXC_IRQ0) {
        std::fprintf(stderr, "sim: exception %u is not configurable\n", exception);
        std::abort();
    }
    return exception;
}

}  // namespace

// If the line is enabled and urgent enough, its handler may already have run when this returns.
void sim_irq_raise(uint32_t line) {
    sim::set_pending(line_index(line), true);
    sim::checkpoint();
}

void sim_irq_clear(uint32_t line) {
    uint32_t e = line_index(line);
    if (!cpu.exc[e].level) sim::set_pending(e, false);
}

// Asserting a line whose handler is active only records the level; take() pends it on return.
// Releasing the level does not withdraw a pending flag that is already set, which needs
// sim_irq_clear.
void sim_irq_set_level(uint32_t line, bool asserted) {
    uint32_t e = line_index(line);
    cpu.exc[e].level = asserted;
    if (asserted && !cpu.exc[e].active) {
        sim::set_pending(e, true);
        sim::checkpoint();
    }
}

void sim_irq_enable(uint32_t line, bool enabled) {
    sim::set_enabled(line_index(line), enabled);
    if (enabled) sim::checkpoint();
}

void sim_irq_set_priority(uint32_t line, uint32_t priority) {
    sim::set_priority(line_index(line), static_cast<int8_t>(priority & 0xFu));
}

bool sim_irq_enabled(uint32_t line) { return cpu.exc[line_index(line)].enabled; }
bool sim_irq_pending(uint32_t line) { return cpu.exc[line_index(line)].pending; }
bool sim_irq_active(uint32_t line) { return cpu.exc[line_index(line)].active; }
uint32_t sim_irq_priority(uint32_t line) {
    return static_cast<uint32_t>(cpu.exc[line_index(line)].priority);
}

void sim_nmi_raise() {
    sim::set_pending(SIM_EXC_NMI, true);
    sim::checkpoint();
}

void sim_nmi_set_level(bool asserted) {
    cpu.exc[SIM_EXC_NMI].level = asserted;
    if (asserted && !cpu.exc[SIM_EXC_NMI].active) {
        sim::set_pending(SIM_EXC_NMI, true);
        sim::checkpoint();
    }
}

bool sim_nmi_pending() { return cpu.exc[SIM_EXC_NMI].pending; }

void sim_exception_pend(uint32_t exception) {
    sim::set_pending(system_index(exception), true);
    sim::checkpoint();
}

void sim_exception_set_priority(uint32_t exception, uint32_t priority) {
    sim::set_priority(system_index(exception), static_cast<int8_t>(priority & 0xFu));
}

// The innermost active exception, or 0 when the core is in thread mode.
uint32_t sim_current_exception() { return cpu.active.empty() ? 0 : cpu.active.back(); }

void sim_set_vector(uint32_t index, SimVector handler) {
    if (index >= SIM_VECTORS) {
        std::fprintf(stderr, "sim: vector %u does not exist\n", index);
        std::abort();
    }
    cpu.vectors[index] = handler;
}

SimVector sim_get_vector(uint32_t index) {
    return index < SIM_VECTORS ? cpu.vectors[index] : nullptr;
}

// Keeps the pointer, not a copy, so the table must stay valid while it is registered. Registering
// the same address again replaces the entry. tables and table_sizes are parallel and must change
// together.
void sim_vector_table_register(uint32_t device_address, const SimVector* table, uint32_t entries) {
    for (size_t i = 0; i < cpu.tables.size(); ++i) {
        if (cpu.tables[i].first == device_address) {
            cpu.tables[i].second = table;
            cpu.table_sizes[i] = entries;
            return;
        }
    }
    cpu.tables.emplace_back(device_address, table);
    cpu.table_sizes.push_back(entries);
}

// ---- Masking ---------------------------------------------------------------------

void sim_basepri_set(uint32_t priority) {
    uint32_t old = cpu.basepri;
    cpu.basepri = priority & 0xFu;
    // Only a loosened mask can let something new run. Going from 4 to 8 or from 4 to 0 counts;
    // going from 0 to 5 or from 8 to 4 does not.
    bool lowered = cpu.basepri == 0 ? old != 0 : (old != 0 && cpu.basepri > old);
    if (lowered) sim::checkpoint();
}

uint32_t sim_basepri_get() { return cpu.basepri; }

void sim_primask_set(bool disabled) {
    bool was = cpu.primask;
    cpu.primask = disabled;
    if (was && !disabled) sim::checkpoint();
}

bool sim_primask_get() { return cpu.primask; }

void sim_wfi() {
    sim::end_if_waiting_in_device_context();
    if (!sim::firmware_ready()) return;
    // The crash paths park the core this way: nothing may run any more.
    if (cpu.primask) sim::end_run(SimOutcome::Halt, "wait for interrupt with interrupts disabled");
    // Read before the checkpoint, so an interrupt that is already waiting counts as the wake-up
    // and the core does not sleep through it.
    uint64_t taken = cpu.taken;
    sim::checkpoint();
    sim::busy_sleep(true);
    for (;;) {
        if (cpu.taken != taken) {
            sim::busy_sleep(false);
            return;
        }
        uint64_t event_at = cpu.events.next_cycle();
        if (sim::skip_idle_ticks(event_at)) {
            sim::checkpoint();
            continue;
        }
        // A tick without its interrupt enabled cannot wake the core. If no event is queued either,
        // waiting would go on forever.
        bool tick_wakes = (cpu.systick_ctrl & 2u) != 0 && cpu.systick_next != UINT64_MAX;
        uint64_t next = event_at;
        if (cpu.systick_next < next) next = cpu.systick_next;
        if (event_at == UINT64_MAX && !tick_wakes) sim::deadlock();
        // Stops at the limit when the next wake-up lies beyond it, so that the checkpoint below
        // ends the run at that cycle.
        if (cpu.config.limit_cycles != 0 && next > cpu.config.limit_cycles) {
            next = cpu.config.limit_cycles;
        }
        if (next > cpu.now) cpu.now = next;
        sim::checkpoint();
    }
}

// ---- Run control ---------------------------------------------------------------------

const char* sim_outcome_name(SimOutcome outcome) {
    switch (outcome) {
        case SimOutcome::Reset:
            return "Reset";
        case SimOutcome::Halt:
            return "Halt";
        case SimOutcome::Deadlock:
            return "Deadlock";
        case SimOutcome::Limit:
            return "Limit";
        case SimOutcome::Stopped:
            return "Stopped";
    }
    return "?";
}

void sim_board_config(const SimBoardConfig& config) {
    cpu.config = config;
    if (cpu.running) sim_set_debugger_attached(config.debugger_attached);
}

SimBoardConfig sim_board_get_config() { return cpu.config; }

// Runs entry on a freshly built core and returns the outcome once the run has ended. Runs cannot
// nest. The outcome, reason and end cycle stay readable until the next run rebuilds cpu.
SimOutcome sim_board_run(void (*entry)()) {
    if (cpu.running) {
        std::fprintf(stderr, "sim: sim_board_run called during a run\n");
        std::abort();
    }
    // Power-on state; the host-side vectors and tables set before the run stay.
    SimBoardConfig config = cpu.config;
    SimVector vectors[SIM_VECTORS];
    std::memcpy(vectors, cpu.vectors, sizeof vectors);
    auto tables = std::move(cpu.tables);
    auto sizes = std::move(cpu.table_sizes);
    // Events scheduled between runs belong to this one.
    auto events = std::move(cpu.events);
    // Destroying and rebuilding in place resets every field while the address of cpu stays the
    // same. Whatever must survive has to be moved or copied out above and put back below.
    cpu.~Cpu();
    new (&cpu) sim::Cpu();
    cpu.events = std::move(events);
    cpu.config = config;
    std::memcpy(cpu.vectors, vectors, sizeof vectors);
    cpu.tables = std::move(tables);
    cpu.table_sizes = std::move(sizes);
    cpu.exc[SIM_EXC_NMI].priority = -2;
    cpu.exc[3].priority = -1;  // HardFault
    cpu.dhcsr = config.debugger_attached ? 1u : 0u;

    sim::core_regs_install();
    cpu.running = true;
    sim::contexts_run_start();
    // Indexing instead of iterators keeps the loop valid if a hook registers another one and the
    // vector grows.
    for (size_t i = 0; i < sim::start_hooks.size(); ++i) {
        sim::start_hooks[i].hook(sim::start_hooks[i].ctx);
    }
    sim::contexts_enter_main(entry);

    // The run has ended: drop every context and all run state.
    if (sim::kernel_hooks != nullptr) sim::kernel_hooks->run_ended();
    sim::contexts_run_end();
    sim::mmio_run_end();
    cpu.running = false;
    cpu.events.clear();
    cpu.active.clear();
    for (auto& v : cpu.vectors) v = nullptr;
    cpu.tables.clear();
    cpu.table_sizes.clear();
    // These run after the clean-up, so events, vectors and tables that an end hook sets up are
    // kept for the next run.
    for (size_t i = 0; i < sim::end_hooks.size(); ++i) {
        sim::end_hooks[i].hook(sim::end_hooks[i].ctx);
    }
    return cpu.outcome;
}

bool sim_board_running() { return cpu.running; }
const char* sim_board_end_reason() { return cpu.end_reason; }
uint64_t sim_board_end_cycles() { return cpu.end_cycles; }
const char* sim_board_model_error() { return cpu.model_failed ? cpu.model_error : nullptr; }

void sim_request_stop() { sim::end_run(SimOutcome::Stopped, "stop requested"); }

void sim_halt(const char* reason) {
    if (!sim::firmware_ready()) {
        std::fprintf(stderr, "sim: halt outside firmware context: %s\n", reason);
        std::abort();
    }
    sim::end_run(SimOutcome::Halt, reason);
    std::abort();
}

void sim_system_reset() {
    if (!sim::firmware_ready()) {
        std::fprintf(stderr, "sim: system reset outside firmware context\n");
        std::abort();
    }
    sim::end_run(SimOutcome::Reset, "system reset requested");
    std::abort();
}

// Prints the message first, so it is seen even when there is no run to end and the process aborts.
void sim_crash(const char* reason, const char* file, int line) {
    std::fprintf(stderr, "%s (%s:%d)\n", reason, file != nullptr ? file : "?", line);
    if (!sim::firmware_ready()) std::abort();
    sim::end_run(SimOutcome::Halt, reason);
    std::abort();
}

void sim_set_debugger_attached(bool attached) {
    // Stored in the configuration as well, so the setting carries over to the next run.
    cpu.config.debugger_attached = attached;
    cpu.dhcsr = (cpu.dhcsr & ~1u) | (attached ? 1u : 0u);
}

void sim_on_run_start(SimRunHook hook, void* ctx) { sim::start_hooks.push_back({hook, ctx}); }
void sim_on_run_end(SimRunHook hook, void* ctx) { sim::end_hooks.push_back({hook, ctx}); }

void sim_remove_run_hooks(void* ctx) {
    for (auto* list : {&sim::start_hooks, &sim::end_hooks}) {
        for (size_t i = 0; i < list->size();) {
            if ((*list)[i].ctx == ctx) {
                // Erasing moves the next entry into slot i, so i must not advance here. All hooks
                // registered with this ctx are removed from both lists.
                list->erase(list->begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
}

void sim_set_kernel_hooks(const SimKernelHooks* hooks) { sim::kernel_hooks = hooks; }
