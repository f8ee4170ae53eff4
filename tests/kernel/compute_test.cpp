// Charged computation (sim_compute): interrupts, events and preemption fall
// inside it at their own instants, and what preempts it does not use it up.
#include "board.h"

namespace {

class Compute : public kt::Board {};

uint64_t us(uint64_t n) { return sim_us_to_cycles(n); }

TEST_F(Compute, AnInterruptIsTakenAtItsOwnTimeNotAtTheEnd) {
    uint64_t start = 0, taken_at = 0, end = 0;
    sim_run_in_task([&] {
        kt::install_irq<80>(6, [&] {
            taken_at = sim_now();
            sim_compute(us(100));  // the handler's own work
        });
        start = sim_now();
        kt::at_cycle(start + us(300), [] { sim_irq_raise(80); });
        sim_compute(us(1000));
        end = sim_now();
    });
    EXPECT_EQ(taken_at, start + us(300));
    EXPECT_EQ(end, start + us(1100)) << "the handler's 100 us come on top of the 1000 us";
}

// A receiver with an 8-byte FIFO and a byte every 10 us: a 100 ms
// computation that the interrupt cannot break into would overrun it.
struct Fifo {
    int level = 0;
    int received = 0;
    int overruns = 0;
    int sent = 0;
};
Fifo fifo;

void fifo_byte(void*) {
    if (fifo.level == 8) {
        fifo.overruns++;
    } else {
        fifo.level++;
    }
    sim_irq_raise(81);
    if (++fifo.sent < 10000) sim_event_schedule_in(us(10), fifo_byte, nullptr);
}

TEST_F(Compute, AReceiveFifoDoesNotOverrunDuringALongComputation) {
    fifo = Fifo{};
    sim_run_in_task([] {
        kt::install_irq<81>(6, [] {
            sim_compute(40);  // reading the data register and storing the byte
            fifo.received += fifo.level;
            fifo.level = 0;
        });
        sim_event_schedule_in(us(10), fifo_byte, nullptr);
        sim_compute(sim_ms_to_cycles(100));
    });
    EXPECT_EQ(fifo.overruns, 0);
    EXPECT_EQ(fifo.received, 10000);
}

TEST_F(Compute, APreemptingTaskRunsAtTheInterruptAndDoesNotUseUpTheComputation) {
    static KStaticSemaphore block;
    static KSemaphore* wake;
    static uint64_t woke_at, irq_at;
    uint64_t start = 0, end = 0;
    sim_run_in_task([&] {
        wake = k_sem_create_binary_static(&block);
        kt::spawn("urgent", 12, [] {
            k_sem_take(wake, K_WAIT_FOREVER);
            woke_at = sim_now();
            sim_compute(us(200));
        });
        kt::install_irq<82>(6, [] {
            irq_at = sim_now();
            bool woken = false;
            k_sem_give_from_isr(wake, &woken);
            k_yield_from_isr(woken);
        });
        start = sim_now();
        kt::at_cycle(start + us(400), [] { sim_irq_raise(82); });
        sim_compute(us(1000));
        end = sim_now();
    });
    EXPECT_EQ(irq_at, start + us(400));
    EXPECT_GE(woke_at, irq_at);
    EXPECT_LT(woke_at, irq_at + us(2)) << "the woken task runs at once, inside the computation";
    EXPECT_GE(end, start + us(1200));
    EXPECT_LT(end, start + us(1205));
}

TEST_F(Compute, OutsideFirmwareContextNothingIsCharged) {
    uint64_t before = 0, after = 0;
    sim_compute(us(100));  // between runs
    sim_run_in_task([&] {
        kt::at_cycle(sim_now() + us(5), [&] {
            before = sim_now();
            sim_compute(us(100));  // device context
            after = sim_now();
        });
        sim_compute(us(10));
    });
    EXPECT_EQ(after, before);
}

}  // namespace
