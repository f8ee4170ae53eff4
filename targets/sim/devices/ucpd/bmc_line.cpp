#include <sim/ucpd/bmc_line.h>

#include <vector>

namespace sim::ucpd {

namespace {

using sim::trace::BusSignal;

// 4b5b: the five-bit symbol of each nibble, and the K-codes; each symbol
// goes on the wire least significant bit first.
constexpr uint8_t kSymbols[16] = {0x1E, 0x09, 0x14, 0x15, 0x0A, 0x0B, 0x0E, 0x0F,
                                  0x12, 0x13, 0x16, 0x17, 0x1A, 0x1B, 0x1C, 0x1D};
constexpr uint8_t kSync1 = 0x18, kSync2 = 0x11, kRst1 = 0x07, kRst2 = 0x19, kEop = 0x0D;
constexpr int kPreambleBits = 64;

class BmcWriter {
  public:
    BmcWriter(sim::trace::BusTrace& trace, uint64_t start_ps) : trace_(trace), at_(start_ps) {}

    void preamble() {
        for (int i = 0; i < kPreambleBits; i++) bit((i & 1) != 0);
    }
    void symbol(uint8_t code) {
        for (int i = 0; i < 5; i++) bit(((code >> i) & 1) != 0);
    }
    void byte(uint8_t value) {
        symbol(kSymbols[value & 0xF]);
        symbol(kSymbols[value >> 4]);
    }
    // The last bit ends with an edge like any other; a line left high by it
    // drops half an interval later, then stays idle.
    void end() {
        toggle();
        if (level_) {
            at_ += kUnitIntervalPs / 2;
            toggle();
        }
    }

  private:
    // Biphase mark: every bit starts with a transition; a one has a second
    // one in its middle.
    void bit(bool one) {
        toggle();
        if (one) {
            trace_.change(BusSignal::Cc, at_ + kUnitIntervalPs / 2, !level_);
            level_ = !level_;
        }
        at_ += kUnitIntervalPs;
    }
    void toggle() {
        level_ = !level_;
        trace_.change(BusSignal::Cc, at_, level_);
    }

    sim::trace::BusTrace& trace_;
    uint64_t at_;
    bool level_ = false;
};

}  // namespace

uint32_t pd_crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void bmc_frame(sim::trace::BusTrace& trace, uint64_t start_ps, const uint8_t* data, size_t size) {
    BmcWriter w(trace, start_ps);
    w.preamble();
    for (uint8_t k : {kSync1, kSync1, kSync1, kSync2}) w.symbol(k);
    for (size_t i = 0; i < size; i++) w.byte(data[i]);
    const uint32_t crc = pd_crc32(data, size);
    for (int i = 0; i < 4; i++) w.byte(static_cast<uint8_t>(crc >> (8 * i)));
    w.symbol(kEop);
    w.end();
}

void bmc_hard_reset(sim::trace::BusTrace& trace, uint64_t start_ps) {
    BmcWriter w(trace, start_ps);
    w.preamble();
    for (uint8_t k : {kRst1, kRst1, kRst1, kRst2}) w.symbol(k);
    w.end();
}

}  // namespace sim::ucpd
