// Byte runs through ll::write_block on SPI1: the one-call write must end
// where the device's loop (poll the status, write the byte, byte by byte)
// ends, with the same bytes on the wire at the same cycles, the same access
// and event counts and interrupts at the same instants, in every case.
#include <gtest/gtest.h>
#include <ll/core_regs.h>
#include <ll/spi.h>
#include <ll/write_block.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_spi_config.h>

#include <ostream>
#include <vector>

#include "bus_board.h"

using namespace bringup_test;

namespace {

struct Case {
    const char* name;
    size_t size;             // bytes in the run
    uint32_t prescaler_mbr;  // CFG1 MBR field (0: as the preset leaves it, 80 MHz)
    bool bypass;             // CFG1 BPASS: the kernel clock itself, 160 MHz
    uint32_t ready_bit;      // the status bit each byte waits for (0: TXP, room)
    uint64_t irq_at;         // an interrupt this many cycles into the run (0: none)
    uint64_t stall_at;       // the FIFO stops draining this many cycles in (0: never)
    uint64_t resume_at;      // and drains again this many cycles in (0: never)
    uint64_t timeout_us;     // the run's deadline
    uint64_t limit_us;       // the board's virtual-time limit, from the run's start (0: none)
};

struct Wire {
    uint8_t value;
    bool cs, dc;
    uint64_t end_cycle;
    bool operator==(const Wire&) const = default;
};

struct Result {
    size_t written = 0;
    uint64_t start = 0;
    uint64_t end = 0;  // cycle at which the run returned
    uint64_t accesses = 0;
    uint64_t events = 0;
    uint64_t handler_at = 0;  // cycle at which the interrupt handler ran (0: none)
    uint64_t elapsed = 0;     // the deadline's count
    SimOutcome outcome = SimOutcome::Stopped;
    uint64_t end_cycles = 0;
    std::vector<Wire> wire;
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    os << "written " << r.written << " end " << r.end << " accesses " << r.accesses << " events "
       << r.events << " handler " << r.handler_at << " elapsed " << r.elapsed << " outcome "
       << sim_outcome_name(r.outcome) << " at " << r.end_cycles << " wire " << r.wire.size();
    if (!r.wire.empty()) os << " last at " << r.wire.back().end_cycle;
    return os;
}

uint64_t handler_at = 0;
void record_handler(void*) { handler_at = sim_now(); }
constexpr TokaHalInterruptId kIrq = TokaHalInterruptIdGPDMA1Channel7;
void raise_irq(void*) { sim_irq_raise(toka_hal_interrupt_irqn[kIrq]); }

sim::spi::SpiController* stalled_spi = nullptr;
void stall(void*) { stalled_spi->set_stall(true); }
void resume(void*) { stalled_spi->set_stall(false); }

Result run(const Case& c, bool primitive) {
    BusModels m;
    Result r;
    m.spi.add_listener([&r](const sim::spi::SpiByte& b) {
        r.wire.push_back({b.value, b.cs, b.dc, b.end_cycle});
    });
    stalled_spi = &m.spi;
    handler_at = 0;
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
    uint64_t limit_ms = 50;
    TaskRun run = run_task(
        [&] {
            platform_start();
            toka_hal_spi_config_init_early();
            toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
            ll::SpiRegs* spi = SPI1;
            if (c.prescaler_mbr != 0 || c.bypass) {
                spi->CR1.clear(ll::SPI_CR1_SPE);
                spi->CFG1.modify(ll::SPI_CFG1_MBR_MASK | ll::SPI_CFG1_BPASS,
                                 (c.prescaler_mbr << 28) | (c.bypass ? ll::SPI_CFG1_BPASS : 0));
                spi->CR1.set(ll::SPI_CR1_SPE);
                spi->CR1.set(ll::SPI_CR1_CSTART);
            }
            if (c.irq_at != 0) {
                toka_hal_interrupt_set_isr_ex(kIrq, TokaHalInterruptPriorityNormal, record_handler,
                                              nullptr);
            }
            const uint64_t start = sim_now();
            r.start = start;
            if (c.irq_at != 0) sim_event_schedule(start + c.irq_at, raise_irq, nullptr);
            if (c.stall_at != 0) sim_event_schedule(start + c.stall_at, stall, nullptr);
            if (c.resume_at != 0) sim_event_schedule(start + c.resume_at, resume, nullptr);
            if (c.limit_us != 0) {
                sim_board_config(
                    SimBoardConfig{start + sim_ns_to_cycles(c.limit_us * 1000), false});
            }
            const SimStats before = sim_stats();
            ll::PollDeadline d =
                ll::poll_deadline_cycles(sim_ns_to_cycles(c.timeout_us * 1000), false);
            const uint32_t bit = c.ready_bit != 0 ? c.ready_bit : ll::SPI_SR_TXP;
            const auto has_room = [bit](uint32_t sr) { return (sr & bit) != 0; };
            if (primitive) {
                r.written = ll::write_block(spi->SR, has_room, ll::spi_txdr8(spi), bytes.data(),
                                            bytes.size(), d);
            } else {
                size_t i = 0;
                for (; i < bytes.size(); ++i) {
                    if (!ll::poll(spi->SR, has_room, d)) break;
                    ll::spi_txdr8(spi).write(bytes[i]);
                }
                r.written = i;
            }
            r.end = sim_now();
            const SimStats after = sim_stats();
            r.accesses = after.accesses - before.accesses;
            r.events = after.events - before.events;
            r.elapsed = d.elapsed;
            // What is still in the FIFO reaches the listener.
            sim_advance(sim_ms_to_cycles(2));
            r.handler_at = handler_at;
            if (c.irq_at != 0) {
                toka_hal_interrupt_set_isr_ex(kIrq, TokaHalInterruptPriorityNormal, nullptr,
                                              nullptr);
            }
        },
        limit_ms);
    r.outcome = run.outcome;
    r.end_cycles = sim_board_end_cycles();
    stalled_spi = nullptr;
    return r;
}

TEST(Buses, SpiBlockWriteEndsWhereTheLoopEnds) {
    // Iteration k of the loop reads the status 8 + 16 k cycles into the run
    // (after the deadline's counter read) and writes byte k at 16 (k + 1):
    // an event due at that write comes before it, one a cycle later after.
    const Case cases[] = {
        {"a whole frame", 6406, 0, false, 0, 0, 0, 0, 100000, 0},
        {"one byte", 1, 0, false, 0, 0, 0, 0, 100000, 0},
        {"two bytes", 2, 0, false, 0, 0, 0, 0, 100000, 0},
        {"a faster clock: the FIFO empty at every read", 3000, 0, true, 0, 0, 0, 0, 100000, 0},
        {"each byte waits for an empty FIFO", 300, 0, false, ll::SPI_SR_TXC, 0, 0, 0, 100000, 0},
        {"a faster clock: the FIFO empty at every read, each byte waits for it", 3000, 0, true,
         ll::SPI_SR_TXC, 0, 0, 0, 100000, 0},
        {"a slower clock: each byte waits for room", 700, 3, false, 0, 0, 0, 0, 100000, 0},
        {"an interrupt inside the run", 6406, 0, false, 0, 12345, 0, 0, 100000, 0},
        {"an interrupt due at a write", 3000, 0, false, 0, 16 * 1000, 0, 0, 100000, 0},
        {"an interrupt due a cycle after a write", 3000, 0, false, 0, 16 * 1000 + 1, 0, 0, 100000,
         0},
        {"an interrupt due a cycle before a write", 3000, 0, false, 0, 16 * 1000 - 1, 0, 0, 100000,
         0},
        {"an interrupt at a faster clock", 3000, 0, true, 0, 16 * 777, 0, 0, 100000, 0},
        {"an interrupt at a slower clock", 700, 3, false, 0, 23457, 0, 0, 100000, 0},
        {"the FIFO stalls inside the run and drains again", 3000, 0, false, 0, 0, 20011, 40000,
         100000, 0},
        {"the deadline passes inside the run", 6406, 0, false, 0, 0, 30001, 0, 400, 0},
        {"the run's limit inside the run", 6406, 0, false, 0, 0, 0, 0, 100000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result loop = run(c, false);
        const Result block = run(c, true);
        EXPECT_EQ(block, loop);
        // The loop itself does what the case is about.
        if (c.limit_us != 0) {
            EXPECT_EQ(loop.outcome, SimOutcome::Limit);
            EXPECT_LT(loop.wire.size(), c.size);
            continue;
        }
        ASSERT_EQ(loop.outcome, SimOutcome::Stopped);
        if (c.stall_at != 0 && c.resume_at == 0) {
            EXPECT_LT(loop.written, c.size);
            EXPECT_GE(loop.elapsed, sim_ns_to_cycles(c.timeout_us * 1000));
        } else {
            EXPECT_EQ(loop.written, c.size);
            EXPECT_EQ(loop.wire.size(), c.size);
        }
        if (c.irq_at != 0) {
            // Taken at the first access boundary after the line rises.
            EXPECT_GE(loop.handler_at, loop.start + c.irq_at);
            EXPECT_LE(loop.handler_at, loop.start + c.irq_at + SIM_ACCESS_CYCLES);
        }
    }
}

}  // namespace
