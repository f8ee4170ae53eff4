// Frames to the animation file format, choosing per frame the smallest of
// every mask and pixel encoding.
#pragma once

#include <anim_file/anim_file_format.h>

#include <cstdint>
#include <string>
#include <vector>

// One frame: w x h pixels of red, green, blue, alpha, rows top to bottom.
struct AnimSourceFrame {
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<uint8_t> rgba;
};

struct AnimSectionSpec {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;  // inclusive
};

struct AnimEncodeOptions {
    uint8_t fps = 10;
    AnimFileColorFormat color_format = AnimFileColorFormatBgr888;
    bool exact = false;                     // refuse Gray4 levels that need rounding
    bool flatten = false;                   // composite translucent pixels onto black
    std::vector<AnimSectionSpec> sections;  // besides "default"
    // For comparisons: every frame with this one (mask, pixel) pair and the
    // mask exactly the changed pixels; a mask of FullyBlack means "choose".
    AnimFileMaskEncoding fixed_mask = AnimFileMaskEncodingFullyBlack;
    AnimFilePixelEncoding fixed_pixel = AnimFilePixelEncodingRaw;
};

struct AnimEncodeReport {
    size_t quantised_pixels = 0;  // Gray4 levels rounded to the nearest step
    std::vector<uint32_t> frame_bytes;
};

// False with a message naming the frame when the frames cannot be encoded.
bool anim_encode(const std::vector<AnimSourceFrame>& frames, const AnimEncodeOptions& options,
                 std::vector<uint8_t>* file, AnimEncodeReport* report, std::string* err);

// The pixels as the decoder leaves them (blue, green, red, alpha) after the
// colour format's conversion; false if the frame cannot be stored.
bool anim_encode_convert(const AnimSourceFrame& frame, const AnimEncodeOptions& options,
                         std::vector<uint32_t>* pixels, size_t* quantised, std::string* err);

// The QOI chunk stream of BGRA pixels (no header, no end marker), and the
// block run-length stream of bytes; exposed for the peer tests.
std::vector<uint8_t> anim_encode_qoi(const std::vector<uint32_t>& bgra);
std::vector<uint8_t> anim_encode_rle(const std::vector<uint8_t>& bytes, size_t block);
