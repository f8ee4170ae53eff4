// Hand-made animation files for the decoder tests: every field settable, so
// that each check can be broken on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anim_test {

struct Section {
    uint32_t start;
    uint32_t end;
    int64_t frame_offs = -1;  // -1: the offset of frame `start`
    std::string name;
};

struct Frame {
    uint8_t joint_encoding;
    std::vector<uint8_t> mask;  // bytes
    uint32_t mask_bits = 0;
    std::vector<uint8_t> pixels;
};

struct Builder {
    uint8_t width = 2, height = 1, color_format = 0, fps = 10, flags = 0;
    int32_t max_mask_length = -1;   // -1: computed
    int32_t max_pixel_length = -1;  // -1: computed
    int64_t section_count = -1;     // -1: the records
    int64_t frame_count = -1;       // -1: the frames
    std::vector<Section> sections;  // empty: one "default" over every frame
    std::vector<Frame> frames;
    std::vector<uint8_t> trailing_section_bytes;

    std::vector<uint8_t> build() const;
};

// Offset of frame i in a built file.
uint32_t frame_offset(const std::vector<uint8_t>& file, uint32_t index);

}  // namespace anim_test
