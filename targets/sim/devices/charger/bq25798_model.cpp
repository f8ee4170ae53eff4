/*
 * Simulates a battery charger on an I2C bus, driven by a scenario of timed input and battery
 * changes. Setting strings are parsed into time-ordered steps; the model applies those due at time
 * 0 when built and the later ones from the first bus access on, through one scheduled event at a
 * time. Steps change the simulated supply and battery state, from which the status and measurement
 * registers are recomputed, while firmware writes change the control registers. Both meet in one
 * register array, and power-switch requests reach a listener after a delay.
 */
#include <sim/charger/bq25798_model.h>
#include <sim/cpu.h>

#include <cctype>
#include <cstring>

namespace sim::charger {

namespace {

constexpr uint8_t kRegVreg = 0x01;
constexpr uint8_t kRegIchg = 0x03;
constexpr uint8_t kRegIindpm = 0x06;
// Both limits are kept in mA here and stored in units of 10 mA. The stop handler compares against
// them too, to tell untouched limits from programmed ones.
constexpr uint32_t kResetChargeLimitMa = 1000;  // 1 A
constexpr uint32_t kResetInputLimitMa = 3000;   // 3 A
constexpr uint8_t kRegTermination = 0x09;
constexpr uint8_t kRegControl0 = 0x0F;
constexpr uint8_t kRegControl1 = 0x10;
constexpr uint8_t kRegControl2 = 0x11;
constexpr uint8_t kRegStatus0 = 0x1B;
constexpr uint8_t kRegStatus1 = 0x1C;
constexpr uint8_t kRegStatus2 = 0x1D;
// The flag registers run from here to kRegFlagLast; reading one clears it.
constexpr uint8_t kRegFlag0 = 0x22;
constexpr uint8_t kRegFlagLast = 0x27;
constexpr uint8_t kRegMask0 = 0x28;
constexpr uint8_t kRegIbus = 0x31;
constexpr uint8_t kRegIbat = 0x33;
constexpr uint8_t kRegVbus = 0x35;
constexpr uint8_t kRegVac1 = 0x37;
constexpr uint8_t kRegVbat = 0x3B;
constexpr uint8_t kRegVsys = 0x3D;
constexpr uint8_t kRegTs = 0x3F;
constexpr uint8_t kRegTdie = 0x41;
// The highest register address: it bounds the pointer and gives the 0x49 bytes cleared at reset.
constexpr uint8_t kRegPartInformation = 0x48;
constexpr uint8_t kPartInformation = 0x19;  // BQ25798, revision 1
constexpr unsigned kIrqPin = 6;             // PC6
constexpr uint64_t kIrqPulseNs = 256000;
constexpr uint64_t kSwitchDelayMs = 10000;  // without the no-delay bit

// Stores the high byte at the lower address, the order in which the auto-incrementing pointer
// sends it. A charge limit of 1000 mA is stored as 100, so 0x03 holds 0x00 and 0x04 holds 0x64.
void put16(uint8_t* regs, uint8_t address, uint16_t value) {
    regs[address] = static_cast<uint8_t>(value >> 8);
    regs[address + 1] = static_cast<uint8_t>(value);
}

uint16_t get16(const uint8_t* regs, uint8_t address) {
    return static_cast<uint16_t>((regs[address] << 8) | regs[address + 1]);
}

void reset_registers(uint8_t* regs) {
    memset(regs, 0, 0x49);
    put16(regs, kRegVreg, 420);  // 4.2 V
    put16(regs, kRegIchg, kResetChargeLimitMa / 10);
    put16(regs, kRegIindpm, kResetInputLimitMa / 10);
    regs[kRegControl0] = 0xA2;  // charging enabled
    regs[kRegControl1] = 0x85;  // watchdog 40 s
    regs[kRegPartInformation] = kPartInformation;
}

// Accepts digits directly followed by "ms" or "s": "5s" gives 5000, while "5" and "5 s" fail. `ms`
// is written only on success.
bool parse_time(const std::string& text, uint64_t* ms) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) digits++;
    // Twelve digits at most keep both std::stoull and the later multiplication by 1000 within 64
    // bits.
    if (digits == 0 || digits > 12) return false;
    uint64_t number = std::stoull(text.substr(0, digits));
    std::string unit = text.substr(digits);
    if (unit == "ms") {
        *ms = number;
    } else if (unit == "s") {
        *ms = number * 1000;
    } else {
        return false;
    }
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Empty items are kept, so an empty string gives one empty item and "a,,b" gives three. The number
// and time parsers then reject an empty item instead of skipping it.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(
            trim(s.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

bool parse_int(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
    if (text.empty()) return false;
    size_t used = 0;
    long long v = 0;
    // std::stoll throws when there is no number or it does not fit; both count as a plain parse
    // failure.
    try {
        v = std::stoll(text, &used);
    } catch (...) {
        return false;
    }
    // A shorter `used` means trailing text, as in "12x", where only two of three characters were
    // consumed.
    if (used != text.size() || v < lo || v > hi) return false;
    *value = v;
    return true;
}

bool parse_charge_state(const std::string& text, int64_t* value) {
    static const struct {
        const char* name;
        ChargeState state;
    } names[] = {{"none", ChargeState::NotCharging}, {"trickle", ChargeState::Trickle},
                 {"pre", ChargeState::Pre},          {"fast", ChargeState::Fast},
                 {"taper", ChargeState::Taper},      {"topoff", ChargeState::TopOff},
                 {"done", ChargeState::Termination}};
    for (const auto& n : names) {
        if (text == n.name) {
            *value = static_cast<int64_t>(n.state);
            return true;
        }
    }
    return false;
}

// Finds the step at exactly `at_ms` or inserts one in time order, so settings of different keys
// for the same moment share a step. The playback relies on this order. The returned reference
// holds only until the next insertion, which may move the vector's elements.
ChargerStep& step_at(ChargerScenario* scenario, uint64_t at_ms) {
    auto& steps = scenario->steps;
    auto it = steps.begin();
    while (it != steps.end() && it->at_ms < at_ms) ++it;
    if (it != steps.end() && it->at_ms == at_ms) return *it;
    ChargerStep step;
    step.at_ms = at_ms;
    return *steps.insert(it, step);
}

}  // namespace

bool parse_charger_setting(const std::string& key, const std::string& value,
                           ChargerScenario* scenario, std::string* error) {
    auto fail = [&](const std::string& text) {
        *error = "charger_" + key + ": " + text;
        return false;
    };
    // Windows are added to those already in the scenario. Equal ends are accepted, but such a
    // window refuses nothing, because its end is exclusive.
    if (key == "nack") {
        for (const std::string& window : split(value, ',')) {
            size_t dash = window.find('-');
            NackWindow w{};
            if (dash == std::string::npos ||
                !parse_time(trim(window.substr(0, dash)), &w.from_ms) ||
                !parse_time(trim(window.substr(dash + 1)), &w.to_ms) || w.to_ms < w.from_ms) {
                return fail("windows are FROM-TO with ms or s");
            }
            scenario->nack.push_back(w);
        }
        return true;
    }
    if (key == "usb_mv" || key == "usb_ma") {
        int64_t v = 0;
        // The upper bound keeps the narrowing to uint16_t lossless.
        if (!parse_int(value, 0, 30000, &v)) return fail("a number 0..30000");
        (key == "usb_mv" ? scenario->usb_mv : scenario->usb_ma) = static_cast<uint16_t>(v);
        return true;
    }
    struct Field {
        const char* name;
        int64_t lo, hi;
    };
    // The bounds apply to the numeric keys; charge_state is given by name and does not use its
    // pair.
    static const Field fields[] = {{"usb", 0, 1},
                                   {"battery", 0, 1},
                                   {"battery_mv", 0, 20000},
                                   {"battery_ma", -10000, 10000},
                                   {"charge_state", 0, 7}};
    const Field* field = nullptr;
    for (const Field& f : fields) {
        if (key == f.name) field = &f;
    }
    if (!field) return fail("unknown key");
    for (const std::string& item : split(value, ',')) {
        uint64_t at_ms = 0;
        std::string text = item;
        size_t colon = item.find(':');
        // An item without a time belongs to time 0: "3700, 5s:3900" for battery_mv makes one step
        // at 0 and one at 5000 ms. Items before a faulty one have already been stored when the
        // parse fails.
        if (colon != std::string::npos) {
            if (!parse_time(trim(item.substr(0, colon)), &at_ms)) return fail("times need ms or s");
            text = trim(item.substr(colon + 1));
        }
        int64_t v = 0;
        bool ok = key == "charge_state" ? parse_charge_state(text, &v)
                                        : parse_int(text, field->lo, field->hi, &v);
        if (!ok) {
            return fail(key == "charge_state" ? "none, trickle, pre, fast, taper, topoff or done"
                                              : "a number " + std::to_string(field->lo) + ".." +
                                                    std::to_string(field->hi));
        }
        ChargerStep& step = step_at(scenario, at_ms);
        if (key == "usb") step.usb = static_cast<int>(v);
        if (key == "battery") step.battery = static_cast<int>(v);
        if (key == "battery_mv") step.battery_mv = static_cast<int32_t>(v);
        if (key == "battery_ma") step.battery_ma = static_cast<int32_t>(v);
        if (key == "charge_state") step.charge_state = static_cast<int>(v);
    }
    return true;
}

Bq25798Model::Bq25798Model(sim::i2c::I2cController& bus, sim::gpio::GpioBank& gpio,
                           const ChargerScenario& scenario)
    : bus_(bus), gpio_(gpio), scenario_(scenario) {
    reset_registers(regs_);
    gpio_.set_external_pull(sim::gpio::C, kIrqPin, true);
    // The state at time 0 is where the run starts, not a change.
    while (next_step_ < scenario_.steps.size() && scenario_.steps[next_step_].at_ms == 0) {
        apply(scenario_.steps[next_step_++]);
    }
    // Applying the initial steps may have latched the VBUS change flag; clearing it keeps the
    // firmware from seeing a plug-in event at start.
    regs_[kRegFlag0] = 0;
    refresh();
    // Attached last, once the registers are filled in.
    bus_.attach(kBq25798Address, this);
}

Bq25798Model::~Bq25798Model() { bus_.detach(kBq25798Address); }

uint32_t Bq25798Model::input_current_limit_ma() const { return get16(regs_, kRegIindpm) * 10u; }
uint32_t Bq25798Model::charge_current_limit_ma() const { return get16(regs_, kRegIchg) * 10u; }
uint32_t Bq25798Model::charge_voltage_limit_mv() const { return get16(regs_, kRegVreg) * 10u; }

void Bq25798Model::catch_up() {
    // Events exist only inside a run: the first access starts the timeline.
    if (running_) return;
    // Set before the overdue steps are applied, so that a USB change among them can raise the
    // interrupt. With steps at 5 and 20 ms and a first access at 12 ms, the first is applied now
    // and the second is scheduled.
    running_ = true;
    uint64_t ms = sim_now() / SIM_CYCLES_PER_MS;
    while (next_step_ < scenario_.steps.size() && scenario_.steps[next_step_].at_ms <= ms) {
        apply(scenario_.steps[next_step_++]);
    }
    schedule_next();
}

// Negative fields mean "leave as it is", except for the battery current, where negative values are
// valid and INT32_MIN takes that role. The caller must refresh the registers afterwards.
void Bq25798Model::apply(const ChargerStep& step) {
    bool usb_before = usb_;
    if (step.usb >= 0) usb_ = step.usb != 0;
    if (step.battery >= 0) battery_ = step.battery != 0;
    if (step.battery_mv >= 0) battery_mv_ = step.battery_mv;
    if (step.battery_ma != INT32_MIN) battery_ma_ = step.battery_ma;
    if (step.charge_state >= 0) charge_state_ = static_cast<uint8_t>(step.charge_state);
    if (usb_ != usb_before) {
        regs_[kRegFlag0] |= 0x01;  // VBUS present changed
        // A set mask bit suppresses the pulse but not the flag, which firmware can still poll.
        if ((regs_[kRegMask0] & 0x01) == 0 && running_) pulse_interrupt();
    }
}

// Keeps a single step event pending, at an absolute time; each event schedules its successor.
void Bq25798Model::schedule_next() {
    if (next_step_ >= scenario_.steps.size()) return;
    sim_event_schedule(sim_ms_to_cycles(scenario_.steps[next_step_].at_ms), step_event, this);
}

void Bq25798Model::step_event(void* ctx) {
    auto* self = static_cast<Bq25798Model*>(ctx);
    // The time is taken before the loop advances next_step_, so every step of that moment is
    // applied before one refresh.
    uint64_t at = self->scenario_.steps[self->next_step_].at_ms;
    while (self->next_step_ < self->scenario_.steps.size() &&
           self->scenario_.steps[self->next_step_].at_ms == at) {
        self->apply(self->scenario_.steps[self->next_step_++]);
    }
    self->refresh();
    self->schedule_next();
}

void Bq25798Model::pulse_interrupt() {
    gpio_.drive_input(sim::gpio::C, kIrqPin, false);
    // Multiplying before dividing keeps the fraction: 256000 ns is 0.256 ms, which would round to
    // zero if divided first.
    sim_event_schedule_in(kIrqPulseNs * SIM_CYCLES_PER_MS / 1000000, release_interrupt, this);
}

void Bq25798Model::release_interrupt(void* ctx) {
    static_cast<Bq25798Model*>(ctx)->gpio_.release_input(sim::gpio::C, kIrqPin);
}

// Rebuilds the status and measurement registers from the model's state. The flags are left alone,
// since they must stay latched until read.
void Bq25798Model::refresh() {
    // Bit 5 of control 0 enables charging; the reset value 0xA2 has it set.
    bool charging_allowed = usb_ && battery_ && (regs_[kRegControl0] & 0x20);
    uint8_t chg = charging_allowed ? charge_state_ : 0;
    regs_[kRegStatus0] = usb_ ? 0x09 : 0x00;  // VBUS present, power good
    regs_[kRegStatus1] = static_cast<uint8_t>((chg << 5) | ((usb_ ? 1 : 0) << 1));  // SDP
    regs_[kRegStatus2] = battery_ ? 0x01 : 0x00;
    int32_t ma = battery_ ? battery_ma_ : 0;
    // Without charging, a positive (charge) current reads as zero, while a negative (discharge)
    // current remains.
    if (!charging_allowed && ma > 0) ma = 0;
    put16(regs_, kRegIbus, usb_ ? scenario_.usb_ma : 0);
    // The current is stored in two's complement: -500 mA becomes 0xFE0C.
    put16(regs_, kRegIbat, static_cast<uint16_t>(static_cast<int16_t>(ma)));
    put16(regs_, kRegVbus, usb_ ? scenario_.usb_mv : 0);
    put16(regs_, kRegVac1, usb_ ? scenario_.usb_mv : 0);
    put16(regs_, kRegVbat, static_cast<uint16_t>(battery_ ? battery_mv_ : 0));
    put16(regs_, kRegVsys, static_cast<uint16_t>(battery_ ? battery_mv_ : (usb_ ? 5000 : 0)));
    put16(regs_, kRegTs, 512);  // 50 % of the reference
    // The register counts half degrees: 250 tenths, or 25.0 degrees, become 50.
    put16(regs_, kRegTdie, static_cast<uint16_t>(scenario_.die_decidegrees / 5));
}

bool Bq25798Model::on_address(bool read) {
    // Comes before the refusal check, so even a refused access starts the timeline.
    catch_up();
    uint64_t ms = sim_now() / SIM_CYCLES_PER_MS;
    for (const NackWindow& w : scenario_.nack) {
        if (ms >= w.from_ms && ms < w.to_ms) return false;
    }
    // A write begins with a new register pointer. A read keeps the old one, which lets firmware
    // write the pointer and then read from there.
    if (!read) pointer_set_ = false;
    refresh();
    return true;
}

// The first byte of a write selects the register, and the following ones fill successive
// registers. The bytes 0x06, 0x00, 0x96 set the input limit to 150 units, or 1500 mA. Returning
// false refuses the byte, as happens past the last register.
bool Bq25798Model::on_write(uint8_t byte) {
    if (!pointer_set_) {
        if (byte > kRegPartInformation) return false;
        pointer_ = byte;
        pointer_set_ = true;
        return true;
    }
    if (pointer_ > kRegPartInformation) return false;
    uint8_t address = pointer_++;
    // Status, faults, flags, ADC results and the part information are
    // read-only.
    bool read_only = (address >= kRegStatus0 && address <= kRegFlagLast) ||
                     (address >= kRegIbus && address <= kRegPartInformation);
    // Writes to read-only registers are acknowledged and dropped, and the pointer still advances.
    if (!read_only) {
        regs_[address] = byte;
        register_written(address);
    }
    return true;
}

uint8_t Bq25798Model::on_read() {
    // Past the last register the pointer stays put and each further read gives 0xFF.
    if (pointer_ > kRegPartInformation) return 0xFF;
    uint8_t address = pointer_++;
    uint8_t value = regs_[address];
    if (address >= kRegFlag0 && address <= kRegFlagLast) regs_[address] = 0;
    return value;
}

// Limits are sampled at the stop rather than per byte, so a two-byte write is not recorded half
// done. Unchanged limits add no entry, but a later return to the reset values does.
void Bq25798Model::on_stop() {
    const uint32_t input = input_current_limit_ma(), charge = charge_current_limit_ma();
    if (!limit_history_.empty() && limit_history_.back().input_ma == input &&
        limit_history_.back().charge_ma == charge) {
        return;
    }
    if (limit_history_.empty() && input == kResetInputLimitMa && charge == kResetChargeLimitMa) {
        return;  // still the reset values
    }
    limit_history_.push_back(LimitChange{sim_now(), input, charge});
}

void Bq25798Model::switch_event(void* ctx) {
    auto* self = static_cast<Bq25798Model*>(ctx);
    if (self->power_listener_) self->power_listener_(self->pending_switch_);
}

// Carries out the side effects of a byte already stored in regs_.
void Bq25798Model::register_written(uint8_t address) {
    // Bit 6 requests a register reset. It clears itself, because the reset overwrites this
    // register as well.
    if (address == kRegTermination && (regs_[address] & 0x40)) {
        reset_registers(regs_);
        refresh();
        return;
    }
    if (address == kRegControl0) refresh();
    if (address == kRegControl2) {
        // Bits 2..1 hold the request and bit 0 skips the delay: 0x04 asks for Off after 10 s, 0x05
        // for Off at once.
        uint8_t sdrv = (regs_[address] >> 1) & 3;
        if (sdrv == 0) return;
        PowerSwitch which = sdrv == 1   ? PowerSwitch::Shutdown
                            : sdrv == 2 ? PowerSwitch::Off
                                        : PowerSwitch::Reset;
        // Ship mode and shutdown wait for the input to go away; a board on
        // USB power stays on (the chip ignores the request until then).
        if (which != PowerSwitch::Reset && usb_) return;
        uint64_t delay_ms = (regs_[address] & 1) ? 0 : kSwitchDelayMs;
        pending_switch_ = which;
        // The extra cycle places even an undelayed switch after the current cycle.
        sim_event_schedule_in(sim_ms_to_cycles(delay_ms) + 1, switch_event, this);
    }
}

}  // namespace sim::charger
