// Instruction counts of the kernel's hot paths on the emulated Cortex-M33.
// QEMU runs with -icount shift=0: one instruction is one nanosecond of
// virtual time, so the board's counter measures instructions exactly once
// calibrated with a loop of known length. (The emulator counts
// instructions only; the core's own exception stacking costs none here.)
#include <kernel/kernel.h>
#include <m33/board.h>
#include <m33/test.h>

#include <atomic>

namespace {

constexpr uint32_t kLoops = 2000;

// Counter ticks per 1000 instructions, from a loop of 2 instructions per pass.
uint32_t counts_per_kilo_instruction;

uint32_t instructions(uint32_t counts) {
    return static_cast<uint32_t>(uint64_t{counts} * 1000 / counts_per_kilo_instruction);
}

void report(const char* what, uint32_t counts, uint32_t per) {
    m33::put(what);
    m33::put(": ");
    uint32_t hundredths = static_cast<uint32_t>(uint64_t{instructions(counts)} * 100 / per);
    m33::put_u32(hundredths / 100);
    m33::put(".");
    m33::put_u32(hundredths / 10 % 10);
    m33::put_u32(hundredths % 10);
    m33::put(" instructions\r\n");
}

M33_TEST(Calibrate) {
    constexpr uint32_t kPasses = 1000000;
    uint32_t from = m33::counter_read();
    __asm volatile(
        "1: subs %0, %0, #1\n"
        "bne 1b\n" ::"r"(kPasses)
        : "cc");
    uint32_t counts = m33::counter_read() - from;
    counts_per_kilo_instruction = static_cast<uint32_t>(uint64_t{counts} * 1000 / (2 * kPasses));
    m33::put("counter ticks per 1000 instructions: ");
    m33::put_u32(counts_per_kilo_instruction);
    m33::put("\r\n");
    M33_EXPECT(counts_per_kilo_instruction > 0);
}

KStaticTask blocks[2];
uint32_t stacks[2][256];
std::atomic<uint32_t> finished;

void yielder(void*) {
    for (uint32_t i = 0; i < kLoops; ++i) k_task_yield();
    ++finished;
    k_task_suspend(nullptr);
}

M33_TEST(ContextSwitch) {
    // Two tasks of equal priority yield to each other: every yield is one
    // switch (the call, PendSV, the scheduler's choice and the return).
    finished = 0;
    KTask* a = k_task_create_static(yielder, "a", 256, nullptr, 5, stacks[0], &blocks[0]);
    KTask* b = k_task_create_static(yielder, "b", 256, nullptr, 5, stacks[1], &blocks[1]);
    uint32_t from = m33::counter_read();
    k_task_priority_set(nullptr, 4);  // the runner steps aside until both are suspended
    uint32_t counts = m33::counter_read() - from;
    k_task_priority_set(nullptr, m33::kRunnerPriority);
    M33_EXPECT_EQ(finished, 2);
    report("task switch through yield (call to return in the other task)", counts, 2 * kLoops);
    k_task_delete(a);
    k_task_delete(b);
}

M33_TEST(SwitchExceptionAlone) {
    // A yield with no other task of the runner's priority ready: the switch
    // exception saves and restores the same task.
    uint32_t from = m33::counter_read();
    for (uint32_t i = 0; i < kLoops; ++i) k_task_yield();
    uint32_t counts = m33::counter_read() - from;
    report("yield with nothing else ready (switch exception back to the same task)", counts,
           kLoops);
}

std::atomic<uint32_t> handled;

M33_TEST(InterruptEntryAndExit) {
    m33::irq_install(0, 8, [] { ++handled; });
    handled = 0;
    uint32_t from = m33::counter_read();
    for (uint32_t i = 0; i < kLoops; ++i) m33::irq_pend(0);
    uint32_t with = m33::counter_read() - from;
    from = m33::counter_read();
    for (uint32_t i = 0; i < kLoops; ++i) __asm volatile("dsb\nisb\n" ::: "memory");
    uint32_t without = m33::counter_read() - from;
    M33_EXPECT_EQ(handled, kLoops);
    report("interrupt entry, handler that counts, exit", with - without, kLoops);
    m33::irq_remove(0);
}

KStaticSemaphore sem_block;
KSemaphore* sem;

M33_TEST(InterruptWakingATask) {
    // An interrupt gives a semaphore that a higher task waits on: handler,
    // the kernel's give, the switch to the woken task and its return from take.
    sem = k_sem_create_binary_static(&sem_block);
    m33::irq_install(1, 8, [] {
        bool woken = false;
        k_sem_give_from_isr(sem, &woken);
        k_yield_from_isr(woken);
    });
    finished = 0;
    static uint32_t from;
    static uint32_t total;
    total = 0;
    KTask* waiter = k_task_create_static(
        [](void*) {
            for (;;) {
                k_sem_take(sem, K_WAIT_FOREVER);
                total += m33::counter_read() - from;
                ++finished;
            }
        },
        "waiter", 256, nullptr, 10, stacks[0], &blocks[0]);
    k_task_priority_set(nullptr, 5);
    for (uint32_t i = 0; i < kLoops; ++i) {
        from = m33::counter_read();
        m33::irq_pend(1);
    }
    k_task_priority_set(nullptr, m33::kRunnerPriority);
    M33_EXPECT_EQ(finished, kLoops);
    report("interrupt to woken task running (give from interrupt, switch)", total, kLoops);
    k_task_delete(waiter);
    m33::irq_remove(1);
}

}  // namespace
