// Drives the USB-PD sink on the virtual board with a script of PHY events:
// received frames of any length, header and objects (extended ones and
// repeated message IDs included), hard resets, CC changes, receive errors,
// stray and lost transmit ends, at arbitrary virtual times. Then the cable is pulled
// and a well-behaved 5 V/9 V source is plugged in: whatever came before,
// the sink must not crash or hang and the source must get its 9 V contract
// without seeing a protocol violation.
#include <pd_harness.h>
#include <sim/cpu.h>

#include <cstdio>
#include <cstdlib>

namespace {

using power_test::PdOutcome;
using power_test::PdRun;

// The input's bytes, then (so that short inputs still make long scripts) a
// pseudo-random continuation seeded from them.
class Script {
  public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {
        for (size_t i = 0; i < size; i++) seed_ = (seed_ ^ data[i]) * 0x100000001B3ULL;
    }
    uint8_t byte() {
        if (at_ < size_) return data_[at_++];
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        return static_cast<uint8_t>(seed_ >> 24);
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    uint64_t seed_ = 0xCBF29CE484222325ULL;
};

// A frame that mostly looks like a source's (power role source, data role
// DFP), with any type, ID, object count and extended bit.
std::vector<uint8_t> message(Script& s) {
    const uint8_t flags = s.byte();
    uint16_t header = static_cast<uint16_t>(s.byte() | (s.byte() << 8));
    if (flags & 1) header |= (1 << 5) | (1 << 8);
    const uint8_t objects = (header >> 12) & 7;
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    size_t length = 2 + 4U * objects;
    if (flags & 2) length = s.byte() % 40;  // a size that need not match
    while (bytes.size() < length) bytes.push_back(s.byte());
    bytes.resize(length);
    return bytes;
}

[[noreturn]] void broken(const char* what, const PdOutcome& o) {
    fprintf(stderr, "%s\n%s\n", what, o.explain().c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script s(data, size);
    PdRun run;
    run.plug_at_ms = 1000000;  // the good source comes last (below)
    uint32_t at_ms = 5;
    const int steps = 8 + s.byte() % 57;
    for (int step = 0; step < steps; step++) {
        const uint8_t op = s.byte();
        at_ms += s.byte() % 32;
        switch (op % 8) {
            case 0: {
                const uint8_t ord_set = (op >> 3) % 4 == 0 ? (op >> 5) : 0;
                const auto frame = message(s);
                run.actions.emplace_back(
                    at_ms, [ord_set, frame](PdOutcome& o) { o.port.inject_rx(ord_set, frame); });
                break;
            }
            case 1:
                run.actions.emplace_back(at_ms, [](PdOutcome& o) { o.port.hard_reset(); });
                break;
            case 2: {
                const uint8_t cc = s.byte();
                run.actions.emplace_back(
                    at_ms, [cc](PdOutcome& o) { o.port.cc_levels(cc & 3, (cc >> 2) & 3); });
                break;
            }
            case 3:
                run.actions.emplace_back(at_ms, [](PdOutcome& o) { o.port.inject_rx_error(); });
                break;
            case 4: {
                const auto result = static_cast<PdTxResult>(s.byte() % 4);
                run.actions.emplace_back(at_ms,
                                         [result](PdOutcome& o) { o.port.inject_tx_done(result); });
                break;
            }
            case 5: {
                // A burst of the same message (retries, duplicates, floods).
                const auto frame = message(s);
                const uint8_t count = s.byte() % 24;
                run.actions.emplace_back(at_ms, [frame, count](PdOutcome& o) {
                    for (uint8_t i = 0; i < count; i++) o.port.inject_rx(0, frame);
                });
                break;
            }
            case 6: {
                // The end of the sink's next transmission of some type is
                // never reported (a lost interrupt).
                const uint8_t type = s.byte();
                run.actions.emplace_back(at_ms, [type](PdOutcome& o) {
                    o.port.lose_tx_done = {static_cast<uint8_t>(type & 0x1F), (type & 0x80) != 0,
                                           1};
                });
                break;
            }
            default:
                at_ms += s.byte() * 2U;  // a quiet stretch (timers run)
                break;
        }
    }
    // Pull the cable long enough for the CC poll to see it, then the good
    // source.
    run.actions.emplace_back(at_ms + 10, [](PdOutcome& o) {
        o.port.lose_tx_done.count = 0;
        o.port.cc_levels(0, 0);
    });
    const uint32_t plug_ms = at_ms + 700;
    run.actions.emplace_back(plug_ms, [](PdOutcome& o) { o.source->plug(); });
    run.run_ms = plug_ms + 1500;

    auto o = power_test::run_pd(run);
    // PD_FUZZ_TRACE=1 prints the whole run of a reproduced input.
    if (getenv("PD_FUZZ_TRACE")) fprintf(stderr, "%s\n", o->explain().c_str());
    if (o->run.end != core_b::RunEnd::Finished) broken("the run did not finish", *o);
    if (!o->source->violations().empty()) broken("protocol violation", *o);
    if (o->source->contract().millivolts != 9000) broken("no 9 V contract", *o);
    if (o->reports.empty() || o->reports.back().millivolts != 9000) broken("9 V not reported", *o);
    return 0;
}
