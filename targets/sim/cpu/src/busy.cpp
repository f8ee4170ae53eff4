// Busy time: virtual cycles per context and per exception handler. Time is
// handed out lazily: whenever what runs is about to change (an exception is
// entered or left, a context is switched to, wait-for-interrupt begins or
// ends, the run ends) the cycles since the last hand-out go to what ran them.
#include <cstdio>

#include "internal.h"

namespace sim {

namespace {

uint32_t new_line(const char* name, uint32_t exception) {
    SimBusyLine line{};
    std::snprintf(line.name, sizeof line.name, "%s", name != nullptr ? name : "");
    line.exception = exception;
    cpu.busy.push_back(line);
    return static_cast<uint32_t>(cpu.busy.size() - 1);
}

}  // namespace

void busy_account() {
    const uint64_t spent = cpu.now - cpu.busy_at;
    if (spent == 0) return;
    cpu.busy_at = cpu.now;
    if (!cpu.active.empty()) {
        const uint32_t e = cpu.active.back();
        if (cpu.busy_exception[e] < 0)
            cpu.busy_exception[e] = static_cast<int32_t>(new_line("", e));
        cpu.busy[static_cast<size_t>(cpu.busy_exception[e])].cycles += spent;
        return;
    }
    const SimContext* running = sim_context_current();
    if (running == nullptr) return;  // the host between runs
    if (running == cpu.busy_sleeper) {
        cpu.busy_asleep += spent;
        return;
    }
    const uint32_t line = context_busy_line(running);
    if (line < cpu.busy.size()) cpu.busy[line].cycles += spent;  // else made before this run
}

void busy_sleep(bool asleep) {
    busy_account();
    cpu.busy_sleeper = asleep ? sim_context_current() : nullptr;
}

uint32_t busy_context_line(const char* name) { return new_line(name, 0); }

}  // namespace sim

std::vector<SimBusyLine> sim_busy_lines() {
    if (sim::cpu.running) sim::busy_account();
    return sim::cpu.busy;
}

uint64_t sim_busy_asleep_cycles() {
    if (sim::cpu.running) sim::busy_account();
    return sim::cpu.busy_asleep;
}
