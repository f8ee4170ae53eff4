// The kernel on an emulated Cortex-M33: real register contexts, PendSV
// switches, SysTick, BASEPRI masking and the synchronisation objects, driven
// by tasks and interrupt lines of the test board. The runner task runs at
// priority 20; test tasks below it run while it waits.
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <m33/board.h>
#include <m33/test.h>

#include <atomic>
#include <cstring>

#include "fp_regs.h"

namespace {

// ---- Helpers -----------------------------------------------------------------

// Order of events, as text ("a b c ").
char trace_text[256];
void trace_reset() { trace_text[0] = '\0'; }
void mark(const char* what) {
    size_t n = std::strlen(trace_text);
    size_t w = std::strlen(what);
    if (n + w + 2 > sizeof trace_text) return;
    std::memcpy(trace_text + n, what, w);
    trace_text[n + w] = ' ';
    trace_text[n + w + 1] = '\0';
}
bool trace_is(const char* want) { return std::strcmp(trace_text, want) == 0; }
void expect_trace(const char* want, int line) {
    if (!trace_is(want)) {
        m33::put("  trace \"");
        m33::put(trace_text);
        m33::put("\", expected \"");
        m33::put(want);
        m33::put("\"\r\n");
        m33::expect_failed(__FILE__, line, "trace");
    }
}
#define EXPECT_TRACE(want) expect_trace(want, __LINE__)

// Test tasks: static blocks, each task marks itself finished and suspends;
// the test deletes them when done.
struct TestTask {
    KStaticTask block;
    uint32_t stack[512];
    KTask* task;
    void (*body)();
    std::atomic<bool> done;
};
TestTask tasks[4];

void task_entry(void* p) {
    auto* t = static_cast<TestTask*>(p);
    t->body();
    t->done = true;
    k_task_suspend(nullptr);
}

KTask* spawn(uint32_t index, const char* name, uint32_t priority, void (*body)()) {
    TestTask& t = tasks[index];
    t.body = body;
    t.done = false;
    t.task =
        k_task_create_static(task_entry, name, sizeof t.stack / 4, &t, priority, t.stack, &t.block);
    return t.task;
}

// Waits (in ticks) until the spawned tasks 0..count-1 are done, then deletes them.
bool join(uint32_t count, uint32_t max_ticks = 200) {
    bool all = false;
    for (uint32_t tick = 0; tick < max_ticks && !all; ++tick) {
        all = true;
        for (uint32_t i = 0; i < count; ++i) all = all && tasks[i].done;
        if (!all) k_task_delay(1);
    }
    for (uint32_t i = 0; i < count; ++i) k_task_delete(tasks[i].task);
    return all;
}

// ---- Context switches with floating point ---------------------------------------

std::atomic<uint32_t> fp_errors_high;
std::atomic<uint32_t> fp_errors_low;
std::atomic<uint32_t> low_rounds;
std::atomic<bool> stop_low;

void block_one_tick() { k_task_delay(1); }

M33_TEST(FloatingPointRegistersSurviveEverySwitch) {
    fp_errors_high = 0;
    fp_errors_low = 0;
    low_rounds = 0;
    stop_low = false;
    // The low task keeps all 32 registers live while the high task preempts
    // it at every tick and itself blocks with s16-s31 live.
    spawn(0, "fp-low", 5, [] {
        uint32_t base = 0x1000;
        while (!stop_low) {
            fp_errors_low += fp_spin_check(base, 20000);
            base += 0x100;
            ++low_rounds;
        }
    });
    spawn(1, "fp-high", 6, [] {
        for (uint32_t i = 0; i < 40; ++i) {
            fp_errors_high += fp_block_check(0x80000 + i * 0x40, block_one_tick);
            fp_errors_high += fp_spin_check(0x90000 + i * 0x40, 500);
        }
        stop_low = true;
    });
    M33_EXPECT(join(2));
    M33_EXPECT_EQ(fp_errors_high, 0);
    M33_EXPECT_EQ(fp_errors_low, 0);
    M33_EXPECT(low_rounds > 10);  // the low task was preempted mid-check many times
}

void fp_clobber_isr() {
    // Uses the floating-point unit in the handler: s0-s15 are stacked lazily.
    __asm volatile(
        "vmov s0, %0\n"
        "vmov s1, %0\n"
        "vmov s15, %0\n"
        "vmov s16, %0\n"  // a callee-saved one must be restored by the handler itself
        ::"r"(0xDEADBEEFu)
        : "s0", "s1", "s15", "s16");
}

M33_TEST(InterruptUsingFloatingPointLeavesTheTaskRegisters) {
    m33::irq_install(0, 8, fp_clobber_isr);
    auto* ispr = reinterpret_cast<volatile uint32_t*>(0xE000E100u + 0x100u);  // lines 0..31
    M33_EXPECT_EQ(fp_irq_check(0x4000, ispr, 1u << 20), 0);
    m33::irq_remove(0);
}

// ---- Priorities and masking ----------------------------------------------------

M33_TEST(HigherPriorityRunsFirstEqualPrioritiesTakeTurns) {
    trace_reset();
    // Created from the runner (20): none runs until the runner blocks; then
    // the highest first, and the two equal ones alternate at each yield.
    spawn(0, "a", 8, [] {
        for (int i = 0; i < 2; ++i) {
            mark("a");
            k_task_yield();
        }
    });
    spawn(1, "b", 8, [] {
        for (int i = 0; i < 2; ++i) {
            mark("b");
            k_task_yield();
        }
    });
    spawn(2, "c", 9, [] {
        mark("c");
        k_task_delay(2);
        mark("c-woke");
    });
    M33_EXPECT(join(3));
    EXPECT_TRACE("c a b a b c-woke ");
}

std::atomic<uint32_t> held_runs;
std::atomic<uint32_t> urgent_runs;

M33_TEST(CriticalSectionHoldsOnlyInterruptsInsideTheMask) {
    held_runs = 0;
    urgent_runs = 0;
    m33::irq_install(1, 6, [] { ++held_runs; });    // number 6: masked by the kernel
    m33::irq_install(2, 3, [] { ++urgent_runs; });  // number 3: never masked
    k_critical_enter();
    m33::irq_pend(1);
    m33::irq_pend(2);
    uint32_t held_inside = held_runs;
    uint32_t urgent_inside = urgent_runs;
    M33_EXPECT(k_irq_masked());
    k_critical_exit();
    M33_EXPECT_EQ(held_inside, 0);
    M33_EXPECT_EQ(urgent_inside, 1);
    M33_EXPECT_EQ(held_runs, 1);  // taken as the section ended
    M33_EXPECT(!k_irq_masked());
    m33::irq_remove(1);
    m33::irq_remove(2);
}

KStaticSemaphore isr_sem_block;
KSemaphore* isr_sem;

M33_TEST(InterruptWakesHigherTaskOnReturn) {
    trace_reset();
    isr_sem = k_sem_create_binary_static(&isr_sem_block);
    m33::irq_install(3, 10, [] {
        bool woken = false;
        k_sem_give_from_isr(isr_sem, &woken);
        k_yield_from_isr(woken);
    });
    spawn(0, "waiter", 12, [] {
        k_sem_take(isr_sem, K_WAIT_FOREVER);
        mark("waiter");
    });
    spawn(1, "raiser", 7, [] {
        mark("raise");
        m33::irq_pend(3);
        mark("raiser-after");  // runs only after the woken waiter
    });
    M33_EXPECT(join(2));
    EXPECT_TRACE("raise waiter raiser-after ");
    m33::irq_remove(3);
}

M33_TEST(TickRunsAtOneMillisecondOfTheCoreClock) {
    // Ten ticks from one tick boundary to the next are ten milliseconds of
    // the board's counter (virtual time is exact under -icount).
    KTick start = k_tick_get();
    k_task_delay(1);
    uint32_t from = m33::counter_read();
    k_task_delay(10);
    uint32_t elapsed = m33::counter_read() - from;
    M33_EXPECT(k_tick_get() - start == 11);
    M33_EXPECT_EQ(elapsed, 10 * (m33::kCounterHz / 1000));
}

// ---- Synchronisation objects ------------------------------------------------------

KStaticQueue queue_block;
uint8_t queue_storage[3 * 4];
KQueue* queue;

M33_TEST(QueueCopiesInOrderAndBlocksTheSender) {
    trace_reset();
    queue = k_queue_create_static(3, 4, queue_storage, &queue_block);
    spawn(0, "sender", 9, [] {
        for (uint32_t v = 1; v <= 5; ++v) k_queue_send(queue, &v, K_WAIT_FOREVER);
        mark("sent");
    });
    spawn(1, "receiver", 8, [] {
        uint32_t sum = 0;
        for (int i = 0; i < 5; ++i) {
            uint32_t v = 0;
            k_queue_receive(queue, &v, K_WAIT_FOREVER);
            sum = sum * 10 + v;
        }
        mark(sum == 12345 ? "received-12345" : "received-wrong");
    });
    M33_EXPECT(join(2));
    // The sender fills three, blocks, and finishes once two were taken.
    EXPECT_TRACE("sent received-12345 ");
    uint32_t v = 0;
    M33_EXPECT(!k_queue_receive(queue, &v, 0));
}

KStaticSemaphore sem_block;
KSemaphore* sem;

M33_TEST(SemaphoreCountsAndTimesOut) {
    sem = k_sem_create_counting_static(2, 1, &sem_block);
    M33_EXPECT(k_sem_take(sem, 0));
    M33_EXPECT(!k_sem_take(sem, 0));
    KTick before = k_tick_get();
    M33_EXPECT(!k_sem_take(sem, 5));
    M33_EXPECT_EQ(k_tick_get() - before, 5);
    M33_EXPECT(k_sem_give(sem));
    M33_EXPECT(k_sem_give(sem));
    M33_EXPECT(!k_sem_give(sem));
    M33_EXPECT_EQ(k_sem_count(sem), 2);
}

KStaticSemaphore mutex_block;
KSemaphore* mutex;
std::atomic<uint32_t> holder_priority_seen;

M33_TEST(MutexLendsItsHolderTheWaitersPriority) {
    trace_reset();
    mutex = k_mutex_create_static(&mutex_block);
    // low holds the mutex and computes; high waits for it; medium would
    // preempt low (and so starve high) unless low inherits high's priority.
    spawn(0, "low", 6, [] {
        k_sem_take(mutex, K_WAIT_FOREVER);
        mark("low-took");
        KTick start = k_tick_get();
        while (k_tick_get() - start < 3) {
        }
        holder_priority_seen = k_task_priority_get(nullptr);
        mark("low-gives");
        k_sem_give(mutex);
        mark("low-back");
    });
    spawn(1, "high", 10, [] {
        k_task_delay(1);
        mark("high-waits");
        k_sem_take(mutex, K_WAIT_FOREVER);
        mark("high-took");
        k_sem_give(mutex);
    });
    spawn(2, "medium", 8, [] {
        k_task_delay(2);
        mark("medium");
    });
    M33_EXPECT(join(3));
    EXPECT_TRACE("low-took high-waits low-gives high-took medium low-back ");
    M33_EXPECT_EQ(holder_priority_seen, 10);
    M33_EXPECT(k_mutex_holder(mutex) == nullptr);
}

KStaticEventGroup group_block;
KEventGroup* group;
std::atomic<uint32_t> group_result;

M33_TEST(EventGroupWaitsForAllBitsSetFromAnInterrupt) {
    group = k_event_group_create_static(&group_block);
    group_result = 0;
    m33::irq_install(4, 9, [] {
        bool woken = false;
        k_event_group_set_bits_from_isr(group, 0x4, &woken);  // deferred to the timer task
        k_yield_from_isr(woken);
    });
    spawn(0, "waiter", 9,
          [] { group_result = k_event_group_wait_bits(group, 0x5, true, true, 50); });
    spawn(1, "setter", 8, [] {
        k_event_group_set_bits(group, 0x1);
        m33::irq_pend(4);
    });
    M33_EXPECT(join(2));
    M33_EXPECT_EQ(group_result & 0x5, 0x5);
    M33_EXPECT_EQ(k_event_group_get_bits(group) & 0x5, 0);  // cleared on exit
    m33::irq_remove(4);
}

KStaticStreamBuffer stream_block;
uint8_t stream_storage[17];
KStreamBuffer* stream;
std::atomic<uint32_t> stream_got;

M33_TEST(StreamBufferWakesTheReceiverAtItsTriggerLevel) {
    stream = k_stream_buffer_create_static(16, 4, stream_storage, &stream_block);
    stream_got = 0;
    m33::irq_install(5, 9, [] {
        static const uint8_t bytes[] = {1, 2};
        bool woken = false;
        k_stream_buffer_send_from_isr(stream, bytes, sizeof bytes, &woken);
        k_yield_from_isr(woken);
    });
    spawn(0, "receiver", 9, [] {
        uint8_t data[16] = {};
        stream_got = static_cast<uint32_t>(k_stream_buffer_receive(stream, data, sizeof data, 50));
    });
    spawn(1, "feeder", 8, [] {
        m33::irq_pend(5);  // 2 bytes: below the trigger level, the receiver sleeps on
        M33_EXPECT_EQ(stream_got, 0);
        m33::irq_pend(5);  // 4 bytes: it wakes
    });
    M33_EXPECT(join(2));
    M33_EXPECT_EQ(stream_got, 4);
    M33_EXPECT_EQ(k_stream_buffer_bytes_available(stream), 0);
    m33::irq_remove(5);
}

M33_TEST(StackHighWaterMarkComesFromTheFillPattern) {
    spawn(0, "deep", 8, [] {
        volatile uint8_t buffer[1024];
        for (auto& b : buffer) b = 1;
    });
    spawn(1, "shallow", 8, [] {});
    k_task_delay(1);
    M33_EXPECT(tasks[0].done && tasks[1].done);
    uint32_t deep_free = k_task_stack_high_water_words(tasks[0].task);
    uint32_t shallow_free = k_task_stack_high_water_words(tasks[1].task);
    M33_EXPECT(join(2));
    M33_EXPECT(deep_free < 512 - 1024 / 4);
    M33_EXPECT(shallow_free > 512 - 64);
}

}  // namespace
