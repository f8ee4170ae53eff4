// A peer on USART2 that takes the firmware's bytes late (in batches, each
// with its own instant) against a listener that is called at every byte's
// instant: the same firmware must see the same thing in both, and the far
// end the same bytes at the same cycles. The far end answers every line
// ("ok") at the instant its last byte arrives, so the firmware's receive
// interrupts show whether the answers came at the same cycles.
#include <gtest/gtest.h>
#include <ll/usart.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_serial.h>

#include <ostream>
#include <string>
#include <vector>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;

namespace {

TokaHalSerialHandle usart2_handle{TokaHalSerialIdUsart2, true};

enum class Mode { Listener, Peer };

struct Case {
    const char* name;
    std::string text;   // what the firmware sends
    size_t quiet;       // the peer's quiet bytes after every batch
    int stop;           // and the value that is never quiet
    bool suspend;       // the firmware disables the port right after sending
    bool clear_fifo;    // the firmware empties the transmit FIFO right after sending
    bool complete_irq;  // the firmware waits for transmit-complete by its interrupt
};

struct Seen {
    uint8_t byte;
    uint64_t cycle;
    bool operator==(const Seen&) const = default;
};

struct Result {
    std::vector<Seen> far_end;         // bytes the far end got, with their instants
    std::vector<uint64_t> received;    // cycles of the firmware's receive callbacks
    std::string answers;               // what those callbacks read
    std::vector<uint64_t> tx_returns;  // cycles at which each send returned
    uint64_t complete_at = 0;          // the transmit-complete handler's cycle
    uint64_t end_cycles = 0;
    size_t logged = 0;  // the port's log of sent bytes
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    os << "far end " << r.far_end.size() << " bytes";
    if (!r.far_end.empty()) os << " (last at " << r.far_end.back().cycle << ")";
    os << ", " << r.received.size() << " receptions \"" << r.answers << "\", complete at "
       << r.complete_at << ", end " << r.end_cycles << ", log " << r.logged;
    return os;
}

// The far end in both modes: records every byte, answers a line end.
struct FarEnd {
    sim::uart::Uart& uart;
    std::vector<Seen> seen;
    void on_byte(uint8_t byte, uint64_t cycle) {
        seen.push_back({byte, cycle});
        if (byte == '\n') uart.send("ok");
    }
};

struct TestPeer final : sim::uart::LinePeer {
    FarEnd& far;
    size_t quiet_count;
    int stop;
    TestPeer(FarEnd& f, size_t q, int s) : far(f), quiet_count(q), stop(s) {}
    void take(const std::vector<sim::uart::PeerByte>& bytes) override {
        for (const auto& b : bytes) far.on_byte(b.byte, b.cycle);
    }
    Quiet quiet() const override { return Quiet{quiet_count, stop}; }
};

struct Firmware {
    Result* result;
    const Case* c;
};

void on_receive(TokaHalSerialHandle* handle, TokaHalSerialRxEvent, void* context) {
    auto* r = static_cast<Result*>(context);
    r->received.push_back(sim_now());
    while (toka_hal_serial_rx_available(handle)) {
        r->answers.push_back(static_cast<char>(toka_hal_serial_rx(handle)));
    }
}

void on_complete(void* context) {
    auto* r = static_cast<Result*>(context);
    if (r->complete_at == 0) r->complete_at = sim_now();
    LL_PERIPH(ll::UsartRegs, ll::USART2_BASE)->CR1.clear(ll::USART_CR1_TCIE);
}

Result run(const Case& c, Mode mode) {
    Board board;
    FarEnd far{board.usart2, {}};
    TestPeer peer(far, c.quiet, c.stop);
    if (mode == Mode::Peer) {
        board.usart2.set_peer(&peer);
    } else {
        board.usart2.add_listener([&far](uint8_t b, uint64_t cycle) { far.on_byte(b, cycle); });
    }
    Result r;
    auto end = run_on_board([&] {
        toka_hal_serial_forget_all();
        toka_hal_serial_init(&usart2_handle, 921600);
        toka_hal_serial_set_rx_callback(&usart2_handle, on_receive, &r);
        toka_hal_serial_async_rx_start(&usart2_handle, false);
        auto* usart = LL_PERIPH(ll::UsartRegs, ll::USART2_BASE);
        // Two rounds, so what follows a disable or a flush is seen too.
        for (int round = 0; round < 2; round++) {
            const auto* data = reinterpret_cast<const uint8_t*>(c.text.data());
            toka_hal_serial_tx(&usart2_handle, data, c.text.size(), TokaWaitForever);
            r.tx_returns.push_back(sim_now());
            if (c.suspend) {
                toka_hal_serial_suspend(&usart2_handle);
                toka_hal_serial_resume(&usart2_handle);
            }
            if (c.clear_fifo) toka_hal_serial_clear(&usart2_handle, TokaHalSerialDirectionTx);
            if (c.complete_irq) {
                toka_hal_serial_async_rx_stop(&usart2_handle);
                toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, on_complete, &r);
                usart->CR1.set(ll::USART_CR1_TCIE);
                toka_delay_ms(1);
                toka_hal_interrupt_set_isr(TokaHalInterruptIdUsart2, nullptr, nullptr);
                toka_hal_serial_async_rx_start(&usart2_handle, false);
            }
            toka_delay_ms(1);
        }
        toka_hal_serial_async_rx_stop(&usart2_handle);
        toka_hal_serial_deinit(&usart2_handle);
    });
    EXPECT_FINISHED(end);
    r.far_end = far.seen;
    r.end_cycles = end.end_cycles;
    r.logged = board.usart2.transmitted().size();
    return r;
}

std::string lines(int n, size_t length) {
    std::string text;
    for (int i = 0; i < n; i++) {
        text += std::string(length, static_cast<char>('a' + i));
        text += '\n';
    }
    return text;
}

const Case kCases[] = {
    {"quiet throughout, delivered at the end", std::string(200, 'x'), SIZE_MAX, -1, false, false,
     false},
    {"an answer at every line end", lines(4, 40), SIZE_MAX, '\n', false, false, false},
    {"nothing quiet: every byte at its instant", lines(3, 10), 0, '\n', false, false, false},
    {"the quiet count runs out between stops", lines(3, 30), 7, '\n', false, false, false},
    {"the port disabled with bytes in flight", lines(2, 20), SIZE_MAX, '\n', true, false, false},
    {"the transmit FIFO emptied", lines(2, 20), SIZE_MAX, '\n', false, true, false},
    {"transmit complete by interrupt", lines(2, 20), SIZE_MAX, '\n', false, false, true},
};

}  // namespace

TEST(SerialPeer, LateDeliveryLooksTheSameAsBytesAtTheirInstants) {
    for (const Case& c : kCases) {
        const Result eager = run(c, Mode::Listener);
        const Result lazy = run(c, Mode::Peer);
        EXPECT_EQ(lazy, eager) << c.name;
        // The cases do what they say.
        const size_t sent = 2 * c.text.size();
        if (c.suspend || c.clear_fifo) {
            EXPECT_LT(eager.far_end.size(), sent) << c.name;
        } else {
            EXPECT_EQ(eager.far_end.size(), sent) << c.name;
        }
        EXPECT_EQ(eager.logged, eager.far_end.size()) << c.name;
        if (c.stop == '\n' && !c.suspend && !c.clear_fifo) {
            EXPECT_FALSE(eager.received.empty()) << c.name;
        }
        if (c.complete_irq) {
            EXPECT_GT(eager.complete_at, eager.tx_returns[0]) << c.name;
        }
    }
}
