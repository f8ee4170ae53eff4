// SPI1 and the back display's handle through the hardware layer on the
// virtual board's controller.
#include <gtest/gtest.h>
#include <ll/gpio.h>
#include <toka_hal/toka_hal_spi_config.h>

#include <functional>
#include <string>
#include <vector>

#include "bus_board.h"

using namespace bringup_test;
using sim::gpio::Port;

namespace {

constexpr size_t kFrameBytes = 6406;  // one back-display frame with its commands

// i * 13 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one, so byte 0 is
// 0 and byte 256 is 1, and a lost or doubled block of 256 shows up in the comparison.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    return bytes;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(Buses, SpiFrameToTheBackDisplay) {
    BusModels m;
    std::vector<sim::spi::SpiByte> seen;
    // Added before the run, so it records bytes from the first one on, each with the clock mode,
    // bit order and select state it was sent with.
    m.spi.add_listener([&](const sim::spi::SpiByte& byte) { seen.push_back(byte); });
    const std::vector<uint8_t> frame = pattern(kFrameBytes);
    bool ok = false, cs_low_while_owned = false;
    uint64_t cycles = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_spi_config_init_early();
        toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
        // Read between acquire and the first byte: taking ownership must pull the select low, not
        // the transmit call.
        cs_low_while_owned = !m.base.gpio.level(Port::A, 6);
        const uint64_t start = sim_now();
        ok = toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, frame.data(), frame.size(),
                                 100);
        cycles = sim_now() - start;
        toka_hal_spi_release(&toka_hal_spi_bus_handle_back_display);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_TRUE(ok);
    // Software chip select: a push-pull output, low while owned, high after.
    EXPECT_EQ(m.base.gpio.mode(Port::A, 6), ll::GPIO_MODE_OUTPUT);
    EXPECT_TRUE(cs_low_while_owned);
    EXPECT_TRUE(m.base.gpio.level(Port::A, 6));
    // PA5 and PA7 are the clock and data output of SPI1 on alternate function 5.
    EXPECT_EQ(m.base.gpio.alternate_function(Port::A, 5), 5u);
    EXPECT_EQ(m.base.gpio.alternate_function(Port::A, 7), 5u);
    ASSERT_EQ(seen.size(), frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        ASSERT_EQ(seen[i].value, frame[i]) << i;
        ASSERT_EQ(seen[i].mode, 3) << i;  // clock idle high, second edge
        ASSERT_FALSE(seen[i].lsb_first) << i;
        // The flag has to be the same for each byte, so the select may not change in the middle of
        // the frame.
        ASSERT_FALSE(seen[i].cs) << i;
    }
    // 80 MHz (PCLK2 160 MHz / 2): 100 ns a byte, 6406 bytes in 0.64 ms.
    const double expected = static_cast<double>(sim_ns_to_cycles(kFrameBytes * 100));
    // The expected time is 640600 ns, or 102496 cycles at 16 a byte. The 2% margin is worth about
    // 128 bytes, so even a short pause after each byte would fail.
    EXPECT_NEAR(static_cast<double>(cycles), expected, 0.02 * expected);
}

TEST(Buses, SpiThatNeverDrainsTimesOut) {
    BusModels m;
    const std::vector<uint8_t> frame = pattern(64);
    // Starts as true so that only a real failure from the call turns it false.
    bool ok = true;
    uint64_t cycles = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_spi_config_init_early();
        toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
        // Stalled only after the bus is owned, so the set-up runs normally. The 64 bytes would
        // otherwise take about 6.4 us, so nearly all the measured time is waiting.
        m.spi.set_stall(true);
        const uint64_t start = sim_now();
        ok = toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, frame.data(), frame.size(),
                                 100);
        cycles = sim_now() - start;
        // A failed transmit leaves the bus with the caller, who still has to release it; that is
        // what brings the select high again.
        toka_hal_spi_release(&toka_hal_spi_bus_handle_back_display);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_FALSE(ok);
    // The lower bound catches giving up early, the upper one allows 1 ms for noticing the time-out
    // and cleaning up.
    EXPECT_GE(cycles, sim_ms_to_cycles(100));
    EXPECT_LE(cycles, sim_ms_to_cycles(101));
    EXPECT_EQ(count(run.log, "SPI1 tx timeout"), 1u) << run.log;
    EXPECT_TRUE(m.base.gpio.level(Port::A, 6));  // released by the caller
}

TEST(Buses, SpiMisuseIsFatal) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    static const uint8_t byte = 0;
    // Brings the bus to the owned state so that the argument under test is the only mistake. It
    // has no release, since `body` is expected to end the run.
    auto owned = [](const std::function<void()>& body) {
        platform_start();
        toka_hal_spi_config_init_early();
        toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
        body();
    };
    const Case cases[] = {
        {"bus_tx without ownership",
         [] {
             // Everything but the acquire is done, and buffer, size and time-out are valid, which
             // leaves ownership as the one thing missing.
             platform_start();
             toka_hal_spi_config_init_early();
             toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, &byte, 1, 100);
         }},
        {"bus_tx with a null buffer",
         [owned] {
             owned([] {
                 toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, nullptr, 1, 100);
             });
         }},
        {"bus_tx of 0 bytes",
         [owned] {
             owned(
                 [] { toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, &byte, 0, 100); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, because the one before it ended in a reset.
        BusModels m;
        TaskRun run = run_task(c.body);
        EXPECT_EQ(run.outcome, SimOutcome::Reset) << run.log;
        EXPECT_NE(run.log.find("toka_check failed"), std::string::npos) << run.log;
    }
}

}  // namespace
