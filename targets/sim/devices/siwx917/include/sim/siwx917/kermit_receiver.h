// The file receiver of the SiWx917 model's boot ROM: a strict Kermit
// receiver (one file, stop-and-wait, block check type 1, control prefixing,
// extended-length packets) that records every protocol violation it sees.
//
// Bytes from the sender go in one at a time; the answer to send (if any)
// comes back. Time is the caller's: when no packet has arrived for
// timeout_ns(), the caller calls on_timeout() and sends what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::siwx917 {

struct ReceiverSettings {
    uint8_t maxl = 94;                // longest normal packet (LEN value) it accepts
    uint32_t maxlx = 9024;            // longest extended data field it advertises
    uint8_t timeout_s = 0;            // answer resend period; 0 takes the sender's TIME field
    size_t init_ack_size = 13;        // data bytes of its Send-Init ACK (13 fields, then filler)
    bool strict_length_field = true;  // a non-printable LENX byte is a protocol error
};

struct ReceiverFaults {
    // Packet numbers count the sender's packets accepted so far (0 is the Send-Init).
    int64_t drop_answer_to = -1;         // the first answer to this packet is not sent
    int64_t nak_storm_from = -1;         // from this packet on, every packet is answered with a NAK
    bool silent_after_last_ack = false;  // (used by the module) no text after the transfer
};

class KermitReceiver {
  public:
    enum class Status { WaitInit, Receiving, Done, Failed };

    struct Stats {
        uint64_t packets = 0;     // well-formed packets accepted
        uint64_t duplicates = 0;  // packets seen again (their answer was lost)
        uint64_t bad_checks = 0;  // packets dropped for a bad block check
        uint64_t naks_sent = 0;
        uint64_t timeouts = 0;
        size_t longest_data_field = 0;
        std::vector<std::string> protocol_errors;  // violations of the wire format
    };

    explicit KermitReceiver(ReceiverSettings settings = {}, ReceiverFaults faults = {});

    // One byte from the sender; returns the answer to send (empty: none).
    std::vector<uint8_t> feed(uint8_t byte);
    // No packet within timeout_ns(): returns the answer to resend.
    std::vector<uint8_t> on_timeout();
    uint64_t timeout_ns() const;
    // The next bytes that cannot bring an answer, unless one of them is a
    // MARK: the rest of the data field and the block check (the packet's
    // end comes after them).
    size_t quiet_bytes() const;

    Status status() const { return status_; }
    const std::vector<uint8_t>& data() const { return data_; }
    const std::string& file_name() const { return file_name_; }
    const Stats& stats() const { return stats_; }
    // Extended data field agreed with the sender (after the Send-Init).
    uint32_t negotiated_maxlx() const { return negotiated_maxlx_; }

    // Builds a packet: normal format, or extended when `extended`.
    static std::vector<uint8_t> make_packet(uint8_t seq, char type,
                                            const std::vector<uint8_t>& data,
                                            bool extended = false);

  private:
    enum class Parse { Mark, Len, LenX1, LenX2, HCheck, Seq, Type, Data, Check, Eol };

    std::vector<uint8_t> on_packet();
    std::vector<uint8_t> answer(std::vector<uint8_t> packet);
    std::vector<uint8_t> ack(const std::vector<uint8_t>& data = {});
    std::vector<uint8_t> nak();
    void error(const std::string& text);

    ReceiverSettings settings_;
    ReceiverFaults faults_;
    Status status_ = Status::WaitInit;
    Stats stats_;
    std::vector<uint8_t> data_;
    std::string file_name_;
    uint32_t negotiated_maxlx_ = 0;
    uint8_t sender_timeout_s_ = 0;
    uint8_t expected_seq_ = 0;
    std::vector<uint8_t> last_answer_;
    bool dropped_once_ = false;

    // Packet being parsed.
    Parse parse_ = Parse::Mark;
    bool extended_ = false;
    uint32_t sum_ = 0;
    uint32_t header_sum_ = 0;
    uint8_t lenx1_ = 0;
    size_t remaining_ = 0;
    uint8_t seq_ = 0;
    uint8_t type_ = 0;
    uint8_t check_ = 0;
    std::vector<uint8_t> field_;
};

}  // namespace sim::siwx917
