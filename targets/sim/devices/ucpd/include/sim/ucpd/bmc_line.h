// The CC line's waveform: USB Power Delivery frames as biphase mark code at
// 300 kbit/s (preamble, ordered set, 4b5b symbols, CRC-32, EOP), handed to a
// bus trace as level changes.
#pragma once

#include <sim/trace/vcd.h>

#include <cstddef>
#include <cstdint>

namespace sim::ucpd {

// One unit interval (bit time) at 300 kbit/s, in picoseconds.
inline constexpr uint64_t kUnitIntervalPs = 3333333;

// CRC-32 of a frame's header and data objects, as it goes on the wire.
uint32_t pd_crc32(const uint8_t* data, size_t size);

// A frame with the SOP ordered set starting at `start_ps`: preamble, SOP,
// `size` bytes, their CRC-32, EOP, then the line back to idle (low).
void bmc_frame(sim::trace::BusTrace& trace, uint64_t start_ps, const uint8_t* data, size_t size);
// Hard Reset signalling starting at `start_ps`: preamble and the Hard Reset
// ordered set.
void bmc_hard_reset(sim::trace::BusTrace& trace, uint64_t start_ps);

}  // namespace sim::ucpd
