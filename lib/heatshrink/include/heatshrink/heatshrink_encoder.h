// LZSS encoder for the heatshrink bit stream (see heatshrink_decoder.h for
// the format). It encodes a whole buffer at once with a minimum-cost parse:
// for every position it finds the longest earlier match inside the window
// and then picks, by dynamic programming from the end, the sequence of
// literals and back-references with the fewest bits.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest output heatshrink_encode can produce for `size` input bytes.
size_t heatshrink_encode_bound(size_t size);

// Encodes `size` bytes of `in` into `out` (capacity `out_capacity`, at least
// heatshrink_encode_bound(size) is always enough). Returns false when the
// parameters are out of range (window 4..15, lookahead 3..window-1) or the
// output does not fit; *out_size receives the compressed length.
bool heatshrink_encode(const uint8_t* in, size_t size, uint8_t window_sz2, uint8_t lookahead_sz2,
                       uint8_t* out, size_t out_capacity, size_t* out_size);

// Cost in bits of the parse heatshrink_encode would write (without padding).
// Returns 0 for bad parameters.
uint64_t heatshrink_encode_cost_bits(const uint8_t* in, size_t size, uint8_t window_sz2,
                                     uint8_t lookahead_sz2);
