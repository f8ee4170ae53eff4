/*
 * Plays both the file and the far end of the serial line, so that a Kermit sender can be tested in
 * memory. The sender made by SenderFixture takes file bytes through memory_read and hands its
 * output to memory_send; both reach the shared MemoryIo through the context pointer. Tests build
 * replies with packet, ack, nak and init_fields, push them in through feed and take the recorded
 * output apart with parse_packet. LogCapture collects the log text for as long as it exists.
 */
#include "kermit_harness.h"

#include <gtest/gtest.h>
#include <toka/core/log.h>

#include <algorithm>
#include <cstring>

namespace t36_test {

namespace {
// The log works from its init on; the tests' sinks come and go per test.
class LogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { toka_log_init(); }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it.
const auto* const log_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);
}  // namespace

// The log holds this object's address until the destructor removes the same pair of callback and
// context, so the object must not move.
LogCapture::LogCapture() { toka_log_add_handler(TokaLogHandler{&LogCapture::sink, this}); }

LogCapture::~LogCapture() { toka_log_remove_handler(TokaLogHandler{&LogCapture::sink, this}); }

void LogCapture::sink(const uint8_t* data, size_t size, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    // Keep the text, drop the colour sequences.
    for (size_t i = 0; i < size; i++) {
        // For ESC followed by [31mOK, the inner loop stops on the m, the outer step passes it, and
        // OK is kept.
        if (data[i] == 0x1B) {
            while (i < size && data[i] != 'm') i++;
            continue;
        }
        self->buffer_.push_back(static_cast<char>(data[i]));
    }
}

bool LogCapture::contains(const std::string& text) const {
    return buffer_.find(text) != std::string::npos;
}

std::string LogCapture::text() const { return buffer_; }
void LogCapture::clear() { buffer_.clear(); }

SentPacket parse_packet(const std::vector<uint8_t>& raw) {
    SentPacket p;
    p.raw = raw;
    // Start, length, sequence, type, check and CR make six bytes even without data.
    if (raw.size() < 6 || raw[0] != 0x01) return p;
    p.seq = kermit_unchar(raw[2]);
    p.type = static_cast<char>(raw[3]);
    uint32_t sum = raw[1] + raw[2] + raw[3];
    size_t start;
    size_t n;
    bool ok = true;
    if (raw[1] == kermit_tochar(0)) {
        p.extended = true;
        if (raw.size() < 9) return p;
        sum += raw[4] + raw[5];
        ok = ok && raw[6] == kermit_block_check(sum);
        sum += raw[6];
        // The length has two base-95 digits and includes the block check: digits 10 and 53 give
        // 1003, hence 1002 data bytes.
        const size_t total = kermit_unchar(raw[4]) * 95U + kermit_unchar(raw[5]);
        start = 7;
        n = total - 1;
    } else {
        start = 4;
        n = kermit_unchar(raw[1]) - 3U;
    }
    // This also guards the copy below: a length of 2 in the short form wraps n around and cannot
    // match.
    if (raw.size() != start + n + 2) return p;
    p.data.assign(raw.begin() + static_cast<long>(start),
                  raw.begin() + static_cast<long>(start + n));
    for (uint8_t b : p.data) sum += b;
    ok = ok && raw[start + n] == kermit_block_check(sum) && raw[start + n + 1] == 0x0D;
    p.checks_ok = ok;
    return p;
}

std::vector<uint8_t> packet(uint8_t seq, char type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p;
    p.reserve(data.size() + 6);
    p.push_back(0x01);
    // The length counts sequence, type and check besides the data. One character holds at most 94,
    // so data must stay within 91 bytes.
    p.push_back(kermit_tochar(static_cast<uint32_t>(data.size() + 3)));
    p.push_back(kermit_tochar(seq));
    p.push_back(static_cast<uint8_t>(type));
    for (uint8_t b : data) p.push_back(b);
    uint32_t sum = 0;
    for (size_t i = 1; i < p.size(); i++) sum += p[i];
    p.push_back(kermit_block_check(sum));
    p.push_back(0x0D);
    return p;
}

std::vector<uint8_t> ack(uint8_t seq, const std::vector<uint8_t>& data) {
    return packet(seq, 'Y', data);
}
std::vector<uint8_t> nak(uint8_t seq) { return packet(seq, 'N'); }

// The fields are told apart by position alone. maxlx ends the list as two base-95 digits: 1000
// becomes 10 and 50.
std::vector<uint8_t> init_fields(uint8_t maxl, uint32_t maxlx) {
    return {kermit_tochar(maxl),
            kermit_tochar(5),
            kermit_tochar(0),
            0x40,
            kermit_tochar(13),
            '#',
            'N',
            '1',
            ' ',
            kermit_tochar(2),
            kermit_tochar(0),
            kermit_tochar(maxlx / 95),
            kermit_tochar(maxlx % 95)};
}

static int32_t memory_read(void* context, uint8_t* buffer, size_t size) {
    auto* mem = static_cast<MemoryIo*>(context);
    // Fires only when a read starts exactly at this offset; a negative value turns it off.
    if (mem->fail_read_at >= 0 && mem->position == static_cast<size_t>(mem->fail_read_at))
        return -1;
    const size_t n = std::min(size, mem->file.size() - mem->position);
    if (n) memcpy(buffer, mem->file.data() + mem->position, n);
    mem->position += n;
    return static_cast<int32_t>(n);
}

static size_t memory_send(void* context, const uint8_t* data, size_t size) {
    auto* mem = static_cast<MemoryIo*>(context);
    // With short_send_after at 2, the third and later sends accept and record only half.
    const size_t n = mem->sent.size() >= mem->short_send_after ? size / 2 : size;
    mem->sent.emplace_back(data, data + n);
    return n;
}

const KermitIo MemoryIo::io = {memory_read, memory_send};

SenderFixture::SenderFixture() : kermit(kermit_alloc(&MemoryIo::io, &mem)) {}
// The sender is freed before mem, which it still points to, is destroyed.
SenderFixture::~SenderFixture() { kermit_free(kermit); }

bool SenderFixture::feed(const std::vector<uint8_t>& bytes) {
    return kermit_feed_serial_data(kermit, bytes.data(), bytes.size());
}

}  // namespace t36_test
