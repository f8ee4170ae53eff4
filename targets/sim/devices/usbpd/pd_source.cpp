/*
 * Plays the supply end of a USB PD link in simulated time, offering capabilities, answering the
 * sink's Requests from a scripted profile and recording protocol rules the sink breaks. Outgoing
 * frames pass through one queue into try_start, which holds the shared line until tx_end_event
 * hands the bytes to the phy; sink frames enter by sink_transmit and reach on_sink_frame once
 * their line time is over. An acknowledged message goes to on_acked and one out of retries to
 * on_failed, and these two with on_request move the state machine. Policy delays share a single
 * timer, so setting one replaces another. New frames start only while plug has the source
 * attached.
 */
#include <sim/usbpd/pd_source.h>

#include <cstdio>

namespace sim::usbpd {
namespace {

// Protocol timing (the short ends of the USB PD windows where a source
// waits, so a slow sink shows).
constexpr uint64_t kGap = sim_us_to_cycles(25);          // inter-frame gap
constexpr uint64_t kReceive = sim_us_to_cycles(1100);    // GoodCRC expected by then
constexpr uint64_t kFirstCaps = sim_ms_to_cycles(50);    // after plug / recovery
constexpr uint64_t kCapsRepeat = sim_ms_to_cycles(150);  // caps not acknowledged
// Sends of the capabilities, counted from plug or recovery, after which an unacknowledged source
// goes quiet.
constexpr uint32_t kCapsCount = 50;
constexpr uint64_t kSenderResponse = sim_ms_to_cycles(24);  // Request after caps
// Request received to answer queued.
constexpr uint64_t kAnswerDelay = sim_ms_to_cycles(2);
constexpr uint64_t kTransition = sim_ms_to_cycles(30);  // Accept to PS_RDY
constexpr uint64_t kRecovery = sim_ms_to_cycles(900);   // hard reset to power back
// A PPS contract must see another Request within this time, or pps_event resets the link.
constexpr uint64_t kPpsTimeout = sim_ms_to_cycles(15000);

constexpr uint8_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kWait = 12, kSoftReset = 13;
// These are data message types and reuse the numbers of control types: 1 is GoodCRC without
// objects and Source_Capabilities with them. The receive path therefore tests the object count
// along with the type.
constexpr uint8_t kSourceCaps = 1, kRequest = 2;

// Packs a message header with the data role (bit 5) and power role (bit 8) fixed to DFP and
// source. Accept (3) at revision 2 with ID 1 and no objects gives 0x03A3. Each field is masked, so
// an oversized value is cut and cannot spill into its neighbour.
uint16_t header(uint8_t type, uint8_t revision, uint8_t id, uint8_t objects) {
    return static_cast<uint16_t>((type & 0x1F) | (1 << 5) | ((revision & 3) << 6) | (1 << 8) |
                                 ((id & 7) << 9) | ((objects & 7) << 12));
}

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", v);
    return text;
}

}  // namespace

// Voltage goes in 50 mV units from bit 10 and current in 10 mA units from bit 0, rounding down.
// 5000 mV and 3000 mA become 100 and 300, so 0x0001912C.
uint32_t pdo_fixed(uint32_t millivolts, uint32_t milliamps) {
    return ((millivolts / 50) << 10) | (milliamps / 10);
}

// The top two bits, both set, mark a programmable supply, which on_request tests for. Limits are
// in 100 mV units and current in 50 mA units: 3300 to 11000 mV at 3000 mA gives 33, 110 and 60, so
// 0xC0DC213C.
uint32_t pdo_pps(uint32_t min_millivolts, uint32_t max_millivolts, uint32_t milliamps) {
    return (3U << 30) | ((max_millivolts / 100) << 17) | ((min_millivolts / 100) << 8) |
           (milliamps / 50);
}

// Adding 2 before dividing by 3 rounds up to a whole cycle. A bare two-byte header takes 149 *
// 1600 / 3, which becomes 79467 cycles.
uint64_t frame_cycles(size_t bytes) { return ((129 + 10 * bytes) * 1600 + 2) / 3; }
uint64_t hard_reset_cycles() { return (84 * 1600 + 2) / 3; }

SourceProfile profile_5v() { return {"5V", {pdo_fixed(5000, 3000)}}; }
SourceProfile profile_9v() { return {"5V+9V", {pdo_fixed(5000, 3000), pdo_fixed(9000, 3000)}}; }
SourceProfile profile_pps() {
    return {"5V+PPS", {pdo_fixed(5000, 3000), pdo_pps(3300, 11000, 3000)}};
}
// Revision 1 changes more than the header: it also raises the retry limit from 2 to 3 and makes
// on_sink_frame expect revision 1 from the sink.
SourceProfile profile_pd20() {
    SourceProfile p{"PD2.0", {pdo_fixed(5000, 3000), pdo_fixed(9000, 2000)}};
    p.revision = 1;
    return p;
}
// Answers are used up one per Request: the first is accepted, two get Wait, the fourth Reject, and
// later ones are judged on their merits. With the first contract in force, the Reject leaves it
// standing and causes no hard reset.
SourceProfile profile_refusing() {
    SourceProfile p = profile_9v();
    p.name = "refusing";
    p.answers = {Answer::Accept, Answer::Wait, Answer::Wait, Answer::Reject};
    return p;
}
// Only the first Request draws a Soft_Reset; the one after the renewed capabilities is judged
// normally.
SourceProfile profile_soft_reset() {
    SourceProfile p = profile_9v();
    p.name = "soft-reset";
    p.answers = {Answer::SoftReset};
    return p;
}
// Sixteen Requests in a row end in a hard reset. The answer index survives recovery, so the count
// runs on across the resets.
SourceProfile profile_hard_resetting() {
    SourceProfile p = profile_9v();
    p.name = "hard-resetting";
    p.answers.assign(16, Answer::HardReset);
    return p;
}
// Two unheard GoodCRCs use up two retries, and the third transmission can still succeed because
// the limit is 2 or 3.
SourceProfile profile_retrying() {
    SourceProfile p = profile_9v();
    p.name = "retrying";
    p.ignore_goodcrc = 2;
    return p;
}

// The ignore counter reads profile_, as the parameter has already been moved from. This relies on
// profile_ being declared ahead of the counter, since members are initialised in declaration
// order.
PdSource::PdSource(SourceProfile profile, SinkPhy* phy)
    : profile_(std::move(profile)), phy_(phy), ignore_goodcrc_left_(profile_.ignore_goodcrc) {}

PdSource::~PdSource() {
    for (SimEventId id : {tx_event_, start_event_, goodcrc_timer_, timer_, pps_timer_}) {
        if (id) sim_event_cancel(id);
    }
}

// The sink answers at the lower of both revisions, so its frames are checked against the profile's
// revision capped at 2.
uint8_t PdSource::expected_revision() const {
    return profile_.revision < 2 ? profile_.revision : 2;
}

void PdSource::note(const std::string& text) {
    char at[32];
    snprintf(at, sizeof(at), "%10.3f ms ", static_cast<double>(sim_now()) / SIM_CYCLES_PER_MS);
    trace_ += at + text + "\n";
}

// Records the breach and lets the run continue; callers decide for themselves whether to drop the
// frame.
void PdSource::violation(const std::string& text) {
    note("VIOLATION " + text);
    violations_.push_back(text);
}

// There is one policy timer, so a new delay discards the pending one. Each protocol step relies on
// this to supersede the wait of the step before it.
void PdSource::set_timer(uint64_t delay, std::function<void()> action) {
    cancel_timer();
    timer_action_ = std::move(action);
    timer_ = sim_event_schedule_in(delay, timer_event, this);
}

void PdSource::cancel_timer() {
    if (timer_) sim_event_cancel(timer_);
    timer_ = 0;
}

void PdSource::timer_event(void* ctx) {
    auto* self = static_cast<PdSource*>(ctx);
    // The id is cleared and the action moved out before the call, because the action may call
    // set_timer itself, which would otherwise overwrite the function while it runs.
    self->timer_ = 0;
    auto action = std::move(self->timer_action_);
    if (action) action();
}

// ---- Line ------------------------------------------------------------------------

bool PdSource::line_busy() const { return tx_active_ || sim_now() < line_free_at_; }

void PdSource::queue(Frame frame, bool front) {
    if (front) {
        tx_queue_.insert(tx_queue_.begin(), std::move(frame));
    } else {
        tx_queue_.push_back(std::move(frame));
    }
    try_start();
}

void PdSource::tx_start_event(void* ctx) {
    auto* self = static_cast<PdSource*>(ctx);
    self->start_event_ = 0;
    self->try_start();
}

// Starts the first queued frame that is allowed to go, if the line has been quiet long enough. It
// is called again whenever something that blocked it may have changed: a new frame, the end of a
// transmission, a GoodCRC or the gap running out.
void PdSource::try_start() {
    if (!plugged_ || tx_active_ || tx_queue_.empty()) return;
    // A message waits for the GoodCRC of the one before; GoodCRCs and hard
    // resets do not.
    size_t pick = tx_queue_.size();
    for (size_t i = 0; i < tx_queue_.size(); i++) {
        if (!tx_queue_[i].needs_goodcrc || !awaiting_goodcrc_) {
            pick = i;
            break;
        }
    }
    if (pick == tx_queue_.size()) return;
    const uint64_t now = sim_now();
    if (now < line_free_at_ + kGap) {
        // One wake-up is enough. If the line has been taken again by the time it fires, this check
        // fails once more and schedules the next.
        if (!start_event_)
            start_event_ = sim_event_schedule(line_free_at_ + kGap, tx_start_event, this);
        return;
    }
    current_ = tx_queue_[pick];
    tx_queue_.erase(tx_queue_.begin() + static_cast<long>(pick));
    // A message takes its ID when it first goes out; retries keep it.
    if (current_.needs_goodcrc && !current_.retry) {
        // The ID sits in bits 9 to 11 of the header, which are bits 1 to 3 of the second byte; ID
        // 5 is written as 0x0A. Taking it here keeps IDs in sending order when several messages
        // were queued under the same tx_id_.
        current_.bytes[1] = static_cast<uint8_t>((current_.bytes[1] & ~0x0E) | (tx_id_ << 1));
    }
    tx_active_ = true;
    const uint64_t length =
        current_.hard_reset ? hard_reset_cycles() : frame_cycles(current_.bytes.size());
    current_end_ = now + length;
    // Marks the line as taken for the whole frame, so the inter-frame gap is counted from its end.
    line_free_at_ = current_end_;
    tx_event_ = sim_event_schedule(current_end_, tx_end_event, this);
}

void PdSource::tx_end_event(void* ctx) {
    auto* self = static_cast<PdSource*>(ctx);
    self->tx_event_ = 0;
    self->tx_active_ = false;
    const Frame frame = self->current_;
    if (frame.hard_reset) {
        // The reset takes effect on both ends only when its signal is over; enter_recovery then
        // drops whatever is still queued.
        self->phy_->hard_reset();
        self->enter_recovery();
        return;
    }
    self->phy_->frame(frame.bytes.data(), frame.bytes.size());
    if (frame.needs_goodcrc) {
        self->last_message_end_ = sim_now();
        self->awaiting_goodcrc_ = true;
        // The copy serves three later uses: the bytes for a retry, the ID a GoodCRC must carry and
        // the type passed to on_acked or on_failed.
        self->awaiting_ = frame;
        self->goodcrc_timer_ = sim_event_schedule_in(kReceive, goodcrc_timeout_event, self);
    }
    self->try_start();
}

void PdSource::goodcrc_timeout_event(void* ctx) {
    auto* self = static_cast<PdSource*>(ctx);
    self->goodcrc_timer_ = 0;
    if (!self->awaiting_goodcrc_) return;
    // Must be cleared before the retry is queued, or try_start would hold the retry back waiting
    // for its own GoodCRC.
    self->awaiting_goodcrc_ = false;
    const uint32_t retries_max = self->profile_.revision < 2 ? 3 : 2;
    const uint8_t type = self->awaiting_.bytes[0] & 0x1F;
    // With a limit of 2 a message goes out three times in all before it counts as failed.
    if (self->retries_ < retries_max) {
        self->retries_++;
        self->note("no GoodCRC, retry of msg " + std::to_string(type));
        Frame again = self->awaiting_;
        again.retry = true;
        // The retry goes to the front, so messages queued behind it cannot overtake it.
        self->queue(std::move(again), true);
        return;
    }
    self->retries_ = 0;
    // A message that was given up still uses up its ID, so the next one is not taken for a
    // duplicate.
    self->tx_id_ = (self->tx_id_ + 1) & 7;
    self->on_failed(type);
}

// Returns false, leaving end untouched, when unplugged or when either side holds the line.
// Otherwise the frame occupies the line and is handled at its end. Since frames cannot overlap
// here, arrivals finish in the order they were pushed, which lets arrival_event simply take the
// front one.
bool PdSource::sink_transmit(const uint8_t* data, size_t size, uint64_t* end) {
    if (!plugged_ || line_busy()) return false;
    const uint64_t start = sim_now();
    *end = start + frame_cycles(size);
    line_free_at_ = *end;
    arrivals_.push_back(Arrival{std::vector<uint8_t>(data, data + size), start});
    sim_event_schedule(*end, arrival_event, this);
    return true;
}

void PdSource::arrival_event(void* ctx) {
    auto* self = static_cast<PdSource*>(ctx);
    if (self->arrivals_.empty()) return;
    const Arrival arrival = std::move(self->arrivals_.front());
    self->arrivals_.pop_front();
    // A frame still on the line at unplug is taken off the list but not processed.
    if (self->plugged_) self->on_sink_frame(arrival.bytes, arrival.start);
}

void PdSource::sink_hard_reset(uint64_t* end) {
    *end = sim_now() + hard_reset_cycles();
    line_free_at_ = *end;
    hard_resets_received_++;
    note("Hard Reset from the sink");
    // The source answers by resetting its side and powering up again.
    sim_event_schedule(
        *end, [](void* ctx) { static_cast<PdSource*>(ctx)->enter_recovery(); }, this);
}

// ---- Policy ------------------------------------------------------------------------

void PdSource::plug() {
    plugged_ = true;
    reset_protocol();
    contract_ = Contract{};
    note("plug " + profile_.name);
    // Only the CC pin chosen by the profile shows the pull-up level, which is how the sink learns
    // the cable orientation.
    phy_->cc_levels(profile_.cc_pin == 1 ? profile_.rp_level : 0,
                    profile_.cc_pin == 2 ? profile_.rp_level : 0);
    state_ = State::Startup;
    caps_count_ = 0;
    set_timer(kFirstCaps, [this] { send_caps(); });
}

void PdSource::unplug() {
    note("unplug");
    plugged_ = false;
    cancel_timer();
    tx_queue_.clear();
    awaiting_goodcrc_ = false;
    state_ = State::Detached;
    contract_ = Contract{};
    phy_->cc_levels(0, 0);
}

// Returns both directions to ID 0: tx_id_ restarts there, and -1 in rx_id_last_ makes
// on_sink_frame expect 0 next. Queued messages are dropped, so callers must reset before they
// queue anything new.
void PdSource::reset_protocol() {
    tx_id_ = 0;
    rx_id_last_ = -1;
    retries_ = 0;
    awaiting_goodcrc_ = false;
    tx_queue_.clear();
}

void PdSource::enter_recovery() {
    note("hard reset: power cycle");
    reset_protocol();
    contract_ = Contract{};
    state_ = State::Recovery;
    if (pps_timer_) sim_event_cancel(pps_timer_);
    pps_timer_ = 0;
    caps_count_ = 0;
    // Replaces any pending policy step, so an answer or PS_RDY due from before the reset is not
    // sent.
    set_timer(kRecovery, [this] {
        state_ = State::Startup;
        send_caps();
    });
}

void PdSource::send_message(uint8_t type, const std::vector<uint32_t>& objects, bool extended) {
    Frame frame;
    frame.needs_goodcrc = true;
    // The ID written here is provisional; try_start sets the final one. Bit 15 marks an extended
    // message.
    const uint16_t h =
        header(type, profile_.revision, tx_id_, static_cast<uint8_t>(objects.size())) |
        (extended ? 0x8000 : 0);
    frame.bytes = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
    for (uint32_t o : objects) {
        // Objects go out least significant byte first, as on_sink_frame reads them.
        for (int i = 0; i < 4; i++) frame.bytes.push_back(static_cast<uint8_t>(o >> (8 * i)));
    }
    queue(std::move(frame));
}

void PdSource::send_caps() {
    if (!plugged_) return;
    state_ = State::CapsSent;
    caps_count_++;
    note("Source_Capabilities");
    send_message(kSourceCaps, profile_.pdos);
}

void PdSource::send_control(uint8_t type) {
    note("control msg " + std::to_string(type));
    if (type == kSoftReset) {
        // Resetting first makes the Soft_Reset itself go out with ID 0 and keeps it from being
        // cleared out of the queue. In Startup, an Accept from the sink then brings the
        // capabilities again.
        reset_protocol();
        state_ = State::Startup;
    }
    send_message(type, {});
}

// The caller supplies the header bytes as well, so malformed or unusual frames can be put on the
// line.
void PdSource::send_raw(const std::vector<uint8_t>& bytes) {
    Frame frame;
    frame.bytes = bytes;
    queue(std::move(frame));
}

void PdSource::send_hard_reset() {
    if (!plugged_) return;
    hard_resets_sent_++;
    note("Hard Reset");
    cancel_timer();
    // Pending messages have no meaning after a reset. A frame already on the line still finishes
    // first, since try_start waits for it.
    tx_queue_.clear();
    awaiting_goodcrc_ = false;
    Frame frame;
    frame.hard_reset = true;
    queue(std::move(frame), true);
}

void PdSource::on_acked(uint8_t type) {
    if (type == kSourceCaps && state_ == State::CapsSent) {
        state_ = State::WaitRequest;
        caps_acked_at_ = sim_now();
        set_timer(kSenderResponse, [this] {
            violation("no Request within 24 ms of Source_Capabilities");
            send_hard_reset();
        });
    } else if (type == kAccept && state_ == State::Transition) {
        // PS_RDY follows only after the transition time, counted from the acknowledgement of
        // Accept.
        set_timer(kTransition, [this] { send_message(kPsRdy, {}); });
    } else if (type == kPsRdy && state_ == State::Transition) {
        // The contract comes into force only now, not at Accept; until PS_RDY is acknowledged a
        // former contract stays in contract_.
        contract_ = pending_;
        contracts_.push_back(contract_);
        note("contract " + std::to_string(contract_.millivolts) + " mV " +
             std::to_string(contract_.milliamps) + " mA");
        state_ = State::Ready;
        if (pps_timer_) sim_event_cancel(pps_timer_);
        // The refresh deadline starts afresh with a PPS contract and is dropped, with id 0, when
        // the new contract is a fixed one.
        pps_timer_ = contract_.pps ? sim_event_schedule_in(kPpsTimeout, pps_event, this) : 0;
        if (profile_.hard_reset_after_contract_ms) {
            set_timer(sim_ms_to_cycles(profile_.hard_reset_after_contract_ms),
                      [this] { send_hard_reset(); });
        }
    } else if (type == kReject && !contract_.explicit_contract) {
        set_timer(sim_ms_to_cycles(5), [this] { send_hard_reset(); });
    }
}

void PdSource::on_failed(uint8_t type) {
    note("msg " + std::to_string(type) + " not acknowledged");
    if (type == kSourceCaps && state_ == State::CapsSent) {
        // Unanswered capabilities are normal while a sink is not yet listening, so they are
        // repeated without a hard reset until kCapsCount sends; after that no timer is set. Other
        // messages that fail reset the link.
        if (caps_count_ < kCapsCount) set_timer(kCapsRepeat, [this] { send_caps(); });
        return;
    }
    send_hard_reset();
}

void PdSource::pps_event(void* ctx) {
    auto* self = static_cast<PdSource*>(ctx);
    self->pps_timer_ = 0;
    self->violation("PPS contract not refreshed within 15 s");
    self->send_hard_reset();
}

// Checks a sink frame, matches GoodCRCs to the message waiting for one, and acknowledges and
// dispatches the rest. A wrong size ends processing at once, as the fields cannot be relied on,
// while wrong roles or revision are recorded and the frame is still handled.
void PdSource::on_sink_frame(const std::vector<uint8_t>& bytes, uint64_t start) {
    if (bytes.size() < 2 || (bytes.size() - 2) % 4 != 0) {
        violation("frame of " + std::to_string(bytes.size()) + " bytes");
        return;
    }
    const uint16_t h = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    const uint8_t type = h & 0x1F;
    const uint8_t id = (h >> 9) & 7;
    const uint8_t objects = (h >> 12) & 7;
    // The header's object count must agree with the length: 0x1042 announces one object, so the
    // frame must have 6 bytes.
    if (bytes.size() != 2 + 4U * objects) {
        violation("size " + std::to_string(bytes.size()) + " for " + std::to_string(objects) +
                  " objects");
        return;
    }
    if ((h >> 5) & 1) violation("data role DFP in a sink message");
    if ((h >> 8) & 1) violation("power role source in a sink message");
    if (((h >> 6) & 3) != expected_revision())
        violation("revision " + std::to_string((h >> 6) & 3));
    if (h >> 15) violation("extended message");

    if (objects == 0 && type == kGoodCrc) {
        // A late GoodCRC counts too: the latency is the sink's, heard or not.
        const uint64_t latency = start - last_message_end_;
        if (latency > goodcrc_latency_max_) goodcrc_latency_max_ = latency;
        if (!awaiting_goodcrc_) {
            violation("GoodCRC with nothing to acknowledge");
            return;
        }
        const uint8_t expected = (awaiting_.bytes[1] >> 1) & 7;
        if (id != expected) {
            violation("GoodCRC ID " + std::to_string(id) + ", sent " + std::to_string(expected));
            return;
        }
        if (ignore_goodcrc_left_ > 0) {
            // The GoodCRC timer is left running on purpose, so its timeout produces the retry.
            ignore_goodcrc_left_--;
            note("GoodCRC not heard");
            return;
        }
        awaiting_goodcrc_ = false;
        if (goodcrc_timer_) sim_event_cancel(goodcrc_timer_);
        goodcrc_timer_ = 0;
        retries_ = 0;
        tx_id_ = (tx_id_ + 1) & 7;
        on_acked(awaiting_.bytes[0] & 0x1F);
        try_start();
        return;
    }

    // A message while our message waits for its GoodCRC: the sink has it
    // (a source that does not hear GoodCRCs keeps retrying all the same).
    if (awaiting_goodcrc_ && ignore_goodcrc_left_ == 0) {
        awaiting_goodcrc_ = false;
        if (goodcrc_timer_) sim_event_cancel(goodcrc_timer_);
        goodcrc_timer_ = 0;
        retries_ = 0;
        tx_id_ = (tx_id_ + 1) & 7;
        // For capabilities this moves the state to WaitRequest before the Request itself is
        // handled below, which then cancels the response timer just set.
        on_acked(awaiting_.bytes[0] & 0x1F);
    }

    Frame ack;
    const uint16_t a = static_cast<uint16_t>(
        (kGoodCrc) | (1 << 5) | ((expected_revision() & 3) << 6) | (1 << 8) | (id << 9));
    ack.bytes = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)};
    // The acknowledgement goes out ahead of queued messages and before the duplicate check: a sink
    // repeats a message when it missed our GoodCRC, so the repeat needs one too, but must not be
    // acted on twice.
    queue(std::move(ack), true);

    if (id == rx_id_last_) {
        duplicates_++;
        note("duplicate sink msg " + std::to_string(type));
        return;
    }
    const int expected_id = rx_id_last_ < 0 ? 0 : (rx_id_last_ + 1) & 7;
    if (id != expected_id) {
        violation("sink msg ID " + std::to_string(id) + ", expected " +
                  std::to_string(expected_id));
    }
    // The received ID is adopted even when wrong, so one gap counts once: after ID 2, a 5 is
    // reported against 3 and the next expected is 6.
    rx_id_last_ = id;

    Received r{sim_now(), type, objects, id, {}};
    for (uint8_t i = 0; i < objects; i++) {
        const uint8_t* p = bytes.data() + 2 + 4 * i;
        // The top byte is widened to unsigned before its shift, since moving it into the sign bit
        // of an int would be a problem.
        r.data.push_back(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
                         (static_cast<uint32_t>(p[3]) << 24));
    }
    received_.push_back(r);

    if (objects == 1 && type == kRequest) {
        note("Request " + hex(r.data[0]));
        on_request(r.data[0]);
        return;
    }
    note("sink msg " + std::to_string(type) + (objects ? " (data)" : ""));
    if (objects == 0 && type == kAccept && state_ == State::Startup) {
        // Accept of our Soft_Reset: capabilities again.
        set_timer(sim_ms_to_cycles(5), [this] { send_caps(); });
    }
}

// Checks the Request against the offered object it names, then schedules an answer. The result
// waits in pending_ until on_acked sees PS_RDY acknowledged.
void PdSource::on_request(uint32_t rdo) {
    if (state_ == State::WaitRequest) {
        const uint64_t latency = sim_now() - caps_acked_at_;
        if (latency > request_latency_max_) request_latency_max_ = latency;
    }
    // In CapsSent the capabilities arrived though their GoodCRC was not heard.
    if (state_ != State::WaitRequest && state_ != State::Ready && state_ != State::CapsSent) {
        violation("Request in the wrong state");
    }
    cancel_timer();
    // Object positions count from 1, so 0 is invalid and the list index is one less.
    const uint32_t position = rdo >> 28;
    bool valid = position >= 1 && position <= profile_.pdos.size();
    Contract c;
    c.explicit_contract = true;
    c.position = static_cast<uint8_t>(position);
    if (valid) {
        const uint32_t pdo = profile_.pdos[position - 1];
        if ((pdo >> 30) == 3) {
            // Programmable: output voltage bits 19-9 (20 mV), current bits 6-0 (50 mA).
            c.pps = true;
            // Against the 3300 to 11000 mV offer, 0x20038428 names position 2 with 450 * 20 = 9000
            // mV and 40 * 50 = 2000 mA, which is valid.
            c.millivolts = ((rdo >> 9) & 0x7FF) * 20;
            c.milliamps = (rdo & 0x7F) * 50;
            const uint32_t vmin = ((pdo >> 8) & 0xFF) * 100, vmax = ((pdo >> 17) & 0xFF) * 100;
            valid =
                c.millivolts >= vmin && c.millivolts <= vmax && c.milliamps <= (pdo & 0x7F) * 50;
        } else {
            // Voltage comes from the offer, as a fixed supply leaves no choice. Operating current
            // (bits 10 to 19) and maximum current (bits 0 to 9) must both fit it: 0x200320C8 asks
            // for 2000 mA in both.
            c.millivolts = ((pdo >> 10) & 0x3FF) * 50;
            c.milliamps = ((rdo >> 10) & 0x3FF) * 10;
            valid = c.milliamps <= (pdo & 0x3FF) * 10 && (rdo & 0x3FF) * 10 <= (pdo & 0x3FF) * 10;
        }
    }
    if (!valid) note("invalid Request");
    if (pps_timer_ && contract_.pps) {
        sim_event_cancel(pps_timer_);
        pps_timer_ = sim_event_schedule_in(kPpsTimeout, pps_event, this);
    }
    pending_ = c;
    Answer a = valid ? Answer::Accept : Answer::Reject;
    // A scripted answer wins over the validity check, so a profile can refuse a good Request. Once
    // the list is used up, validity decides.
    if (answer_index_ < profile_.answers.size()) a = profile_.answers[answer_index_++];
    set_timer(kAnswerDelay, [this, a] {
        switch (a) {
            case Answer::Accept:
                state_ = State::Transition;
                send_message(kAccept, {});
                break;
            case Answer::Reject:
                // A refusal keeps an existing contract. Without one, the acknowledged Reject leads
                // on_acked to a hard reset.
                state_ = contract_.explicit_contract ? State::Ready : State::WaitRequest;
                send_message(kReject, {});
                break;
            case Answer::Wait:
                state_ = contract_.explicit_contract ? State::Ready : State::WaitRequest;
                send_message(kWait, {});
                break;
            case Answer::SoftReset:
                send_control(kSoftReset);
                break;
            case Answer::HardReset:
                send_hard_reset();
                break;
            // Nothing is sent and no new timer is set, so the sink has to notice the silence
            // itself.
            case Answer::Ignore:
                break;
        }
    });
}

}  // namespace sim::usbpd
