/*
 * Collects level changes and renders them as Value Change Dump text. Recording only appends;
 * rendering sorts a copy, so changes may arrive in any time order and the text can be produced
 * repeatedly. Saving writes that text to a temporary file beside the target and renames it into
 * place, and the advance check probes the same temporary name.
 */
#include <sim/trace/vcd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::trace {

namespace {

// This table and the two below are indexed by BusSignal and must keep its order and length.
constexpr const char* kNames[] = {"scl", "sda", "sclk", "mosi", "cs", "dc", "cc"};
constexpr char kIds[] = {'!', '"', '#', '$', '%', '&', '\''};
// Idle levels: the I2C lines pulled up, the SPI clock idle high (mode 3),
// chip select released, the CC line idle low.
constexpr bool kInitial[] = {true, true, true, false, true, false, false};
constexpr size_t kSignals = static_cast<size_t>(BusSignal::kCount);

}  // namespace

BusTrace::BusTrace() { changes_.reserve(4096); }

void BusTrace::change(BusSignal signal, uint64_t ps, bool level) {
    // The running index breaks ties, as std::sort is not stable: of two changes at the same ps,
    // the one handed in last sets the final level.
    changes_.push_back(Change{ps, static_cast<uint32_t>(changes_.size()), signal, level});
}

std::string BusTrace::vcd() const {
    std::vector<Change> sorted = changes_;
    std::sort(sorted.begin(), sorted.end(), [](const Change& a, const Change& b) {
        return a.ps != b.ps ? a.ps < b.ps : a.order < b.order;
    });
    std::string out;
    out += "$timescale 1 ns $end\n$scope module board $end\n";
    for (size_t i = 0; i < kSignals; ++i) {
        out += "$var wire 1 ";
        out += kIds[i];
        out += ' ';
        out += kNames[i];
        out += " $end\n";
    }
    out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    bool level[kSignals];
    for (size_t i = 0; i < kSignals; ++i) {
        level[i] = kInitial[i];
        out += level[i] ? '1' : '0';
        out += kIds[i];
        out += '\n';
    }
    out += "$end\n";
    uint64_t stamp = 0;
    char line[32];
    for (const Change& c : sorted) {
        const size_t s = static_cast<size_t>(c.signal);
        // Skipped before any time stamp is written, so a repeated level leaves nothing in the
        // file.
        if (level[s] == c.level) continue;
        level[s] = c.level;
        // Rounds to the nearest nanosecond: 6250 ps gives 6, 6500 ps gives 7. Changes that fall on
        // the same value share one stamp.
        const uint64_t ns = (c.ps + 500) / 1000;
        if (ns != stamp) {
            std::snprintf(line, sizeof line, "#%llu\n", static_cast<unsigned long long>(ns));
            out += line;
            stamp = ns;
        }
        out += c.level ? '1' : '0';
        out += kIds[s];
        out += '\n';
    }
    // A last time stamp 2 ms on, so that a reader sees the final levels
    // last and a decoder that ends a frame on an idle line (USB-PD after
    // 1 ms) sees the last one end.
    std::snprintf(line, sizeof line, "#%llu\n", static_cast<unsigned long long>(stamp + 2000000));
    out += line;
    return out;
}

bool BusTrace::can_write(const std::string& path, std::string* error) {
    // Probing the temporary name leaves an existing file at `path` untouched.
    const std::string probe = path + ".tmp";
    FILE* f = std::fopen(probe.c_str(), "wb");
    if (f == nullptr) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

bool BusTrace::write_file(const std::string& path, std::string* error) const {
    const std::string text = vcd();
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closed even after a short write, and its result counts, since buffered data may fail to
    // reach the disk only here.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim::trace
