/*
 * Draws the LED panel as an RGB picture, three bytes per pixel, row by row. glass_duty copies the
 * duty of each LED colour out of the scan, and front_glass_rgb turns the duties into sRGB levels
 * and blends each LED's round dot into the panel background. The dot's shape is computed once per
 * picture and reused for every LED.
 */
#include <front_panel/front_glass.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim::front_panel {

namespace {

constexpr uint8_t kBackground = 8;  // the panel between the LEDs
constexpr uint8_t kUnlit = 28;      // an LED that is off
constexpr int kSub = 4;             // sub-samples per pixel and axis for the dot's edge

// Coverage of one LED's dot over its scale x scale cell, 0..kSub * kSub per pixel.
std::vector<uint8_t> dot_mask(unsigned scale) {
    std::vector<uint8_t> mask(size_t{scale} * scale);
    // The dot is 80 percent of the cell wide, which leaves background between neighbours. At scale
    // 10 it spans 1 to 9.
    const double c = scale / 2.0, r = 0.4 * scale;
    for (unsigned py = 0; py < scale; py++) {
        for (unsigned px = 0; px < scale; px++) {
            int n = 0;
            for (int j = 0; j < kSub; j++) {
                for (int i = 0; i < kSub; i++) {
                    const double dx = px + (i + 0.5) / kSub - c, dy = py + (j + 0.5) / kSub - c;
                    if (dx * dx + dy * dy <= r * r) n++;
                }
            }
            mask[size_t{py} * scale + px] = static_cast<uint8_t>(n);
        }
    }
    return mask;
}

}  // namespace

GlassDuty glass_duty(const PanelScan& scan) {
    GlassDuty d{};
    for (unsigned y = 0; y < kGlassHeight; y++) {
        for (unsigned x = 0; x < kGlassWidth; x++) {
            for (int c = 0; c < 3; c++) {
                // Colours stay in the scan's own order; front_glass_rgb swaps them.
                d[(y * kGlassWidth + x) * 3 + c] =
                    scan.glass(static_cast<int>(x), static_cast<int>(y), c);
            }
        }
    }
    return d;
}

uint8_t duty_to_srgb(uint16_t duty) {
    const double l = duty / 65535.0;
    // The sRGB transfer curve, with its straight part near black. Half duty, 32768, comes out as
    // 188, not 128.
    const double s = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
}

std::vector<uint8_t> front_glass_rgb(const GlassDuty& duty, unsigned scale) {
    if (scale == 0) throw std::invalid_argument("front glass: scale must be at least 1");
    const size_t w = size_t{kGlassWidth} * scale;
    std::vector<uint8_t> out(w * kGlassHeight * scale * 3, kBackground);
    const std::vector<uint8_t> mask = dot_mask(scale);
    constexpr int kFull = kSub * kSub;
    for (unsigned y = 0; y < kGlassHeight; y++) {
        for (unsigned x = 0; x < kGlassWidth; x++) {
            const uint16_t* led = &duty[(y * kGlassWidth + x) * 3];
            // RGB order on the picture; the chips' order is blue, green, red.
            const uint8_t rgb[3] = {std::max(kUnlit, duty_to_srgb(led[2])),
                                    std::max(kUnlit, duty_to_srgb(led[1])),
                                    std::max(kUnlit, duty_to_srgb(led[0]))};
            for (unsigned py = 0; py < scale; py++) {
                uint8_t* row = &out[((size_t{y} * scale + py) * w + size_t{x} * scale) * 3];
                for (unsigned px = 0; px < scale; px++) {
                    // At scale 1 the mask would cover only 12 of 16 samples and darken the single
                    // pixel, so the LED's full colour is used.
                    const int cover = scale == 1 ? kFull : mask[size_t{py} * scale + px];
                    for (int c = 0; c < 3; c++) {
                        // Adding half of kFull rounds to nearest, which works because rgb is at
                        // least kUnlit and the difference stays positive. Level 255 at cover 8
                        // gives 8 + (247 * 8 + 8) / 16 = 132.
                        row[px * 3 + c] = static_cast<uint8_t>(
                            kBackground + ((rgb[c] - kBackground) * cover + kFull / 2) / kFull);
                    }
                }
            }
        }
    }
    return out;
}

std::vector<uint8_t> front_glass_rgb(const PanelScan& scan, unsigned scale) {
    return front_glass_rgb(glass_duty(scan), scale);
}

}  // namespace sim::front_panel
