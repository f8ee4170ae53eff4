/*
 * Builds small RGBA clips in memory, each a list of whole pictures. Every generator starts from an
 * opaque black picture, writes pixels through one shared setter and appends copies to its result.
 * The noise clip keeps painting on a single picture, so its frames differ only in part. Random
 * content comes from a fixed or given seed, which lets a failing case be repeated.
 */
#include "frames.h"

#include <cmath>
#include <random>

namespace anim_test {

static void set(AnimSourceFrame& f, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b,
                uint8_t a = 255) {
    // Nothing checks the range here: callers must keep x below w and y below h.
    uint8_t* p = &f.rgba[(size_t(y) * f.w + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

static AnimSourceFrame blank(uint32_t w, uint32_t h) {
    AnimSourceFrame f{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 0)};
    for (size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 255;
    return f;
}

std::vector<AnimSourceFrame> spinner_frames(uint32_t size, uint32_t frames, bool grey) {
    std::vector<AnimSourceFrame> out;
    // Size 16 gives centre 7.5 and radius 6.8, so rounded coordinates stay within 1 to 14.
    const double c = (size - 1) / 2.0, radius = size / 2.0 - 1.2;
    for (uint32_t f = 0; f < frames; f++) {
        AnimSourceFrame pic = blank(size, size);
        for (int t = 0; t < 4; t++) {  // head and three tail dots
            double angle = 2 * M_PI * (double(f) / frames) - t * 0.5;
            uint32_t x = uint32_t(std::lround(c + radius * std::cos(angle)));
            uint32_t y = uint32_t(std::lround(c + radius * std::sin(angle)));
            // Levels run 240, 176, 112, 48, so even the last dot stands out from black.
            uint8_t level = uint8_t(240 - t * 64);
            if (grey)
                set(pic, x, y, level, level, level);
            else
                set(pic, x, y, level, uint8_t(level / 3), 0);
        }
        out.push_back(pic);
    }
    return out;
}

std::vector<AnimSourceFrame> scrolling_text_frames(uint32_t frames) {
    // A band of "glyphs": 5-pixel-wide columns of a fixed pseudo-random
    // pattern with one blank column between letters.
    std::mt19937 rng(7);
    // The last frame reads up to column 70 + frames, hence the extra width.
    const uint32_t text_w = 72 + frames;
    std::vector<uint16_t> columns(text_w);
    for (uint32_t x = 0; x < text_w; x++)
        columns[x] = x % 6 == 5 ? 0 : uint16_t((rng() & 0x3FF) << 3);
    std::vector<AnimSourceFrame> out;
    for (uint32_t f = 0; f < frames; f++) {
        AnimSourceFrame pic = blank(72, 16);
        for (uint32_t x = 0; x < 72; x++)
            for (uint32_t y = 0; y < 16; y++)
                if (columns[x + f] >> y & 1) set(pic, x, y, 255, 255, 255);
        out.push_back(pic);
    }
    return out;
}

std::vector<AnimSourceFrame> fade_frames(uint32_t frames) {
    std::vector<AnimSourceFrame> out;
    for (uint32_t f = 0; f < frames; f++) {
        AnimSourceFrame pic = blank(160, 80);
        // With 16 frames the peak runs 0 to 7, then 7 to 0, so the middle two frames are
        // identical.
        uint32_t peak = f < frames / 2 ? f : frames - 1 - f;
        for (uint32_t y = 0; y < 80; y++)
            for (uint32_t x = 0; x < 160; x++) {
                uint32_t level = (x * 16 / 160) * peak * 2 / frames;
                uint8_t v = uint8_t(std::min<uint32_t>(level, 15) * 16);
                set(pic, x, y, v, v, v);
            }
        out.push_back(pic);
    }
    return out;
}

std::vector<AnimSourceFrame> noise_frames(uint32_t w, uint32_t h, uint32_t frames, bool alpha,
                                          uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<AnimSourceFrame> out;
    AnimSourceFrame pic = blank(w, h);
    for (uint32_t f = 0; f < frames; f++) {
        // A share of 0 repeats the previous picture; frame 0 ignores the share and fills every
        // pixel.
        uint32_t share = rng() % 100;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                if (f == 0 || rng() % 100 < share)
                    set(pic, x, y, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()),
                        alpha ? uint8_t(rng()) : 255);
        out.push_back(pic);
    }
    return out;
}

}  // namespace anim_test
