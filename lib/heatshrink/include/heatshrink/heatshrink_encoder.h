// LZSS encoder for the heatshrink bit stream (see heatshrink_decoder.h for
// the format). It encodes a whole buffer at once with a minimum-cost parse:
// for every position it finds the longest earlier match inside the window
// and then picks, by dynamic programming from the end, the sequence of
// literals and back-references with the fewest bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// The same bit stream, encoded piece by piece as the input arrives, so the
// memory it takes does not depend on the input's size (about 30 bytes per
// byte of one piece, some 32 MiB). Each piece gets the minimum-cost parse;
// back-references reach into the window's worth of the piece before it.
// An input no longer than one piece encodes exactly as heatshrink_encode.
class HeatshrinkStreamEncoder {
  public:
    // Receives the encoded bytes; returns false to stop the encoding.
    using Sink = std::function<bool(const uint8_t* data, size_t size)>;
    static constexpr size_t kPiece = size_t{1} << 20;

    HeatshrinkStreamEncoder(uint8_t window_sz2, uint8_t lookahead_sz2, Sink sink);
    ~HeatshrinkStreamEncoder();
    HeatshrinkStreamEncoder(const HeatshrinkStreamEncoder&) = delete;
    HeatshrinkStreamEncoder& operator=(const HeatshrinkStreamEncoder&) = delete;

    // False once the parameters are out of range or the sink refused bytes.
    bool ok() const { return ok_; }
    bool write(const uint8_t* data, size_t size);
    // Encodes what is left and the final partial byte.
    bool finish();

  private:
    struct Bits;
    void encode_piece();
    bool flush_output();

    uint8_t w_, l_;
    Sink sink_;
    bool ok_;
    std::vector<uint8_t> buffer_;  // history_ bytes of the last piece, then new input
    size_t history_ = 0;
    std::unique_ptr<Bits> bits_;
};
