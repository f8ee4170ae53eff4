// The binary font loader: fonts made by the font converter (a test peer
// installed from npm by the test command) load, and every glyph's bitmap
// equals what the converter's dump shows; malformed files are refused.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gui_harness.h"
#include "lvgl.h"

namespace fs = std::filesystem;

namespace {

std::string fontconv() {
    const char* env = getenv("T36_FONTCONV");
    return env ? env : "/tmp/t36-fontconv/node_modules/.bin/lv_font_conv";
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Pixels are packed without row padding, the first in the highest bits, and bpp must divide 8 so
// that none crosses a byte. For bpp 2 and index 5 the bit is 10: byte 1 is shifted right by 4. The
// result is stretched to 0..255, so a 2 becomes 2 * 255 / 3 = 170.
uint32_t glyph_value(const uint8_t* bmp, uint32_t index, uint32_t bpp) {
    uint32_t bit = index * bpp;
    uint32_t v = (bmp[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
    return v * 255 / ((1u << bpp) - 1);
}

struct ConvCase {
    int bpp;
    bool compress;
    bool prefilter;
};

class FontConverterInterop : public ::testing::TestWithParam<ConvCase> {};

TEST_P(FontConverterInterop, EveryGlyphMatchesTheDump) {
    ASSERT_TRUE(fs::exists(fontconv()))
        << "the font converter is missing: " << fontconv() << " (scripts/deps.sh installs it)";
    const ConvCase& c = GetParam();
    std::string dir = std::string(T36_GFX_OUT_DIR) + "/fontconv_" + std::to_string(c.bpp) +
                      (c.compress ? "_rle" : "_plain") + (c.prefilter ? "" : "_nofilter");
    // Each parameter set has its own directory, emptied first, so output of an earlier run cannot
    // stand in for a conversion that failed to write.
    fs::remove_all(dir);
    fs::create_directories(dir + "/dump");
    // Both runs share these options, so the binary font and the dump describe the same glyphs.
    std::string common =
        " --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -r 0x20-0x7E"
        " -r 0xC0-0xC5 --size 13 --bpp " +
        std::to_string(c.bpp) + (c.compress ? "" : " --no-compress") +
        (c.prefilter ? "" : " --no-prefilter");
    ASSERT_EQ(0, system((fontconv() + common + " --format bin -o " + dir + "/f.bin").c_str()));
    ASSERT_EQ(0, system((fontconv() + common + " --format dump -o " + dir + "/dump").c_str()));

    std::vector<uint8_t> bin = read_bytes(dir + "/f.bin");
    ASSERT_GT(bin.size(), 48u);
    // The converter compresses only where it pays (never at 1 bit per pixel).
    uint8_t compression = bin[8 + 33];
    // The byte is 1 for compression with the prefilter, 2 without it and 0 for plain bitmaps.
    if (c.compress && c.bpp > 1)
        EXPECT_EQ(c.prefilter ? 1 : 2, compression);
    else
        EXPECT_EQ(0, compression);
    lv_font_t* font = lv_binfont_create_from_buffer(bin.data(), (uint32_t)bin.size());
    ASSERT_NE(nullptr, font);

    std::vector<uint8_t> json = read_bytes(dir + "/dump/font_info.json");
    json.push_back(0);
    cJSON* info = cJSON_Parse(reinterpret_cast<const char*>(json.data()));
    ASSERT_NE(nullptr, info);
    int ascent = cJSON_GetObjectItem(info, "ascent")->valueint;
    int descent = cJSON_GetObjectItem(info, "descent")->valueint;
    // descent is negative below the base line: ascent 10 and descent -3 give a line height of 13
    // and a base line of 3.
    EXPECT_EQ(ascent - descent, font->line_height);
    EXPECT_EQ(-descent, font->base_line);
    // The ranges cover 95 + 6 = 101 characters, and those with an empty box are not counted. The
    // final check for more than 90 keeps an empty or short glyph list from passing unnoticed.
    int compared = 0;
    cJSON* glyph;
    cJSON_ArrayForEach(glyph, cJSON_GetObjectItem(info, "glyphs")) {
        uint32_t code = (uint32_t)cJSON_GetObjectItem(glyph, "code")->valueint;
        cJSON* bbox = cJSON_GetObjectItem(glyph, "bbox");
        int bx = cJSON_GetObjectItem(bbox, "x")->valueint;
        int by = cJSON_GetObjectItem(bbox, "y")->valueint;
        int bw = cJSON_GetObjectItem(bbox, "width")->valueint;
        int bh = cJSON_GetObjectItem(bbox, "height")->valueint;
        lv_font_glyph_dsc_t g;
        ASSERT_TRUE(lv_font_get_glyph_dsc(font, &g, code, 0)) << code;
        EXPECT_EQ(bw, g.box_w) << code;
        EXPECT_EQ(bh, g.box_h) << code;
        EXPECT_EQ(bx, g.ofs_x) << code;
        EXPECT_EQ(by, g.ofs_y) << code;
        if (bw == 0 || bh == 0) continue;
        char name[32];
        snprintf(name, sizeof(name), "/dump/%x.png", code);
        Picture pic;
        ASSERT_TRUE(picture_read_png(dir + name, &pic)) << name;
        const uint8_t* bmp = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(&g, nullptr));
        ASSERT_NE(nullptr, bmp);
        // The dump draws the glyph dark on white; its last row is the base line
        // row, the descent above the picture's bottom.
        for (int y = 0; y < bh; y++) {
            // With a picture 13 rows high, descent -3, by 0 and bh 9, the glyph's rows 0 to 8 land
            // on 1 to 9, leaving the 3 descent rows free. The result is checked against the
            // picture before it is used as an index.
            int py = (int)pic.h + descent - by - bh + y;
            ASSERT_GE(py, 0);
            ASSERT_LT(py, (int)pic.h);
            for (int x = 0; x < bw; x++) {
                // Inverted because the dump is dark on white. Column x is used unshifted, as the
                // dump's picture starts at the left edge of the glyph's box.
                uint32_t expected = 255 - pic.rgba[(py * pic.w + x) * 4];
                ASSERT_EQ(expected, glyph_value(bmp, (uint32_t)(y * bw + x), (uint32_t)c.bpp))
                    << "glyph " << code << " at " << x << "," << y;
            }
        }
        compared++;
    }
    EXPECT_GT(compared, 90);
    cJSON_Delete(info);
    lv_binfont_destroy(font);
}

INSTANTIATE_TEST_SUITE_P(Bpp, FontConverterInterop,
                         ::testing::Values(ConvCase{1, false, true}, ConvCase{1, true, true},
                                           ConvCase{2, false, true}, ConvCase{2, true, true},
                                           ConvCase{4, false, true}, ConvCase{4, true, true},
                                           ConvCase{4, true, false}, ConvCase{8, true, true}),
                         [](const auto& info) {
                             return "bpp" + std::to_string(info.param.bpp) +
                                    (info.param.compress ? "_compressed" : "_plain") +
                                    (info.param.prefilter ? "" : "_no_prefilter");
                         });

// A small font made by the asset tool, to break in various ways.
std::vector<uint8_t> tool_font() { return read_bytes(asset_root() + "/fonts/label_font.font"); }

uint32_t rd32(const std::vector<uint8_t>& d, size_t o) {
    // Little-endian. The top byte is cast before the shift because a byte of 0x80 or more moved up
    // by 24 would not fit a signed int.
    return d[o] | d[o + 1] << 8 | d[o + 2] << 16 | (uint32_t)d[o + 3] << 24;
}
void wr32(std::vector<uint8_t>& d, size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) d[o + i] = (uint8_t)(v >> (8 * i));
}

TEST(BinFont, MalformedFilesAreRefused) {
    std::vector<uint8_t> good = tool_font();
    ASSERT_GT(good.size(), 100u);
    // The untouched font has to load first; otherwise the refusals below would prove nothing about
    // the damage.
    lv_font_t* f = lv_binfont_create_from_buffer(good.data(), (uint32_t)good.size());
    ASSERT_NE(nullptr, f);
    lv_binfont_destroy(f);
    // The tables follow one another and start with their own length, so adding a length to a
    // table's offset gives the next one. The first starts at 0, which makes its length the offset
    // of cmap. Within a table the tag sits at 4, and for cmap and loca a count at 8 and the
    // entries from 12.
    uint32_t head = rd32(good, 0), cmap = head, loca = cmap + rd32(good, cmap);
    uint32_t glyf = loca + rd32(good, loca);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"short header", [](auto& d) { d.resize(20); }},
        {"truncated glyph table", [](auto& d) { d.resize(d.size() - 3); }},
        {"table length past the end", [&](auto& d) { wr32(d, cmap, 0x7FFFFFFF); }},
        {"absurd glyph count", [&](auto& d) { wr32(d, loca + 8, 0xFFFFFF); }},
        {"glyph offset out of range", [&](auto& d) { wr32(d, loca + 12 + 4 * 5, 0x100000); }},
        {"cmap pointing past the glyphs", [&](auto& d) { d[cmap + 12 + 10] = 0xF0; }},
        {"absurd cmap count", [&](auto& d) { wr32(d, cmap + 8, 100000); }},
        {"unknown cmap type", [&](auto& d) { d[cmap + 12 + 14] = 9; }},
        {"bad bits per pixel", [&](auto& d) { d[8 + 29] = 3; }},
        {"wrong tag", [&](auto& d) { d[glyf + 4] = 'x'; }},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so the changes do not add up.
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        lv_font_t* font = lv_binfont_create_from_buffer(bad.data(), (uint32_t)bad.size());
        EXPECT_EQ(nullptr, font) << c.what;
        // font is null when the test goes as expected; the call releases it when a damaged file
        // was accepted after all.
        lv_binfont_destroy(font);
    }
}

// Metrics of the source font must come through the asset tool and the loader unchanged.
TEST(BinFont, AssetToolFontRoundTrips) {
    std::vector<uint8_t> d = tool_font();
    lv_font_t* f = lv_binfont_create_from_buffer(d.data(), (uint32_t)d.size());
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(10, f->line_height);  // 6x10: ascent 8, descent 2
    EXPECT_EQ(2, f->base_line);
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(f, &g, 'A', 0));
    EXPECT_EQ(6, g.adv_w);
    EXPECT_FALSE(lv_font_get_glyph_dsc(f, &g, 0xE9, 0));  // outside the converted range
    lv_binfont_destroy(f);
}

}  // namespace
