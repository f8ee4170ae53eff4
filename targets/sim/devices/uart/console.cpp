/*
 * Gathers a UART's bytes, taken from its write listener or as its line peer depending on the tap,
 * into a capture buffer, and hands them to byte sinks one by one and to line sinks once a newline
 * ends the line.
 */
#include <sim/cpu.h>
#include <sim/uart/uart.h>

namespace sim::uart {

Console::Console(Uart& uart, Tap tap) : uart_(uart), tap_(tap) {
    if (tap_ == Tap::Written) {
        uart_.set_write_listener([this](uint8_t byte, uint64_t cycle) { take(byte, cycle); });
    } else {
        uart_.set_peer(this);
    }
}

Console::~Console() {
    if (tap_ == Tap::Written) {
        uart_.set_write_listener(nullptr);
    } else {
        uart_.set_peer(nullptr);
    }
}

void Console::watch(uint8_t byte) {
    watched_.set(byte);
    // The new byte changes what quiet() answers, so the UART is told.
    if (tap_ == Tap::Line) uart_.peer_changed();
}

void Console::catch_up() {
    if (tap_ == Tap::Line) uart_.deliver(sim_now());
}

LinePeer::Quiet Console::quiet() const {
    // Every byte may come late but the watched ones.
    return Quiet{SIZE_MAX, -1, watched_};
}

void Console::take(const std::vector<PeerByte>& bytes) {
    for (const PeerByte& b : bytes) take(b.byte, b.cycle);
}

void Console::take(uint8_t byte, uint64_t cycle) {
    captured_.push_back(static_cast<char>(byte));
    for (auto& sink : byte_sinks_) sink(byte, cycle);
    if (byte == '\n') {
        // line_ is emptied before the sinks run. They get "ok" for "ok\r\n", while captured_ keeps
        // both end characters; text without a newline waits in line_.
        std::string line = line_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line_.clear();
        for (auto& sink : line_sinks_) sink(line, cycle);
    } else {
        line_.push_back(static_cast<char>(byte));
    }
}

}  // namespace sim::uart
