// What the kernel asks of its port (the host port lives in targets/sim/kernel).
#pragma once

#include <ll/core_regs.h>

#include <cstdint>

struct KTask;

// Prepares the task's execution context; it starts in the task's entry.
void port_task_init(KTask* task);
// Releases the context; for the running task, after the next switch.
void port_task_destroy(KTask* task);
// From main: runs the current task; does not return.
[[noreturn]] void port_start_first_task();
// Requests a context switch (taken once interrupts of the kernel's level are
// unmasked, i.e. at once outside critical sections).
void port_yield();
// Deepest use of the task's stack, in bytes (on the device, from the fill
// pattern the port writes into a new task's stack).
uint32_t port_stack_used_bytes(const KTask* task);

// The interrupt state and masks are the core's special registers, reached
// through the register layer on every port (inline: they are on every path).
inline bool port_in_isr() { return ll::ipsr_get() != 0; }
// BASEPRI as a priority number, 0: no masking.
inline uint32_t port_basepri_get() { return ll::basepri_get() >> 4; }
inline void port_basepri_set(uint32_t priority) {
    ll::basepri_set(priority << 4);
    ll::isb();  // a lowered mask lets pending interrupts in at once
}
inline bool port_primask_get() { return ll::primask_get(); }
inline void port_primask_set(bool disabled) { ll::primask_set(disabled); }
// Programs the 1 ms tick from the core clock and the priorities of the switch
// and tick exceptions.
void port_setup_tick(uint32_t core_clock_hz);
// Default idle hook: wait for an interrupt.
void port_wait_for_interrupt();
// Charged once per idle loop so that an idle hook without a wait still lets
// time pass.
void port_idle_step();
// Default assert hook.
[[noreturn]] void port_assert_default(const char* file, int line);
