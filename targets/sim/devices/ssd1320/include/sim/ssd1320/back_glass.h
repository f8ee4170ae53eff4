// The back glass as a person sees it: gray level n of the controller's
// picture shown as the RGB value n x 17 (0 black, 15 white), each pixel as a
// square of scale x scale.
#pragma once

#include <sim/ssd1320/ssd1320_model.h>

#include <cstdint>
#include <vector>

namespace sim::ssd1320 {

// RGB8, row-major, 160 * scale x 80 * scale pixels; scale must be at least 1.
std::vector<uint8_t> back_glass_rgb(const Ssd1320& panel, unsigned scale);

}  // namespace sim::ssd1320
