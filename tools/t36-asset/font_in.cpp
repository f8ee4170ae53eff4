// Font sources: BDF and PCF pixel fonts, outline fonts through FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "asset.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
    if (!f) return false;
    uint8_t buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) out->insert(out->end(), buf, buf + n);
    gzclose(f);
    // The last gzread result tells the end of the data (0) from an error (negative). After an
    // error the output still holds the bytes read so far.
    return n >= 0;
}

// Cuts the empty rows and columns around a glyph's ink, moving its offsets.
void trim(Glyph* g) {
    // A box that is already empty keeps its offsets, unlike a box without ink, whose offsets are
    // zeroed below.
    if (g->box_w == 0 || g->box_h == 0) return;
    // The limits start crossed over, so the first ink pixel sets all four, and x0 still above x1
    // after the scan means there was no ink.
    uint32_t x0 = g->box_w, x1 = 0, y0 = g->box_h, y1 = 0;
    for (uint32_t y = 0; y < g->box_h; y++)
        for (uint32_t x = 0; x < g->box_w; x++)
            if (g->pixels[y * g->box_w + x]) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (x0 > x1) {
        g->box_w = g->box_h = 0;
        g->pixels.clear();
        g->ofs_x = g->ofs_y = 0;
        return;
    }
    std::vector<uint8_t> p;
    for (uint32_t y = y0; y <= y1; y++)
        for (uint32_t x = x0; x <= x1; x++) p.push_back(g->pixels[y * g->box_w + x]);
    g->ofs_x += (int32_t)x0;
    // Rows run downwards but ofs_y points to the bottom of the box, so only the blank rows below
    // the ink raise it. A box 8 high with ink in rows 2 to 5 and ofs_y -2 gets 8 - 1 - 5 = 2 added
    // and ends at 0. This needs the old height, so it must come before box_h changes.
    g->ofs_y += (int32_t)(g->box_h - 1 - y1);
    g->box_w = x1 - x0 + 1;
    g->box_h = y1 - y0 + 1;
    g->pixels = p;
}

// Works line by line on the first word. A glyph is gathered in g from STARTCHAR on and enters the
// font at ENDCHAR, where a repeated code replaces the earlier glyph. Words that match no keyword
// count as pixel rows while in_bitmap is set and are ignored otherwise.
bool load_bdf(const std::vector<uint8_t>& data, FontSource* font, std::string* err) {
    std::istringstream in(std::string(data.begin(), data.end()));
    std::string line;
    Glyph g;
    int bbx_w = 0, bbx_h = 0, bbx_x = 0, bbx_y = 0;
    bool in_bitmap = false;
    uint32_t row = 0;
    int dwidth = 0;
    int encoding = -1;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "FONT_ASCENT") {
            ls >> font->ascent;
        } else if (key == "FONT_DESCENT") {
            ls >> font->descent;
        } else if (key == "FONTBOUNDINGBOX") {
            // Takes only the first number of the line, the width.
            ls >> font->cell_width;
        } else if (key == "STARTCHAR") {
            g = Glyph();
            encoding = -1;
            dwidth = 0;
        } else if (key == "ENCODING") {
            ls >> encoding;
        } else if (key == "DWIDTH") {
            ls >> dwidth;
        } else if (key == "BBX") {
            ls >> bbx_w >> bbx_h >> bbx_x >> bbx_y;
            // Bounds the pixel buffer allocated at BITMAP to 256 * 256 bytes.
            if (bbx_w < 0 || bbx_h < 0 || bbx_w > 256 || bbx_h > 256) {
                *err = "BDF glyph box out of range";
                return false;
            }
        } else if (key == "BITMAP") {
            in_bitmap = true;
            row = 0;
            g.box_w = (uint32_t)bbx_w;
            g.box_h = (uint32_t)bbx_h;
            g.pixels.assign(g.box_w * g.box_h, 0);
        } else if (key == "ENDCHAR") {
            in_bitmap = false;
            // Glyphs without a code, marked by a negative ENCODING, are left out.
            if (encoding >= 0) {
                g.code = (uint32_t)encoding;
                g.adv_w = dwidth;
                g.ofs_x = bbx_x;
                g.ofs_y = bbx_y;
                trim(&g);
                font->glyphs[g.code] = g;
            }
        } else if (in_bitmap && row < g.box_h) {
            uint32_t v = 0;
            for (uint32_t x = 0; x < g.box_w; x++) {
                // Each hex digit carries four pixels, the leftmost in its highest bit. For x = 5
                // that is digit 1 and mask 8 >> 1 = 4, so the row "A4" has this pixel set. A row
                // with too few digits leaves the rest blank.
                size_t nib = x / 4;
                if (nib >= key.size()) break;
                char c = key[nib];
                v = (uint32_t)(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
                if (v & (8 >> (x % 4))) g.pixels[row * g.box_w + x] = 255;
            }
            row++;
        }
    }
    if (font->glyphs.empty()) {
        *err = "no glyphs in BDF font";
        return false;
    }
    return true;
}

// PCF: a table of contents followed by typed tables.
struct PcfReader {
    const std::vector<uint8_t>& d;
    // Cleared by a read past the end, which returns 0, and not set again by the reader. Callers
    // can therefore make a run of reads and test once afterwards.
    bool ok = true;
    uint32_t u32(size_t off, bool msb) {
        if (off + 4 > d.size()) {
            ok = false;
            return 0;
        }
        return msb ? (uint32_t)d[off] << 24 | d[off + 1] << 16 | d[off + 2] << 8 | d[off + 3]
                   : (uint32_t)d[off] | d[off + 1] << 8 | d[off + 2] << 16 |
                         (uint32_t)d[off + 3] << 24;
    }
    // Sign-extends, so the big-endian bytes FF FE give -2. Callers reading counts or glyph indices
    // cast back to 16 unsigned bits.
    int32_t i16(size_t off, bool msb) {
        if (off + 2 > d.size()) {
            ok = false;
            return 0;
        }
        uint16_t v =
            msb ? (uint16_t)(d[off] << 8 | d[off + 1]) : (uint16_t)(d[off] | d[off + 1] << 8);
        return (int16_t)v;
    }
    uint8_t u8(size_t off) {
        if (off >= d.size()) {
            ok = false;
            return 0;
        }
        return d[off];
    }
};

// Ascent counts upwards and descent downwards from the base line, so their sum is the height of
// the box.
struct PcfMetric {
    int32_t left, right, width, ascent, descent;
};

// The tables are joined by glyph index: the encodings turn a character code into an index, which
// then selects both the metrics and the bitmap offset. A failure part way can leave the font
// partly filled.
bool load_pcf(const std::vector<uint8_t>& d, FontSource* font, std::string* err) {
    PcfReader r{d};
    // The table of contents and each table's format word are little-endian; the fields after a
    // format word follow the byte order that word gives.
    uint32_t count = r.u32(4, false);
    if (!r.ok || count > 64) {
        *err = "bad PCF table of contents";
        return false;
    }
    struct Toc {
        uint32_t type, format, size, offset;
    };
    std::map<uint32_t, Toc> toc;
    for (uint32_t i = 0; i < count; i++) {
        Toc t{r.u32(8 + i * 16, false), r.u32(12 + i * 16, false), r.u32(16 + i * 16, false),
              r.u32(20 + i * 16, false)};
        // If a type occurs twice, the later entry wins.
        toc[t.type] = t;
    }
    const uint32_t kAccel = 2, kMetrics = 4, kBitmaps = 8, kEncodings = 32, kBdfAccel = 256;
    if (!toc.count(kMetrics) || !toc.count(kBitmaps) || !toc.count(kEncodings)) {
        *err = "PCF font without metrics, bitmaps or encodings";
        return false;
    }
    // Metrics.
    std::vector<PcfMetric> metrics;
    {
        size_t o = toc[kMetrics].offset;
        uint32_t fmt = r.u32(o, false);
        bool msb = fmt & 4;
        // Compressed metrics hold five bytes per glyph, each stored with 0x80 added, so 0x7E
        // stands for -2. The records follow the 4-byte format and a 16-bit count.
        if (fmt & 0x100) {
            uint32_t n = (uint32_t)(uint16_t)r.i16(o + 4, msb);
            for (uint32_t i = 0; i < n; i++) {
                size_t p = o + 6 + i * 5;
                metrics.push_back({r.u8(p) - 0x80, r.u8(p + 1) - 0x80, r.u8(p + 2) - 0x80,
                                   r.u8(p + 3) - 0x80, r.u8(p + 4) - 0x80});
            }
        } else {
            uint32_t n = r.u32(o + 4, msb);
            // An excessive count is handled like a failed read: the loop is skipped and one of the
            // checks further down ends the load with an error.
            if (n > 70000) r.ok = false;
            for (uint32_t i = 0; r.ok && i < n; i++) {
                // Records are 12 bytes apart, though only the first five 16-bit values are used.
                size_t p = o + 8 + i * 12;
                metrics.push_back({r.i16(p, msb), r.i16(p + 2, msb), r.i16(p + 4, msb),
                                   r.i16(p + 6, msb), r.i16(p + 8, msb)});
            }
        }
    }
    // Font ascent and descent from the accelerators.
    uint32_t acc = toc.count(kBdfAccel) ? kBdfAccel : kAccel;
    // The BDF accelerators are preferred when present; with neither table the font's ascent and
    // descent stay as they were.
    if (toc.count(acc)) {
        size_t o = toc[acc].offset;
        bool msb = r.u32(o, false) & 4;
        font->ascent = (int32_t)r.u32(o + 12, msb);
        font->descent = (int32_t)r.u32(o + 16, msb);
    }
    // Bitmaps.
    size_t bo = toc[kBitmaps].offset;
    uint32_t bfmt = r.u32(bo, false);
    bool bmsb = bfmt & 4;
    bool bit_msb = bfmt & 8;
    // Rows are padded to a multiple of 1, 2, 4 or 8 bytes, chosen by the two lowest format bits.
    uint32_t pad = 1u << (bfmt & 3);
    uint32_t nglyphs = r.u32(bo + 4, bmsb);
    // Must precede the sizing of offsets: it ties nglyphs to the bounded metrics count and lets
    // one index serve both arrays.
    if (nglyphs != metrics.size()) {
        *err = "PCF glyph counts disagree";
        return false;
    }
    std::vector<uint32_t> offsets(nglyphs);
    for (uint32_t i = 0; i < nglyphs; i++) offsets[i] = r.u32(bo + 8 + i * 4, bmsb);
    // Skips four 32-bit bitmap sizes, one for each possible padding, that stand between the
    // offsets and the pixel data.
    size_t data_start = bo + 8 + nglyphs * 4 + 16;
    // Encodings.
    size_t eo = toc[kEncodings].offset;
    bool emsb = r.u32(eo, false) & 4;
    int32_t min2 = r.i16(eo + 4, emsb), max2 = r.i16(eo + 6, emsb);
    int32_t min1 = r.i16(eo + 8, emsb), max1 = r.i16(eo + 10, emsb);
    if (!r.ok || max2 < min2 || max1 < min1) {
        *err = "bad PCF encodings";
        return false;
    }
    int32_t cols = max2 - min2 + 1;
    for (int32_t b1 = min1; b1 <= max1; b1++) {
        for (int32_t b2 = min2; b2 <= max2; b2++) {
            // The index table is a grid with one row per high byte, after 14 bytes of format,
            // ranges and default character. With both minimums 0 and 256 columns, code 65 is read
            // at eo + 14 + 130.
            size_t idx_off = eo + 14 + (size_t)((b1 - min1) * cols + (b2 - min2)) * 2;
            uint32_t gi = (uint16_t)r.i16(idx_off, emsb);
            // 0xFFFF marks a code that has no glyph.
            if (gi == 0xFFFF || gi >= nglyphs) continue;
            const PcfMetric& m = metrics[gi];
            Glyph g;
            // b1 is the high byte of the code: 1 and 2 give 258.
            g.code = (uint32_t)(b1 * 256 + b2);
            g.adv_w = m.width;
            g.box_w = (uint32_t)std::max(0, m.right - m.left);
            g.box_h = (uint32_t)std::max(0, m.ascent + m.descent);
            g.ofs_x = m.left;
            // The bottom of the box lies descent pixels below the pen line, hence the sign.
            g.ofs_y = -m.descent;
            // Whole bytes first, then the padding: 9 pixels need 2 bytes, and with pad 4 the row
            // takes (2 + 3) / 4 * 4 = 4.
            uint32_t row_bytes = ((g.box_w + 7) / 8 + pad - 1) / pad * pad;
            g.pixels.assign(g.box_w * g.box_h, 0);
            size_t start = data_start + offsets[gi];
            for (uint32_t y = 0; y < g.box_h; y++) {
                for (uint32_t x = 0; x < g.box_w; x++) {
                    uint8_t byte = r.u8(start + y * row_bytes + x / 8);
                    bool on = bit_msb ? (byte >> (7 - x % 8)) & 1 : (byte >> (x % 8)) & 1;
                    if (on) g.pixels[y * g.box_w + x] = 255;
                }
            }
            if (!r.ok) {
                *err = "PCF bitmap out of range";
                return false;
            }
            font->cell_width = std::max(font->cell_width, m.width);
            trim(&g);
            font->glyphs[g.code] = g;
        }
    }
    return true;
}

}  // namespace

// Picks the format by the first bytes and not by the file name. read_file has already unpacked
// gzip data, so compressed fonts take the same route.
bool font_load_bitmap(const std::string& path, FontSource* font, std::string* err) {
    std::vector<uint8_t> data;
    if (!read_file(path, &data)) {
        *err = "cannot read font " + path;
        return false;
    }
    if (data.size() >= 4 && memcmp(data.data(), "\1fcp", 4) == 0) return load_pcf(data, font, err);
    if (data.size() >= 9 && memcmp(data.data(), "STARTFONT", 9) == 0)
        return load_bdf(data, font, err);
    *err = path + " is neither a BDF nor a PCF font";
    return false;
}

// Walks the face's character map, renders each glyph at the requested size and converts it to the
// same Glyph form the pixel fonts use.
bool font_load_outline(const std::string& path, int size, int bpp, FontSource* font,
                       std::string* err) {
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) {
        *err = "cannot start FreeType";
        return false;
    }
    FT_Face face;
    if (FT_New_Face(lib, path.c_str(), 0, &face)) {
        FT_Done_FreeType(lib);
        *err = "cannot open font " + path;
        return false;
    }
    FT_Set_Pixel_Sizes(face, 0, (FT_UInt)size);
    // FreeType gives these in 64ths of a pixel, and adding 63 rounds up: 700 becomes 11. The
    // descender is negative below the base line, so it is negated first: -130 becomes 3.
    font->ascent = (int32_t)((face->size->metrics.ascender + 63) >> 6);
    font->descent = (int32_t)((-face->size->metrics.descender + 63) >> 6);
    FT_ULong code;
    FT_UInt gindex;
    code = FT_Get_First_Char(face, &gindex);
    while (gindex != 0) {
        // At 1 bit FreeType itself decides which pixels are on; other depths are rendered as 8-bit
        // coverage.
        FT_Int32 flags = FT_LOAD_RENDER | (bpp == 1 ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
        // Codes above 0xFFFF and glyphs that fail to render are left out without an error.
        if (code <= 0xFFFF && FT_Load_Glyph(face, gindex, flags) == 0) {
            FT_GlyphSlot s = face->glyph;
            Glyph g;
            g.code = (uint32_t)code;
            // Adding 32 rounds the advance to the nearest whole pixel.
            g.adv_w = (int32_t)((s->advance.x + 32) >> 6);
            g.box_w = s->bitmap.width;
            g.box_h = s->bitmap.rows;
            g.ofs_x = s->bitmap_left;
            // bitmap_top measures from the base line up to the top row, so subtracting the height
            // gives the bottom: 9 with 12 rows is -3.
            g.ofs_y = s->bitmap_top - (int32_t)s->bitmap.rows;
            g.pixels.assign(g.box_w * g.box_h, 0);
            for (uint32_t y = 0; y < g.box_h; y++)
                for (uint32_t x = 0; x < g.box_w; x++) {
                    // Rows are pitch bytes apart, which need not equal the width. Monochrome rows
                    // pack eight pixels per byte, the leftmost in the highest bit, and are widened
                    // here to 0 or 255.
                    const uint8_t* row = s->bitmap.buffer + y * s->bitmap.pitch;
                    uint8_t v = s->bitmap.pixel_mode == FT_PIXEL_MODE_MONO
                                    ? (((row[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0)
                                    : row[x];
                    g.pixels[y * g.box_w + x] = v;
                }
            trim(&g);
            font->glyphs[g.code] = g;
            font->cell_width = std::max(font->cell_width, g.adv_w);
        }
        code = FT_Get_Next_Char(face, code, &gindex);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    if (font->glyphs.empty()) {
        *err = "no glyphs in " + path;
        return false;
    }
    return true;
}

// Relies on the loaders having trimmed the boxes to their ink and set cell_width.
void font_make_proportional(FontSource* font) {
    for (auto& [code, g] : font->glyphs) {
        // A glyph without ink, such as a space, gets half a cell plus one: a cell of 8 gives 5.
        if (g.box_w == 0) {
            g.adv_w = font->cell_width / 2 + 1;
            continue;
        }
        // Moves the ink to the pen position, so the added pixel is the whole gap to the next
        // glyph: ink 5 wide advances by 6.
        g.ofs_x = 0;
        g.adv_w = (int32_t)g.box_w + 1;
    }
}
