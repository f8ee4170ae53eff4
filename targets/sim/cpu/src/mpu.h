// The memory protection unit's model: the regions the firmware programs
// through the MPU registers (RNR, RBAR, RLAR, CTRL, MAIR0/1). Accesses are
// not checked on the way: the host's own page protection traps the faulting
// ones (the guard below every context's stack, the unmapped page at 0), and
// the fault path asks the model whether the MPU would have refused them.
#pragma once

#include <cstdint>

namespace sim {

void mpu_install();  // registers at their address, every region disabled
// Whether the enabled MPU refuses a write to `address`: it lies in an enabled
// read-only region.
bool mpu_denies_write(uint32_t address);
// The base of the stack guard, the smallest enabled read-only region (the
// kernel moves it to each task's stack base); false when there is none.
bool mpu_stack_guard(uint32_t* base);

}  // namespace sim
