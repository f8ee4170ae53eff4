/*
 * Couples the Siwx917 model to a UART and two GPIO lines, converting between the board's CPU
 * cycles and the model's nanoseconds. Bytes and line changes are fed to the model, after which
 * pump() moves a single board event to the instant the model next wants to act; on_event then
 * sends the output due and pumps again. The model has to see things in time order, so UART bytes
 * are delivered before a line change or an event is handled. The rest turns textual settings into
 * fields of a Scenario.
 */
#include <sim/cpu.h>
#include <sim/siwx917/board_attach.h>

#include <cstdlib>

namespace sim::siwx917 {

namespace {

// 160 MHz: 6.25 ns per cycle.
uint64_t cycles_to_ns(uint64_t cycles) { return cycles * 25 / 4; }

}  // namespace

// The GPIO listeners hold this block instead of the attachment, so they can outlive it; a null
// owner turns them into no-ops.
struct Siwx917Attachment::Shared {
    Siwx917Attachment* owner;
};

Siwx917Attachment::Siwx917Attachment(uart::Uart& usart2, gpio::GpioBank& gpio, Scenario scenario)
    : uart_(usart2),
      gpio_(gpio),
      scenario_(std::move(scenario)),
      shared_(std::make_shared<Shared>(Shared{this})) {
    // Creates the model first, since the peer and listener callbacks registered below use it
    // without a check.
    power_on();
    gpio_.set_external_pull(kResetPort, kResetPin, true);
    gpio_.set_external_pull(kBootSelectPort, kBootSelectPin, true);
    std::shared_ptr<Shared> shared = shared_;
    uart_.set_peer(this);
    gpio_.add_listener(kResetPort, kResetPin, [shared](uint64_t cycle, bool level, bool) {
        if (shared->owner) shared->owner->on_line(true, level, cycle);
    });
    gpio_.add_listener(kBootSelectPort, kBootSelectPin, [shared](uint64_t cycle, bool level, bool) {
        if (shared->owner) shared->owner->on_line(false, level, cycle);
    });
    sim_on_run_start([](void* ctx) { static_cast<Siwx917Attachment*>(ctx)->power_on(); }, this);
}

Siwx917Attachment::~Siwx917Attachment() {
    // The listeners stay registered, so clearing the owner is what detaches them.
    shared_->owner = nullptr;
    uart_.set_peer(nullptr);
    sim_remove_run_hooks(this);
    if (event_id_) sim_event_cancel(event_id_);
}

void Siwx917Attachment::power_on() {
    // Events of the previous run are gone with it; the module starts with
    // both lines released, running its application.
    if (model_) {
        // The old model is about to be replaced, so its images are saved first. On the first call
        // there is no model yet.
        for (const StoredImage& image : model_->images()) earlier_images_.push_back(image);
    }
    model_ = std::make_unique<Siwx917>(scenario_);
    event_id_ = 0;
    event_at_ = 0;
}

// Returns copies in order of the runs, with those of the current model last.
std::vector<StoredImage> Siwx917Attachment::images() const {
    std::vector<StoredImage> all = earlier_images_;
    for (const StoredImage& image : model_->images()) all.push_back(image);
    return all;
}

void Siwx917Attachment::take(const std::vector<uart::PeerByte>& bytes) {
    for (const uart::PeerByte& b : bytes) {
        // The conversion drops fractions: cycle 16 is 100 ns, and cycle 17 is 106 ns rather than
        // 106.25.
        const uint64_t ns = cycles_to_ns(b.cycle);
        from_controller_.push_back(TxByte{b.byte, b.baud, ns});
        model_->receive(b.byte, b.baud, ns);
    }
    // While on_line or on_event is delivering bytes, pumping is left to them, as the model still
    // has to be given the line change or asked for its output.
    if (!in_step_) pump();
}

uart::LinePeer::Quiet Siwx917Attachment::quiet() const {
    return Quiet{model_->quiet_bytes(), Siwx917::kQuietStop};
}

void Siwx917Attachment::on_line(bool reset_line, bool level, uint64_t cycle) {
    // The model takes the bytes that ended before the line changed first.
    in_step_ = true;
    uart_.deliver(cycle);
    in_step_ = false;
    const uint64_t ns = cycles_to_ns(cycle);
    if (reset_line) {
        model_->set_reset_line(level, ns);
    } else {
        model_->set_boot_select_line(level, ns);
    }
    // A line change can move, create or remove the model's next instant, so the event is set
    // again.
    pump();
    uart_.peer_changed();
}

// Keeps one board event at the model's next instant (none after the run).
void Siwx917Attachment::pump() {
    // Once the board has stopped, the id is simply forgotten and nothing new is scheduled.
    if (!sim_board_running()) {
        event_id_ = 0;
        return;
    }
    const std::optional<uint64_t> next = model_->next_event_ns();
    if (!next) {
        if (event_id_) sim_event_cancel(event_id_);
        event_id_ = 0;
        return;
    }
    const uint64_t at = sim_ns_to_cycles(*next);
    // An event already set for this cycle is kept, which spares a cancel and a new schedule for
    // each batch of bytes.
    if (event_id_ && event_at_ == at) return;
    if (event_id_) sim_event_cancel(event_id_);
    event_at_ = at;
    event_id_ = sim_event_schedule(at, &Siwx917Attachment::on_event, this);
}

void Siwx917Attachment::on_event(void* ctx) {
    auto* self = static_cast<Siwx917Attachment*>(ctx);
    // Must be cleared before pump() runs, which would otherwise take the event that has just fired
    // for one still pending.
    self->event_id_ = 0;
    // The bytes that ended by the event's instant come first.
    self->in_step_ = true;
    self->uart_.deliver(self->event_at_);
    self->in_step_ = false;
    const uint64_t now_ns = cycles_to_ns(sim_now());
    // Sends everything due by now. Each byte carries its own baud rate, so they go out one at a
    // time.
    while (std::optional<TxByte> b = self->model_->pop_output(now_ns)) {
        self->uart_.send(&b->value, 1, b->baud);
    }
    self->pump();
    self->uart_.peer_changed();
}

void Siwx917Attachment::set_commit_listener(
    std::function<void(const StoredImage&, bool)> listener) {
    // The model of each run is made from the scenario at power-on.
    scenario_.commit_listener = std::move(listener);
}

std::unique_ptr<Siwx917Attachment> siwx917_board_attach(uart::Uart& usart2, gpio::GpioBank& gpio,
                                                        Scenario scenario) {
    return std::make_unique<Siwx917Attachment>(usart2, gpio, std::move(scenario));
}

namespace {

// Accepts decimal text only when it is used up to its end, so "12x" and an empty string are
// refused. On failure the output is left untouched.
bool parse_number(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0') return false;
    *out = v;
    return true;
}

// A unit is required: "250ms" gives 250,000,000 ns, while "250" and "ms" are both refused.
bool parse_time_ns(const std::string& text, uint64_t* out) {
    const size_t digits = text.find_first_not_of("0123456789");
    uint64_t n = 0;
    if (digits == 0 || !parse_number(text.substr(0, digits), &n)) return false;
    const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    if (unit == "ms") {
        *out = n * 1'000'000ULL;
    } else if (unit == "s") {
        *out = n * kNsPerSecond;
    } else if (unit == "us") {
        *out = n * 1000ULL;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Returns false for an unknown key or a bad value, with a message if error is not null. Some
// fields are assigned before the check is reported, so the scenario counts only when the result is
// true.
bool parse_siwx917_setting(const std::string& key, const std::string& value, Scenario* s,
                           std::string* error) {
    uint64_t n = 0;
    // The value is tried as a number and as a boolean up front; a failure matters only to the keys
    // that need that form.
    const bool number = parse_number(value, &n);
    const bool yes = value == "true";
    const bool boolean = yes || value == "false";
    bool ok = true;
    if (key == "install_time") {
        ok = parse_time_ns(value, &s->install_duration_ns);
    } else if (key == "install_fails") {
        // Takes two forms: "true" or "false" sets the general switch, while a number such as "3"
        // sets the count of failing installs and leaves the switch alone.
        if (boolean) {
            s->install_fails = yes;
        } else {
            ok = number;
            s->failing_installs = static_cast<uint32_t>(n);
        }
    } else if (key == "burst_baud") {
        ok = number;
        s->burst_confirmation_baud = static_cast<uint32_t>(n);
    } else if (key == "silent_after_last_ack") {
        ok = boolean;
        s->silent_after_last_ack = yes;
    } else if (key == "unanswered_baud") {
        ok = number;
        s->unanswered_baud = static_cast<uint32_t>(n);
    } else if (key == "garble_every") {
        ok = number;
        s->garble_every_nth_kermit_byte = static_cast<uint32_t>(n);
    } else if (key == "nak_storm_from") {
        ok = number;
        s->receiver_faults.nak_storm_from = static_cast<int64_t>(n);
    } else if (key == "drop_answer_to") {
        ok = number;
        s->receiver_faults.drop_answer_to = static_cast<int64_t>(n);
    } else if (key == "babble_period") {
        ok = parse_time_ns(value, &s->babble_period_ns);
    } else if (key == "noise_after_menu") {
        ok = number;
        s->noise_after_menu = static_cast<uint32_t>(n);
    } else if (key == "faults_for") {
        if (value == "nwp") {
            s->faults_only_for = ImageType::Wireless;
        } else if (value == "m4") {
            s->faults_only_for = ImageType::M4;
        } else if (value == "both") {
            // Clearing the optional removes the restriction to one image type.
            s->faults_only_for.reset();
        } else {
            ok = false;
        }
    } else if (key == "maxlx") {
        ok = number;
        s->receiver.maxlx = static_cast<uint32_t>(n);
    } else if (key == "store_dir") {
        ok = !value.empty();
        s->store_dir = value;
    } else {
        if (error) *error = "unknown SiWx917 setting: " + key;
        return false;
    }
    // The message puts the siwx917_ prefix back, as the key arrives here without it.
    if (!ok && error) *error = "bad value for siwx917_" + key + ": " + value;
    return ok;
}

}  // namespace sim::siwx917
