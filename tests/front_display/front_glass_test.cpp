// The glass picture: duty to sRGB, where each LED lands, its colour order and
// the round dot on the dark background.
#include <front_panel/front_glass.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using sim::front_panel::front_glass_rgb;
using sim::front_panel::GlassDuty;

constexpr unsigned kW = sim::front_panel::kGlassWidth;

void set_led(GlassDuty& d, unsigned x, unsigned y, uint16_t b, uint16_t g, uint16_t r) {
    d[(y * kW + x) * 3 + 0] = b;
    d[(y * kW + x) * 3 + 1] = g;
    d[(y * kW + x) * 3 + 2] = r;
}

struct Px {
    uint8_t r, g, b;
    bool operator==(const Px& o) const { return r == o.r && g == o.g && b == o.b; }
};
Px at(const std::vector<uint8_t>& pic, unsigned scale, unsigned px, unsigned py) {
    const size_t i = (size_t{py} * kW * scale + px) * 3;
    return {pic[i], pic[i + 1], pic[i + 2]};
}

TEST(FrontGlass, DutyToSrgb) {
    struct Case {
        uint16_t duty;
        uint8_t srgb;
    };
    // 0.5 linear is 0.7354 in sRGB; 100/65535 lies on the linear segment (x 12.92).
    const Case cases[] = {{0, 0}, {100, 5}, {32768, 188}, {65535, 255}};
    for (const Case& c : cases) EXPECT_EQ(sim::front_panel::duty_to_srgb(c.duty), c.srgb) << c.duty;
}

TEST(FrontGlass, LedPlacementAndColourOrder) {
    // One LED per colour at places a swapped axis or a mirrored row would miss.
    GlassDuty d{};
    set_led(d, 70, 1, 0, 0, 65535);  // red
    set_led(d, 0, 15, 0, 65535, 0);  // green
    set_led(d, 33, 9, 65535, 0, 0);  // blue
    for (unsigned scale : {1u, 6u}) {
        const std::vector<uint8_t> pic = front_glass_rgb(d, scale);
        ASSERT_EQ(pic.size(), size_t{72} * scale * 16 * scale * 3);
        const unsigned mid = scale / 2;
        EXPECT_EQ(at(pic, scale, 70 * scale + mid, 1 * scale + mid), (Px{255, 28, 28})) << scale;
        EXPECT_EQ(at(pic, scale, 0 * scale + mid, 15 * scale + mid), (Px{28, 255, 28})) << scale;
        EXPECT_EQ(at(pic, scale, 33 * scale + mid, 9 * scale + mid), (Px{28, 28, 255})) << scale;
        EXPECT_EQ(at(pic, scale, 1 * scale + mid, 1 * scale + mid), (Px{28, 28, 28}));  // unlit
    }
}

TEST(FrontGlass, RoundDotOnDarkBackground) {
    GlassDuty d{};
    set_led(d, 10, 4, 65535, 65535, 65535);
    constexpr unsigned s = 10;
    const std::vector<uint8_t> pic = front_glass_rgb(d, s);
    const unsigned x0 = 10 * s, y0 = 4 * s;
    // Corners of the cell and the gap to the next LED are background; the
    // centre and the points 0.3 pitch out on both axes are fully lit.
    for (auto [px, py] : {std::pair{0u, 0u}, {s - 1, 0u}, {0u, s - 1}, {s - 1, s - 1}}) {
        EXPECT_EQ(at(pic, s, x0 + px, y0 + py), (Px{8, 8, 8})) << px << "," << py;
    }
    for (auto [px, py] : {std::pair{5u, 5u}, {2u, 5u}, {7u, 5u}, {5u, 2u}, {5u, 7u}}) {
        EXPECT_EQ(at(pic, s, x0 + px, y0 + py), (Px{255, 255, 255})) << px << "," << py;
    }
    // The dot is round: a diagonal point as far out as a lit axial one is not fully lit.
    EXPECT_LT(at(pic, s, x0 + 2, y0 + 2).r, 255);
    // Its edge is anti-aliased, and the picture is symmetric about the centre.
    bool partial = false;
    for (unsigned py = 0; py < s; py++) {
        for (unsigned px = 0; px < s; px++) {
            const Px p = at(pic, s, x0 + px, y0 + py);
            partial |= p.r > 8 && p.r < 255;
            EXPECT_EQ(p, at(pic, s, x0 + s - 1 - px, y0 + py));
            EXPECT_EQ(p, at(pic, s, x0 + px, y0 + s - 1 - py));
        }
    }
    EXPECT_TRUE(partial);
}

TEST(FrontGlass, ScaleZeroIsRefused) {
    EXPECT_THROW(front_glass_rgb(GlassDuty{}, 0), std::invalid_argument);
}

}  // namespace
