// I2C1 through the hardware layer on the virtual board's controller, with
// the pin interrupt edge cases of the same layer.
#include <gtest/gtest.h>
#include <ll/exti.h>
#include <ll/gpio.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_i2c.h>

#include <functional>
#include <string>
#include <vector>

#include "bus_board.h"

using namespace bringup_test;
using sim::gpio::Port;

namespace {

// The simulated device is attached under this 7-bit number, while the transfer calls take it
// shifted left by one: 0x6B becomes 0xD6. Bit 0 is the read flag, so a read shows up on the bus as
// 0xD7.
constexpr uint8_t kCharger = 0x6B;  // 7-bit
constexpr uint8_t kChargerAddress = kCharger << 1;
// No case attaches a device at 0x50, so nothing on the bus answers to it.
constexpr uint8_t kAbsentAddress = 0x50 << 1;
constexpr uint32_t kTimeoutMs = 10;
constexpr uint32_t kPin6 = 1u << 6;  // PC6 and its EXTI line

// The pin cases look at mask, trigger and pending bits, not at delivery, so the callback has
// nothing to do.
void no_edge(void*) {}

// What a case saw inside the run.
struct Seen {
    // Filled in push order and read back by index: register snapshots in the first pin case, the
    // received bytes in the 300-byte case.
    std::vector<uint32_t> values;
    bool ok = false;
    uint64_t cycles = 0;  // virtual time of the transaction
};

// Hands back the virtual cycles between the two clock readings and puts the transaction's own
// result in `ok`, so a case can judge both. Only the work inside `transaction` is counted, not
// start-up or acquiring the bus.
uint64_t timed(const std::function<bool()>& transaction, bool* ok) {
    const uint64_t start = sim_now();
    *ok = transaction();
    return sim_now() - start;
}

// Starts the board and owns I2C1 for `body`.
void with_bus(const std::function<void()>& body) {
    // The order matters: platform, then driver, then ownership, because a transfer without
    // ownership is fatal. The release is reached only when `body` returns; a case that ends in a
    // reset never gets to it.
    platform_start();
    toka_hal_i2c_init_early();
    toka_hal_i2c_acquire(&toka_hal_i2c_handle_1);
    body();
    toka_hal_i2c_release(&toka_hal_i2c_handle_1);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" in "aaa"
// gives 2. The log checks use it to tell one report of an error from several.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(Buses, EdgeCasesOfPinsAndI2c) {
    struct Case {
        const char* name;
        // `body` runs inside the simulated task and leaves its findings in Seen. `check` runs
        // after the task has ended and can also read the models. A failed ASSERT in `check` leaves
        // only that lambda, so the cases after it still run.
        std::function<void(BusModels&, Seen&)> body;
        std::function<void(BusModels&, const Seen&, const TaskRun&)> check;
    };
    const Case cases[] = {
        {"PC6 is masked until a callback is added; disabling masks it, drops edges",
         [](BusModels& m, Seen& seen) {
             platform_start();
             toka_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullUp, GpioSpeedLow);
             seen.values.push_back(m.base.platform.exti.imr());
             toka_hal_gpio_add_int_callback(&gpio_bq25798_irq, no_edge, nullptr);
             seen.values.push_back(m.base.platform.exti.imr());
             toka_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
             // The falling edge is driven while the line is masked, and the second disable comes
             // after it. Snapshots 2 and 3 must then show the line still masked and no edge left
             // pending, which could otherwise fire as soon as a callback is added again.
             m.base.gpio.drive_input(Port::C, 6, false);
             toka_hal_gpio_disable_int_callback(&gpio_bq25798_irq);
             seen.values.push_back(m.base.platform.exti.imr());
             seen.values.push_back(m.base.platform.exti.falling_pending());
         },
         [](BusModels&, const Seen& seen, const TaskRun& run) {
             // Stops here if the run ended early, since `values` would then hold fewer than the
             // four entries indexed below.
             ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
             EXPECT_EQ(seen.values[0] & kPin6, 0u);
             EXPECT_EQ(seen.values[1] & kPin6, kPin6);
             EXPECT_EQ(seen.values[2] & kPin6, 0u);
             EXPECT_EQ(seen.values[3] & kPin6, 0u);
         }},
        {"reconfiguring an interrupt pin as an output masks it and clears its triggers",
         [](BusModels&, Seen&) {
             platform_start();
             // Both edges are chosen so that the rising and the falling trigger bit each have
             // something to clear when the pin becomes an output.
             toka_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptRiseFall, GpioPullUp,
                                GpioSpeedLow);
             toka_hal_gpio_add_int_callback(&gpio_bq25798_irq, no_edge, nullptr);
             toka_hal_gpio_init_simple(&gpio_bq25798_irq, GpioModeOutputPushPull);
         },
         [](BusModels& m, const Seen&, const TaskRun& run) {
             ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
             EXPECT_EQ(m.base.platform.exti.imr() & kPin6, 0u);
             EXPECT_EQ(m.base.platform.exti.rising_trigger() & kPin6, 0u);
             EXPECT_EQ(m.base.platform.exti.falling_trigger() & kPin6, 0u);
         }},
        {"a second callback on pin 6 of another port is fatal",
         [](BusModels&, Seen&) {
             static const GpioPin pa6 = {ll::gpio_port(0), 1u << 6};
             platform_start();
             toka_hal_gpio_add_int_callback(&gpio_bq25798_irq, no_edge, nullptr);
             toka_hal_gpio_add_int_callback(&pa6, no_edge, nullptr);
         },
         [](BusModels&, const Seen&, const TaskRun& run) {
             EXPECT_EQ(run.outcome, SimOutcome::Reset);
             EXPECT_NE(run.log.find("toka_check failed"), std::string::npos) << run.log;
         }},
        {"a 300-byte read is 255 bytes with reload, then 45 with automatic stop",
         [](BusModels&, Seen& seen) {
             // Static storage keeps the 300 bytes off the task's stack.
             static uint8_t data[300];
             with_bus([&] {
                 seen.ok = toka_hal_i2c_read_mem(&toka_hal_i2c_handle_1, kChargerAddress, 0x00,
                                                 data, sizeof data, kTimeoutMs);
             });
             for (uint8_t b : data) seen.values.push_back(b);
         },
         [](BusModels& m, const Seen& seen, const TaskRun& run) {
             ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
             EXPECT_TRUE(seen.ok);
             const auto& t = m.i2c.transfers();
             // A register read is two transfers: a write that carries only the register number
             // 0x00, then a read from the same device with the read bit set.
             ASSERT_EQ(t.size(), 2u);
             EXPECT_EQ(t[0].address, kChargerAddress);
             EXPECT_EQ(t[0].data, std::vector<uint8_t>{0x00});
             EXPECT_EQ(t[1].address, kChargerAddress | 1);
             EXPECT_EQ(t[1].data.size(), 300u);
             // NBYTES is an 8-bit field at bit 16, so one chunk carries at most 255 bytes and 300
             // splits into 255 + 45. RELOAD keeps the transfer open after the first chunk. The
             // second must not set START, which would address the device again, and its AUTOEND
             // produces the stop.
             ASSERT_EQ(t[1].chunks.size(), 2u);
             const uint32_t nbytes = ll::I2C_CR2_NBYTES_MASK;
             EXPECT_EQ((t[1].chunks[0] & nbytes) >> 16, 255u);
             EXPECT_TRUE(t[1].chunks[0] & ll::I2C_CR2_START);
             EXPECT_TRUE(t[1].chunks[0] & ll::I2C_CR2_RELOAD);
             EXPECT_EQ((t[1].chunks[1] & nbytes) >> 16, 45u);
             EXPECT_FALSE(t[1].chunks[1] & ll::I2C_CR2_START);
             EXPECT_FALSE(t[1].chunks[1] & ll::I2C_CR2_RELOAD);
             EXPECT_TRUE(t[1].chunks[1] & ll::I2C_CR2_AUTOEND);
             EXPECT_TRUE(t[1].stopped);
             // Register i holds i * 7 + 1 cut to 8 bits, and the cast repeats that past the wrap:
             // byte 255 is 250, and byte 256 is 1793 cut to 1, the same as register 0.
             for (size_t i = 0; i < 300; ++i) {
                 ASSERT_EQ(seen.values[i], static_cast<uint8_t>(i * 7 + 1)) << i;
             }
         }},
        {"write_reg_16 of 0x01 = 0x1234 sends 0x01 0x12 0x34",
         [](BusModels&, Seen& seen) {
             with_bus([&] {
                 seen.ok = toka_hal_i2c_write_reg_16(&toka_hal_i2c_handle_1, kChargerAddress, 0x01,
                                                     0x1234, kTimeoutMs);
             });
         },
         [](BusModels& m, const Seen& seen, const TaskRun& run) {
             ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
             EXPECT_TRUE(seen.ok);
             ASSERT_EQ(m.i2c.transfers().size(), 1u);
             EXPECT_EQ(m.i2c.transfers()[0].address, kChargerAddress);
             // The register number goes first, then the value with its high byte before its low
             // byte.
             EXPECT_EQ(m.i2c.transfers()[0].data, (std::vector<uint8_t>{0x01, 0x12, 0x34}));
         }},
        {"an absent device gives false within the time-out",
         [](BusModels&, Seen& seen) {
             with_bus([&] {
                 uint8_t value = 0;
                 seen.cycles = timed(
                     [&] {
                         return toka_hal_i2c_read_reg_8(&toka_hal_i2c_handle_1, kAbsentAddress,
                                                        0x00, &value, kTimeoutMs);
                     },
                     &seen.ok);
             });
         },
         [](BusModels& m, const Seen& seen, const TaskRun& run) {
             ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
             EXPECT_FALSE(seen.ok);
             // The bound is the bare time-out with no allowance on top, so the missing acknowledge
             // has to end the call itself. The read also stops at its first transfer: the register
             // number is never followed by a read.
             EXPECT_LE(seen.cycles, sim_ms_to_cycles(kTimeoutMs));
             ASSERT_EQ(m.i2c.transfers().size(), 1u);
             EXPECT_FALSE(m.i2c.transfers()[0].address_acked);
             EXPECT_EQ(count(run.log, "not acknowledged"), 1u) << run.log;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own board and device, so masks, transfers and register contents do
        // not carry over. The bus is given the device's address, so `charger` has to live through
        // the run and the check.
        BusModels m;
        RegisterDevice charger;
        for (int i = 0; i < 256; ++i) charger.regs[i] = static_cast<uint8_t>(i * 7 + 1);
        // Registers wrap at 256: the 300-byte read goes on from 0 again.
        m.i2c.attach(kCharger, &charger);
        Seen seen;
        TaskRun run = run_task([&] { c.body(m, seen); });
        c.check(m, seen, run);
    }
}

TEST(Buses, I2cReadTakesTheTimeTheTimingRegisterGives) {
    BusModels m;
    RegisterDevice charger;
    m.i2c.attach(kCharger, &charger);
    Seen seen;
    TaskRun run = run_task([&] {
        with_bus([&] {
            static uint8_t data[300];
            seen.cycles = timed(
                [&] {
                    // The 300 bytes take about 6.2 ms, far below the 100 ms time-out, so the bus
                    // clock alone sets the measured time.
                    return toka_hal_i2c_read_mem(&toka_hal_i2c_handle_1, kChargerAddress, 0x10,
                                                 data, sizeof data, 100);
                },
                &seen.ok);
        });
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    ASSERT_TRUE(seen.ok);
    // 0x10F02A89 at 160 MHz: PRESC 1, SCLL 0x89, SCLH 0x2A, so a bit is
    // (0x8A + 0x2B) x 2 kernel clocks = 360 CPU cycles. The write: start,
    // address, register, stop; the read: start, address, 300 bytes, stop.
    const uint64_t bit = (0x8A + 0x2B) * 2;
    // A byte is 9 bits with its acknowledge, and start and stop count as one bit each: 20 + 2711 =
    // 2731 bits, or 988622 cycles. The 2% margin is about 54 bit times over the whole transaction.
    const uint64_t expected = bit * ((1 + 9 + 9 + 1) + (1 + 9 + 300 * 9 + 1));
    EXPECT_NEAR(static_cast<double>(seen.cycles), static_cast<double>(expected),
                0.02 * static_cast<double>(expected));
}

// Each case makes one burst fail, removes the cause and sends a normal write through the same
// handle, with no new set-up or acquire between them. That second write shows whether the failure
// left the controller or the bus stuck.
TEST(Buses, I2cFaultsFailInTimeAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(BusModels&, RegisterDevice&)> inject;
        std::function<void(BusModels&, RegisterDevice&)> clear;
        uint8_t address;
        const char* error;
    };
    const Case cases[] = {
        {"no acknowledge on the address", [](BusModels&, RegisterDevice&) {},
         [](BusModels&, RegisterDevice&) {}, kAbsentAddress, "not acknowledged"},
        {"no acknowledge on the third data byte",
         [](BusModels&, RegisterDevice& d) { d.nack_data_byte = 3; },
         [](BusModels&, RegisterDevice& d) { d.nack_data_byte = 0; }, kChargerAddress,
         "not acknowledged"},
        {"no acknowledge on the first data byte",
         [](BusModels&, RegisterDevice& d) { d.nack_data_byte = 2; },
         [](BusModels&, RegisterDevice& d) { d.nack_data_byte = 0; }, kChargerAddress,
         "not acknowledged"},
        {"no acknowledge on the last data byte",
         [](BusModels&, RegisterDevice& d) { d.nack_data_byte = 5; },
         [](BusModels&, RegisterDevice& d) { d.nack_data_byte = 0; }, kChargerAddress,
         "not acknowledged"},
        {"a device that stretches SCL for good",
         [](BusModels&, RegisterDevice& d) { d.stretch = sim::i2c::kStretchForever; },
         [](BusModels&, RegisterDevice& d) { d.stretch = 0; }, kChargerAddress, "time-out"},
        {"the bus held by another master",
         [](BusModels& m, RegisterDevice&) { m.i2c.set_bus_held(true); },
         [](BusModels& m, RegisterDevice&) { m.i2c.set_bus_held(false); }, kChargerAddress,
         "time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusModels m;
        RegisterDevice charger;
        m.i2c.attach(kCharger, &charger);
        // Both flags start at the value their check rejects, so a transaction that never ran
        // cannot pass.
        bool failed_ok = true, next_ok = false;
        uint64_t cycles = 0;
        size_t transfers_before_next = 0;
        TaskRun run = run_task([&] {
            with_bus([&] {
                // The fault goes in only once the bus is started and owned, so it can affect
                // nothing but the burst.
                c.inject(m, charger);
                // The first byte is the register number, and `nack_data_byte` counts it as byte 1:
                // 2 refuses 0xA1, 5 refuses the final 0xA4, and 0 refuses none.
                const uint8_t burst[5] = {0x20, 0xA1, 0xA2, 0xA3, 0xA4};
                cycles = timed(
                    [&] {
                        return toka_hal_i2c_tx(&toka_hal_i2c_handle_1, c.address, burst,
                                               sizeof burst, kTimeoutMs);
                    },
                    &failed_ok);
                c.clear(m, charger);
                // How many transfers the failed burst leaves on record may differ by fault, so the
                // count is taken here and the check asks for exactly one more.
                transfers_before_next = m.i2c.transfers().size();
                next_ok = toka_hal_i2c_write_reg_16(&toka_hal_i2c_handle_1, kChargerAddress, 0x01,
                                                    0x1234, kTimeoutMs);
            });
        });
        ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
        EXPECT_FALSE(failed_ok);
        // In time: the time-out and the few register accesses after it.
        EXPECT_LE(cycles, sim_ms_to_cycles(kTimeoutMs) + sim_us_to_cycles(20));
        // One failure gives one log line, and the write that follows must not add another.
        EXPECT_EQ(count(run.log, c.error), 1u) << run.log;
        EXPECT_TRUE(next_ok);
        const auto& t = m.i2c.transfers();
        ASSERT_EQ(t.size(), transfers_before_next + 1);
        EXPECT_EQ(t.back().address, kChargerAddress);
        EXPECT_EQ(t.back().data, (std::vector<uint8_t>{0x01, 0x12, 0x34}));
        // The device moves to the next register after each byte, so the two halves of 0x1234 land
        // in 0x01 and 0x02.
        EXPECT_EQ(charger.regs[0x01], 0x12);
        EXPECT_EQ(charger.regs[0x02], 0x34);
    }
}

TEST(Buses, I2cMisuseIsFatal) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    // Static, so the lambdas can use it without a capture. It serves as a valid buffer where
    // another argument is the wrong one.
    static uint8_t byte;
    const Case cases[] = {
        {"a transfer without ownership",
         [] {
             platform_start();
             toka_hal_i2c_init_early();
             toka_hal_i2c_write_reg_8(&toka_hal_i2c_handle_1, kChargerAddress, 0, 0, 10);
         }},
        {"a release without ownership",
         [] {
             platform_start();
             toka_hal_i2c_init_early();
             toka_hal_i2c_release(&toka_hal_i2c_handle_1);
         }},
        {"a null handle", [] { toka_hal_i2c_read_reg_8(nullptr, kChargerAddress, 0, &byte, 10); }},
        {"a size of 0",
         [] {
             with_bus(
                 [] { toka_hal_i2c_tx(&toka_hal_i2c_handle_1, kChargerAddress, &byte, 0, 10); });
         }},
        {"null data",
         [] {
             // The size is 1 here, so the null pointer is the only thing wrong with the call.
             with_bus(
                 [] { toka_hal_i2c_tx(&toka_hal_i2c_handle_1, kChargerAddress, nullptr, 1, 10); });
         }},
        {"a zero time-out",
         [] {
             with_bus(
                 [] { toka_hal_i2c_tx(&toka_hal_i2c_handle_1, kChargerAddress, &byte, 1, 0); });
         }},
        // 30 s is more than the cycle counter's deadline holds at 160 MHz.
        {"a time-out beyond the deadline's range",
         [] {
             // 30 s at 160 MHz is 4,800,000,000 cycles, above the 4,294,967,295 that 32 bits can
             // count.
             with_bus(
                 [] { toka_hal_i2c_tx(&toka_hal_i2c_handle_1, kChargerAddress, &byte, 1, 30000); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusModels m;
        RegisterDevice charger;
        m.i2c.attach(kCharger, &charger);
        TaskRun run = run_task(c.body);
        // A failed check has to end in a reset with its message in the log. A call that merely
        // returned false would let the task finish and the outcome would be Stopped.
        EXPECT_EQ(run.outcome, SimOutcome::Reset) << run.log;
        EXPECT_NE(run.log.find("toka_check failed"), std::string::npos) << run.log;
    }
}

}  // namespace
