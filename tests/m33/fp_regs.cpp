// Floating-point register checks in assembly, so that no compiled code
// stands between filling the registers and reading them back. Each returns
// the number of registers that did not hold their value.
#include "fp_regs.h"

// Assembler loops over a list of register numbers: FP_FILL puts r1, r1 + 1,
// ... into the listed registers; FP_CHECK counts in r2 those that do not hold
// r1, r1 + 1, ... (r1 advances past the list either way).
#define FP_ALL "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15," FP_HIGH
#define FP_HIGH "16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31"
#define FP_FILL(regs)  \
    ".irp n," regs     \
    "\n"               \
    "vmov s\\n, r1\n"  \
    "add r1, r1, #1\n" \
    ".endr\n"
#define FP_CHECK(regs)   \
    ".irp n," regs       \
    "\n"                 \
    "vmov r3, s\\n\n"    \
    "cmp r3, r1\n"       \
    "it ne\n"            \
    "addne r2, r2, #1\n" \
    "add r1, r1, #1\n"   \
    ".endr\n"

// Fills s0-s31 with base, base+1, ..., spins `spins` times (where preemption
// and interrupts happen) and checks all 32.
extern "C" __attribute__((naked)) uint32_t fp_spin_check(uint32_t /*base*/, uint32_t /*spins*/) {
    __asm volatile(
        "push {r4, lr}\n"
        "vpush {s16-s31}\n"
        "mov r4, r1\n"
        "mov r1, r0\n"
        FP_FILL(FP_ALL)
        "1: subs r4, r4, #1\n"
        "bne 1b\n"
        "mov r1, r0\n"
        "mov r2, #0\n"
        FP_CHECK(FP_ALL)
        "mov r0, r2\n"
        "vpop {s16-s31}\n"
        "pop {r4, pc}\n");
}

// Fills s16-s31, calls block() (which switches to other tasks) and checks
// that the callee-saved registers came back.
extern "C" __attribute__((naked)) uint32_t fp_block_check(uint32_t /*base*/, void (*)() /*block*/) {
    __asm volatile(
        "push {r4, r5, r6, lr}\n"
        "vpush {s16-s31}\n"
        "mov r4, r0\n"
        "mov r5, r1\n"
        "mov r1, r0\n"
        "add r1, r1, #16\n"
        FP_FILL(FP_HIGH)
        "blx r5\n"
        "mov r1, r4\n"
        "add r1, r1, #16\n"
        "mov r2, #0\n"
        FP_CHECK(FP_HIGH)
        "mov r0, r2\n"
        "vpop {s16-s31}\n"
        "pop {r4, r5, r6, pc}\n");
}

// Fills s0-s31, writes `bit` to the NVIC set-pending register at `ispr` (the
// handler runs at once and may use any FP register) and checks all 32.
extern "C" __attribute__((naked)) uint32_t fp_irq_check(uint32_t /*base*/,
                                                        volatile uint32_t* /*ispr*/,
                                                        uint32_t /*bit*/) {
    __asm volatile(
        "push {r4, r5, r6, lr}\n"
        "vpush {s16-s31}\n"
        "mov r4, r0\n"
        "mov r5, r1\n"
        "mov r6, r2\n"
        "mov r1, r0\n"
        FP_FILL(FP_ALL)
        "str r6, [r5]\n"
        "dsb\n"
        "isb\n"
        "nop\n"
        "mov r1, r4\n"
        "mov r2, #0\n"
        FP_CHECK(FP_ALL)
        "mov r0, r2\n"
        "vpop {s16-s31}\n"
        "pop {r4, r5, r6, pc}\n");
}
