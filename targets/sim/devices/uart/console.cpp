#include <sim/uart/uart.h>

namespace sim::uart {

Console::Console(Uart& uart) {
    uart.add_listener([this](uint8_t byte, uint64_t cycle) { take(byte, cycle); });
}

void Console::take(uint8_t byte, uint64_t cycle) {
    captured_.push_back(static_cast<char>(byte));
    for (auto& sink : byte_sinks_) sink(byte, cycle);
    if (byte == '\n') {
        std::string line = line_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line_.clear();
        for (auto& sink : line_sinks_) sink(line, cycle);
    } else {
        line_.push_back(static_cast<char>(byte));
    }
}

}  // namespace sim::uart
