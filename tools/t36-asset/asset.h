// Shared pieces of the asset tool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// An RGBA picture, 8 bits per channel, rows top to bottom.
struct Picture {
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<uint8_t> rgba;
};

bool png_read(const std::string& path, Picture* pic, std::string* err);
bool png_write(const std::string& path, const Picture& pic, std::string* err);

// One glyph: 8-bit coverage, box relative to the pen position on the base line
// (ofs_y: from the base line up to the bottom of the box).
struct Glyph {
    uint32_t code = 0;
    int32_t adv_w = 0;  // whole pixels
    int32_t ofs_x = 0;
    int32_t ofs_y = 0;
    uint32_t box_w = 0;
    uint32_t box_h = 0;
    std::vector<uint8_t> pixels;  // box_w * box_h values 0..255
};

struct FontSource {
    int32_t ascent = 0;
    int32_t descent = 0;  // positive: below the base line
    int32_t cell_width = 0;
    std::map<uint32_t, Glyph> glyphs;
};

// Pixel fonts: BDF, PCF (optionally gzip-compressed). Glyphs are cut to their ink.
bool font_load_bitmap(const std::string& path, FontSource* font, std::string* err);
// TrueType and other outline fonts through FreeType, at `size` pixels.
bool font_load_outline(const std::string& path, int size, int bpp, FontSource* font,
                       std::string* err);
// Equal spacing replaced by each glyph's ink width plus one pixel.
void font_make_proportional(FontSource* font);

struct FontRange {
    uint32_t first;
    uint32_t last;
};

struct FontOutOptions {
    int bpp = 1;
    int line_height = 0;  // 0: ascent + descent
    int base_line = -1;   // -1: descent
    std::vector<FontRange> ranges;
    std::string name;  // compiled font variable
};

bool font_write_bin(const std::string& path, const FontSource& font, const FontOutOptions& o,
                    std::string* err);
bool font_write_c(const std::string& path, const FontSource& font, const FontOutOptions& o,
                  std::string* err);
