/*
 * Takes in an upload one byte at a time and gives back the replies that drive a stop-and-wait
 * sender. feed() moves parse_ through the fields of a packet while adding them up, and passes a
 * packet with a good block check to on_packet(), which compares its sequence number, acts on its
 * type and builds the reply. expected_seq_ links the two directions: ACKs and NAKs carry it, and
 * it advances only once a packet is accepted. answer() keeps the latest reply, so a timeout or a
 * repeated packet can be served without handling the data twice. error() only records; the code
 * around it decides whether the packet goes on.
 */
#include <sim/siwx917/kermit_receiver.h>

#include <algorithm>

namespace sim::siwx917 {

namespace {

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEol = 0x0D;
constexpr uint8_t kPrefix = '#';

uint8_t tochar(uint32_t x) { return static_cast<uint8_t>(x + 32); }
uint32_t unchar(uint8_t c) { return static_cast<uint32_t>(c) - 32; }
// Folds bits 6 and 7 of the sum into the low six bits, so they count too. An empty ACK with
// sequence 0 sums 35 + 32 + 89 = 156; 156 + 2 = 158, the low six bits are 30, and the check byte
// is 62, '>'.
uint8_t check1(uint32_t sum) { return tochar((sum + ((sum & 0xC0) >> 6)) & 0x3F); }
bool printable(uint8_t c) { return c >= 32 && c <= 126; }
// Bit 7 is not tested by the mask, so 128 to 159 count as control bytes just as 0 to 31 do.
bool raw_control(uint8_t c) { return (c & 0x60) == 0 || c == 127; }

}  // namespace

KermitReceiver::KermitReceiver(ReceiverSettings settings, ReceiverFaults faults)
    : settings_(settings), faults_(faults) {}

// Data goes in as given, so the caller must have prefixed control bytes already. The normal format
// holds at most 91 data bytes: 91 + 3 = 94 gives '~', the last printable LEN.
std::vector<uint8_t> KermitReceiver::make_packet(uint8_t seq, char type,
                                                 const std::vector<uint8_t>& data, bool extended) {
    std::vector<uint8_t> p{kMark};
    if (extended) {
        // The extended length counts the block check as well as the data. For 1000 data bytes n is
        // 1001 = 10 * 95 + 51, sent as '*' and 'S'.
        const size_t n = data.size() + 1;
        p.push_back(tochar(0));
        p.push_back(tochar(seq));
        p.push_back(static_cast<uint8_t>(type));
        p.push_back(tochar(static_cast<uint32_t>(n / 95)));
        p.push_back(tochar(static_cast<uint32_t>(n % 95)));
        uint32_t hsum = 0;
        for (size_t i = 1; i < p.size(); i++) hsum += p[i];
        p.push_back(check1(hsum));
    } else {
        p.push_back(tochar(static_cast<uint32_t>(data.size() + 3)));
        p.push_back(tochar(seq));
        p.push_back(static_cast<uint8_t>(type));
    }
    p.insert(p.end(), data.begin(), data.end());
    uint32_t sum = 0;
    // Starts at 1 because the MARK is not part of the sum; in an extended packet the header check
    // is.
    for (size_t i = 1; i < p.size(); i++) sum += p[i];
    p.push_back(check1(sum));
    p.push_back(kEol);
    return p;
}

void KermitReceiver::error(const std::string& text) { stats_.protocol_errors.push_back(text); }

// The receiver's own setting wins over the sender's TIME field. The result is 0 while neither is
// set, as before the Send-Init with default settings.
uint64_t KermitReceiver::timeout_ns() const {
    const uint8_t s = settings_.timeout_s ? settings_.timeout_s : sender_timeout_s_;
    return s ? uint64_t{s} * 1'000'000'000ULL : 0;
}

size_t KermitReceiver::quiet_bytes() const {
    // The data still due plus the block check: with 3 data bytes left it is 4. The byte after the
    // check is left out because it triggers on_packet(), and header bytes are left out because a
    // bad header check is answered at once.
    if (parse_ == Parse::Data) return remaining_ + 1;
    if (parse_ == Parse::Check) return 1;
    return 0;
}

// Must run before on_packet() advances expected_seq_, since the ACK has to carry the number of the
// packet it confirms.
std::vector<uint8_t> KermitReceiver::ack(const std::vector<uint8_t>& data) {
    return make_packet(expected_seq_, 'Y', data);
}

std::vector<uint8_t> KermitReceiver::nak() {
    stats_.naks_sent++;
    return make_packet(expected_seq_, 'N', {});
}

std::vector<uint8_t> KermitReceiver::answer(std::vector<uint8_t> packet) {
    last_answer_ = packet;
    return packet;
}

std::vector<uint8_t> KermitReceiver::on_timeout() {
    if (status_ == Status::WaitInit || status_ == Status::Done || status_ == Status::Failed)
        return {};
    stats_.timeouts++;
    // The answer to the last packet was lost or the next packet was: send it again.
    return last_answer_.empty() ? nak() : last_answer_;
}

std::vector<uint8_t> KermitReceiver::feed(uint8_t byte) {
    if (status_ == Status::Failed) return {};
    // A MARK always starts a new packet, so noise cannot hide the next one.
    if (byte == kMark) {
        // No other parser state needs clearing here: Len restarts sum_ and Type empties field_.
        if (parse_ != Parse::Mark) error("packet interrupted by a new MARK");
        parse_ = Parse::Len;
        return {};
    }
    switch (parse_) {
        case Parse::Mark:
            return {};
        case Parse::Len:
            sum_ = byte;
            // A LEN of zero, sent as a space, marks the extended format, whose real length follows
            // after the type.
            if (byte == tochar(0)) {
                extended_ = true;
                parse_ = Parse::Seq;
            } else {
                const uint32_t len = unchar(byte);
                if (!printable(byte) || len < 3 || len > settings_.maxl) {
                    error("bad LEN byte " + std::to_string(byte));
                    parse_ = Parse::Mark;
                    return {};
                }
                extended_ = false;
                // LEN also counts the sequence, type and check bytes, so '#' (3) means no data.
                remaining_ = len - 3;
                parse_ = Parse::Seq;
            }
            return {};
        case Parse::Seq:
            seq_ = static_cast<uint8_t>(unchar(byte));
            sum_ += byte;
            parse_ = Parse::Type;
            return {};
        case Parse::Type:
            type_ = byte;
            sum_ += byte;
            field_.clear();
            // An empty field must skip Data, because that state decrements remaining_ before
            // testing it and would wrap at zero.
            parse_ = extended_ ? Parse::LenX1 : (remaining_ ? Parse::Data : Parse::Check);
            return {};
        case Parse::LenX1:
            lenx1_ = byte;
            sum_ += byte;
            parse_ = Parse::LenX2;
            return {};
        case Parse::LenX2: {
            sum_ += byte;
            if (settings_.strict_length_field && (!printable(lenx1_) || !printable(byte))) {
                error("extended length byte not printable");
            }
            const uint32_t total = unchar(lenx1_) * 95 + unchar(byte);
            if (total < 1) {
                error("extended length 0");
                parse_ = Parse::Mark;
                return {};
            }
            remaining_ = total - 1;
            // Saved before the header check arrives, because that byte covers only what precedes
            // it, while the block check covers it too.
            header_sum_ = sum_;
            parse_ = Parse::HCheck;
            return {};
        }
        case Parse::HCheck:
            // The length cannot be relied on now, so the NAK goes out at once and the rest of the
            // packet is ignored until the next MARK.
            if (byte != check1(header_sum_)) {
                stats_.bad_checks++;
                parse_ = Parse::Mark;
                return answer(nak());
            }
            sum_ += byte;
            // An oversized field is recorded but still received in full. Nothing is compared while
            // negotiated_maxlx_ is 0, as before the Send-Init.
            if (negotiated_maxlx_ && remaining_ > negotiated_maxlx_) {
                error("extended data field " + std::to_string(remaining_) + " above " +
                      std::to_string(negotiated_maxlx_));
            }
            parse_ = remaining_ ? Parse::Data : Parse::Check;
            return {};
        case Parse::Data:
            field_.push_back(byte);
            sum_ += byte;
            if (--remaining_ == 0) parse_ = Parse::Check;
            return {};
        case Parse::Check:
            check_ = byte;
            parse_ = Parse::Eol;
            return {};
        case Parse::Eol:
            parse_ = Parse::Mark;
            // A wrong end byte is only noted; the block check still decides whether the packet
            // counts.
            if (byte != kEol) error("packet not ended by CR");
            if (check_ != check1(sum_)) {
                stats_.bad_checks++;
                return answer(nak());
            }
            return on_packet();
    }
    return {};
}

std::vector<uint8_t> KermitReceiver::on_packet() {
    if (field_.size() > stats_.longest_data_field) stats_.longest_data_field = field_.size();
    if (status_ == Status::Done) return {};
    if (seq_ != expected_seq_) {
        // The previous number, modulo 64: with 5 expected it is 4, with 0 expected it is 63. The
        // stored answer is repeated and the data is not appended again.
        if (seq_ == (expected_seq_ + 63) % 64 && !last_answer_.empty()) {
            stats_.duplicates++;
            return last_answer_;
        }
        error("unexpected sequence " + std::to_string(seq_));
        return answer(nak());
    }
    stats_.packets++;
    const int64_t number = static_cast<int64_t>(stats_.packets) - 1;
    if (faults_.nak_storm_from >= 0 && number >= faults_.nak_storm_from) {
        // Taking the count back keeps the number of the retry the same, so the storm never ends:
        // with nak_storm_from = 2, the third packet is refused however often it comes.
        stats_.packets--;
        return answer(nak());
    }
    std::vector<uint8_t> reply;
    switch (type_) {
        case 'S': {
            if (status_ != Status::WaitInit) error("second Send-Init");
            if (field_.size() < 13) {
                error("short Send-Init");
            } else {
                sender_timeout_s_ = static_cast<uint8_t>(unchar(field_[1]));
                if (field_[5] != kPrefix) error("control prefix is not '#'");
                if (field_[7] != '1') error("block check is not type 1");
                const uint32_t sender_maxlx = unchar(field_[11]) * 95 + unchar(field_[12]);
                // The smaller offer wins: a sender announcing 4000 against a setting of 9024 gives
                // 4000.
                negotiated_maxlx_ = std::min(sender_maxlx, settings_.maxlx);
            }
            std::vector<uint8_t> params = {tochar(settings_.maxl),
                                           tochar(5),
                                           tochar(0),
                                           0x40,
                                           tochar(kEol),
                                           kPrefix,
                                           'N',
                                           '1',
                                           ' ',
                                           tochar(2),
                                           tochar(0),
                                           tochar(settings_.maxlx / 95),
                                           tochar(settings_.maxlx % 95)};
            while (params.size() < settings_.init_ack_size) params.push_back(tochar(0));
            // Cuts the list when init_ack_size is below 13; the loop above has already padded a
            // longer one with spaces.
            params.resize(settings_.init_ack_size);
            reply = ack(params);
            status_ = Status::Receiving;
            break;
        }
        case 'F':
            file_name_.assign(field_.begin(), field_.end());
            reply = ack();
            break;
        case 'D':
            for (size_t i = 0; i < field_.size(); i++) {
                uint8_t c = field_[i];
                if (raw_control(c)) error("raw control byte " + std::to_string(c) + " in data");
                if (c == kPrefix) {
                    // Steps onto the prefixed byte, so the loop does not read it again as data.
                    // The break below leaves only this loop, and the packet is still acknowledged.
                    if (++i == field_.size()) {
                        error("data ends with a lone prefix");
                        break;
                    }
                    c = field_[i];
                    const uint8_t low = c & 0x7F;
                    // Only this range maps to control bytes: "#M" becomes 0x0D and "#?" becomes
                    // 0x7F. Bit 7 is kept, so 0xCD becomes 0x8D. "##" stays a plain '#'.
                    if ((low >= 0x3F && low <= 0x5F))
                        c = static_cast<uint8_t>(c ^ 0x40);
                    else if (low != kPrefix)
                        error("prefix before an ordinary byte");
                }
                data_.push_back(c);
            }
            reply = ack();
            break;
        case 'Z':
            reply = ack();
            break;
        case 'B':
            reply = ack();
            status_ = Status::Done;
            break;
        default:
            error(std::string("unsupported packet type ") + static_cast<char>(type_));
            status_ = Status::Failed;
            // Bypasses answer() because nothing is resent from here on: feed() and on_timeout()
            // both return nothing once the status is Failed.
            return make_packet(expected_seq_, 'E', {'?'});
    }
    expected_seq_ = static_cast<uint8_t>((expected_seq_ + 1) % 64);
    // Stored before the drop test, so a dropped answer can still be fetched by a timeout or by the
    // sender repeating the packet, whose data has already been taken.
    answer(reply);
    if (number == faults_.drop_answer_to && !dropped_once_) {
        dropped_once_ = true;
        return {};
    }
    return reply;
}

}  // namespace sim::siwx917
