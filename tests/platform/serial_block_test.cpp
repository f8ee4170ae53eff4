// Byte runs through ll::write_block on USART2 (poll ISR for room, write TDR):
// the one-call write must end where the device's loop ends, with the same
// bytes reaching the far end at the same cycles, the same access and event
// counts, interrupts at the same instants and the deadline in the same state.
#include <gtest/gtest.h>
#include <ll/poll.h>
#include <ll/usart.h>
#include <ll/write_block.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_serial.h>

#include <ostream>
#include <string>
#include <vector>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;
using platform_test::RunEnd;

namespace {

TokaHalSerialHandle usart2_handle{TokaHalSerialIdUsart2, true};

struct Case {
    const char* name;
    size_t size;          // bytes in the run
    uint32_t baud;        // the port's rate
    uint32_t ready_bit;   // the ISR bit each byte waits for (0: TXFNF, room)
    size_t prefill;       // bytes written to TDR just before the run
    size_t quiet;         // the peer's quiet bytes after every batch
    uint64_t irq_at;      // an interrupt this many cycles into the run (0: none)
    uint64_t timeout_us;  // the run's deadline (0: none)
    uint64_t limit_us;    // the board's time limit, from the run's start (0: none)
};

struct Seen {
    uint8_t byte;
    uint64_t cycle;
    bool operator==(const Seen&) const = default;
};

struct Result {
    size_t written = 0;
    uint64_t start = 0;
    uint64_t end = 0;  // cycle at which the run returned
    uint64_t accesses = 0;
    uint64_t events = 0;
    uint64_t elapsed = 0;            // the deadline's count
    uint64_t handler_at = 0;         // the extra interrupt's handler (0: none)
    std::vector<uint64_t> received;  // cycles of the receive callbacks
    std::vector<Seen> far_end;       // bytes the far end got, with their instants
    RunEnd run_end = RunEnd::Other;
    uint64_t end_cycles = 0;
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    os << "written " << r.written << " end " << r.end << " accesses " << r.accesses << " events "
       << r.events << " elapsed " << r.elapsed << " handler " << r.handler_at << " receptions "
       << r.received.size() << " far end " << r.far_end.size();
    if (!r.far_end.empty()) os << " (last at " << r.far_end.back().cycle << ")";
    os << " board end " << r.end_cycles;
    return os;
}

// Takes the bytes late, in batches; a line end must be seen at its instant
// (when `quiet` runs out) and is answered, so the firmware's receive
// interrupt comes in the middle of a run.
struct Peer final : sim::uart::LinePeer {
    sim::uart::Uart& uart;
    size_t quiet_count;
    std::vector<Seen> seen;
    Peer(sim::uart::Uart& u, size_t q) : uart(u), quiet_count(q) {}
    void take(const std::vector<sim::uart::PeerByte>& bytes) override {
        for (const auto& b : bytes) {
            seen.push_back({b.byte, b.cycle});
            if (b.byte == '\n') uart.send("ok");
        }
    }
    Quiet quiet() const override { return Quiet{quiet_count, '\n'}; }
};

uint64_t handler_at = 0;
void record_handler(void*) { handler_at = sim_now(); }
constexpr TokaHalInterruptId kIrq = TokaHalInterruptIdUsart3;  // a port this board leaves unused
void raise_irq(void*) { sim_irq_raise(toka_hal_interrupt_irqn[kIrq]); }

void on_receive(TokaHalSerialHandle* handle, TokaHalSerialRxEvent, void* context) {
    static_cast<Result*>(context)->received.push_back(sim_now());
    while (toka_hal_serial_rx_available(handle)) toka_hal_serial_rx(handle);
}

Result run(const Case& c, bool primitive) {
    Board board;
    Peer peer(board.usart2, c.quiet);
    board.usart2.set_peer(&peer);
    Result r;
    handler_at = 0;
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i % 61 == 60 ? '\n' : static_cast<uint8_t>('a' + i % 26);
    }
    const auto end = run_on_board([&] {
        // A run that hit its limit left its handlers installed.
        toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, nullptr, nullptr);
        toka_hal_interrupt_set_isr(kIrq, nullptr, nullptr);
        toka_hal_serial_forget_all();
        toka_hal_serial_init(&usart2_handle, c.baud);
        toka_hal_serial_set_rx_callback(&usart2_handle, on_receive, &r);
        toka_hal_serial_async_rx_start(&usart2_handle, false);
        auto* usart = LL_PERIPH(ll::UsartRegs, ll::USART2_BASE);
        if (c.irq_at != 0) {
            sim_set_vector(SIM_EXC_IRQ0 + toka_hal_interrupt_irqn[kIrq], USART3_IRQHandler);
            toka_hal_interrupt_set_isr_ex(kIrq, TokaHalInterruptPriorityNormal, record_handler,
                                          nullptr);
        }
        for (size_t i = 0; i < c.prefill; ++i) usart->TDR.write('#');
        const uint64_t start = sim_now();
        r.start = start;
        if (c.irq_at != 0) sim_event_schedule(start + c.irq_at, raise_irq, nullptr);
        if (c.limit_us != 0) {
            sim_board_config(SimBoardConfig{start + sim_ns_to_cycles(c.limit_us * 1000), false});
        }
        const SimStats before = sim_stats();
        ll::PollDeadline d = c.timeout_us != 0 ? ll::poll_deadline_cycles(
                                                     sim_ns_to_cycles(c.timeout_us * 1000), false)
                                               : ll::poll_forever();
        const uint32_t bit = c.ready_bit != 0 ? c.ready_bit : ll::USART_ISR_TXFNF;
        const auto room = [bit](uint32_t isr) { return (isr & bit) != 0; };
        if (primitive) {
            r.written =
                ll::write_block(usart->ISR, room, usart->TDR, bytes.data(), bytes.size(), d);
        } else {
            size_t i = 0;
            for (; i < bytes.size(); ++i) {
                if (!ll::poll(usart->ISR, room, d)) break;
                usart->TDR.write(bytes[i]);
            }
            r.written = i;
        }
        r.end = sim_now();
        const SimStats after = sim_stats();
        r.accesses = after.accesses - before.accesses;
        r.events = after.events - before.events;
        r.elapsed = d.elapsed;
        // What is still in the FIFO reaches the far end.
        toka_delay_ms(2);
        r.handler_at = handler_at;
        if (c.irq_at != 0) {
            toka_hal_interrupt_set_isr_ex(kIrq, TokaHalInterruptPriorityNormal, nullptr, nullptr);
        }
        toka_hal_serial_async_rx_stop(&usart2_handle);
        toka_hal_serial_deinit(&usart2_handle);
    });
    r.run_end = end.end;
    if ((end.end == RunEnd::Other) != (c.limit_us != 0)) ADD_FAILURE() << end.log;
    r.end_cycles = end.end_cycles;
    r.far_end = peer.seen;
    return r;
}

TEST(SerialBlock, BlockWriteEndsWhereTheLoopEnds) {
    // At 921600 baud a frame takes 1737 cycles: after the first eight bytes
    // every byte waits for the frame on the line to end.
    constexpr size_t kAll = SIZE_MAX;
    const Case cases[] = {
        {"a whole run, the peer quiet throughout", 600, 921600, 0, 0, kAll, 0, 0, 0},
        {"a slower rate", 100, 115200, 0, 0, kAll, 0, 0, 0},
        {"one byte", 1, 921600, 0, 0, kAll, 0, 0, 0},
        {"the FIFO full at the start", 40, 921600, 0, 8, kAll, 0, 0, 0},
        {"an interrupt while a byte waits for room", 300, 921600, 0, 0, kAll, 100000, 0, 0},
        {"an interrupt among the first bytes", 300, 921600, 0, 0, kAll, 61, 0, 0},
        {"the peer sees every line end at its instant and answers", 400, 921600, 0, 0, 0, 0, 0, 0},
        {"the peer's quiet count runs out inside lines", 400, 921600, 0, 0, 25, 0, 0, 0},
        {"a deadline that holds", 200, 921600, 0, 0, kAll, 0, 100000, 0},
        {"the deadline passes inside the run", 300, 921600, 0, 0, kAll, 0, 150, 0},
        {"each byte waits for the line to be idle", 60, 921600, ll::USART_ISR_TC, 0, kAll, 0, 0, 0},
        {"each byte waits for the line to be idle, an interrupt meanwhile", 60, 921600,
         ll::USART_ISR_TC, 0, kAll, 41234, 0, 0},
        {"the run's limit inside the run", 300, 921600, 0, 0, kAll, 0, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result loop = run(c, false);
        const Result block = run(c, true);
        EXPECT_EQ(block, loop);
        // The loop itself does what the case is about.
        if (c.limit_us != 0) {
            EXPECT_EQ(loop.run_end, RunEnd::Other);
            EXPECT_LT(loop.far_end.size(), c.size);
            continue;
        }
        ASSERT_EQ(loop.run_end, RunEnd::Finished);
        if (c.timeout_us != 0 && c.timeout_us < 1000) {
            EXPECT_LT(loop.written, c.size);
            EXPECT_GE(loop.elapsed, sim_ns_to_cycles(c.timeout_us * 1000));
        } else {
            EXPECT_EQ(loop.written, c.size);
            EXPECT_EQ(loop.far_end.size(), c.size + c.prefill);
        }
        if (c.irq_at != 0) {
            EXPECT_GE(loop.handler_at, loop.start + c.irq_at);
            EXPECT_LE(loop.handler_at, loop.start + c.irq_at + SIM_ACCESS_CYCLES);
        }
        if (c.quiet != kAll) {
            EXPECT_FALSE(loop.received.empty());
        }
    }
}

}  // namespace
