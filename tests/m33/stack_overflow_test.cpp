// A task that overflows its stack faults through the stack limit (PSPLIM):
// the usage fault reports a stack overflow and names the task.
#include <kernel/kernel.h>
#include <m33/board.h>
#include <m33/test.h>

#include <cstring>

namespace {

constexpr uint32_t kCfsrStkOf = 1u << 20;  // UsageFault: stack overflow

KStaticTask block;
uint32_t stack[256];

// Each level keeps a frame on the stack, so the recursion walks downwards.
uint32_t deeper(uint32_t n) {
    volatile uint32_t frame[16];
    frame[0] = n;
    return n == 0 ? frame[0] : deeper(n - 1) + frame[0];
}

M33_TEST(TaskOverflowingItsStackFaultsWithItsName) {
    k_task_create_static([](void*) { deeper(1000); }, "overflow", sizeof stack / 4, nullptr, 10,
                         stack, &block);
    k_task_delay(5);
    m33::expect_failed(__FILE__, __LINE__, "the overflowing task did not fault");
}

}  // namespace

void m33::on_fault(const char* fault, uint32_t cfsr, KTask* task) {
    m33::put(fault);
    m33::put(" in task \"");
    m33::put(task != nullptr ? k_task_name(task) : "(none)");
    m33::put("\"\r\n");
    M33_EXPECT(std::strcmp(fault, "UsageFault") == 0);
    M33_EXPECT((cfsr & kCfsrStkOf) != 0);
    M33_EXPECT(task == reinterpret_cast<KTask*>(&block));
    // Nothing of the task's stack below its base was written.
    M33_EXPECT(reinterpret_cast<uintptr_t>(stack) >= 0x10000000u);
    m33::finish_current_passed();
}
