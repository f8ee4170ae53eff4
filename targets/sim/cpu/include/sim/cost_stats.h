// What the board charged for each heavy routine since the process started.
#pragma once

#include <sim/cost_table.h>

struct SimCostStats {
    uint64_t calls = 0;
    uint64_t cycles = 0;
};
SimCostStats sim_cost_stats(SimRoutine routine);
