// The board's sliced CRC-32 against the firmware's 4-bit table loop: every
// length around the 16-byte step, every start alignment, and a continued
// register, on the same bytes.
#include "crc32_sliced.h"

#include <gtest/gtest.h>
#include <toolbox/crc32_calc.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Crc32Sliced, GivesTheFirmwareLoopsValueForEveryLengthAlignmentAndStart) {
    std::vector<uint8_t> data(4200);
    uint32_t x = 0x9E3779B9u;
    for (uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const size_t lengths[] = {0, 1, 3, 15, 16, 17, 31, 32, 33, 255, 511, 512, 513, 4099};
    const uint32_t starts[] = {0, 0xFFFFFFFFu, 0x12345678u};
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length : lengths) {
            for (uint32_t start : starts) {
                const uint8_t* p = data.data() + offset;
                EXPECT_EQ(sim::costs::crc32_sliced(start, p, length),
                          crc32_calc_buffer(start, p, length))
                    << "offset " << offset << ", length " << length << ", from " << start;
            }
        }
    }
    EXPECT_EQ(sim::costs::crc32_sliced(0, "123456789", 9), 0xCBF43926u);
}

}  // namespace
