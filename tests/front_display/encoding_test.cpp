// The frame and register encodings, byte for byte, and the two tables.
#include <front_display/led_driver_encoding.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

Frame black_frame() { return Frame(FRONT_DISPLAY_FRAME_BYTES, 0); }

// Sets one pixel on a black frame. Rows follow each other from y = 0 with three bytes a pixel, so
// (23, 7) starts at byte 3 * (7 * 72 + 23) = 1581. The coordinates are not checked.
Frame frame_with(int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    Frame f = black_frame();
    uint8_t* px = &f[3 * (y * FRONT_DISPLAY_WIDTH + x)];
    px[0] = b;
    px[1] = g;
    px[2] = r;
    return f;
}

std::vector<uint8_t> encode(const Frame& f, uint8_t brightness) {
    uint16_t index_lut[FRONT_DISPLAY_PIXELS];
    uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES];
    front_display_index_lut_generate(index_lut);
    front_display_gamma_lut_generate(gamma_lut, brightness);
    // The filler is a value the black frame does not contain, so a byte the encoder skips fails
    // that case instead of passing as zero.
    std::vector<uint8_t> out(LED_DRIVER_FRAME_BYTES, 0xEE);
    led_driver_encode_frame(out.data(), f.data(), index_lut, gamma_lut);
    return out;
}

// Decodes word `w` of a byte stream: its data bits and its LE cycles as a
// 16-character string ('1' where LE is high), read straight off the wire
// layout (cycle c in bits 7 - 2(c%4) and 6 - 2(c%4) of byte c/4).
struct Word {
    uint16_t data;
    std::string le;
};
// `w` counts from 0 and must lie inside the stream. The byte 0x57 reads as data 1111 and LE 0001:
// each pair of bits holds LE first, then data. The first cycle's data bit ends up as bit 15.
Word word_at(const std::vector<uint8_t>& s, size_t w) {
    Word out{0, ""};
    for (int c = 0; c < 16; c++) {
        const uint8_t b = s[4 * w + c / 4];
        const int shift = 6 - 2 * (c % 4);
        out.data = static_cast<uint16_t>((out.data << 1) | ((b >> shift) & 1));
        out.le += ((b >> (shift + 1)) & 1) ? '1' : '0';
    }
    return out;
}

// `n` may be 0 to 16; 0 gives a word with LE low throughout.
std::string le_last(int n) { return std::string(16 - n, '0') + std::string(n, '1'); }

TEST(FrontDisplayEncoding, Cases) {
    struct Case {
        const char* name;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"black frame: zero except 0x02 ending every 36-byte group",
         [] {
             const auto s = encode(black_frame(), 100);
             ASSERT_EQ(s.size(), 13824u);
             // A group is nine words, three pixels of three colours. 0x02 is the LE bit of the
             // very last cycle, with all data bits zero.
             for (size_t i = 0; i < s.size(); i++) {
                 ASSERT_EQ(s[i], i % 36 == 35 ? 0x02 : 0x00) << "byte " << i;
             }
         }},
        {"pixel (0, 15) full red: word 9 of group 0",
         [] {
             const auto s = encode(frame_with(0, 15, 0, 0, 255), 100);
             // Pixel (0, 15) is sent third, at t = 2, and red is the last of its three words: 2 *
             // 3 + 2 = 8.
             EXPECT_EQ(word_at(s, 8).data, 65535);
             EXPECT_EQ(word_at(s, 8).le, le_last(1));
             for (size_t w = 0; w < s.size() / 4; w++) {
                 if (w != 8) {
                     ASSERT_EQ(word_at(s, w).data, 0) << "word " << w;
                 }
             }
             EXPECT_EQ(s[32], 0x55);
             // 0x55 is four data ones with LE low; the last byte adds LE in its final cycle and
             // becomes 0x57.
             EXPECT_EQ(s[35], 0x57);
         }},
        {"pixel (48, 15) full red: word 3 of group 0",
         [] {
             const auto s = encode(frame_with(48, 15, 0, 0, 255), 100);
             EXPECT_EQ(word_at(s, 2).data, 65535);
             EXPECT_EQ(word_at(s, 2).le, le_last(0));
             EXPECT_EQ(word_at(s, 8).data, 0);
         }},
        {"colours go out blue, green, red",
         [] {
             uint16_t gamma[256];
             front_display_gamma_lut_generate(gamma, 100);
             // t = 1151 is pixel (23, 7): the last three words of the frame.
             const auto s = encode(frame_with(23, 7, 10, 128, 200), 100);
             const size_t last = s.size() / 4 - 1;
             EXPECT_EQ(word_at(s, last - 2).data, gamma[10]);
             EXPECT_EQ(word_at(s, last - 1).data, gamma[128]);
             EXPECT_EQ(word_at(s, last).data, gamma[200]);
             EXPECT_EQ(word_at(s, last).le, le_last(1));
         }},
        {"brightness 0: all-zero table, every frame black",
         [] {
             uint16_t gamma[256];
             front_display_gamma_lut_generate(gamma, 0);
             for (int v = 0; v < 256; v++) ASSERT_EQ(gamma[v], 0) << v;
             // The two sides use different brightness values, so a white pixel at 0 must match
             // true black byte for byte.
             EXPECT_EQ(encode(frame_with(5, 5, 255, 255, 255), 0), encode(black_frame(), 100));
         }},
        {"brightness 100 and above: exponent 2.8, full scale",
         [] {
             uint16_t g100[256], g200[256];
             front_display_gamma_lut_generate(g100, 100);
             front_display_gamma_lut_generate(g200, 200);
             EXPECT_EQ(g100[0], 0);
             EXPECT_EQ(g100[255], 65535);
             EXPECT_NEAR(g100[128], std::ceil(65535.0 * std::pow(128 / 255.0, 2.8)), 1);
             // Values above 100 must act as 100, not overflow the 16-bit entries.
             for (int v = 0; v < 256; v++) ASSERT_EQ(g100[v], g200[v]) << v;
         }},
        {"brightness 50: exponent 2.65, half scale",
         [] {
             uint16_t gamma[256];
             front_display_gamma_lut_generate(gamma, 50);
             EXPECT_EQ(gamma[255], 32768);  // ceil(32767.5)
             for (int v : {1, 64, 128, 200}) {
                 const double want = std::ceil(32767.5 * std::pow(v / 255.0, 2.65));
                 EXPECT_NEAR(gamma[v], want, 1) << v;
             }
             // 2.5 or 2.8 would be far off at mid scale.
             EXPECT_GT(std::abs(gamma[128] - 32767.5 * std::pow(128 / 255.0, 2.5)), 500);
         }},
        {"Cfg2 write: PreActive, blue/green/red values, LE in the last 6 cycles of word 9",
         [] {
             std::vector<uint8_t> s(LED_DRIVER_REG_WRITE_BYTES);
             led_driver_encode_reg_write(s.data(), LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF);
             EXPECT_EQ(word_at(s, 0).data, 0);
             EXPECT_EQ(word_at(s, 0).le, le_last(14));
             // The last argument goes out first, so words 1, 4 and 7 carry 0x5FFF.
             const uint16_t want[3] = {0x5FFF, 0x73FF, 0x7FFF};
             for (size_t w = 1; w <= 9; w++) {
                 EXPECT_EQ(word_at(s, w).data, want[(w - 1) % 3]) << "word " << w;
                 EXPECT_EQ(word_at(s, w).le, le_last(w == 9 ? 6 : 0)) << "word " << w;
             }
         }},
        {"EnOp write: twelve LE cycles spread over three bytes",
         [] {
             std::vector<uint8_t> s(LED_DRIVER_REG_WRITE_BYTES);
             led_driver_encode_reg_write(s.data(), LedDriverCmdEnOp, 0, 0, 0);
             EXPECT_EQ(word_at(s, 9).le, le_last(12));
             EXPECT_EQ(s[36], 0x00);
             // Word 9 starts at byte 36. Its first four cycles have LE low; after that a byte with
             // LE high and data zero in all four cycles is 0xAA.
             EXPECT_EQ(s[37], 0xAA);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT leaves only the case's own function, so the remaining cases still run.
        c.check();
    }
}

TEST(FrontDisplayEncoding, IndexTable) {
    uint16_t lut[FRONT_DISPLAY_PIXELS];
    front_display_index_lut_generate(lut);
    // Three pixels 24 columns apart are sent before the row changes, and after 48 pixels the
    // column moves on by one. For t = 0 the entry is 15 * 72 + 48 = 1128.
    const struct {
        int t, x, y;
    } cases[] = {{0, 48, 15}, {1, 24, 15},  {2, 0, 15},   {3, 48, 14},
                 {24, 48, 0}, {48, 49, 15}, {1151, 23, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(lut[c.t], c.y * 72 + c.x) << "t = " << c.t;
    }
    // Every pixel appears exactly once.
    std::vector<int> seen(FRONT_DISPLAY_PIXELS, 0);
    for (uint16_t i : lut) {
        // The range check must come first, as the value is used as an index into `seen` right
        // after it.
        ASSERT_LT(i, FRONT_DISPLAY_PIXELS);
        seen[i]++;
    }
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "pixel " << i;
}

}  // namespace
