// Feeds peer bytes to the Kermit sender: every input is a script of peer
// actions (well-formed answers, NAKs, Send-Init answers with arbitrary
// fields, raw noise). Whatever the peer does, the sender must never crash,
// never send a malformed packet, never exceed the negotiated limits, never
// send after it has given up, and never send more than a bounded number of
// packets per peer action.
#include <kermit.h>
#include <toka/core/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Io {
    std::vector<uint8_t> file;
    size_t position = 0;
    size_t sends = 0;
    uint8_t last_seq = 0;
    Kermit* kermit = nullptr;
};

int32_t fuzz_read(void* context, uint8_t* buffer, size_t size) {
    auto* io = static_cast<Io*>(context);
    const size_t n = std::min(size, io->file.size() - io->position);
    if (n) memcpy(buffer, io->file.data() + io->position, n);
    io->position += n;
    return static_cast<int32_t>(n);
}

[[noreturn]] void broken(const char*) { abort(); }

void check_packet(const uint8_t* p, size_t size, uint32_t limit) {
    if (size < 6 || p[0] != 0x01 || p[size - 1] != 0x0D) broken("frame");
    uint32_t sum = p[1] + p[2] + p[3];
    size_t start = 4;
    size_t n = static_cast<size_t>(kermit_unchar(p[1])) - 3;
    if (p[1] == kermit_tochar(0)) {
        if (p[4] < 32 || p[4] > 126 || p[5] < 32 || p[5] > 126) broken("length field");
        sum += p[4] + p[5];
        if (p[6] != kermit_block_check(sum)) broken("header check");
        sum += p[6];
        start = 7;
        n = kermit_unchar(p[4]) * 95U + kermit_unchar(p[5]) - 1U;
        if (n > limit) broken("data above the limit");
    }
    if (start + n + 2 != size) broken("length");
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = p[start + i];
        if ((b & 0x60) == 0 || b == 127) broken("raw control byte");
        sum += b;
    }
    if (p[start + n] != kermit_block_check(sum)) broken("check");
}

size_t fuzz_send(void* context, const uint8_t* data, size_t size) {
    auto* io = static_cast<Io*>(context);
    check_packet(data, size, kermit_get_max_ext_packet_length(io->kermit));
    io->last_seq = kermit_unchar(data[2]);
    io->sends++;
    return size;
}

std::vector<uint8_t> make_packet(uint8_t seq, uint8_t type, const uint8_t* data, size_t n) {
    std::vector<uint8_t> p{0x01, kermit_tochar(static_cast<uint32_t>(n + 3)), kermit_tochar(seq),
                           type};
    p.insert(p.end(), data, data + n);
    uint32_t sum = 0;
    for (size_t i = 1; i < p.size(); i++) sum += p[i];
    p.push_back(kermit_block_check(sum));
    p.push_back(0x0D);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = false;
    if (!initialised) {
        toka_log_init();
        toka_log_set_level(TokaLogLevelNone);
        initialised = true;
    }
    if (size < 2) return 0;
    Io io;
    // The first two bytes choose the file: its length and its fill pattern.
    io.file.resize(static_cast<size_t>(data[0]) * 97U);
    for (size_t i = 0; i < io.file.size(); i++) io.file[i] = static_cast<uint8_t>(i * data[1]);
    data += 2;
    size -= 2;

    static const KermitIo kio = {fuzz_read, fuzz_send};
    Kermit* kermit = kermit_alloc(&kio, &io);
    io.kermit = kermit;
    bool alive = kermit_start(kermit, 2);
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        const size_t sends_before = io.sends;
        std::vector<uint8_t> in;
        switch (op % 4) {
            case 0:    // ACK of the last packet, with up to 15 data bytes
            case 1: {  // NAK of the last packet
                const size_t n = std::min<size_t>(op >> 4, size - i);
                in = make_packet(io.last_seq, op % 4 == 0 ? 'Y' : 'N', data + i, n);
                i += n;
                break;
            }
            case 2: {  // Send-Init style answer: 13+ arbitrary fields
                const size_t n = std::min<size_t>(13 + (op >> 5), size - i);
                in = make_packet(io.last_seq, 'Y', data + i, n);
                i += n;
                break;
            }
            default: {  // raw bytes
                const size_t n = std::min<size_t>(1 + (op >> 2), size - i);
                in.assign(data + i, data + i + n);
                i += n;
                break;
            }
        }
        if (in.empty()) continue;
        const bool ok = kermit_feed_serial_data(kermit, in.data(), in.size());
        if (!alive && io.sends != sends_before) broken("sent after giving up");
        alive = alive && ok;
        // One peer action answers at most a handful of packets.
        if (io.sends - sends_before > in.size()) broken("runaway sending");
    }
    kermit_free(kermit);
    return 0;
}
