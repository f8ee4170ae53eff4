/*
 * Runs firmware code on a simulated board and checks the serial port layer, the serial control
 * layer that carries the log, and the console model that reads a line. A test builds a Board,
 * passes a lambda to run_on_board, and afterwards judges the variables that lambda filled and what
 * the board recorded. The lambdas that initialise usart2_handle themselves call
 * toka_hal_serial_forget_all first, because the handle has static lifetime and is shared by the
 * tests. The control tests start from toka_hal_serial_control_init instead.
 */
#include <gtest/gtest.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_serial.h>
#include <toka_hal/toka_hal_serial_control.h>

#include <cmath>
#include <string>
#include <vector>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;

namespace {

// A handle of the port's own, without serial control.
TokaHalSerialHandle usart2_handle{TokaHalSerialIdUsart2, true};

// Filled by collect during the run and read by the test after it. The port only gets a pointer to
// it as callback context, so it must outlive the reception.
struct Received {
    std::string bytes;
    uint32_t events = 0;
};

// Reads until the port has nothing left, so a call that finds several bytes waiting takes them
// all. Events are ORed together, so a flag from one call survives the later ones and the test can
// look at them once at the end.
void collect(TokaHalSerialHandle* handle, TokaHalSerialRxEvent event, void* context) {
    auto* received = static_cast<Received*>(context);
    received->events |= event;
    while (toka_hal_serial_rx_available(handle)) {
        received->bytes.push_back(static_cast<char>(toka_hal_serial_rx(handle)));
    }
}

}  // namespace

// Compares the reported rate and the spacing of bytes on the line with a divider worked out from
// the 160 MHz clock.
TEST(SerialPort, ByteTimingFollowsTheBaudRate) {
    for (uint32_t baud : {230400u, 921600u}) {
        Board board;
        uint32_t programmed = 0;
        auto run = run_on_board([&] {
            toka_hal_serial_forget_all();
            toka_hal_serial_init(&usart2_handle, baud);
            // Read while the port is still initialised; the check comes after the run, when the
            // handle has been deinitialised.
            programmed = toka_hal_serial_get_baud_rate(&usart2_handle);
            const uint8_t text[] = "0123456789abcdef";
            EXPECT_EQ(toka_hal_serial_tx(&usart2_handle, text, 16, TokaWaitForever), 16u);
            // A finished send only means that the port took the bytes, and the last ones may still
            // be on the line. Sixteen frames at 230400 baud last about 0.7 ms, so 2 ms lets them
            // all out before the port is shut down.
            toka_delay_ms(2);
            toka_hal_serial_deinit(&usart2_handle);
        });
        EXPECT_FINISHED(run);
        // The divider is the nearest integer: the line runs at its rate.
        const uint32_t divider = static_cast<uint32_t>(std::lround(160e6 / baud));
        // At 230400 baud 160e6 / 230400 = 694.4, so the divider is 694 and the reported rate
        // 230548. At 921600 baud it is 173.6, rounded to 174, which gives 919540. Both are within
        // the 1 % allowed below.
        EXPECT_EQ(programmed, static_cast<uint32_t>(std::lround(160e6 / divider))) << baud;
        EXPECT_NEAR(programmed, baud, baud * 0.01);
        const auto& sent = board.usart2.transmitted();
        ASSERT_EQ(sent.size(), 16u) << baud;
        EXPECT_EQ(board.usart2.transmitted_text(), "0123456789abcdef");
        // Ten bit times per byte, back to back.
        const uint64_t frame = 10u * divider;
        // Starts at 1 because spacing needs a preceding byte. The expected gap is exactly 6940
        // cycles at 230400 baud and 1740 at 921600, so a pause of even one cycle between bytes
        // fails.
        for (size_t i = 1; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].cycle - sent[i - 1].cycle, frame) << baud << " byte " << i;
        }
        EXPECT_NEAR(static_cast<double>(frame), 10.0 * 160e6 / baud, 0.01 * 10.0 * 160e6 / baud);
    }
}

// Sends a text at the port's own rate and then one byte at half that rate, and checks that the
// callback gets both the data and the framing error.
TEST(SerialPort, ReceptionReachesTheCallbackInInterruptContext) {
    Board board;
    Received received;
    auto run = run_on_board([&] {
        toka_hal_serial_forget_all();
        toka_hal_serial_init(&usart2_handle, 115200);
        // The callback is set before reception starts, so no byte can arrive without a receiver.
        toka_hal_serial_set_rx_callback(&usart2_handle, collect, &received);
        toka_hal_serial_async_rx_start(&usart2_handle, true);
        board.usart2.send("Enter 'U'\r\n");
        // Eleven frames at 115200 baud take just under 1 ms, so the text is complete before the
        // slow byte follows.
        toka_delay_ms(5);
        // A peer at half the rate: the stop bit is sampled low.
        const uint8_t zero = 0;
        // At half the rate each bit lasts two of the receiver's bit times. The start bit and eight
        // zero bits hold the line low for 18 of them, while the receiver looks for its stop bit in
        // the tenth.
        board.usart2.send(&zero, 1, 57600);
        toka_delay_ms(2);
        toka_hal_serial_async_rx_stop(&usart2_handle);
        toka_hal_serial_deinit(&usart2_handle);
    });
    EXPECT_FINISHED(run);
    ASSERT_GE(received.bytes.size(), 11u);
    EXPECT_EQ(received.bytes.substr(0, 11), "Enter 'U'\r\n");
    // Eleven bytes of text and one from the damaged frame: a framing error is reported, but its
    // byte is still delivered.
    EXPECT_EQ(received.bytes.size(), 12u);
    EXPECT_NE(received.events & TokaHalSerialRxEventData, 0u);
    EXPECT_NE(received.events & TokaHalSerialRxEventFrameError, 0u);
    EXPECT_EQ(board.usart2.framing_errors(), 1u);
    // Arrival one frame after the other.
    const auto& in = board.usart2.received();
    // 1389 is the divider for 115200 baud, 160e6 / 115200 = 1388.9 rounded.
    EXPECT_EQ(in[1].cycle - in[0].cycle, 10u * 1389u);
}

// Starts each case at 115200 baud and lets the port measure the rate from a byte sent at 921600,
// or from silence.
TEST(SerialPort, AutomaticBaudDetection) {
    struct Case {
        const char* what;
        bool send;
        uint8_t byte;
        uint32_t timeout_ms;
        // A time-out is not a failure here: silence is expected to return true and keep the old
        // rate, while a wrong pattern returns false.
        bool result;
        uint32_t rate;  // 0: unchanged
    };
    const Case cases[] = {
        {"0x55 at 921600", true, 0x55, 1000, true, 921600},
        {"wrong pattern", true, 0x00, 1000, false, 0},
        {"silence until the time-out", false, 0, 13000, true, 0},
    };
    for (const Case& c : cases) {
        Board board;
        // Starts as the opposite of the expected result, so a run that ends before the detection
        // cannot pass by chance.
        bool result = !c.result;
        uint32_t rate = 0;
        uint32_t elapsed = 0;
        auto run = run_on_board([&] {
            toka_hal_serial_forget_all();
            toka_hal_serial_init(&usart2_handle, 115200);
            // Sent before the detection call, because the firmware waits inside that call and
            // could not send the byte then.
            if (c.send) board.usart2.send(&c.byte, 1, 921600);
            const uint32_t start = toka_get_tick();
            result = toka_hal_serial_set_auto_baud_rate(
                &usart2_handle, TokaHalSerialAutoBaudRateMode0x55Frame, c.timeout_ms);
            elapsed = toka_get_tick() - start;
            rate = toka_hal_serial_get_baud_rate(&usart2_handle);
            toka_hal_serial_deinit(&usart2_handle);
        });
        EXPECT_FINISHED(run);
        EXPECT_EQ(result, c.result) << c.what;
        const uint32_t expected = c.rate != 0 ? c.rate : 115200;
        EXPECT_NEAR(rate, expected, expected * 0.01) << c.what;
        if (!c.send) {
            EXPECT_GE(elapsed, c.timeout_ms) << c.what;
            // Two ticks of slack for the time-out; the lower bound above makes sure the call does
            // not give up early.
            EXPECT_LE(elapsed, c.timeout_ms + 2) << c.what;
        } else {
            // With a byte on the line the answer must come at once, whether the pattern fits or
            // not, and not after the 1000 ms time-out.
            EXPECT_LT(elapsed, 5u) << c.what;
        }
    }
}

// Sends the same 100 bytes twice at a rate too slow for a 10 ms limit: the first call may stop
// short, the second must take everything.
TEST(SerialPort, FiniteTimeoutMaySendLessUnlimitedNever) {
    Board board;
    size_t finite = 0;
    size_t unlimited = 0;
    static uint8_t data[100];
    auto run = run_on_board([&] {
        toka_hal_serial_forget_all();
        toka_hal_serial_init(&usart2_handle, 9600);  // about 1 ms a byte
        finite = toka_hal_serial_tx(&usart2_handle, data, sizeof(data), 10);
        // Drops what the cut-short send may have left waiting, so the second send does not start
        // behind old bytes.
        toka_hal_serial_clear(&usart2_handle, TokaHalSerialDirectionTx);
        unlimited = toka_hal_serial_tx(&usart2_handle, data, sizeof(data), TokaWaitForever);
        toka_hal_serial_deinit(&usart2_handle);
    });
    EXPECT_FINISHED(run);
    EXPECT_GE(finite, 9u);  // the FIFO and the bytes sent within 10 ms
    // At 9600 baud a frame lasts 1.04 ms, so 9 whole bytes leave in 10 ms. The upper bound leaves
    // room for bytes still held in the FIFO, yet is far from 100, so a call that ignores its
    // time-out fails.
    EXPECT_LE(finite, 20u);
    EXPECT_EQ(unlimited, 100u);
}

TEST(SerialPort, BadHandlesAreFatal) {
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the cases reach the
        // handle through its namespace scope.
        void (*call)();
        const char* message;
    };
    const Case cases[] = {
        {"null", [] { toka_hal_serial_rx_available(nullptr); }, "Serial: handle is NULL"},
        {"not initialised",
         [] {
             toka_hal_serial_forget_all();
             toka_hal_serial_rx_available(&usart2_handle);
         },
         "Serial: handle is not initialized"},
        {"initialised twice",
         [] {
             // Clears whatever an earlier run left registered, so the first init is valid and the
             // crash can only come from the second.
             toka_hal_serial_forget_all();
             toka_hal_serial_init(&usart2_handle, 115200);
             toka_hal_serial_init(&usart2_handle, 115200);
         },
         "toka_check failed"},
    };
    Board board;
    for (const Case& c : cases) {
        // The runs share one Board, each starting after the previous one has crashed. A case must
        // therefore set up the port state it relies on.
        auto run = run_on_board(c.call);
        EXPECT_TRUE(platform_test::crashed_with(run, c.message)) << c.what << run.log;
    }
}

TEST(SerialControl, LogGoesToUsart6AndStopsWhileTheConsoleIsHeld) {
    Board board;
    // The three flags start at the opposite of what is expected, so a run that stops early fails
    // the checks below.
    bool second_acquire_null = false;
    bool busy_while_held = false;
    bool busy_after = true;
    auto run = run_on_board([&] {
        toka_hal_serial_control_init();
        TOKA_LOG_I("Test", "before");
        TokaHalSerialHandle* console = toka_hal_serial_control_acquire(TokaHalSerialIdUsart6);
        EXPECT_NE(console, nullptr);
        second_acquire_null = toka_hal_serial_control_acquire(TokaHalSerialIdUsart6) == nullptr;
        busy_while_held = toka_hal_serial_control_is_busy(TokaHalSerialIdUsart6);
        TOKA_LOG_I("Test", "while held");
        toka_hal_serial_control_release(console);
        busy_after = toka_hal_serial_control_is_busy(TokaHalSerialIdUsart6);
        TOKA_LOG_I("Test", "after");
        // Gives the last log line time to leave the port before the board is examined.
        toka_delay_ms(5);
    });
    EXPECT_FINISHED(run);
    const std::string& out = board.console.captured();
    EXPECT_NE(out.find("[Test] \033[0mbefore\r\n"), std::string::npos) << out;
    // The line logged while the console was held is dropped, not postponed: the capture reaches
    // past the release and the line logged after it.
    EXPECT_EQ(out.find("while held"), std::string::npos) << out;
    EXPECT_NE(out.find("[Test] \033[0mafter\r\n"), std::string::npos) << out;
    EXPECT_NEAR(board.usart6.baud_rate(), 230400, 230400 * 0.01);
    EXPECT_TRUE(second_acquire_null);
    EXPECT_TRUE(busy_while_held);
    EXPECT_FALSE(busy_after);
}

TEST(SerialControl, LoggingConfigurationMovesOrStopsTheLog) {
    Board board;
    // A second console, attached to USART2 before the run so that it sees the moved log from its
    // first byte; board.console keeps showing where the log went before.
    sim::uart::Console other(board.usart2);
    auto run = run_on_board([&] {
        toka_hal_serial_control_init();
        toka_hal_serial_control_set_logging_config(TokaHalSerialIdUsart2, 921600);
        TOKA_LOG_I("Test", "on usart2");
        // TokaHalSerialIdMax names no port and serves to switch the log off.
        toka_hal_serial_control_set_logging_config(TokaHalSerialIdMax, 921600);
        TOKA_LOG_I("Test", "nowhere");
        toka_delay_ms(2);
    });
    EXPECT_FINISHED(run);
    EXPECT_NE(other.captured().find("on usart2"), std::string::npos) << other.captured();
    EXPECT_EQ(other.captured().find("nowhere"), std::string::npos);
    EXPECT_EQ(board.console.captured().find("on usart2"), std::string::npos);
    EXPECT_NEAR(board.usart2.baud_rate(), 921600, 921600 * 0.01);
}

// Two misuses must stop the firmware: releasing a null handle, and a log rate of 4800 baud. Both
// runs use one Board, so each initialises the control layer again.
TEST(SerialControl, ContractViolationsAreFatal) {
    Board board;
    auto null_release = run_on_board([] {
        toka_hal_serial_control_init();
        toka_hal_serial_control_release(nullptr);
    });
    EXPECT_TRUE(platform_test::crashed_with(null_release, "toka_check failed"));
    auto slow_log = run_on_board([] {
        toka_hal_serial_control_init();
        toka_hal_serial_control_set_logging_config(TokaHalSerialIdUsart6, 4800);
    });
    EXPECT_TRUE(platform_test::crashed_with(slow_log, "toka_check failed"));
}

namespace {

struct ConsoleByte {
    char byte;
    uint64_t cycle;  // as the console reports it
    bool operator==(const ConsoleByte&) const = default;
};

}  // namespace

// The console as the board reads it: on the line each byte counts at the end
// of its frame, handed over late except the watched ones, which the console
// has at their instant; written, each byte at the firmware's write into the
// port. Lines come whole, with the instant of their end.
TEST(SerialConsole, BytesAtTheirInstantsOnTheLineOrAsWritten) {
    using Tap = sim::uart::Console::Tap;
    for (Tap tap : {Tap::Line, Tap::Written}) {
        SCOPED_TRACE(tap == Tap::Line ? "line" : "written");
        Board board;
        sim::uart::Console console(board.usart2, tap);
        // Without the watch the line end could be handed over late, and the firmware's look at the
        // console after its first send could miss it.
        console.watch('\n');
        std::vector<ConsoleByte> seen;
        std::vector<std::string> lines;
        std::vector<uint64_t> line_cycles;
        console.on_byte([&](uint8_t b, uint64_t cycle) { seen.push_back({char(b), cycle}); });
        console.on_line([&](const std::string& line, uint64_t cycle) {
            lines.push_back(line);
            line_cycles.push_back(cycle);
        });
        std::string before_second_send;
        std::vector<uint64_t> writes_done;
        auto run = run_on_board([&] {
            toka_hal_serial_forget_all();
            toka_hal_serial_init(&usart2_handle, 230400);
            toka_hal_serial_tx(&usart2_handle, reinterpret_cast<const uint8_t*>("ab\r\n"), 4,
                               TokaWaitForever);
            // Taken as each send returns, so it is an upper bound for the instants at which that
            // send wrote its bytes.
            writes_done.push_back(sim_now());
            // Four frames at 230400 baud take about 0.17 ms, so the first line is over well before
            // the console is read.
            toka_delay_ms(1);
            // Seen from the firmware's side, without asking the console.
            before_second_send = console.captured();
            toka_hal_serial_tx(&usart2_handle, reinterpret_cast<const uint8_t*>("cd"), 2,
                               TokaWaitForever);
            writes_done.push_back(sim_now());
            toka_delay_ms(1);
        });
        EXPECT_FINISHED(run);
        // The line's end reached the console before the firmware went on.
        EXPECT_EQ(before_second_send, "ab\r\n");
        EXPECT_EQ(console.captured(), "ab\r\ncd");
        // Lines arrive without their "\r\n". The trailing "cd" has no line end and so is captured
        // but never reported as a line.
        EXPECT_EQ(lines, std::vector<std::string>{"ab"});
        const std::vector<sim::uart::LineByte>& line = board.usart2.transmitted();
        // Stops here on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(seen.size(), line.size());
        for (size_t i = 0; i < seen.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].byte, char(line[i].byte));
            if (tap == Tap::Line) {
                EXPECT_EQ(seen[i].cycle, line[i].cycle);
            } else {
                // Written before the line carried it, and the send returned
                // after the last write.
                EXPECT_LT(seen[i].cycle, line[i].cycle);
                // Bytes 0 to 3 belong to the first send and 4 and 5 to the second, so each is held
                // against the return of its own send.
                EXPECT_LE(seen[i].cycle, writes_done[i < 4 ? 0 : 1]);
            }
        }
        ASSERT_EQ(line_cycles.size(), 1u);
        // Index 3 is the '\n' of "ab\r\n": a line carries the instant of the byte that ends it.
        EXPECT_EQ(line_cycles[0], seen[3].cycle);
    }
}
