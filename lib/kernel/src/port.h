// What the kernel asks of its port (the host port lives in targets/sim/kernel).
#pragma once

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
bool port_in_isr();
uint32_t port_basepri_get();  // priority number, 0: no masking
void port_basepri_set(uint32_t priority);
bool port_primask_get();
void port_primask_set(bool disabled);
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
