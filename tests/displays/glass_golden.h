// Pictures of the panels' glass as a person sees them, and their comparison
// with the golden pictures tests/displays/golden/<screen>_<panel>.png.
// T36_UPDATE_GOLDEN=1 in the environment rewrites the golden pictures
// instead of comparing; every picture taken is also written to the build
// folder (displays_out/) for looking at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display_board.h"

namespace display_test {

struct GlassPicture {
    std::string panel;  // "back_glass"
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;  // RGB8, row-major
};

// One picture per panel: the back at scale 1, the front at scale 8.
std::vector<GlassPicture> glass_pictures(const DisplayModels& models);

// Compares with the golden picture of `screen`; empty when equal, otherwise
// what differs (size, the first differing pixels, a missing file).
std::string golden_compare(const std::string& screen, const GlassPicture& picture);

}  // namespace display_test
