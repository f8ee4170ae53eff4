// The back glass as a picture: every gray level n is n x 17 in red, green
// and blue, each pixel a scale x scale square, row by row.
#include <gtest/gtest.h>
#include <sim/ssd1320/back_glass.h>

#include <stdexcept>
#include <vector>

namespace {

TEST(BackGlass, LevelsAsSeenAtEachScale) {
    using sim::ssd1320::kHeight;
    using sim::ssd1320::kWidth;
    std::vector<uint8_t> levels(kWidth * kHeight);
    for (unsigned y = 0; y < kHeight; y++)
        for (unsigned x = 0; x < kWidth; x++) levels[y * kWidth + x] = (x + 3 * y) % 16;
    for (unsigned scale : {1u, 3u}) {
        SCOPED_TRACE(scale);
        const std::vector<uint8_t> rgb = sim::ssd1320::back_glass_rgb(levels, scale);
        const unsigned w = kWidth * scale, h = kHeight * scale;
        ASSERT_EQ(rgb.size(), size_t{w} * h * 3);
        size_t wrong = 0;
        for (unsigned y = 0; y < h; y++) {
            for (unsigned x = 0; x < w; x++) {
                const uint8_t want = levels[(y / scale) * kWidth + x / scale] * 17;
                const uint8_t* p = &rgb[(size_t{y} * w + x) * 3];
                wrong += p[0] != want || p[1] != want || p[2] != want;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_THROW(sim::ssd1320::back_glass_rgb(levels, 0), std::invalid_argument);
    levels.pop_back();
    EXPECT_THROW(sim::ssd1320::back_glass_rgb(levels, 1), std::invalid_argument);
}

}  // namespace
