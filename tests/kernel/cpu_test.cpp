// The virtual CPU: masking and nesting of interrupts, events, register
// windows, core registers, run outcomes, the stack guard and determinism.
#include <ll/core_regs.h>

#include <stdexcept>

#include "board.h"

using kt::mark;
using kt::spawn;
using kt::trace;

namespace {

// Set by the hook below and compared with the spawned task in the stack guard test, which clears
// it first.
KTask* overflowed_task = nullptr;

}  // namespace

// The runtime core's crash path takes this over; here it only records.
void sim_on_stack_overflow(KTask* task) {
    overflowed_task = task;
    EXPECT_EQ(sim_current_exception(), 4u);  // runs as a memory-management fault
}

namespace {

class Cpu : public kt::Board {};

TEST_F(Cpu, CriticalSectionsMaskPriorityFiveAndBelowOnly) {
    // Two priorities on each side of the limit: 0 and 4 must get through a critical section, 5 and
    // 15 must wait. A lower number is more urgent.
    for (uint32_t priority : {0u, 4u, 5u, 15u}) {
        SCOPED_TRACE(priority);
        // SetUp clears the trace once per test, not once per pass of this loop.
        trace().clear();
        sim_run_in_task([priority] {
            kt::install_irq<50>(priority, [] { trace() += "isr "; });
            k_critical_enter();
            k_critical_enter();  // nested
            sim_irq_raise(50);
            trace() += "inside ";
            // Only the outermost exit may lift the mask. If this one did, "isr" would come before
            // "nested-exit" for priorities 5 and 15.
            k_critical_exit();
            trace() += "nested-exit ";
            k_critical_exit();
            trace() += "outside ";
        });
        EXPECT_EQ(trace(), priority < K_MAX_SYSCALL_PRIORITY ? "isr inside nested-exit outside "
                                                             : "inside nested-exit isr outside ");
    }
}

TEST_F(Cpu, DisablingAllInterruptsMasksEvenTheUrgentOnes) {
    sim_run_in_task([] {
        // Priority 0 is the one a critical section lets through, so this shows the stronger mask.
        // The request must stay pending and be taken as soon as interrupts are enabled.
        kt::install_irq<51>(0, [] { trace() += "isr "; });
        k_irq_disable_all();
        EXPECT_TRUE(k_irq_masked());
        sim_irq_raise(51);
        EXPECT_TRUE(sim_irq_pending(51));
        trace() += "masked ";
        k_irq_enable_all();
        trace() += "enabled ";
    });
    EXPECT_EQ(trace(), "masked isr enabled ");
}

TEST_F(Cpu, InterruptsNestByPriority) {
    sim_run_in_task([] {
        kt::install_irq<60>(10, [] {
            trace() += "mid-in ";
            EXPECT_TRUE(k_in_isr());
            EXPECT_EQ(sim_current_exception(), SIM_EXC_IRQ0 + 60);
            sim_irq_raise(62);  // less urgent: waits for us
            sim_irq_raise(61);  // more urgent: preempts at once
            sim_irq_raise(63);  // equal: waits
            trace() += "mid-out ";
        });
        kt::install_irq<61>(7, [] { trace() += "urgent "; });
        kt::install_irq<62>(12, [] { trace() += "lazy "; });
        kt::install_irq<63>(10, [] { trace() += "equal "; });
        EXPECT_FALSE(k_in_isr());
        sim_irq_raise(60);
        // Exception number 0 means the core is back in task code, so all four handlers have
        // returned by the time the raise does.
        EXPECT_EQ(sim_current_exception(), 0u);
    });
    EXPECT_EQ(trace(), "mid-in urgent mid-out equal lazy ");
}

TEST_F(Cpu, LevelLinesStayPendingWhileAsserted) {
    sim_run_in_task([] {
        static int count = 0;
        // The handler captures nothing and reaches count as a static, whose initialiser runs only
        // once, so it is reset by hand.
        count = 0;
        kt::install_irq<70>(9, [] {
            if (++count == 3) sim_irq_set_level(70, false);  // the handler drains the source
        });
        // The handler is entered again each time it returns with the line still high. All three
        // entries happen inside this call, and the third drops the level.
        sim_irq_set_level(70, true);
        EXPECT_EQ(count, 3);
        EXPECT_FALSE(sim_irq_pending(70));
        // A line raised while disabled is taken when it is enabled.
        sim_irq_enable(70, false);
        // A raise is a single request and not a level, so enabling the line gives one more entry,
        // from 3 to 4.
        sim_irq_raise(70);
        EXPECT_EQ(count, 3);
        sim_irq_enable(70, true);
        EXPECT_EQ(count, 4);
    });
}

TEST_F(Cpu, EventsRunInTimeThenInsertionOrder) {
    sim_run_in_task([] {
        // The margin of 1000 cycles lets all the events be queued before the first is due, so
        // their order comes from the queue and not from when they were added.
        uint64_t base = sim_now() + 1000;
        std::string* log = &trace();
        kt::at_cycle(base + 20, [log] { *log += "late "; });
        kt::at_cycle(base, [log] { *log += "first "; });
        kt::at_cycle(base, [log] { *log += "second "; });
        // Scheduled directly because at_cycle returns no id to cancel with. The first cancel
        // succeeds, the second finds nothing, and no "x" may show up in the trace.
        SimEventId cancelled = sim_event_schedule(
            base + 10, [](void* l) { *static_cast<std::string*>(l) += "x "; }, log);
        EXPECT_TRUE(sim_event_cancel(cancelled));
        EXPECT_FALSE(sim_event_cancel(cancelled));
        uint64_t seen_at = 0;
        kt::at_cycle(base + 10, [&seen_at] {
            EXPECT_TRUE(sim_in_device_context());
            seen_at = sim_now();
        });
        sim_advance(2000);
        EXPECT_EQ(seen_at, base + 10);
    });
    EXPECT_EQ(trace(), "first second late ");
}

TEST_F(Cpu, EventsBelongToARun) {
    static std::string log;
    log.clear();
    // Scheduled between runs: the next run's time starts at 0.
    sim_event_schedule(
        1000, [](void*) { log += "early@" + std::to_string(sim_now()) + " "; }, nullptr);
    // The run ends long before the 100 ms event is due, which leaves it in the queue.
    sim_run_in_task([] {
        sim_advance(2000);
        sim_event_schedule_in(
            SIM_CYCLES_PER_MS * 100, [](void*) { log += "left-over "; }, nullptr);
    });
    // The 200 ms wait passes the point at which a carried-over event would have fired.
    sim_run_in_task([] { k_task_delay(200); });  // the left-over event does not carry over
    EXPECT_EQ(log, "early@1000 ");
}

// A device model behind a register window.
struct Model {
    uint32_t regs[4] = {};
    std::vector<std::string> log;
};

// Logs the access as offset/width, then returns the whole word that contains the offset. The array
// covers 16 bytes, the extent of DemoRegs.
uint32_t model_read(void* ctx, uint32_t offset, uint32_t bytes) {
    auto* m = static_cast<Model*>(ctx);
    m->log.push_back("r" + std::to_string(offset) + "/" + std::to_string(bytes));
    return m->regs[offset / 4];
}

// Stores the value as the full word whatever the width, so a 2-byte write at offset 8 replaces all
// of regs[2].
void model_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes) {
    auto* m = static_cast<Model*>(ctx);
    m->log.push_back("w" + std::to_string(offset) + "/" + std::to_string(bytes) + "=" +
                     std::to_string(value));
    m->regs[offset / 4] = value;
}

struct DemoRegs {
    ll::Reg32 CTRL;    // 0x0
    ll::Reg32 STATUS;  // 0x4
    ll::Reg16 HALF;    // 0x8
    // Fills the upper half of the word at 0x8, so that DATA sits at 0xC.
    uint16_t reserved;
    ll::Reg32 DATA;  // 0xC
};
constexpr uint32_t kDemoBase = 0x40010000u;
#define DEMO LL_PERIPH(DemoRegs, kDemoBase)

TEST_F(Cpu, RegisterAccessesReachTheModelAndCostTime) {
    Model model;
    sim_mmio_map(kDemoBase, sizeof(DemoRegs), model_read, model_write, &model);
    sim_run_in_task([&] {
        EXPECT_EQ(DEMO->STATUS.address(), kDemoBase + 4);
        uint64_t before = sim_now();
        DEMO->CTRL.write(5);
        // 5 | 0x10 is 0x15, logged as a read followed by a write of 21.
        DEMO->CTRL.set(0x10);  // read-modify-write
        DEMO->HALF.write(0x1234);
        EXPECT_EQ(DEMO->CTRL.read(), 0x15u);
        // One write, two accesses for set, one half-word write and one read make five. A half-word
        // costs as much as a word.
        EXPECT_EQ(sim_now() - before, 5u * SIM_ACCESS_CYCLES);
        // A polling loop progresses because every read costs time.
        model.regs[1] = 0;
        kt::at_cycle(sim_now() + 500, [&] { model.regs[1] = 1; });
        int polls = 0;
        while (DEMO->STATUS.read() == 0) ++polls;
        // The division rounds up because a read that begins before cycle 500 still sees 0. If an
        // access took 8 cycles, that would be 63 polls.
        EXPECT_EQ(polls, static_cast<int>((500 + SIM_ACCESS_CYCLES - 1) / SIM_ACCESS_CYCLES));
    });
    // The model is a local of this test, so its window is removed before it goes out of scope.
    sim_mmio_unmap(kDemoBase);
    ASSERT_GE(model.log.size(), 5u);
    EXPECT_EQ(model.log[0], "w0/4=5");
    EXPECT_EQ(model.log[1], "r0/4");
    EXPECT_EQ(model.log[2], "w0/4=21");
    EXPECT_EQ(model.log[3], "w8/2=4660");
}

uint32_t throwing_read(void*, uint32_t, uint32_t) { throw std::runtime_error("read refused"); }
void throwing_write(void*, uint32_t, uint32_t, uint32_t) {
    throw std::runtime_error("write refused");
}

// A model's callback that throws ends the run at that instant with its
// message; the firmware never gets past the access.
TEST_F(Cpu, AModelExceptionEndsTheRunAtOnceWithItsMessage) {
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"register read", [] { (void)DEMO->DATA.read(); }, "read refused"},
        {"register write", [] { DEMO->CTRL.write(1); }, "write refused"},
        {"event",
         [] {
             sim_event_schedule_in(
                 100, [](void*) { throw std::runtime_error("event refused"); }, nullptr);
             // The loop has no exit of its own and a tick may end one wait, so only the failing
             // event can end this run.
             for (;;) ll::wfi();
         },
         "event refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The run's closure captures nothing, so the current case reaches it through these
        // statics, which are set again for each case.
        static void (*body)();
        static bool went_on;
        static uint64_t started;
        body = c.body;
        went_on = false;
        sim_mmio_map(kDemoBase, sizeof(DemoRegs), throwing_read, throwing_write, nullptr);
        const SimOutcome outcome = sim_run_in_task([] {
            started = sim_now();
            body();
            went_on = true;
        });
        sim_mmio_unmap(kDemoBase);
        EXPECT_EQ(outcome, SimOutcome::Halt);
        EXPECT_FALSE(went_on);
        // Asserted first because the string comparison below needs a real pointer.
        ASSERT_NE(sim_board_model_error(), nullptr);
        EXPECT_STREQ(sim_board_model_error(), c.message);
        EXPECT_EQ(std::string(sim_board_end_reason()),
                  std::string("device model failed: ") + c.message);
        // The latest failure is the event, 100 cycles after the start. The slack of one access
        // covers the register cases.
        EXPECT_LE(sim_board_end_cycles() - started, 100u + SIM_ACCESS_CYCLES);
    }
    // The next run starts without the failure.
    EXPECT_EQ(sim_run_in_task([] {}), SimOutcome::Stopped);
    // The error text belongs to one run and must be gone after a run without a failure.
    EXPECT_EQ(sim_board_model_error(), nullptr);
}

TEST_F(Cpu, UnmappedRegisterAccessHaltsWithABusFault) {
    // DATA lies at offset 0xC, which gives the 0x5000000C in the message.
    SimOutcome outcome = sim_run_in_task([] { LL_PERIPH(DemoRegs, 0x50000000u)->DATA.read(); });
    EXPECT_EQ(outcome, SimOutcome::Halt);
    EXPECT_STREQ(sim_board_end_reason(), "bus fault: 4-byte read of unmapped address 0x5000000C");
}

TEST_F(Cpu, BusAddressesRoundTrip) {
    sim_run_in_task([] {
        static uint8_t buffer[256];
        uint32_t a = ll::bus_address(buffer, sizeof buffer);
        EXPECT_EQ(ll::bus_address(buffer + 16, 8), a + 16);  // inside the same range
        EXPECT_EQ(sim_bus_pointer(a + 100, 10), buffer + 100);
        // 250 + 10 is 260, past the 256 bytes of the range. A range that fits only in part yields
        // no pointer at all.
        EXPECT_EQ(sim_bus_pointer(a + 250, 10), nullptr);  // runs past the end
        // The position within a 64-byte block is the same on the bus as in host memory, so
        // alignment checks agree on both sides.
        EXPECT_EQ(a % 64, reinterpret_cast<uintptr_t>(buffer) % 64);
    });
}

TEST_F(Cpu, CycleCounterRunsAt160MHzOnceEnabledAndWraps) {
    sim_run_in_task([] {
        uint32_t a = DWT->CYCCNT.read();
        sim_advance(1000);
        EXPECT_EQ(DWT->CYCCNT.read(), a);  // trace unit off: frozen
        CoreDebug->DEMCR.set(ll::COREDEBUG_DEMCR_TRCENA);
        // Starts 256 cycles below the wrap, while one millisecond is 160000 cycles, so the delay
        // is sure to cross it.
        DWT->CYCCNT.write(0xFFFFFF00u);
        DWT->CTRL.set(ll::DWT_CTRL_CYCCNTENA);
        uint32_t start = DWT->CYCCNT.read();
        k_task_delay(1);
        uint32_t end = DWT->CYCCNT.read();
        EXPECT_LT(end, start);  // wrapped
        // Unsigned subtraction stays right across the wrap: from 0xFFFFFF00 to 0x00000100 gives
        // 512.
        uint32_t elapsed = end - start;
        // A delay of one tick ends at the next tick and may be shorter than a full period, hence
        // the loose lower bound.
        EXPECT_GT(elapsed, SIM_CYCLES_PER_MS / 2);
        EXPECT_LE(elapsed, SIM_CYCLES_PER_MS + 1000);
        EXPECT_EQ(CoreDebug->DHCSR.read() & ll::COREDEBUG_DHCSR_C_DEBUGEN, 0u);
    });
}

TEST_F(Cpu, DebuggerAttachedBitFollowsTheBoardConfig) {
    // Replaces the default configuration that SetUp installs. SetUp installs it again for the next
    // test, so the setting does not spread.
    sim_board_config(SimBoardConfig{0, true});
    uint32_t dhcsr = 0;
    sim_run_in_task([&] { dhcsr = CoreDebug->DHCSR.read(); });
    EXPECT_EQ(dhcsr & ll::COREDEBUG_DHCSR_C_DEBUGEN, ll::COREDEBUG_DHCSR_C_DEBUGEN);
}

TEST_F(Cpu, VectorsComeFromTheTableVtorPointsAt) {
    static SimVector table[SIM_VECTORS];
    table[SIM_EXC_IRQ0 + 33] = [] { trace() += "table "; };
    sim_run_in_task([] {
        sim_set_vector(SIM_EXC_IRQ0 + 33, [] { trace() += "direct "; });
        sim_irq_set_priority(33, 9);
        sim_irq_enable(33, true);
        sim_irq_raise(33);
        // Registering gives the host array a bus address, and the VTOR write then selects it. From
        // there the table's entry wins over the handler set directly.
        sim_vector_table_register(0x20000000u, table, SIM_VECTORS);
        SCB->VTOR.write(0x20000000u);
        sim_irq_raise(33);
        EXPECT_EQ(SCB->VTOR.read(), 0x20000000u);
    });
    EXPECT_EQ(trace(), "direct table ");
}

TEST_F(Cpu, NvicRegistersDriveTheLines) {
    sim_run_in_task([] {
        static int hits = 0;
        hits = 0;
        sim_set_vector(SIM_EXC_IRQ0 + 78, [] { ++hits; });
        ll::nvic_set_priority(78, 10);
        EXPECT_EQ(sim_irq_priority(78), 10u);
        EXPECT_EQ(ll::nvic_get_priority(78), 10u);
        ll::nvic_set_pending(78);
        EXPECT_EQ(hits, 0);  // not enabled
        EXPECT_EQ(NVIC->ISPR[2].read(), 1u << (78 - 64));
        ll::nvic_enable(78);
        EXPECT_EQ(hits, 1);
        ll::nvic_disable(78);
        ll::nvic_set_pending(78);
        // Clearing the request before the line is enabled again must drop it, so hits stays at 1.
        ll::nvic_clear_pending(78);
        ll::nvic_enable(78);
        EXPECT_EQ(hits, 1);
        EXPECT_EQ(NVIC->ISER[2].read(), 1u << (78 - 64));
    });
}

TEST_F(Cpu, SystemResetRequestEndsTheRunWithReset) {
    SimOutcome ignored = sim_run_in_task([] {
        SCB->AIRCR.write(ll::SCB_AIRCR_SYSRESETREQ);  // no key: ignored
    });
    EXPECT_EQ(ignored, SimOutcome::Stopped);
    bool after = false;
    SimOutcome outcome = sim_run_in_task([&] {
        SCB->AIRCR.write(ll::SCB_AIRCR_VECTKEY | ll::SCB_AIRCR_SYSRESETREQ);
        // Stays false only if the register write never returns to the firmware.
        after = true;
    });
    EXPECT_EQ(outcome, SimOutcome::Reset);
    EXPECT_FALSE(after);
}

TEST_F(Cpu, WaitForInterruptWithInterruptsDisabledHalts) {
    bool after = false;
    SimOutcome outcome = sim_run_in_task([&] {
        ll::irq_disable();
        // With interrupts masked the wait must end the run as a halt instead of returning or
        // sleeping on.
        ll::wfi();
        after = true;
    });
    EXPECT_EQ(outcome, SimOutcome::Halt);
    EXPECT_FALSE(after);
}

TEST_F(Cpu, RunEndsAtTheTimeLimit) {
    sim_board_config(SimBoardConfig{sim_ms_to_cycles(50), false});
    KTick last = 0;
    SimOutcome outcome = sim_run_in_task([&] {
        for (;;) {
            // Reads 0, 8, 16 and so on up to 48. The next wake would be at tick 56, beyond the 50
            // ms limit.
            last = k_tick_get();
            k_task_delay(8);
        }
    });
    EXPECT_EQ(outcome, SimOutcome::Limit);
    EXPECT_EQ(sim_board_end_cycles(), sim_ms_to_cycles(50));
    EXPECT_EQ(last, 48u);
}

TEST_F(Cpu, DeadlockIsDetectedOnlyWhenNothingCanHappen) {
    // A pending time-out is not a deadlock: the run goes on until it expires.
    KTick woke = 0;
    SimOutcome outcome = sim_run_in_task([&] {
        static KStaticSemaphore block;
        // A binary semaphore starts empty and nobody gives this one, so the take runs its full
        // 5000 ticks.
        k_sem_take(k_sem_create_binary_static(&block), 5000);
        woke = k_tick_get();
    });
    EXPECT_EQ(outcome, SimOutcome::Stopped);
    EXPECT_EQ(woke, 5000u);

    // Every task blocked forever, no timer armed, no event queued.
    outcome = sim_run_in_task([] {
        static KStaticSemaphore block;
        // A null handle suspends the calling task itself, and nothing resumes it.
        spawn("other", 3, [] { k_task_suspend(nullptr); });
        k_sem_take(k_sem_create_binary_static(&block), K_WAIT_FOREVER);
    });
    EXPECT_EQ(outcome, SimOutcome::Deadlock);

    // A device event still to come keeps the board alive.
    outcome = sim_run_in_task([] {
        static KStaticSemaphore block;
        static KSemaphore* sem;
        sem = k_sem_create_binary_static(&block);
        kt::install_irq<80>(9, [] {
            bool woken = false;
            k_sem_give_from_isr(sem, &woken);
            k_yield_from_isr(woken);
        });
        // The cycle is absolute, which works because a run's time starts at 0. Tick 700 falls
        // slightly later than this, so the count is still 699.
        kt::at_cycle(sim_ms_to_cycles(700), [] { sim_irq_raise(80); });
        EXPECT_TRUE(k_sem_take(sem, K_WAIT_FOREVER));
        EXPECT_EQ(k_tick_get(), 699u);  // the first tick came just after start
    });
    EXPECT_EQ(outcome, SimOutcome::Stopped);
}

// Ticks skipped while idle still count, and events between them see the
// right tick.
TEST_F(Cpu, IdleTickSkippingKeepsTicksExact) {
    std::vector<KTick> wakes;
    KTick isr_tick = 0;
    uint64_t isr_cycle = 0, event_cycle = 0;
    sim_run_in_task([&] {
        // Half a millisecond past 20 ms puts the event between two ticks, inside the third sleep
        // from tick 16 to 24. The handler must find the skipped ticks already counted.
        event_cycle = sim_now() + sim_ms_to_cycles(20) + sim_ms_to_cycles(1) / 2;
        kt::install_irq<81>(9, [&] {
            isr_tick = k_tick_get_from_isr();
            isr_cycle = sim_now();
        });
        kt::at_cycle(event_cycle, [] { sim_irq_raise(81); });
        for (int i = 0; i < 5; ++i) {
            k_task_delay(8);
            wakes.push_back(k_tick_get());
        }
    });
    EXPECT_EQ(wakes, (std::vector<KTick>{8, 16, 24, 32, 40}));
    EXPECT_EQ(isr_tick, 20u);
    EXPECT_EQ(isr_cycle, event_cycle);
}

TEST_F(Cpu, TouchingTheStackGuardEndsInTheOverflowHook) {
    overflowed_task = nullptr;
    KTask* victim = nullptr;
    SimOutcome outcome = sim_run_in_task([&] {
        victim = spawn("deep", 5, [] {
            struct Recurse {
                // Bounded only by a limit the stack cannot reach.
                static int go(int n) {
                    // Being volatile, the array cannot be optimised away, so each level really
                    // uses 4096 bytes of stack.
                    volatile char frame[4096];
                    frame[0] = static_cast<char>(n);
                    if (n > 1000000) return 0;
                    // Reading the frame after the call keeps it alive, so the recursion cannot be
                    // turned into a loop that uses no stack.
                    return go(n + 1) + frame[0];
                }
            };
            Recurse::go(0);
        });
        // Blocks the test task so that "deep" gets the processor whatever their priorities.
        k_task_delay(1);
    });
    EXPECT_EQ(outcome, SimOutcome::Halt);
    EXPECT_STREQ(sim_board_end_reason(), "stack overflow in \"deep\"");
    EXPECT_NE(victim, nullptr);
    EXPECT_EQ(overflowed_task, victim);
}

// A busy scenario with tasks, interrupts from device events, timers and
// round robin gives the same trace and end time on every run.
uint32_t busy_irqs = 0;

void busy_scenario() {
    // Without this reset the second run would count on from 6 and its trace would differ.
    busy_irqs = 0;
    // These are static because the handler and tasks reach the queue without captures, and the
    // kernel objects must outlive this function's frame.
    static KStaticQueue qb;
    static uint8_t qs[8 * 4];
    static KQueue* q;
    static KStaticTimer tb;
    q = k_queue_create_static(8, 4, qs, &qb);
    kt::install_irq<90>(8, [] {
        bool woken = false;
        uint32_t v = ++busy_irqs;
        k_queue_send_from_isr(q, &v, &woken);
        mark("irq" + std::to_string(v));
        k_yield_from_isr(woken);
    });
    for (int i = 1; i <= 6; ++i) {
        // The step of 123457 cycles is no multiple of the 160000-cycle tick, so the interrupts
        // land at different points within a tick. The last comes about 4.6 ms in.
        kt::at_cycle(sim_now() + static_cast<uint64_t>(i) * 123457, [] { sim_irq_raise(90); });
    }
    KTimer* t = k_timer_create_static(
        "t", 3, true, nullptr, [](KTimer*) { mark("timer"); }, &tb);
    k_timer_start(t, 0);
    // Ends when 10 ticks pass without an item, about 10 ms after the last interrupt and so before
    // the 20-tick delay below is over.
    spawn("consumer", 12, [] {
        uint32_t v = 0;
        while (k_queue_receive(q, &v, 10)) mark("got" + std::to_string(v));
        mark("consumer-done");
    });
    for (char name : {'a', 'b'}) {
        spawn(name == 'a' ? "a" : "b", 4, [name] {
            for (int i = 0; i < 3; ++i) {
                mark(std::string(1, name));
                // Each turn lasts one and a half ticks, so a tick falls inside it and the two
                // tasks of equal priority share the processor.
                sim_advance(SIM_CYCLES_PER_MS * 3 / 2);
            }
        });
    }
    k_task_delay(20);
}

TEST_F(Cpu, RunsAreDeterministic) {
    std::string first, second;
    uint64_t first_end = 0;
    for (std::string* out : {&first, &second}) {
        trace().clear();
        sim_run_in_task([] { busy_scenario(); }, 6);
        *out = trace();
        // The second run overwrites the board's end time, so the first is saved here.
        if (out == &first) first_end = sim_board_end_cycles();
    }
    EXPECT_FALSE(first.empty());
    // Shows that all six items got through the queue, so two traces cut short in the same way
    // would not pass.
    EXPECT_NE(first.find("got6"), std::string::npos);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first_end, sim_board_end_cycles());
}

}  // namespace
