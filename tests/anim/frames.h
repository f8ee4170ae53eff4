// Source frames for the round trips and benchmarks: small pictures that
// look like the assets (spinner, scrolling text, fade) and noise.
#pragma once

#include <cstdint>
#include <vector>

#include "anim_encode.h"

namespace anim_test {

// 8 x 8 (or size x size) opaque spinner: a bright head and a fading tail
// going round, `frames` steps per turn.
std::vector<AnimSourceFrame> spinner_frames(uint32_t size, uint32_t frames, bool grey);
// 72 x 16 text-like columns scrolling left one pixel per frame.
std::vector<AnimSourceFrame> scrolling_text_frames(uint32_t frames);
// 160 x 80 grey gradient fading in and out over the 16 levels.
std::vector<AnimSourceFrame> fade_frames(uint32_t frames);
// Random pixels (with alpha when `alpha`), each frame changing a random share.
std::vector<AnimSourceFrame> noise_frames(uint32_t w, uint32_t h, uint32_t frames, bool alpha,
                                          uint32_t seed);

}  // namespace anim_test
