/*
 * Turns the panel's gray levels into an enlarged RGB8 image: one overload fetches the picture and
 * passes it to the other, which checks its input, paints one output row per source row and copies
 * that row down to fill the square.
 */
#include <sim/ssd1320/back_glass.h>

#include <algorithm>
#include <stdexcept>

namespace sim::ssd1320 {

std::vector<uint8_t> back_glass_rgb(const Ssd1320& panel, unsigned scale) {
    return back_glass_rgb(panel.picture(), scale);
}

std::vector<uint8_t> back_glass_rgb(const std::vector<uint8_t>& levels, unsigned scale) {
    if (scale == 0) throw std::invalid_argument("back_glass_rgb: scale 0");
    if (levels.size() != size_t{kWidth} * kHeight)
        throw std::invalid_argument("back_glass_rgb: not a 160 x 80 picture");
    const size_t width = size_t{kWidth} * scale;
    std::vector<uint8_t> rgb(width * kHeight * scale * 3);
    for (unsigned y = 0; y < kHeight; y++) {
        uint8_t* row = &rgb[size_t{y} * scale * width * 3];
        for (unsigned x = 0; x < kWidth; x++) {
            // 15 x 17 = 255, so the sixteen levels span the whole byte; a level of 16 would wrap
            // to 16 in the cast.
            const uint8_t v = static_cast<uint8_t>(levels[y * kWidth + x] * 17);
            for (unsigned i = 0; i < scale * 3; i++) row[(size_t{x} * scale) * 3 + i] = v;
        }
        // Row 0 of the block is already painted, so a scale of 1 copies nothing.
        for (unsigned r = 1; r < scale; r++) std::copy(row, row + width * 3, row + r * width * 3);
    }
    return rgb;
}

}  // namespace sim::ssd1320
