// The BQ25798 battery charger as the firmware sees it on I2C1 (7-bit address
// 0x6B): its register file with the part information, status and fault
// registers computed from the scenario, flag registers that clear when read,
// the ADC block, the limits and control registers, and the interrupt pin
// (PC6, open drain, pulled up) pulsed low when the input power changes.
//
// The scenario is a list of step changes in virtual time: USB input in/out,
// battery present, battery voltage and current, charge state, and windows in
// which the chip does not acknowledge its address. Writing ship mode or
// shutdown into the power switch reports a power cut; writing the system
// power reset reports a power cycle.
#pragma once

#include <sim/gpio/gpio.h>
#include <sim/i2c/i2c_controller.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::charger {

inline constexpr uint8_t kBq25798Address = 0x6B;

enum class ChargeState : uint8_t {
    NotCharging = 0,
    Trickle = 1,
    Pre = 2,
    Fast = 3,
    Taper = 4,
    TopOff = 6,
    Termination = 7,
};

// One step change at `at_ms`; each field that is set applies from then on.
struct ChargerStep {
    uint64_t at_ms = 0;
    int usb = -1;      // 1 input power present, 0 absent
    int battery = -1;  // 1 battery present, 0 absent
    int32_t battery_mv = -1;
    int32_t battery_ma = INT32_MIN;  // positive while charging
    int charge_state = -1;           // ChargeState
};

struct NackWindow {
    uint64_t from_ms;
    uint64_t to_ms;
};

struct ChargerScenario {
    std::vector<ChargerStep> steps;  // in time order
    std::vector<NackWindow> nack;
    uint16_t usb_mv = 5000;
    uint16_t usb_ma = 450;
    int16_t die_decidegrees = 315;  // 31.5 degrees C
};

// "charger_<key> = value" lines: usb, battery, battery_mv, battery_ma and
// charge_state take "VALUE" or "TIME:VALUE, TIME:VALUE, ..." (TIME with ms or
// s; charge_state names: none, trickle, pre, fast, taper, topoff, done);
// nack takes "FROM-TO, ..." windows; usb_mv, usb_ma plain numbers. False
// with `error` set for an unknown key or a bad value.
bool parse_charger_setting(const std::string& key, const std::string& value,
                           ChargerScenario* scenario, std::string* error);

enum class PowerSwitch : uint8_t { Off, Shutdown, Reset };

class Bq25798Model : public sim::i2c::I2cDevice {
  public:
    Bq25798Model(sim::i2c::I2cController& bus, sim::gpio::GpioBank& gpio,
                 const ChargerScenario& scenario);
    ~Bq25798Model() override;
    Bq25798Model(const Bq25798Model&) = delete;
    Bq25798Model& operator=(const Bq25798Model&) = delete;

    // Called when the firmware flips the power switch (at the virtual time
    // the switch acts).
    void set_power_switch_listener(std::function<void(PowerSwitch)> listener) {
        power_listener_ = std::move(listener);
    }

    uint8_t reg(uint8_t address) const { return regs_[address]; }
    uint32_t input_current_limit_ma() const;
    uint32_t charge_current_limit_ma() const;
    uint32_t charge_voltage_limit_mv() const;
    bool usb_present() const { return usb_; }
    uint8_t charge_state() const { return charge_state_; }  // ChargeState of the scenario now

    // The input and charge current limits each time a write by the firmware
    // changed one of them (at the write's stop), from the run's start.
    struct LimitChange {
        uint64_t cycle;
        uint32_t input_ma;
        uint32_t charge_ma;
    };
    const std::vector<LimitChange>& limit_history() const { return limit_history_; }

    bool on_address(bool read) override;
    bool on_write(uint8_t byte) override;
    uint8_t on_read() override;
    void on_stop() override;

  private:
    static void step_event(void* ctx);
    void catch_up();
    void apply(const ChargerStep& step);
    void schedule_next();
    void refresh();  // status, ADC from the present state
    void pulse_interrupt();
    static void release_interrupt(void* ctx);
    static void switch_event(void* ctx);
    void register_written(uint8_t address);

    sim::i2c::I2cController& bus_;
    sim::gpio::GpioBank& gpio_;
    ChargerScenario scenario_;
    size_t next_step_ = 0;
    bool running_ = false;
    uint8_t regs_[0x49] = {};
    uint8_t pointer_ = 0;
    bool pointer_set_ = false;
    bool usb_ = false;
    bool battery_ = false;
    int32_t battery_mv_ = 3700;
    int32_t battery_ma_ = 0;
    uint8_t charge_state_ = 0;
    PowerSwitch pending_switch_ = PowerSwitch::Off;
    std::function<void(PowerSwitch)> power_listener_;
    std::vector<LimitChange> limit_history_;
};

}  // namespace sim::charger
