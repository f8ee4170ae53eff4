// The SiWx917 dialogue on the whole virtual board: the image boots with a
// service table of the test's own (the storage service on a card made with
// t36-card, the power stand-in, and a test service that runs the body on a
// firmware thread), the log on USART6 at its real speed as on the device,
// and the SiWx917 model attached to USART2 and its reset and boot-select
// lines. Each boot is a child process (the firmware keeps static state).
#pragma once

#include <sim/board/board.h>
#include <sim/siwx917/board_attach.h>
#include <sim_harness.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wifi_test {

struct WifiRun {
    sim::siwx917::Scenario module;
    // Files and folders put on the card ("/ext/...").
    std::map<std::string, std::vector<uint8_t>> ext_files;
    std::vector<std::string> ext_dirs;
    // Firmware thread ("UpdateExecutorSvc", 8 KiB of stack).
    std::function<void()> body;
    // In the child after the run, with the module still attached; may check
    // with gtest (failures are reported by the parent) and return a text
    // that comes back as WifiResult::after.
    std::function<std::string(sim::siwx917::Siwx917Attachment&, sim::uart::Uart& usart2)> after;
    uint64_t limit_ms = 30ull * 60 * 1000;
};

struct WifiResult {
    bool child_ok = false;
    std::string console;
    std::string after;
};

WifiResult run_wifi_board(const WifiRun& run);

// Runs `fn` in a forked child and returns its text; a child whose gtest
// checks failed, or that died, fails the test in the parent.
bool in_child(const std::function<std::string()>& fn, std::string* text);

// The Kermit packets in a byte stream (complete ones, from MARK to EOL).
struct WirePacket {
    char type;
    uint8_t seq;
    bool extended;
    std::vector<uint8_t> data;
    uint64_t first_byte_ns;
    uint64_t last_byte_ns;
};
std::vector<WirePacket> wire_packets(const std::vector<sim::siwx917::TxByte>& bytes);

size_t count_messages(const std::string& console, const std::string& tag, const std::string& text);
inline bool has_message(const WifiResult& r, const std::string& tag, const std::string& text) {
    return count_messages(r.console, tag, text) > 0;
}

}  // namespace wifi_test
