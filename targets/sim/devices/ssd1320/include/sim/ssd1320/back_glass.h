// The back glass as a person sees it: gray level n of the controller's
// picture shown as the RGB value n x 17 (0 black, 15 white), each pixel as a
// square of scale x scale.
#pragma once

#include <sim/ssd1320/ssd1320_model.h>

#include <cstdint>
#include <vector>

namespace sim::ssd1320 {

// RGB8, row-major, 160 * scale x 80 * scale pixels; a scale of 0 throws
// std::invalid_argument.
std::vector<uint8_t> back_glass_rgb(const Ssd1320& panel, unsigned scale);
// The same for a picture of 160 x 80 gray levels (0..15) as Ssd1320::picture() gives.
std::vector<uint8_t> back_glass_rgb(const std::vector<uint8_t>& levels, unsigned scale);

}  // namespace sim::ssd1320
