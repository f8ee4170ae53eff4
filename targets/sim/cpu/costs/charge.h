// Charging the firmware's heavy routines: the wrappers that the build routes
// firmware calls through (cmake/firmware_costs.syms) call the real routine
// and charge what it would have cost on the device to the running context.
#pragma once

#include <sim/cost_table.h>

namespace sim::costs {

// Charges one call (nothing outside a firmware context). A routine reached
// from inside another charged routine (memcpy inside the tar reader) is part
// of that one's cost, so it is not charged again.
void charge(SimRoutine routine, const SimCostUnits& units);

SimCostUnits bytes(uint64_t n);

// Held around the real call of a routine whose inner calls are part of its
// measured cost: charges inside it are dropped.
class Scope {
  public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace sim::costs
