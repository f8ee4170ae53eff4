// The kernel's port to the Cortex-M33 (Armv8-M mainline with its
// single-precision FPU). Tasks run in thread mode on the process stack; the
// context switch is PendSV at the lowest priority, saving r4-r11, EXC_RETURN
// and, for a task whose frame carries floating-point state, s16-s31 (the core
// stacks s0-s15 lazily); the first task starts through SVC; the tick is
// SysTick from the core clock; critical sections raise BASEPRI to priority
// number 5 so numbers 5..15 are held; PSPLIM guards every task's stack.
#include <ll/core_regs.h>

#include "kernel_i.h"

using kern::k;

namespace {

constexpr uint32_t kStackFill = 0xA5A5A5A5u;
constexpr uint32_t kInitialXpsr = 0x01000000u;  // Thumb state
constexpr uint32_t kHardwareFrameWords = 8;     // r0-r3, r12, lr, pc, xPSR
constexpr uint32_t kSavedWords = 9;             // r4-r11, EXC_RETURN
constexpr uint32_t kExcReturnWord = 8;          // index of EXC_RETURN in the saved words
// The switch saves up to 25 words with r0 (not the stack pointer), which the
// limit does not check: the limit sits that far above the stack base, so a
// task faults before a save could write below its stack.
constexpr uint32_t kLimitReserveBytes = 104;
constexpr uint32_t kBasepriShift = 4;

// EXC_RETURN of a task that has not run yet (thread mode, process stack,
// basic frame, the security state the scheduler started in); known from the
// supervisor call that starts the first task.
uint32_t task_exc_return;

uint32_t* saved_sp(const KTask* t) { return static_cast<uint32_t*>(t->port); }

uint32_t stack_limit(const KTask* t) {
    auto base = reinterpret_cast<uintptr_t>(t->stack);
    return static_cast<uint32_t>((base + kLimitReserveBytes + 7u) & ~uintptr_t{7});
}

void psplim_set(uint32_t limit) { __asm volatile("msr psplim, %0" ::"r"(limit) : "memory"); }

void task_start(KTask* t) {
    // The first task inherits the mask of the start-up path; every task
    // begins with nothing masked.
    ll::basepri_set(0);
    t->entry(t->param);
    kern::task_returned();
}

[[noreturn]] void task_exit() { kern::task_returned(); }

}  // namespace

void port_task_init(KTask* t) {
    for (uint32_t i = 0; i < t->stack_words; ++i) t->stack[i] = kStackFill;
    auto top = reinterpret_cast<uintptr_t>(t->stack + t->stack_words) & ~uintptr_t{7};
    uint32_t* frame = reinterpret_cast<uint32_t*>(top) - kHardwareFrameWords;
    frame[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t));  // r0: the task
    for (uint32_t i = 1; i < 5; ++i) frame[i] = 0;                     // r1-r3, r12
    frame[5] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&task_exit));
    frame[6] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&task_start)) & ~1u;
    frame[7] = kInitialXpsr;
    uint32_t* saved = frame - kSavedWords;
    for (uint32_t i = 0; i < kSavedWords; ++i) saved[i] = 0;
    saved[kExcReturnWord] = task_exc_return;  // 0 before the scheduler starts
    t->port = saved;
}

void port_task_destroy(KTask* t) { t->port = nullptr; }

// Called from the switch exception with the outgoing task's saved context;
// returns the incoming one's.
extern "C" uint32_t* k_port_switch_stack(uint32_t* sp) {
    // The switch runs at the lowest priority, so nothing was masked when it
    // began: mask the kernel's level for the scheduler's choice, then nothing.
    __asm volatile("msr basepri, %0\n isb" ::"r"(K_MAX_SYSCALL_PRIORITY << kBasepriShift)
                   : "memory");
    k.current->port = sp;
    KTask* next = kern::switch_context();
    __asm volatile("msr basepri, %0" ::"r"(0u) : "memory");
    uint32_t* next_sp = saved_sp(next);
    if (next_sp[kExcReturnWord] == 0) next_sp[kExcReturnWord] = task_exc_return;
    psplim_set(stack_limit(next));
    return next_sp;
}

// Called from the supervisor call with its EXC_RETURN; returns the first
// task's saved context.
extern "C" uint32_t* k_port_first_stack(uint32_t exc_return) {
    task_exc_return = exc_return;
    uint32_t* sp = saved_sp(k.current);
    sp[kExcReturnWord] = exc_return;
    psplim_set(stack_limit(k.current));
    return sp;
}

extern "C" __attribute__((naked)) void k_pendsv_handler() {
    __asm volatile(
        "mrs r0, psp\n"
        "tst lr, #0x10\n"  // EXC_RETURN bit 4 clear: the frame holds FP state
        "it eq\n"
        "vstmdbeq r0!, {s16-s31}\n"
        "stmdb r0!, {r4-r11, lr}\n"
        "bl k_port_switch_stack\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vldmiaeq r0!, {s16-s31}\n"
        "msr psp, r0\n"
        "bx lr\n");
}

extern "C" __attribute__((naked)) void k_svc_handler() {
    __asm volatile(
        "orr r0, lr, #0x14\n"  // return to the process stack, basic frame
        "bl k_port_first_stack\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "msr psp, r0\n"
        "isb\n"
        "bx lr\n");
}

void port_start_first_task() {
    // Tick and switch stay held until the first task clears the mask.
    ll::basepri_set(K_MAX_SYSCALL_PRIORITY << kBasepriShift);
    __asm volatile(
        // main's stack becomes the interrupt stack again, whole.
        "ldr r0, =0xE000ED08\n"
        "ldr r0, [r0]\n"
        "ldr r0, [r0]\n"
        "msr msp, r0\n"
        "cpsie i\n"
        "cpsie f\n"
        "dsb\n"
        "isb\n"
        "svc 0\n" ::
            : "r0", "memory");
    __builtin_unreachable();
}

void port_yield() {
    SCB->ICSR.write(ll::SCB_ICSR_PENDSVSET);
    ll::dsb();
    ll::isb();
}

uint32_t port_stack_used_bytes(const KTask* t) {
    uint32_t untouched = 0;
    while (untouched < t->stack_words && t->stack[untouched] == kStackFill) ++untouched;
    return (t->stack_words - untouched) * 4;
}

void port_setup_tick(uint32_t core_clock_hz) {
    constexpr uint32_t kPendSvException = 14;
    constexpr uint32_t kSysTickException = 15;
    constexpr uint32_t kLowestPriority = 15;
    ll::scb_set_priority(kPendSvException, kLowestPriority);
    ll::scb_set_priority(kSysTickException, kLowestPriority);
    SysTick->CTRL.write(0);
    SysTick->LOAD.write(core_clock_hz / 1000 - 1);
    SysTick->VAL.write(0);
    SysTick->CTRL.write(ll::SYSTICK_CTRL_CLKSOURCE | ll::SYSTICK_CTRL_TICKINT |
                        ll::SYSTICK_CTRL_ENABLE);
}

void port_wait_for_interrupt() { ll::wfi(); }

// Time passes by itself on the device.
void port_idle_step() {}

void port_assert_default(const char* file, int line) {
    (void)file;
    (void)line;
    ll::irq_disable();
    for (;;) ll::wfi();
}
