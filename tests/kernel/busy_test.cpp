// Busy time per context and per exception handler: every cycle of a run goes
// to exactly one line or to sleep, a handler's time is its own and not the
// interrupted task's, and the idle task's wait is sleep.
#include <cstring>

#include "board.h"

namespace {

class Busy : public kt::Board {};

uint64_t us(uint64_t n) { return sim_us_to_cycles(n); }

const SimBusyLine* find_context(const std::vector<SimBusyLine>& lines, const char* name) {
    for (const SimBusyLine& l : lines) {
        if (l.exception == 0 && std::strcmp(l.name, name) == 0) return &l;
    }
    return nullptr;
}

const SimBusyLine* find_exception(const std::vector<SimBusyLine>& lines, uint32_t exception) {
    for (const SimBusyLine& l : lines) {
        if (l.exception == exception) return &l;
    }
    return nullptr;
}

TEST_F(Busy, EveryCycleGoesToWhatRanIt) {
    std::vector<SimBusyLine> during;
    sim_run_in_task([&] {
        // A handler that is busy for 100 us, taken 300 us into the task's
        // 1000 us busy wait (the handler's time falls inside it); a second
        // task busy for 200 us while this one waits 5 ms, after which the
        // core sleeps.
        kt::install_irq<70>(6, [] { sim_advance(us(100)); });
        kt::at_cycle(sim_now() + us(300), [] { sim_irq_raise(70); });
        kt::spawn("other", 9, [] { sim_advance(us(200)); });
        sim_advance(us(1000));
        k_task_delay(5);
        during = sim_busy_lines();
    });
    const std::vector<SimBusyLine> lines = sim_busy_lines();
    ASSERT_EQ(lines.size(), during.size()) << "no line appears after the last snapshot";

    const SimBusyLine* handler = find_exception(lines, SIM_EXC_IRQ0 + 70);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->cycles, us(100));
    const SimBusyLine* task = find_context(lines, "test");
    ASSERT_NE(task, nullptr);
    EXPECT_GE(task->cycles, us(900));
    EXPECT_LT(task->cycles, us(910)) << "the handler's time is not the task's";
    const SimBusyLine* other = find_context(lines, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_GE(other->cycles, us(200));
    EXPECT_LT(other->cycles, us(210));

    // The wait was sleep, not the idle task's time; the ticks it slept
    // through were skipped, so SysTick ran only a few times.
    EXPECT_GT(sim_busy_asleep_cycles(), us(4500));
    uint64_t total = sim_busy_asleep_cycles();
    for (const SimBusyLine& l : lines) {
        total += l.cycles;
        if (l.exception == 0 && l.name != std::string("test") && l.name != std::string("other")) {
            EXPECT_LT(l.cycles, us(20)) << l.name;
        }
    }
    EXPECT_EQ(total, sim_board_end_cycles()) << "every cycle goes to exactly one line";
    // A snapshot during the run counts up to its own instant.
    EXPECT_LE(find_context(during, "test")->cycles, task->cycles);
}

TEST_F(Busy, NestedHandlersEachKeepTheirOwnTime) {
    sim_run_in_task([] {
        kt::install_irq<71>(10, [] {
            sim_advance(us(50));
            sim_irq_raise(72);  // more urgent: preempts at once
            sim_advance(us(50));
        });
        kt::install_irq<72>(7, [] { sim_advance(us(30)); });
        sim_irq_raise(71);
    });
    const std::vector<SimBusyLine> lines = sim_busy_lines();
    ASSERT_NE(find_exception(lines, SIM_EXC_IRQ0 + 71), nullptr);
    ASSERT_NE(find_exception(lines, SIM_EXC_IRQ0 + 72), nullptr);
    EXPECT_EQ(find_exception(lines, SIM_EXC_IRQ0 + 71)->cycles, us(100));
    EXPECT_EQ(find_exception(lines, SIM_EXC_IRQ0 + 72)->cycles, us(30));
}

TEST_F(Busy, ANewRunStartsFromNothing) {
    sim_run_in_task([] { sim_advance(us(40)); });
    sim_run_in_task([] { sim_advance(us(10)); });
    const std::vector<SimBusyLine> lines = sim_busy_lines();
    ASSERT_NE(find_context(lines, "test"), nullptr);
    EXPECT_LT(find_context(lines, "test")->cycles, us(20));
}

}  // namespace
