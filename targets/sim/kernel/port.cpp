// The kernel's port to the virtual board: every task is a CPU context, the
// context switch is the PendSV exception, the tick is SysTick, and masking is
// BASEPRI / PRIMASK. Built into the kernel library.
#include <ll/core_regs.h>
#include <sim/cpu.h>

#include "kernel_i.h"

using kern::k;

namespace {

SimContext* context_of(const KTask* t) { return static_cast<SimContext*>(t->port); }

void task_start(void* arg) {
    auto* t = static_cast<KTask*>(arg);
    sim_context_enter_thread_mode();
    // Tasks start with interrupts enabled and nothing masked.
    ll::basepri_set(0);
    ll::primask_set(false);
    t->entry(t->param);
    kern::task_returned();
}

const SimKernelHooks hooks = {kern::idle_ticks_skippable, kern::step_ticks, kern::kernel_reset};
[[maybe_unused]] const bool hooks_registered = (sim_set_kernel_hooks(&hooks), true);

}  // namespace

void port_task_init(KTask* task) {
    task->port = sim_context_create(task_start, task, task, task->name);
}

void port_task_destroy(KTask* task) {
    sim_context_destroy(context_of(task));
    task->port = nullptr;
}

void port_start_first_task() {
    sim_context_switch(context_of(k.current));
    __builtin_unreachable();  // main is never resumed
}

void port_yield() { SCB->ICSR.write(ll::SCB_ICSR_PENDSVSET); }

// Switches from the running context to `next` (inside the switch exception).
static void port_switch(KTask* previous, KTask* next) {
    if (previous != nullptr && previous->state == KTaskState::Deleted) port_task_destroy(previous);
    sim_context_switch(context_of(next));
}

// The virtual CPU starts the first task by switching to its context; a
// supervisor call has no use here and stops the run.
void k_svc_handler() { sim_halt("unexpected supervisor call"); }

void k_pendsv_handler() {
    uint32_t mask = k_isr_mask_raise();
    KTask* previous = k.current;
    KTask* next = kern::switch_context();
    k_isr_mask_restore(mask);
    if (next != previous) port_switch(previous, next);
}

uint32_t port_stack_used_bytes(const KTask* task) {
    return static_cast<uint32_t>(sim_context_stack_used_bytes(context_of(task)));
}

void port_setup_tick(uint32_t core_clock_hz) {
    ll::scb_set_priority(SIM_EXC_PENDSV, 15);
    ll::scb_set_priority(SIM_EXC_SYSTICK, 15);
    // Programs without a vector table of their own get the kernel's handlers.
    if (sim_get_vector(SIM_EXC_PENDSV) == nullptr) sim_set_vector(SIM_EXC_PENDSV, k_pendsv_handler);
    if (sim_get_vector(SIM_EXC_SYSTICK) == nullptr) {
        sim_set_vector(SIM_EXC_SYSTICK, k_systick_handler);
    }
    SysTick->CTRL.write(0);
    SysTick->LOAD.write(core_clock_hz / 1000 - 1);
    SysTick->VAL.write(0);
    SysTick->CTRL.write(ll::SYSTICK_CTRL_CLKSOURCE | ll::SYSTICK_CTRL_TICKINT |
                        ll::SYSTICK_CTRL_ENABLE);
}

void port_wait_for_interrupt() { ll::wfi(); }
void port_idle_step() { sim_advance(SIM_ACCESS_CYCLES); }

void port_assert_default(const char* file, int line) { sim_crash("FreeRTOS Assert", file, line); }

// ---- Running test code as a task ------------------------------------------------------

namespace {

struct TaskRun {
    void (*fn)(void*);
    void* arg;
    uint32_t priority;
    uint32_t stack_words;
};
TaskRun task_run;
KStaticTask task_run_block;
uint32_t task_run_stack[16];  // nominal only: the task runs on its host stack

void task_run_body(void*) {
    task_run.fn(task_run.arg);
    sim_request_stop();
}

void task_run_main() {
    k_task_create_static(task_run_body, "test", task_run.stack_words, nullptr, task_run.priority,
                         task_run_stack, &task_run_block);
    k_scheduler_start();
}

}  // namespace

SimOutcome sim_run_task(void (*fn)(void* arg), void* arg, uint32_t priority, uint32_t stack_words) {
    task_run = {fn, arg, priority, stack_words};
    return sim_board_run(task_run_main);
}
