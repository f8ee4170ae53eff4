// The processor facilities and the heap accounting, on the virtual board.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <toka/core/kernel.h>
#include <toka/core/memmgr.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_memory.h>
#include <toka_hal/toka_hal_mpu.h>

#include "board_fixture.h"

namespace {

struct Observed {
    uint32_t cycles_per_us;
    uint32_t delay_cycles;
    size_t traced_after_alloc;
    size_t traced_after_free;
    size_t traced_of_other;
    size_t untraced;
    size_t taken_after_alloc;  // heap bytes the thread took, by the free-heap figure
    size_t taken_after_free;
} observed;

int32_t measure(void*) {
    observed.cycles_per_us = toka_hal_cpu_get_cycles_per_us();
    uint32_t start = toka_hal_cpu_get_cycle_count();
    toka_delay_us(100);
    observed.delay_cycles = toka_hal_cpu_get_cycle_count() - start;

    TokaThreadId self = toka_thread_get_current_id();
    memmgr_heap_enable_thread_trace(self);
    size_t free_before = xPortGetFreeHeapSize();
    // Enough blocks to outgrow the accounting's first table.
    void* blocks[40];
    for (auto& block : blocks) {
        block = fw_malloc(24);  // 32-byte blocks
    }
    void* kept = fw_malloc(100);  // 112
    observed.traced_after_alloc = memmgr_heap_get_thread_memory(self);
    observed.taken_after_alloc = free_before - xPortGetFreeHeapSize();
    for (auto& block : blocks) {
        fw_free(block);
    }
    observed.traced_after_free = memmgr_heap_get_thread_memory(self);
    observed.taken_after_free = free_before - xPortGetFreeHeapSize();
    observed.traced_of_other = memmgr_heap_get_thread_memory(nullptr);
    memmgr_heap_disable_thread_trace(self);
    observed.untraced = memmgr_heap_get_thread_memory(self);
    fw_free(kept);
    end_run();
}

TEST(Hal, CycleCounterAndHeapAccounting) {
    observed = Observed{};
    BootOptions options;
    options.services = {service("Measure", measure)};
    BootResult run = boot(options);
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.console;
    EXPECT_EQ(observed.cycles_per_us, 160U);
    // 100 us of 160 MHz cycles, plus the cost of the reads themselves.
    EXPECT_GE(observed.delay_cycles, 16000U);
    EXPECT_LT(observed.delay_cycles, 16000U + 1000U);

    // Whole blocks are counted (a hole taken without a split counts whole);
    // what the frees gave back is exactly what the heap got back.
    EXPECT_GE(observed.traced_after_alloc, 40U * 32U + 112U);
    EXPECT_EQ(observed.traced_after_alloc - observed.traced_after_free,
              observed.taken_after_alloc - observed.taken_after_free);
    EXPECT_GE(observed.traced_after_free, 112U);
    EXPECT_LT(observed.traced_after_free, 112U + 24U);
    EXPECT_EQ(observed.traced_of_other, SIZE_MAX);
    EXPECT_EQ(observed.untraced, SIZE_MAX);
}

}  // namespace

namespace {

// Guard region each task saw while it ran, and where its stack begins.
struct GuardSeen {
    TokaHalMpuRegionConfig region;
    uint32_t stack_base;
};
GuardSeen guard_first;
GuardSeen guard_second;
GuardSeen guard_first_again;

GuardSeen look_at_guard() {
    return GuardSeen{toka_hal_mpu_get_region(TokaHalMpuRegionStack),
                     memmgr_device_address(k_task_stack_base(nullptr))};
}

int32_t first_guarded(void*) {
    guard_first = look_at_guard();
    toka_delay_ms(5);  // the second task runs meanwhile
    guard_first_again = look_at_guard();
    toka_delay_ms(5);
    end_run();
}

int32_t second_guarded(void*) {
    guard_second = look_at_guard();
    for (;;) {
        toka_delay_ms(1000);
    }
}

TEST(Hal, EveryTaskSwitchGuardsTheIncomingStack) {
    BootOptions options;
    options.services = {service("First", first_guarded, 2048),
                        service("Second", second_guarded, 1024)};
    BootResult run = boot(options);
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.console;
    for (const GuardSeen* seen : {&guard_first, &guard_second, &guard_first_again}) {
        EXPECT_TRUE(seen->region.enabled);
        EXPECT_EQ(seen->region.size, 32U);
        EXPECT_EQ(seen->region.base, (seen->stack_base + 31U) & ~31U);
    }
    EXPECT_NE(guard_first.stack_base, guard_second.stack_base);
    EXPECT_EQ(guard_first_again.stack_base, guard_first.stack_base);
}

}  // namespace
