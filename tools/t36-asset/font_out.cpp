// Font outputs: the binary font format and compiled fonts (C++ source).
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "asset.h"

namespace {

// Turns a loaded font into either a binary font file or C++ source. Both writers start from
// select, which gathers the glyphs of the requested ranges in output order, so a glyph's place in
// that list plus one is its id in the written tables; id 0 stays an empty glyph. A map ties a span
// of character codes to consecutive ids. Pixels pass through quantize and then BitWriter. The
// selection points into the FontSource, which must outlive it.
struct Selected {
    std::vector<const Glyph*> glyphs;  // glyph id - 1
    struct Map {
        uint32_t range_start;
        uint32_t range_length;
        uint32_t glyph_id_start;
        std::vector<uint16_t> offsets;  // sparse maps: code - range_start
        bool sparse;
    };
    std::vector<Map> maps;
};

// Ranges are taken in the order given, and codes the font lacks are skipped. A code that lies in
// two ranges is taken once for each and gets two ids.
Selected select(const FontSource& f, const FontOutOptions& o) {
    Selected s;
    std::vector<FontRange> ranges = o.ranges;
    if (ranges.empty()) ranges.push_back({0x20, 0x7E});
    for (const FontRange& r : ranges) {
        std::vector<uint32_t> codes;
        for (uint32_t c = r.first; c <= r.last; c++)
            if (f.glyphs.count(c)) codes.push_back(c);
        // A range without glyphs makes no map; front() and back() below need at least one code.
        if (codes.empty()) continue;
        Selected::Map m;
        m.range_start = codes.front();
        m.range_length = codes.back() - codes.front() + 1;
        // Read before this range's glyphs are appended: after 95 glyphs the next map starts at id
        // 96.
        m.glyph_id_start = (uint32_t)s.glyphs.size() + 1;
        // The length spans first to last code, gaps included. Codes 0x41, 0x42, 0x45 give length 5
        // for 3 codes, so the map is sparse with offsets 0, 1, 4.
        m.sparse = codes.size() != m.range_length;
        for (uint32_t c : codes) {
            s.glyphs.push_back(&f.glyphs.at(c));
            m.offsets.push_back((uint16_t)(c - m.range_start));
        }
        s.maps.push_back(m);
    }
    return s;
}

// Scales 0..255 to 0..2^bpp-1, rounding to nearest. At 2 bits, 128 becomes (384 + 127) / 255 = 2
// and 255 becomes 3; at 8 bits the value is unchanged.
uint32_t quantize(uint8_t v, int bpp) {
    uint32_t max = (1u << bpp) - 1;
    return (v * max + 127) / 255;
}

// Packs values with the highest bit first; bit counts the positions used so far. put(5, 3) on an
// empty writer gives 101 and so the byte 0xA0. New bytes start at zero, so only the 1 bits are
// set.
struct BitWriter {
    std::vector<uint8_t> out;
    uint64_t bit = 0;
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if ((bit >> 3) >= out.size()) out.push_back(0);
            if ((v >> i) & 1) out[bit >> 3] |= (uint8_t)(0x80 >> (bit & 7));
            bit++;
        }
    }
    // Moves to the next byte boundary, 13 to 16 for example, and stays put when already on one.
    // The skipped bits remain zero.
    void align() { bit = (bit + 7) & ~7ull; }
};

// Smallest n with v < 2^n: 0 needs 0 bits, 5 needs 3 and 8 needs 4.
int bits_unsigned(uint32_t v) {
    int n = 0;
    while ((1ull << n) <= v) n++;
    return n;
}
// Smallest two's complement width that holds both ends: -2..9 needs 5 bits, since 4 bits stop at
// 7.
int bits_signed(int32_t lo, int32_t hi) {
    int n = 1;
    while (-(1ll << (n - 1)) > lo || (1ll << (n - 1)) - 1 < hi) n++;
    return n;
}

void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}
void put_tag(std::vector<uint8_t>& v, const char* tag) { v.insert(v.end(), tag, tag + 4); }

// An option wins when it is set. Zero is a valid base line, so only a negative one falls back to
// the font's descent.
void metrics(const FontSource& f, const FontOutOptions& o, int* line_height, int* base_line) {
    *line_height = o.line_height > 0 ? o.line_height : f.ascent + f.descent;
    *base_line = o.base_line >= 0 ? o.base_line : f.descent;
}

}  // namespace

// Works in two passes: the first finds the largest values, which fix the field widths stated in
// the head table, and the second packs the glyphs with those widths. The tables are built in
// memory before the file is opened.
bool font_write_bin(const std::string& path, const FontSource& font, const FontOutOptions& o,
                    std::string* err) {
    Selected s = select(font, o);
    if (s.glyphs.empty()) {
        *err = "no glyphs in the requested ranges";
        return false;
    }
    int line_height, base_line;
    metrics(font, o, &line_height, &base_line);
    int32_t xy_lo = 0, xy_hi = 0;
    uint32_t wh_max = 0, adv_max = 0;
    for (const Glyph* g : s.glyphs) {
        xy_lo = std::min({xy_lo, g->ofs_x, g->ofs_y});
        xy_hi = std::max({xy_hi, g->ofs_x, g->ofs_y});
        wh_max = std::max({wh_max, g->box_w, g->box_h});
        // A negative advance counts as 0 here and again when packed, so the measured width fits
        // what is written.
        adv_max = std::max(adv_max, (uint32_t)std::max(0, g->adv_w));
    }
    int xy_bits = bits_signed(xy_lo, xy_hi), wh_bits = bits_unsigned(wh_max);
    int adv_bits = bits_unsigned(adv_max);

    std::vector<uint8_t> head;
    // The table's full size, including these four bytes; cmap follows directly. inspect_font
    // relies on the fixed positions of the fields.
    put32(head, 48);
    put_tag(head, "head");
    put32(head, 1);
    put16(head, 3);
    put16(head, (uint32_t)line_height);
    put16(head, (uint32_t)(line_height - base_line));  // ascent
    put16(head, (uint32_t)(int16_t)(-base_line));      // descent
    put16(head, (uint32_t)(line_height - base_line));
    put16(head, (uint32_t)(int16_t)(-base_line));
    put16(head, 0);
    put16(head, (uint32_t)(int16_t)(-base_line));
    put16(head, (uint32_t)(line_height - base_line));
    put16(head, 0);
    put16(head, 16);
    head.push_back(1);  // 32-bit glyph offsets
    head.push_back(1);
    head.push_back(0);  // whole-pixel advances
    head.push_back((uint8_t)o.bpp);
    head.push_back((uint8_t)xy_bits);
    head.push_back((uint8_t)wh_bits);
    head.push_back((uint8_t)adv_bits);
    head.push_back(0);  // not compressed
    head.push_back(0);
    head.push_back(0);
    put16(head, 0);
    put16(head, 0);

    std::vector<uint8_t> cmap;
    uint32_t n = (uint32_t)s.maps.size();
    // Offsets count from the start of cmap: 12 header bytes and 16 per map, so with two maps the
    // sparse lists begin at 44.
    uint32_t data_off = 12 + 16 * n;
    std::vector<uint8_t> cmap_data;
    put32(cmap, 0);  // size, set below
    put_tag(cmap, "cmap");
    put32(cmap, n);
    for (const auto& m : s.maps) {
        put32(cmap, data_off + (uint32_t)cmap_data.size());
        put32(cmap, m.range_start);
        put16(cmap, m.range_length);
        put16(cmap, m.glyph_id_start);
        put16(cmap, m.sparse ? (uint32_t)m.offsets.size() : m.range_length);
        cmap.push_back(m.sparse ? 3 : 2);
        cmap.push_back(0);
        if (m.sparse)
            for (uint16_t ofs : m.offsets) put16(cmap_data, ofs);
    }
    cmap.insert(cmap.end(), cmap_data.begin(), cmap_data.end());
    while (cmap.size() % 4) cmap.push_back(0);
    // Taken after padding to a multiple of four, so that adding this length to the start of cmap
    // leads exactly to loca.
    uint32_t cl = (uint32_t)cmap.size();
    cmap[0] = (uint8_t)cl;
    cmap[1] = (uint8_t)(cl >> 8);
    cmap[2] = (uint8_t)(cl >> 16);
    cmap[3] = (uint8_t)(cl >> 24);

    BitWriter glyf;
    std::vector<uint32_t> offsets;
    // Offsets count from the start of the glyf table, past its 8 bytes of length and tag. Glyph 1
    // also starts at 8, which leaves glyph 0 with no data.
    offsets.push_back(8);  // glyph 0: empty
    for (const Glyph* g : s.glyphs) {
        offsets.push_back(8 + (uint32_t)(glyf.bit / 8));
        glyf.put((uint32_t)std::max(0, g->adv_w), adv_bits);
        // Keeps the low bits of the two's complement value: -2 in 5 bits is stored as 30.
        glyf.put((uint32_t)g->ofs_x & ((1u << xy_bits) - 1), xy_bits);
        glyf.put((uint32_t)g->ofs_y & ((1u << xy_bits) - 1), xy_bits);
        glyf.put(g->box_w, wh_bits);
        glyf.put(g->box_h, wh_bits);
        for (uint8_t v : g->pixels) glyf.put(quantize(v, o.bpp), o.bpp);
        // Each glyph must start on a whole byte, because loca records byte offsets.
        glyf.align();
    }
    std::vector<uint8_t> loca;
    put32(loca, 12 + 4 * (uint32_t)offsets.size());
    put_tag(loca, "loca");
    put32(loca, (uint32_t)offsets.size());
    for (uint32_t off : offsets) put32(loca, off);
    std::vector<uint8_t> glyf_table;
    put32(glyf_table, 8 + (uint32_t)glyf.out.size());
    put_tag(glyf_table, "glyf");
    glyf_table.insert(glyf_table.end(), glyf.out.begin(), glyf.out.end());

    std::ofstream out(path, std::ios::binary);
    // The order matters: a reader finds each table by adding up the lengths of those before it.
    for (auto* t : {&head, &cmap, &loca, &glyf_table})
        out.write(reinterpret_cast<const char*>(t->data()), (std::streamsize)t->size());
    if (!out) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

// Writes the same selection as LVGL structures. Here the metrics have a table of their own, and
// the bitmap array holds only pixels. An empty selection returns before the file is opened,
// leaving an existing one untouched.
bool font_write_c(const std::string& path, const FontSource& font, const FontOutOptions& o,
                  std::string* err) {
    Selected s = select(font, o);
    if (s.glyphs.empty()) {
        *err = "no glyphs in the requested ranges";
        return false;
    }
    int line_height, base_line;
    metrics(font, o, &line_height, &base_line);
    // Printed unchanged as a variable name, so it must be a valid C++ identifier.
    std::string name = o.name.empty() ? "lv_font_custom" : o.name;
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        *err = "cannot write " + path;
        return false;
    }
    fprintf(f, "// Generated by t36-asset font: %d bit per pixel, line height %d, base line %d,\n",
            o.bpp, line_height, base_line);
    fprintf(f, "// %zu glyphs in %zu character maps.\n", s.glyphs.size(), s.maps.size());
    fprintf(f, "// clang-format off\n#include \"lvgl.h\"\n\nnamespace {\n\n");
    fprintf(f, "const uint8_t glyph_bitmap[] = {\n");
    std::vector<uint32_t> index;
    uint32_t pos = 0;
    for (const Glyph* g : s.glyphs) {
        // A fresh writer per glyph starts it on a new byte. A glyph without pixels adds no bytes
        // and shares its index with the next one.
        BitWriter w;
        for (uint8_t v : g->pixels) w.put(quantize(v, o.bpp), o.bpp);
        index.push_back(pos);
        fprintf(f, "    /* U+%04X */", g->code);
        for (uint8_t b : w.out) fprintf(f, " 0x%02x,", b);
        fprintf(f, "\n");
        pos += (uint32_t)w.out.size();
    }
    // The extra byte keeps the array from being empty and gives a last glyph without pixels an
    // index inside it.
    fprintf(f, "    0x00,\n};\n\n");
    fprintf(f, "const lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {\n    {0, 0, 0, 0, 0, 0},\n");
    for (size_t i = 0; i < s.glyphs.size(); i++) {
        const Glyph* g = s.glyphs[i];
        // LVGL counts advances in sixteenths of a pixel: 9 pixels become 144.
        fprintf(f, "    {%u, %d, %u, %u, %d, %d},\n", index[i], g->adv_w * 16, g->box_w, g->box_h,
                g->ofs_x, g->ofs_y);
    }
    fprintf(f, "};\n\n");
    for (size_t i = 0; i < s.maps.size(); i++) {
        if (!s.maps[i].sparse) continue;
        // Named after the map's index, which the cmaps table below repeats; dense maps leave gaps
        // in the numbering.
        fprintf(f, "const uint16_t unicode_list_%zu[] = {", i);
        for (uint16_t v : s.maps[i].offsets) fprintf(f, "0x%x, ", v);
        fprintf(f, "};\n");
    }
    fprintf(f, "\nconst lv_font_fmt_txt_cmap_t cmaps[] = {\n");
    for (size_t i = 0; i < s.maps.size(); i++) {
        const auto& m = s.maps[i];
        if (m.sparse)
            fprintf(f,
                    "    {0x%x, %u, %u, unicode_list_%zu, nullptr, %zu, "
                    "LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},\n",
                    m.range_start, m.range_length, m.glyph_id_start, i, m.offsets.size());
        else
            fprintf(f,
                    "    {0x%x, %u, %u, nullptr, nullptr, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},\n",
                    m.range_start, m.range_length, m.glyph_id_start);
    }
    fprintf(f, "};\n\n");
    fprintf(f,
            "const lv_font_fmt_txt_dsc_t font_dsc = {glyph_bitmap, glyph_dsc, cmaps, nullptr, 0, "
            "%zu, %d, 0, LV_FONT_FMT_TXT_PLAIN};\n\n",
            s.maps.size(), o.bpp);
    fprintf(f, "}  // namespace\n\n");
    // A const object at namespace scope is local to its file in C++; the extern declaration before
    // it makes the font visible to others.
    fprintf(f,
            "extern const lv_font_t %s;\nconst lv_font_t %s = {lv_font_get_glyph_dsc_fmt_txt, "
            "lv_font_get_bitmap_fmt_txt, %d, %d, 0, 0, 0, 0, &font_dsc, nullptr, nullptr};\n",
            name.c_str(), name.c_str(), line_height, base_line);
    fclose(f);
    return true;
}
