// A USB Power Delivery source at the far end of the virtual board's Type-C
// cable: Rp advertisement on one CC pin, Source_Capabilities, GoodCRC with
// retries, request evaluation, Accept/PS_RDY, Hard Reset, PPS time-out, and
// scripted misbehaviour (Reject, Wait, Soft_Reset, hard resets, ignoring the
// sink's GoodCRC). It works at message level: the sink's PHY (a model on
// the board) hands it the sink's frames and receives the source's frames
// through SinkPhy. Everything runs in device context, in virtual time.
//
// It checks what it receives independently of the firmware: header bits,
// sizes, message IDs and request objects; every violation is recorded.
#pragma once

#include <sim/cpu.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim::usbpd {

// Source capability objects.
uint32_t pdo_fixed(uint32_t millivolts, uint32_t milliamps);
uint32_t pdo_pps(uint32_t min_millivolts, uint32_t max_millivolts, uint32_t milliamps);

// Wire time of a frame of `bytes` (header and objects) at 300 kbit/s:
// preamble, SOP, 4b5b data, CRC-32 and EOP.
uint64_t frame_cycles(size_t bytes);
uint64_t hard_reset_cycles();

// What the source does with a Request (in turn; after the list, Accept when
// the request is valid and Reject when not).
enum class Answer { Accept, Reject, Wait, SoftReset, HardReset, Ignore };

struct SourceProfile {
    std::string name;
    std::vector<uint32_t> pdos;
    uint8_t revision = 2;  // header revision field: 1 PD 2.0, 2 PD 3.0
    uint8_t rp_level = 3;  // 1 default USB, 2 1.5 A, 3 3 A
    uint8_t cc_pin = 1;    // cable orientation
    std::vector<Answer> answers;
    // The sink's first N GoodCRCs are "not heard": the message is sent
    // again, even when the sink has answered it meanwhile.
    uint32_t ignore_goodcrc = 0;
    uint32_t hard_reset_after_contract_ms = 0;  // > 0: hard reset that long after each contract
};

SourceProfile profile_5v();              // fixed 5 V 3 A only
SourceProfile profile_9v();              // fixed 5 V 3 A, fixed 9 V 3 A
SourceProfile profile_pps();             // fixed 5 V 3 A, PPS 3.3-11 V 3 A
SourceProfile profile_pd20();            // PD 2.0: fixed 5 V 3 A, fixed 9 V 2 A
SourceProfile profile_refusing();        // 5 V/9 V: answers Wait, Wait, Reject to the 9 V request
SourceProfile profile_soft_reset();      // 5 V/9 V: a Soft_Reset instead of the first answer
SourceProfile profile_hard_resetting();  // 5 V/9 V: a hard reset instead of every answer
SourceProfile profile_retrying();        // 5 V/9 V: does not hear the sink's first GoodCRCs

// The sink's PHY as the source sees it (device context).
class SinkPhy {
  public:
    virtual ~SinkPhy() = default;
    virtual void cc_levels(uint8_t cc1, uint8_t cc2) = 0;
    // A frame from the source ended now (CRC good): `size` bytes.
    virtual void frame(const uint8_t* data, size_t size) = 0;
    virtual void hard_reset() = 0;
};

struct Contract {
    bool explicit_contract = false;
    uint8_t position = 0;
    bool pps = false;
    uint32_t millivolts = 5000;
    uint32_t milliamps = 0;
};

struct Received {
    uint64_t at;  // cycle of the frame's end
    uint8_t type;
    uint8_t objects;
    uint8_t id;
    std::vector<uint32_t> data;
};

class PdSource {
  public:
    PdSource(SourceProfile profile, SinkPhy* phy);
    ~PdSource();

    // Cable in or out (Rp on the profile's CC pin).
    void plug();
    void unplug();

    // The sink's PHY starts a frame now; false when the line is taken (the
    // sink's transmission is then discarded). `end` is the cycle it ends.
    bool sink_transmit(const uint8_t* data, size_t size, uint64_t* end);
    // The sink starts Hard Reset signalling now.
    void sink_hard_reset(uint64_t* end);
    bool line_busy() const;
    bool plugged() const { return plugged_; }

    // Test actions: a message of the source's own (with its own message ID
    // and retries; an extended one carries `objects` as its payload words),
    // any raw frame, a hard reset.
    void send_control(uint8_t type);
    void send_message(uint8_t type, const std::vector<uint32_t>& objects, bool extended = false);
    void send_raw(const std::vector<uint8_t>& frame);
    void send_hard_reset();

    const SourceProfile& profile() const { return profile_; }
    const Contract& contract() const { return contract_; }
    // Every contract that came into force (PS_RDY acknowledged), in order.
    const std::vector<Contract>& contracts() const { return contracts_; }
    const std::vector<Received>& received() const { return received_; }
    const std::vector<std::string>& violations() const { return violations_; }
    const std::string& trace() const { return trace_; }
    uint32_t hard_resets_sent() const { return hard_resets_sent_; }
    uint32_t hard_resets_received() const { return hard_resets_received_; }
    uint32_t duplicates() const { return duplicates_; }
    // Worst cases seen: end of a source message to the start of the sink's
    // GoodCRC, and end of the GoodCRC of Source_Capabilities to the end of
    // the sink's Request.
    uint64_t goodcrc_latency_max() const { return goodcrc_latency_max_; }
    uint64_t request_latency_max() const { return request_latency_max_; }

  private:
    struct Frame {
        std::vector<uint8_t> bytes;
        bool hard_reset = false;
        bool needs_goodcrc = false;
        bool retry = false;
    };
    enum class State { Detached, Startup, CapsSent, WaitRequest, Transition, Ready, Recovery };

    static void timer_event(void* ctx);
    static void tx_end_event(void* ctx);
    static void goodcrc_timeout_event(void* ctx);
    static void tx_start_event(void* ctx);

    void note(const std::string& text);
    void violation(const std::string& text);
    void set_timer(uint64_t delay, std::function<void()> action);
    void cancel_timer();
    void queue(Frame frame, bool front = false);
    void try_start();
    void on_sent(const Frame& frame);
    void on_acked(uint8_t type);
    void on_failed(uint8_t type);
    void on_sink_frame(const std::vector<uint8_t>& bytes, uint64_t start);
    void on_request(uint32_t rdo);
    void answer(Answer answer, uint32_t rdo, bool valid);
    void send_caps();
    void reset_protocol();
    void enter_recovery();
    uint8_t expected_revision() const;

    SourceProfile profile_;
    SinkPhy* phy_;
    State state_ = State::Detached;
    bool plugged_ = false;

    // Line and transmitter.
    uint64_t line_free_at_ = 0;
    std::vector<Frame> tx_queue_;
    bool tx_active_ = false;
    Frame current_;
    uint64_t current_end_ = 0;
    SimEventId tx_event_ = 0;
    SimEventId start_event_ = 0;
    bool awaiting_goodcrc_ = false;
    Frame awaiting_;
    uint32_t retries_ = 0;
    SimEventId goodcrc_timer_ = 0;
    uint32_t ignore_goodcrc_left_ = 0;

    // Protocol counters.
    uint8_t tx_id_ = 0;
    int rx_id_last_ = -1;
    uint32_t caps_count_ = 0;
    size_t answer_index_ = 0;

    // Policy timer.
    SimEventId timer_ = 0;
    std::function<void()> timer_action_;
    uint64_t caps_acked_at_ = 0;
    uint64_t last_message_end_ = 0;
    bool goodcrc_expected_from_sink_ = false;

    Contract contract_;
    Contract pending_;
    std::vector<Contract> contracts_;
    std::vector<Received> received_;
    std::vector<std::string> violations_;
    std::string trace_;
    uint32_t hard_resets_sent_ = 0;
    uint32_t hard_resets_received_ = 0;
    uint32_t duplicates_ = 0;
    uint64_t goodcrc_latency_max_ = 0;
    uint64_t request_latency_max_ = 0;
    uint64_t pps_deadline_ = 0;
    SimEventId pps_timer_ = 0;
    static void pps_event(void* ctx);

    struct Arrival {
        std::vector<uint8_t> bytes;
        uint64_t start;
    };
    std::deque<Arrival> arrivals_;  // sink frames on the line, in order
    static void arrival_event(void* ctx);
};

}  // namespace sim::usbpd
