// The front glass as a person sees it: every LED of the 72 x 16 matrix a round
// dot on a dark background, its colour the PWM duty the chips drive, turned
// from linear light into sRGB. Used for pictures of the board's front panel.
#pragma once

#include <front_panel/panel_scan.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sim::front_panel {

constexpr unsigned kGlassWidth = 72;
constexpr unsigned kGlassHeight = 16;

// PWM value (0..65535) of every LED: index (y * 72 + x) * 3 + colour, colour 0
// blue, 1 green, 2 red (the chips' colour order), row 0 on top.
using GlassDuty = std::array<uint16_t, kGlassWidth * kGlassHeight * 3>;

// What the glass shows now: zero everywhere while the scan or the outputs are off.
GlassDuty glass_duty(const PanelScan& scan);

// A duty of 0..65535 (linear light) as an 8-bit sRGB value.
uint8_t duty_to_srgb(uint16_t duty);

// The picture, 72 * scale by 16 * scale pixels, RGB8 (red, green, blue), row
// by row. At scale 1 each LED is one pixel; from scale 2 on each LED is an
// anti-aliased dot 0.8 pitches across on a dark background, and an unlit LED
// stays faintly visible. A scale of 0 throws std::invalid_argument.
std::vector<uint8_t> front_glass_rgb(const GlassDuty& duty, unsigned scale);
std::vector<uint8_t> front_glass_rgb(const PanelScan& scan, unsigned scale);

}  // namespace sim::front_panel
