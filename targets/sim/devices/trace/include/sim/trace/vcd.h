// A pin-level trace of the board's serial buses, written as a VCD file:
// SCL and SDA of I2C1, SCLK, MOSI, CS and D/C of SPI1, and the USB-PD CC
// line as BMC.
//
// Bus models hand in every level change with its time in picoseconds of
// virtual time (finer than a CPU cycle, so an 80 MHz clock keeps its two
// edges per bit). Models reconstruct a byte's waveform when they know its
// timing, not always in time order, so changes are kept and sorted when the
// file is written (timescale 1 ns).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::trace {

enum class BusSignal : uint8_t { Scl, Sda, Sclk, Mosi, Cs, Dc, Cc, kCount };

// Picoseconds of virtual time at a CPU cycle.
constexpr uint64_t cycle_ps(uint64_t cycle) { return cycle * 6250; }

class BusTrace {
  public:
    BusTrace();
    // A level change; a change to the level a signal already has at that
    // point is harmless.
    void change(BusSignal signal, uint64_t ps, bool level);
    size_t changes() const { return changes_.size(); }
    // The VCD text of everything so far.
    std::string vcd() const;
    // Writes the VCD file whole (temporary file, then rename); false with
    // `error` set when it cannot be written.
    bool write_file(const std::string& path, std::string* error) const;
    // Whether `path` can be created (checked before a run starts).
    static bool can_write(const std::string& path, std::string* error);

  private:
    struct Change {
        uint64_t ps;
        uint32_t order;
        BusSignal signal;
        bool level;
    };
    std::vector<Change> changes_;
};

}  // namespace sim::trace
