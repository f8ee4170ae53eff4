// What the board charged for each heavy routine since the process started.
#pragma once

#include <sim/cost_table.h>

struct SimCostStats {
    uint64_t calls = 0;
    uint64_t cycles = 0;
};
SimCostStats sim_cost_stats(SimRoutine routine);
// Cycles charged for all of them.
uint64_t sim_cost_total_cycles();
