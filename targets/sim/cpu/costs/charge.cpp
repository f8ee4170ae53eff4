/*
 * Turns a routine's counts into cycles, adds them to that routine's totals and spends them on the
 * running context through sim_compute. While a Scope is alive the shared depth is above zero, and
 * charge returns before it touches the totals.
 */
#include "charge.h"

#include <sim/cost_stats.h>
#include <sim/cpu.h>

namespace sim::costs {

namespace {

int depth = 0;  // charged routines running (one host thread runs the board)
SimCostStats stats[static_cast<int>(SimRoutine::Count)];

}  // namespace

// A counter, not a flag: leaving an inner Scope keeps charging off while an outer one is held.
Scope::Scope() { depth++; }
Scope::~Scope() { depth--; }

SimCostUnits bytes(uint64_t n) {
    SimCostUnits u;
    u.n[0] = n;
    return u;
}

void charge(SimRoutine routine, const SimCostUnits& units) {
    if (depth != 0 || !sim_board_running() || sim_context_current() == nullptr ||
        sim_in_device_context()) {
        return;
    }
    const uint64_t cycles = sim_routine_cycles(routine, units);
    SimCostStats& s = stats[static_cast<int>(routine)];
    s.calls += units.calls;
    s.cycles += cycles;
    sim_compute(cycles);
}

}  // namespace sim::costs

SimCostStats sim_cost_stats(SimRoutine routine) {
    return sim::costs::stats[static_cast<int>(routine)];
}

uint64_t sim_cost_total_cycles() {
    uint64_t total = 0;
    for (const SimCostStats& s : sim::costs::stats) total += s.cycles;
    return total;
}
