// The board's charger model through the real driver: what the power service
// relies on (flags cleared when read, limits kept, the power switch and its
// delay, the interrupt pin on an input change).
#include <bq25798/bq25798.h>
#include <gtest/gtest.h>
#include <sim/charger/bq25798_model.h>
#include <toka/core/kernel.h>

#include <functional>
#include <optional>
#include <string>

#include "bus_board.h"

using namespace bringup_test;

namespace {

// Turns "key=value" lines into a scenario, handing each pair to the model's own parser. A refused
// setting fails the test with the parser's message but does not stop the loop; an empty string
// gives the default scenario.
sim::charger::ChargerScenario parse(const std::string& lines) {
    sim::charger::ChargerScenario s;
    size_t at = 0;
    while (at < lines.size()) {
        // On the last line `end` is npos, so the substring runs to the end of the text and `at`
        // moves to its size, which ends the loop. A trailing newline adds no empty line.
        size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        // Only the first '=' splits the line, so "usb=0ms:1,20ms:0" gives the key "usb" and the
        // value "0ms:1,20ms:0".
        size_t eq = line.find('=');
        std::string error;
        EXPECT_TRUE(sim::charger::parse_charger_setting(line.substr(0, eq), line.substr(eq + 1), &s,
                                                        &error))
            << error;
    }
    return s;
}

// Runs `body` with the bus owned.
TaskRun with_bus(const std::function<void()>& body) {
    return run_task([&] {
        platform_start();
        toka_hal_i2c_init_early();
        toka_hal_i2c_acquire(&toka_hal_i2c_handle_1);
        body();
        toka_hal_i2c_release(&toka_hal_i2c_handle_1);
    });
}

TEST(ChargerModel, FlagsLimitsAndInterruptPin) {
    BusModels m;
    // USB is in from 0 ms and goes out at 20 ms, so the first status read must happen before that
    // and the later ones after it.
    sim::charger::Bq25798Model model(m.i2c, m.base.gpio, parse("usb=0ms:1,20ms:0"));
    uint32_t flags_first = 0, flags_again = 0;
    bool present_before = false, present_after = true;
    bool ok = false;
    TaskRun run = with_bus([&] {
        Bq25798ChargerStatus status{};
        // The calls are chained with &&, so the first failure skips the rest and leaves `ok`
        // false.
        ok = bq25798_init(&toka_hal_i2c_handle_1) &&
             bq25798_get_charger_status(&toka_hal_i2c_handle_1, &status);
        present_before = status.vbus_present;
        ok = ok && bq25798_set_input_current_limit(&toka_hal_i2c_handle_1, 1230) &&
             bq25798_set_charge_current_limit(&toka_hal_i2c_handle_1, 1500) &&
             bq25798_set_charge_voltage_limit(&toka_hal_i2c_handle_1, 4100);
        // Waits past the 20 ms change, so that the flag is set and the interrupt pulse is over
        // before the reads below.
        toka_delay_ms(30);
        // The two flag reads follow each other directly: the first returns the input change and
        // clears it, so the second must return 0.
        ok = ok && bq25798_get_charger_irq_flags(&toka_hal_i2c_handle_1, &flags_first) &&
             bq25798_get_charger_irq_flags(&toka_hal_i2c_handle_1, &flags_again) &&
             bq25798_get_charger_status(&toka_hal_i2c_handle_1, &status);
        present_after = status.vbus_present;
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    ASSERT_TRUE(ok) << run.log;
    EXPECT_TRUE(present_before);
    EXPECT_FALSE(present_after);
    EXPECT_EQ(flags_first & 1, 1u) << "input change flagged";
    EXPECT_EQ(flags_again, 0u) << "cleared by the first read";
    EXPECT_EQ(model.input_current_limit_ma(), 1230u);
    EXPECT_EQ(model.charge_current_limit_ma(), 1500u);
    EXPECT_EQ(model.charge_voltage_limit_mv(), 4100u);
    // PC6 went low once, for the pulse, and came back.
    const auto& history = m.base.gpio.history(sim::gpio::C, 6);
    // Counts the changes to low, not the time spent low, so a second pulse would show up as 2.
    size_t lows = 0;
    for (const auto& change : history) lows += change.level ? 0 : 1;
    EXPECT_EQ(lows, 1u);
    EXPECT_TRUE(m.base.gpio.level(sim::gpio::C, 6));
}

TEST(ChargerModel, PowerSwitch) {
    struct Case {
        const char* name;
        const char* scenario;
        Bq25798PowerSwitch mode;
        std::optional<sim::charger::PowerSwitch> expected;
    };
    // In the waiting case the driver call still succeeds, since the register write is accepted;
    // the model just does not switch while USB is in. Power reset has no such condition and goes
    // through on USB.
    const Case cases[] = {
        {"ship mode on battery", "battery=1", Bq25798PowerOff, sim::charger::PowerSwitch::Off},
        {"shutdown on battery", "battery=1", Bq25798PowerShutdown,
         sim::charger::PowerSwitch::Shutdown},
        {"ship mode waits while USB is in", "battery=1\nusb=1", Bq25798PowerOff, std::nullopt},
        {"power reset on USB", "battery=1\nusb=1", Bq25798PowerReset,
         sim::charger::PowerSwitch::Reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusModels m;
        sim::charger::Bq25798Model model(m.i2c, m.base.gpio, parse(c.scenario));
        // Stays empty unless the listener is called, which is how "no switch happened" is told
        // apart from any of the modes.
        std::optional<sim::charger::PowerSwitch> seen;
        model.set_power_switch_listener([&](sim::charger::PowerSwitch which) { seen = which; });
        bool ok = false;
        TaskRun run = with_bus([&] {
            ok = bq25798_power_switch(&toka_hal_i2c_handle_1, c.mode);
            // The switch comes some time after the write, so the task stays alive long enough for
            // the model to act on it.
            toka_delay_ms(5);
        });
        ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
        EXPECT_TRUE(ok);
        EXPECT_EQ(seen, c.expected);
    }
}

}  // namespace
