// The board's memcpy and memmove (the wrappers firmware calls are routed
// through) against the C library's, for every length around their short-block
// path and every overlap of source and destination.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" void* t36_cost_memcpy(void* to, const void* from, size_t n);
extern "C" void* t36_cost_memmove(void* to, const void* from, size_t n);

namespace {

// Byte i holds i * 7 + 1 modulo 256, so values repeat only after 256 bytes. The largest buffer
// here is 40 + 144 = 184 bytes, so a byte moved to the wrong place cannot match by chance.
std::vector<uint8_t> numbered(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

TEST(CostCopy, MemmoveMovesEveryLengthAndOverlapAsTheLibraryDoes) {
    constexpr size_t kPad = 48;
    for (size_t n = 0; n <= 40; n++) {
        // The destination stays at 48 while the source goes from 48 below it to 48 above. With n
        // at most 40 this takes in each partial overlap in both directions, from == to, and ranges
        // that do not touch.
        for (size_t from = 0; from <= 2 * kPad; from++) {
            std::vector<uint8_t> got = numbered(n + 3 * kPad);
            std::vector<uint8_t> want = got;
            const size_t to = kPad;
            void* r = t36_cost_memmove(got.data() + to, got.data() + from, n);
            std::memmove(want.data() + to, want.data() + from, n);
            ASSERT_EQ(r, got.data() + to);
            ASSERT_EQ(got, want) << n << " bytes from offset " << from << " to " << to;
        }
    }
}

TEST(CostCopy, MemcpyCopiesEveryLengthAndTouchesNothingElse) {
    for (size_t n = 0; n <= 40; n++) {
        const std::vector<uint8_t> source = numbered(n + 8);
        for (size_t at = 0; at < 8; at++) {
            // The 0xEE bytes before and behind the target show a stray write. At at = 7 the copy
            // ends at n + 7, leaving 9 of them behind it.
            std::vector<uint8_t> got(n + 16, 0xEE);
            std::vector<uint8_t> want = got;
            // The source offset falls as the target offset rises, which varies their relative
            // alignment. At at = 0 the read ends exactly at the end of source.
            void* r = t36_cost_memcpy(got.data() + at, source.data() + (8 - at), n);
            std::memcpy(want.data() + at, source.data() + (8 - at), n);
            ASSERT_EQ(r, got.data() + at);
            ASSERT_EQ(got, want) << n << " bytes at " << at;
        }
    }
}

}  // namespace
