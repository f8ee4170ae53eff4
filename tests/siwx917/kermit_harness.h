// Test helpers around the Kermit sender: a file in memory, the packets it
// sends, a parser for them, and a capture of the log lines.
#pragma once

#include <kermit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace t36_test {

// Captures every log line (without colour sequences) while it exists.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string& text) const;
    std::string text() const;
    void clear();

  private:
    static void sink(const uint8_t* data, size_t size, void* context);
    std::string buffer_;
};

struct SentPacket {
    std::vector<uint8_t> raw;
    bool extended = false;
    uint8_t seq = 0;
    char type = 0;
    std::vector<uint8_t> data;
    bool checks_ok = false;  // block checks (and header check) and EOL as they must be
};

SentPacket parse_packet(const std::vector<uint8_t>& raw);
std::vector<uint8_t> packet(uint8_t seq, char type, const std::vector<uint8_t>& data = {});
std::vector<uint8_t> ack(uint8_t seq, const std::vector<uint8_t>& data = {});
std::vector<uint8_t> nak(uint8_t seq);
// The 13 Send-Init fields a receiver answers with, for the given maximums.
std::vector<uint8_t> init_fields(uint8_t maxl, uint32_t maxlx);

// The sender's I/O against memory: a file to read and the packets sent.
struct MemoryIo {
    std::vector<uint8_t> file;
    size_t position = 0;
    int32_t fail_read_at = -1;           // a read at this position returns -1
    size_t short_send_after = SIZE_MAX;  // sends after this many succeed partly
    std::vector<std::vector<uint8_t>> sent;

    static const KermitIo io;
};

// A sender bound to a MemoryIo, freed with the fixture.
struct SenderFixture {
    MemoryIo mem;
    Kermit* kermit;
    SenderFixture();
    ~SenderFixture();
    bool feed(const std::vector<uint8_t>& bytes);
    SentPacket last() const { return parse_packet(mem.sent.back()); }
};

}  // namespace t36_test
