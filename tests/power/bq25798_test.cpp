// The charger driver over I2C1 on the virtual board, against a register-file
// device at the charger's address (absent or refusing bytes for the bus
// failures).
#include <bq25798/bq25798.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "bus_board.h"

using namespace bringup_test;

namespace {

// Used both for attaching the simulated chip and, through the driver's own address, for every
// transfer, so a mismatch would look like an absent charger.
constexpr uint8_t kCharger = 0x6B;  // 7-bit

// The board, the simulated chip and whether the two are connected. with_charger gives the bus a
// pointer to `chip`, so the Driver has to outlive the run; each case builds a new one to keep
// register contents from leaking between cases.
struct Driver {
    BusModels models;
    RegisterDevice chip;
    bool attached = true;
};

// Runs `body` with the bus owned; the chip is attached unless told.
TaskRun with_charger(Driver& d, const std::function<void()>& body) {
    if (d.attached) d.models.i2c.attach(kCharger, &d.chip);
    // Startup, early I2C init and acquire come before `body`, because the driver calls expect to
    // own the bus. A `body` that ends in a fatal check never reaches the release. The lambda
    // captures by reference, and callers read their results as soon as this returns.
    return run_task([&] {
        platform_start();
        toka_hal_i2c_init_early();
        toka_hal_i2c_acquire(&toka_hal_i2c_handle_1);
        body();
        toka_hal_i2c_release(&toka_hal_i2c_handle_1);
    });
}

TEST(Bq25798, Identification) {
    struct Case {
        uint8_t part_info;
        bool attached;
        bool expected;
        const char* line;
    };
    // The part number sits in bits 5-3 and the revision in bits 2-0: 0x19 is 011 001, so pn 3 and
    // rev 1, while 0x21 is 100 001, so pn 4. In the last case the chip is not attached, so its
    // 0x19 is never seen and the log shows zeros.
    const Case cases[] = {
        {0x19, true, true, "ret: 1 pn: 3 rev: 1"},
        {0x21, true, false, "ret: 1 pn: 4 rev: 1"},  // another part number answers
        {0x19, false, false, "ret: 0 pn: 0 rev: 0"},
    };
    for (const Case& c : cases) {
        Driver d;
        d.attached = c.attached;
        d.chip.regs[0x48] = c.part_info;
        // Starts as the opposite of the expected answer, so a body that never ran cannot pass.
        bool result = !c.expected;
        TaskRun run = with_charger(d, [&] { result = bq25798_init(&toka_hal_i2c_handle_1); });
        ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
        EXPECT_EQ(result, c.expected) << c.line;
        EXPECT_NE(run.log.find("[bq25798]"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
    }
}

TEST(Bq25798, AdcBlockDecoding) {
    Driver d;
    // Values are 16 bits, high byte first, and the currents are signed: 0x01F4 is 500, 0xFF38 is
    // 65336 - 65536 = -200, 0x1388 is 5000.
    const uint8_t first[] = {0x01, 0xF4, 0xFF, 0x38, 0x13, 0x88};  // 500 mA, -200 mA, 5000 mV
    // From 0x3B on: 0x0FA0 is 4000 mV battery, 0x0FD2 is 4050 mV system, 0x0400 is 1024 steps of
    // battery temperature percentage, and 0x0050 is 80 half degrees, so 40 degrees.
    const uint8_t second[] = {0x0F, 0xA0, 0x0F, 0xD2, 0x04, 0x00, 0x00, 0x50};
    memcpy(d.chip.regs + 0x31, first, sizeof(first));
    memcpy(d.chip.regs + 0x3B, second, sizeof(second));
    Bq25798AdcValues v{};
    Bq25798AdcValues cold{};
    bool ok = false, ok_cold = false;
    TaskRun run = with_charger(d, [&] {
        ok = bq25798_get_adc_values(&toka_hal_i2c_handle_1, &v);
        // Changed between two reads of the same run to cover a negative temperature: 0xFFEC is -20
        // as a signed value, so -10 degrees. Read as unsigned it would give 32758.
        d.chip.regs[0x41] = 0xFF;  // -20 half degrees
        d.chip.regs[0x42] = 0xEC;
        ok_cold = bq25798_get_adc_values(&toka_hal_i2c_handle_1, &cold);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    ASSERT_TRUE(ok && ok_cold);
    EXPECT_EQ(v.usb_i, 500);
    EXPECT_EQ(v.bat_i, -200);
    EXPECT_EQ(v.usb_v, 5000);
    EXPECT_EQ(v.bat_v, 4000);
    EXPECT_EQ(v.sys_v, 4050);
    EXPECT_FLOAT_EQ(v.temp_bat_pct, 1024 * 0.0976563f);
    EXPECT_FLOAT_EQ(v.temp_charger, 40.0f);
    EXPECT_FLOAT_EQ(cold.temp_charger, -10.0f);
}

TEST(Bq25798, StatusFaultAndFlags) {
    Driver d;
    // Input present and power good; Fast charge from an SDP; battery present.
    const uint8_t status[] = {0x09, (3 << 5) | (1 << 1) | 1, 0x01, 0x20, 0x02};
    // Fills 0x1B to 0x1F. The second byte packs three fields: charge state 3 (fast) in bits 7-5,
    // input type 1 (SDP) from bit 1 up, and the BC1.2 done bit in bit 0, which makes 0x63.
    memcpy(d.chip.regs + 0x1B, status, sizeof(status));
    d.chip.regs[0x20] = 0x40;  // VBUS over-voltage
    d.chip.regs[0x21] = 0x04;  // thermal shutdown
    const uint8_t flags[] = {0x01, 0x80, 0x20, 0x10};
    // The driver joins the four flag registers with the lowest address in the lowest byte, so 01
    // 80 20 10 from 0x22 to 0x25 becomes 0x10208001. This is the reverse of the byte order of the
    // 16-bit ADC values.
    memcpy(d.chip.regs + 0x22, flags, sizeof(flags));
    Bq25798ChargerStatus s{};
    Bq25798ChargerFault f{};
    uint32_t irq = 0;
    TaskRun run = with_charger(d, [&] {
        EXPECT_TRUE(bq25798_get_charger_status(&toka_hal_i2c_handle_1, &s));
        EXPECT_TRUE(bq25798_get_charger_fault(&toka_hal_i2c_handle_1, &f));
        EXPECT_TRUE(bq25798_get_charger_irq_flags(&toka_hal_i2c_handle_1, &irq));
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_TRUE(s.vbus_present && s.power_good && !s.ac1_present);
    EXPECT_EQ(s.chg_stat, Bq25798ChargerStatusChargeStatFast);
    EXPECT_EQ(s.vbus_stat, Bq25798ChargerStatusVbusStatSdp);
    EXPECT_TRUE(s.bc1_2_done_stat && s.vbat_present_stat && s.adc_done_stat && s.ts_warm_stat);
    EXPECT_TRUE(f.vbus_ovp && f.therm_shut && !f.vbat_ovp);
    EXPECT_EQ(irq, 0x10208001u);
}

TEST(Bq25798, Writes) {
    // One driver call with the registers around it. `preset` goes straight into the chip before
    // the run, and `expected` lists just the registers to compare, so a change to an unlisted one
    // goes unnoticed.
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::vector<std::pair<uint8_t, uint8_t>> preset;    // before
        std::vector<std::pair<uint8_t, uint8_t>> expected;  // after
    };
    TokaHalI2cBusHandle* h = &toka_hal_i2c_handle_1;
    // Limits are stored in steps of 10 mA or 10 mV, high byte first: 3300 / 10 = 330 = 0x014A,
    // 4200 / 10 = 420 = 0x01A4. Charge enable is bit 5, so 0x82 becomes 0xA2 and back. Power reset
    // sets bits 2-1 to 11 plus bit 0, turning 0x02 into 0x07. The configuration leaves an input
    // limit of 0x0032 = 50 steps, 500 mA.
    const Case cases[] = {
        {"input limit 3300 mA is 330",
         [h] { return bq25798_set_input_current_limit(h, 3300); },
         {},
         {{0x06, 0x01}, {0x07, 0x4A}}},
        {"charge limit 1500 mA",
         [h] { return bq25798_set_charge_current_limit(h, 1500); },
         {},
         {{0x03, 0x00}, {0x04, 0x96}}},
        {"voltage limit 4200 mV",
         [h] { return bq25798_set_charge_voltage_limit(h, 4200); },
         {},
         {{0x01, 0x01}, {0x02, 0xA4}}},
        {"register reset", [h] { return bq25798_reset(h); }, {}, {{0x09, 0x40}}},
        {"ADC off", [h] { return bq25798_adc_enable(h, false); }, {{0x2E, 0xFF}}, {{0x2E, 0x00}}},
        {"charge enable keeps the other bits",
         [h] { return bq25798_charge_enable(h, true); },
         {{0x0F, 0x82}},
         {{0x0F, 0xA2}}},
        {"charge disable",
         [h] { return bq25798_charge_enable(h, false); },
         {{0x0F, 0xA2}},
         {{0x0F, 0x82}}},
        // Ship mode: bits 2-1 = 10 and bit 0 set, the rest kept.
        {"ship mode",
         [h] { return bq25798_power_switch(h, Bq25798PowerOff); },
         {{0x11, 0xF8}},
         {{0x11, 0xFD}}},
        {"power reset",
         [h] { return bq25798_power_switch(h, Bq25798PowerReset); },
         {{0x11, 0x02}},
         {{0x11, 0x07}}},
        {"configuration",
         [h] { return bq25798_set_cfg(h); },
         {{0x10, 0x07}, {0x11, 0x55}, {0x12, 0x01}, {0x14, 0x02}},
         {{0x10, 0x08},
          {0x28, 0xFE},
          {0x29, 0xFF},
          {0x2A, 0xFF},
          {0x2B, 0xFF},
          {0x2E, 0x80},
          {0x11, 0x00},
          {0x12, 0x11},
          {0x14, 0xA0},
          {0x17, 0x72},
          {0x18, 0x34},
          {0x06, 0x00},
          {0x07, 0x32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        for (auto [reg, value] : c.preset) d.chip.regs[reg] = value;
        bool ok = false;
        TaskRun run = with_charger(d, [&] { ok = c.call(); });
        ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
        EXPECT_TRUE(ok);
        for (auto [reg, value] : c.expected) {
            EXPECT_EQ(d.chip.regs[reg], value) << "register 0x" << std::hex << int(reg);
        }
    }
}

TEST(Bq25798, BusFailuresAreReported) {
    // No charger on the bus: every call says so (the limits and the
    // configuration included), and reads leave their outputs alone.
    auto d = std::make_unique<Driver>();
    // The driver is on the heap so that its board can be destroyed before `refusing` builds a
    // second one further down.
    d->attached = false;
    TaskRun run = with_charger(*d, [&] {
        TokaHalI2cBusHandle* h = &toka_hal_i2c_handle_1;
        Bq25798AdcValues v{};
        // 1234 here and 7 in `flags` are marks that a failed read must leave in place; a zero
        // could not be told from a cleared output.
        v.bat_v = 1234;
        Bq25798ChargerStatus s{};
        uint32_t flags = 7;
        EXPECT_FALSE(bq25798_set_cfg(h));
        EXPECT_FALSE(bq25798_set_input_current_limit(h, 500));
        EXPECT_FALSE(bq25798_set_charge_current_limit(h, 1500));
        EXPECT_FALSE(bq25798_get_adc_values(h, &v));
        EXPECT_EQ(v.bat_v, 1234);
        EXPECT_FALSE(bq25798_get_charger_status(h, &s));
        EXPECT_FALSE(bq25798_get_charger_irq_flags(h, &flags));
        EXPECT_EQ(flags, 7u);
        EXPECT_FALSE(bq25798_is_charge_enabled(h));
        EXPECT_FALSE(bq25798_charge_enable(h, true));
        EXPECT_FALSE(bq25798_power_switch(h, Bq25798PowerOff));
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    d.reset();  // one board at a time
    // A refused register byte of a 16-bit write.
    Driver refusing;
    // Here the chip is attached, so the failure comes from a byte inside the transfer and not from
    // a missing device.
    refusing.chip.nack_data_byte = 1;
    bool ok = true;
    run = with_charger(refusing,
                       [&] { ok = bq25798_set_input_current_limit(&toka_hal_i2c_handle_1, 500); });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_FALSE(ok);
}

TEST(Bq25798, LimitsAboveTheChipsRangeAreFatal) {
    TokaHalI2cBusHandle* h = &toka_hal_i2c_handle_1;
    // The input current and voltage values are one unit above those the Writes test expects to
    // succeed (3300 and 4200). The cast passes a power switch mode that the driver must refuse as
    // well.
    const std::function<void()> calls[] = {
        [h] { bq25798_set_input_current_limit(h, 3301); },
        [h] { bq25798_set_charge_current_limit(h, 5001); },
        [h] { bq25798_set_charge_voltage_limit(h, 4201); },
        [h] { bq25798_power_switch(h, static_cast<Bq25798PowerSwitch>(4)); },
    };
    for (const auto& call : calls) {
        // A failed check resets the board and ends the run, so each call needs a board of its own.
        Driver d;
        TaskRun run = with_charger(d, call);
        EXPECT_EQ(run.outcome, SimOutcome::Reset) << run.log;
        EXPECT_NE(run.log.find("toka_check failed"), std::string::npos) << run.log;
    }
}

}  // namespace
