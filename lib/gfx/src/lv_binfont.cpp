// Loader of binary font files: the tables "head", "cmap", "loca", "glyf"
// (and an optional "kern", which is not applied). Every size, count and
// offset is checked against the file before anything is allocated, so a
// malformed file is refused with a log line instead of crashing the device.
#include <cstring>

#include "lv_internal.h"

#define BINFONT_MAX_FILE_SIZE (2u * 1024u * 1024u)
#define BINFONT_MAX_GLYPHS 65536u
#define BINFONT_MAX_BITMAP_BYTES (1u << 20)  // bitmap_index is 20 bits

namespace {

// Bounds-checked view of the file bytes that does not own them. The multi-byte reads assemble
// little-endian values byte by byte, so neither alignment nor host byte order matters. On failure
// the output is left untouched.
struct Reader {
    const uint8_t* data;
    uint32_t size;
    bool u8(uint32_t off, uint8_t* v) const {
        if (off >= size) return false;
        *v = data[off];
        return true;
    }
    bool u16(uint32_t off, uint16_t* v) const {
        // The sum is done in 64 bits because off comes from file data: 0xFFFFFFFF + 2 would wrap
        // to 1 in 32 bits and pass the check.
        if ((uint64_t)off + 2 > size) return false;
        *v = (uint16_t)(data[off] | (data[off + 1] << 8));
        return true;
    }
    bool u32(uint32_t off, uint32_t* v) const {
        if ((uint64_t)off + 4 > size) return false;
        *v = (uint32_t)data[off] | ((uint32_t)data[off + 1] << 8) |
             ((uint32_t)data[off + 2] << 16) | ((uint32_t)data[off + 3] << 24);
        return true;
    }
};

// Bits, most significant first, within [start_bit, end_bit).
struct BitReader {
    const uint8_t* data;
    uint64_t pos;
    uint64_t end;
    // Set once a read goes past end and never cleared here, so a caller can decode a whole glyph
    // and test it once afterwards.
    bool overrun;
    // Reads n bits, at most 32, into the low end of the result. Past the end it supplies zero bits
    // and still advances pos, so it never touches bytes beyond the range.
    uint32_t read(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t bit = 0;
            if (pos < end) {
                // For pos 10 this takes byte 1 and shifts right by 5, giving the third bit from
                // the top.
                bit = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
            } else {
                overrun = true;
            }
            pos++;
            v = (v << 1) | bit;
        }
        return v;
    }
    int32_t read_signed(uint32_t n) {
        uint32_t v = read(n);
        // Sign extension: with n = 4 the bits 1110 read as 14, the top bit is set, and filling the
        // upper bits gives -2. The n > 0 test avoids a negative shift count when the field has no
        // width, and n must stay below 32 for the second shift.
        if (n > 0 && (v & (1u << (n - 1)))) return (int32_t)(v | (~0u << n));
        return (int32_t)v;
    }
};

struct Header {
    uint16_t tables;
    uint16_t font_size;
    uint16_t ascent;
    int16_t descent;
    uint16_t typo_ascent;
    int16_t typo_descent;
    uint16_t typo_line_gap;
    int16_t min_y;
    int16_t max_y;
    uint16_t default_advance_width;
    uint16_t kerning_scale;
    uint8_t index_to_loc_format;
    uint8_t glyph_id_format;
    uint8_t advance_width_format;
    uint8_t bits_per_pixel;
    uint8_t xy_bits;
    uint8_t wh_bits;
    uint8_t advance_width_bits;
    uint8_t compression_id;
    uint8_t subpixels_mode;
    int16_t underline_position;
    uint16_t underline_thickness;
};

// Everything a loaded font owns, in one block with the font itself.
struct LoadedFont {
    lv_font_t font;
    lv_font_fmt_txt_dsc_t dsc;
    // These are the same arrays that dsc points to once loading succeeds. They are kept here with
    // their count so that free_loaded can release them even when loading stopped before dsc was
    // filled.
    lv_font_fmt_txt_cmap_t* cmaps;
    uint32_t cmap_num;
    lv_font_fmt_txt_glyph_dsc_t* glyphs;
    uint8_t* bitmaps;
};

// Run-length decoder of compressed glyph bitmaps.
struct Rle {
    BitReader* in;
    uint32_t bpp;
    uint32_t state;  // 0 single, 1 repeat, 2 counter
    uint32_t cnt;
    uint32_t prev;
    // Because prev starts at 0, a first pixel of value 0 would otherwise be taken for a repeat.
    bool first;
    // Returns one pixel per call. A value that equals its predecessor starts a run: each following
    // 1 bit repeats it, and a 0 bit is followed by a new literal. At 4 bits per pixel the stream
    // 5, 5, 1, 1, 0, 9 yields 5 5 5 5 9.
    uint32_t next() {
        uint32_t ret = 0;
        if (state == 0) {
            ret = in->read(bpp);
            if (!first && prev == ret) {
                cnt = 0;
                state = 1;
            }
            first = false;
            prev = ret;
        } else if (state == 1) {
            uint32_t v = in->read(1);
            cnt++;
            if (v == 1) {
                ret = prev;
                // The eleventh 1 bit in a row is followed by a 6-bit counter. With a counter of 3,
                // this call and the next two return prev, and the one after that reads a new
                // literal. A counter of 0 ends the run at once, so this call already returns the
                // literal.
                if (cnt == 11) {
                    cnt = in->read(6);
                    if (cnt != 0) {
                        state = 2;
                    } else {
                        ret = in->read(bpp);
                        prev = ret;
                        state = 0;
                    }
                }
            } else {
                ret = in->read(bpp);
                prev = ret;
                state = 0;
            }
        } else {
            ret = prev;
            cnt--;
            if (cnt == 0) {
                ret = in->read(bpp);
                prev = ret;
                state = 0;
            }
        }
        return ret;
    }
};

// Writes the low n bits of v at a bit offset, most significant first. It only sets bits, so the
// destination must start zeroed. Writing 0xA with n = 4 at bit 4 turns a zero byte into 0x0A.
void put_bits(uint8_t* out, uint64_t bit, uint32_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        uint32_t b = (v >> (n - 1 - i)) & 1;
        uint64_t p = bit + i;
        if (b) out[p >> 3] |= (uint8_t)(0x80 >> (p & 7));
    }
}

// Also accepts a partly built font: the block and the cmap array are zeroed when allocated, so
// whatever was not reached is still a null pointer or a zero count.
void free_loaded(LoadedFont* lf) {
    if (lf == nullptr) return;
    for (uint32_t i = 0; i < lf->cmap_num; i++) {
        lv_free((void*)lf->cmaps[i].unicode_list);
        lv_free((void*)lf->cmaps[i].glyph_id_ofs_list);
    }
    lv_free(lf->cmaps);
    lv_free(lf->glyphs);
    lv_free(lf->bitmaps);
    lv_free(lf);
}

// Checks that the table with this tag begins exactly at start; it does not search. The stored
// length covers its own 4 bytes and the tag, so start plus length is where the next table begins.
bool find_table(const Reader& r, uint32_t start, const char* tag, uint32_t* off, uint32_t* len) {
    uint32_t l;
    if (!r.u32(start, &l)) return false;
    // A length of at least 8 that fits in the file also guarantees that the 4 tag bytes compared
    // next are inside the buffer.
    if (l < 8 || (uint64_t)start + l > r.size) return false;
    if (memcmp(r.data + start + 4, tag, 4) != 0) return false;
    *off = start;
    *len = l;
    return true;
}

bool read_header(const Reader& r, uint32_t off, uint32_t len, Header* h) {
    // The last field read ends at p + 40, which is off + 48, so a shorter table would make these
    // reads run into the next one.
    if (len < 48) return false;
    uint32_t p = off + 8;
    uint32_t version;
    bool ok = r.u32(p, &version);
    uint16_t u = 0;
    ok = ok && r.u16(p + 4, &h->tables) && r.u16(p + 6, &h->font_size) &&
         r.u16(p + 8, &h->ascent) && r.u16(p + 10, &u);
    // Reader only delivers unsigned values, so signed fields pass through u and are reinterpreted
    // here. If a read failed, the value is meaningless, but ok is already false and the caller
    // drops the header.
    h->descent = (int16_t)u;
    ok = ok && r.u16(p + 12, &h->typo_ascent) && r.u16(p + 14, &u);
    h->typo_descent = (int16_t)u;
    ok = ok && r.u16(p + 16, &h->typo_line_gap) && r.u16(p + 18, &u);
    h->min_y = (int16_t)u;
    ok = ok && r.u16(p + 20, &u);
    h->max_y = (int16_t)u;
    ok = ok && r.u16(p + 22, &h->default_advance_width) && r.u16(p + 24, &h->kerning_scale) &&
         r.u8(p + 26, &h->index_to_loc_format) && r.u8(p + 27, &h->glyph_id_format) &&
         r.u8(p + 28, &h->advance_width_format) && r.u8(p + 29, &h->bits_per_pixel) &&
         r.u8(p + 30, &h->xy_bits) && r.u8(p + 31, &h->wh_bits) &&
         r.u8(p + 32, &h->advance_width_bits) && r.u8(p + 33, &h->compression_id) &&
         r.u8(p + 34, &h->subpixels_mode) && r.u16(p + 36, &u);
    h->underline_position = (int16_t)u;
    ok = ok && r.u16(p + 38, &h->underline_thickness);
    return ok;
}

// Copies each cmap entry and its lists into lf and returns null on success or the text of the
// problem. On an error the lists loaded so far stay attached to lf, and the caller releases them
// with free_loaded.
const char* load_cmaps(const Reader& r, uint32_t off, uint32_t len, LoadedFont* lf,
                       uint32_t glyph_count) {
    uint32_t count;
    if (len < 12 || !r.u32(off + 8, &count)) return "cmap table too short";
    // The table has 12 bytes before the entries and 16 bytes per entry, so 3 cmaps need at least
    // 60 bytes.
    if (count == 0 || count > 511 || (uint64_t)count * 16 + 12 > len) return "bad cmap count";
    lf->cmaps = (lv_font_fmt_txt_cmap_t*)lv_malloc_zeroed(count * sizeof(lv_font_fmt_txt_cmap_t));
    lf->cmap_num = count;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t e = off + 12 + i * 16;
        uint32_t data_offset, range_start;
        uint16_t range_length, glyph_id_start, entries;
        uint8_t type;
        if (!r.u32(e, &data_offset) || !r.u32(e + 4, &range_start) ||
            !r.u16(e + 8, &range_length) || !r.u16(e + 10, &glyph_id_start) ||
            !r.u16(e + 12, &entries) || !r.u8(e + 14, &type))
            return "cmap entry out of range";
        lv_font_fmt_txt_cmap_t* cm = &lf->cmaps[i];
        cm->range_start = range_start;
        cm->range_length = range_length;
        cm->glyph_id_start = glyph_id_start;
        cm->list_length = entries;
        // Bytes of list data the entry needs: one offset per code point for the full format 0, a
        // 2-byte code plus a 2-byte id offset per entry for sparse full, only the codes for sparse
        // tiny, and nothing for format 0 tiny.
        uint64_t need = 0;
        switch (type) {
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL:
                need = range_length;
                break;
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL:
                need = (uint64_t)entries * 4;
                break;
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
                need = (uint64_t)entries * 2;
                break;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
                need = 0;
                break;
            default:
                return "unknown cmap type";
        }
        cm->type = (lv_font_fmt_txt_cmap_type_t)type;
        // data_offset counts from the start of the cmap table, including its length and tag, so it
        // is compared with the whole table length.
        if ((uint64_t)data_offset + need > len) return "cmap data out of range";
        const uint8_t* d = r.data + off + data_offset;
        // Every glyph id a map can give must exist.
        uint64_t max_gid = glyph_id_start;
        if (type == LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL) {
            uint8_t* ofs = (uint8_t*)lv_malloc(range_length ? range_length : 1);
            memcpy(ofs, d, range_length);
            // Each list is attached to the cmap as soon as it is allocated; an early return before
            // that would leak it.
            cm->glyph_id_ofs_list = ofs;
            for (uint32_t k = 0; k < range_length; k++)
                max_gid = LV_MAX(max_gid, (uint64_t)glyph_id_start + ofs[k]);
        } else if (type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL ||
                   type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) {
            // The codes are rebuilt byte by byte because data_offset may be odd and the file order
            // is little-endian.
            uint16_t* list = (uint16_t*)lv_malloc(entries ? entries * 2u : 1u);
            for (uint32_t k = 0; k < entries; k++)
                list[k] = (uint16_t)(d[k * 2] | (d[k * 2 + 1] << 8));
            cm->unicode_list = list;
            if (type == LV_FONT_FMT_TXT_CMAP_SPARSE_FULL) {
                uint16_t* ids = (uint16_t*)lv_malloc(entries ? entries * 2u : 1u);
                const uint8_t* p = d + entries * 2u;
                for (uint32_t k = 0; k < entries; k++) {
                    ids[k] = (uint16_t)(p[k * 2] | (p[k * 2 + 1] << 8));
                    max_gid = LV_MAX(max_gid, (uint64_t)glyph_id_start + ids[k]);
                }
                cm->glyph_id_ofs_list = ids;
            } else {
                // Here the id is the start id plus the position in the list: start 10 with 4
                // entries reaches glyph 13.
                max_gid = (uint64_t)glyph_id_start + (entries ? entries - 1 : 0);
            }
        } else {
            // Ids run consecutively through the range: start 5 and length 95 reach glyph 99, so
            // the font needs at least 100 glyphs.
            max_gid = (uint64_t)glyph_id_start + (range_length ? range_length - 1 : 0);
        }
        if (max_gid >= glyph_count) return "cmap refers to a missing glyph";
    }
    return nullptr;
}

// Works in two passes over the same glyph records. The first validates them and sums the decoded
// size, which allows one allocation for all bitmaps; the second fills in descriptors and pixels.
// Returns null or an error text, and leaves the arrays in lf for the caller to free.
const char* load_glyphs(const Reader& r, const Header& h, uint32_t loca_off, uint32_t loca_len,
                        uint32_t glyf_off, uint32_t glyf_len, LoadedFont* lf,
                        uint32_t glyph_count) {
    uint32_t width = h.index_to_loc_format == 0 ? 2 : 4;
    if ((uint64_t)glyph_count * width + 12 > loca_len) return "loca table too short";
    uint32_t bpp = h.bits_per_pixel;
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8) return "unsupported bits per pixel";
    if (h.compression_id > 2) return "unknown compression";
    if (h.xy_bits > 16 || h.wh_bits > 16 || h.advance_width_bits > 16) return "bad bit widths";
    // Size of the metrics in front of each bitmap. With 8 advance bits, 4 xy bits and 5 wh bits it
    // is 8 + 8 + 10 = 26 bits, so a non-empty glyph needs at least 4 bytes.
    uint32_t nbits = h.advance_width_bits + 2u * h.xy_bits + 2u * h.wh_bits;

    // Gives the start of glyph i as a byte offset from the beginning of the glyf table. Entries
    // take 2 or 4 bytes depending on the header.
    auto loca = [&](uint32_t i, uint32_t* v) {
        uint32_t p = loca_off + 12 + i * width;
        if (width == 2) {
            uint16_t s;
            if (!r.u16(p, &s)) return false;
            *v = s;
            return true;
        }
        return r.u32(p, v);
    };

    // First pass: check every glyph and add up the bitmap bytes.
    uint64_t total_bytes = 0;
    for (uint32_t i = 0; i < glyph_count; i++) {
        uint32_t o, next;
        if (!loca(i, &o)) return "loca out of range";
        if (i + 1 < glyph_count) {
            if (!loca(i + 1, &next)) return "loca out of range";
        } else {
            // A glyph ends where the next one starts; the last has no successor and ends with the
            // table.
            next = glyf_len;
        }
        // Offsets may not run backwards or leave the table, and a non-empty glyph may not begin
        // inside the 8 bytes of length and tag.
        if (o > next || next > glyf_len || (o < 8 && next > o)) return "glyph offset out of range";
        // Equal offsets mean an empty glyph. It keeps its index, and its descriptor stays all
        // zero.
        if (next == o) continue;
        if ((uint64_t)(next - o) * 8 < nbits) return "glyph too short";
        BitReader br{r.data + glyf_off, (uint64_t)o * 8, (uint64_t)next * 8, false};
        br.read(h.advance_width_bits);
        br.read_signed(h.xy_bits);
        br.read_signed(h.xy_bits);
        uint32_t w = br.read(h.wh_bits);
        uint32_t gh = br.read(h.wh_bits);
        if (w > 255 || gh > 255) return "glyph too large";
        uint64_t bits = (uint64_t)w * gh * bpp;
        // Only plain bitmaps have a size known in advance. Compressed ones are checked through the
        // overrun flag after decoding.
        if (h.compression_id == 0 && br.pos + bits > br.end) return "glyph bitmap truncated";
        // Rows are packed without padding and only the glyph as a whole is rounded up: 5 by 3
        // pixels at 1 bit are 15 bits, so 2 bytes. The second pass must round the same way, or
        // bmp_pos would run past the allocation.
        total_bytes += (bits + 7) / 8;
    }
    if (total_bytes >= BINFONT_MAX_BITMAP_BYTES) return "bitmaps too large";

    lf->glyphs = (lv_font_fmt_txt_glyph_dsc_t*)lv_malloc_zeroed(
        glyph_count * sizeof(lv_font_fmt_txt_glyph_dsc_t));
    // Zeroed because the pixel writers only set bits. The extra byte keeps the size above zero
    // when no glyph has pixels.
    lf->bitmaps = (uint8_t*)lv_malloc_zeroed((size_t)total_bytes + 1);
    uint32_t bmp_pos = 0;
    uint8_t* line1 = nullptr;
    uint8_t* line2 = nullptr;
    if (h.compression_id != 0) {
        // One row at a byte per pixel; 256 bytes suffice because the first pass refuses widths
        // above 255.
        line1 = (uint8_t*)lv_malloc(256);
        line2 = (uint8_t*)lv_malloc(256);
    }
    const char* err = nullptr;
    for (uint32_t i = 0; i < glyph_count && err == nullptr; i++) {
        uint32_t o = 0, next = 0;
        // The results are not tested here because the first pass already read the same entries
        // successfully.
        loca(i, &o);
        if (i + 1 < glyph_count)
            loca(i + 1, &next);
        else
            next = glyf_len;
        if (next == o) continue;
        BitReader br{r.data + glyf_off, (uint64_t)o * 8, (uint64_t)next * 8, false};
        uint32_t adv = br.read(h.advance_width_bits);
        int32_t ox = br.read_signed(h.xy_bits);
        int32_t oy = br.read_signed(h.xy_bits);
        uint32_t w = br.read(h.wh_bits);
        uint32_t gh = br.read(h.wh_bits);
        lv_font_fmt_txt_glyph_dsc_t* g = &lf->glyphs[i];
        // Advances are kept in 1/16 pixel.
        uint32_t adv16 = h.advance_width_format == 0 ? adv * 16 : adv;
        // Refuses values that would not survive being stored in the descriptor. With whole-pixel
        // advances, 255 becomes 4080 and passes, while 256 becomes 4096 and exceeds 0xFFF.
        if (adv16 > 0xFFF || ox < -128 || ox > 127 || oy < -128 || oy > 127) {
            err = "glyph metrics out of range";
            break;
        }
        g->adv_w = adv16;
        g->ofs_x = (int8_t)ox;
        g->ofs_y = (int8_t)oy;
        g->box_w = (uint8_t)w;
        g->box_h = (uint8_t)gh;
        g->bitmap_index = bmp_pos;
        uint64_t bits = (uint64_t)w * gh * bpp;
        uint8_t* out = lf->bitmaps + bmp_pos;
        if (h.compression_id == 0) {
            for (uint64_t b = 0; b < bits; b++) {
                if (br.read(1)) out[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
            }
        } else {
            bool prefilter = h.compression_id == 1;
            Rle rle{&br, bpp, 0, 0, 0, true};
            for (uint32_t y = 0; y < gh; y++) {
                for (uint32_t x = 0; x < w; x++) {
                    line1[x] = (uint8_t)rle.next();
                    // With the prefilter, each row after the first is stored as the XOR with the
                    // row above: a stored 3 under a pixel of 5 gives 6. line2 must therefore hold
                    // the restored row, not the raw one.
                    if (prefilter && y > 0) line1[x] ^= line2[x];
                }
                for (uint32_t x = 0; x < w; x++)
                    put_bits(out, ((uint64_t)y * w + x) * bpp, line1[x], bpp);
                memcpy(line2, line1, w);
            }
            // Decoding is bounded by w and gh, not by the input, so a glyph that runs out of data
            // finishes with zero bits and is rejected here.
            if (br.overrun) err = "compressed glyph truncated";
        }
        bmp_pos += (uint32_t)((bits + 7) / 8);
    }
    lv_free(line1);
    lv_free(line2);
    return err;
}

}  // namespace

// Builds a font from a complete file image. Everything needed is copied, so the buffer may be
// released after the call. Returns null on bad input; otherwise the caller owns the font and ends
// it with lv_binfont_destroy.
lv_font_t* lv_binfont_create_from_buffer(const void* buffer, uint32_t size) {
    if (buffer == nullptr) return nullptr;
    Reader r{(const uint8_t*)buffer, size};
    uint32_t head_off, head_len, cmap_off, cmap_len, loca_off, loca_len, glyf_off, glyf_len;
    Header h;
    memset(&h, 0, sizeof(h));
    if (!find_table(r, 0, "head", &head_off, &head_len) ||
        !read_header(r, head_off, head_len, &h)) {
        LV_LOG_WARN("binfont: bad or missing head table");
        return nullptr;
    }
    // The tables must follow each other without gaps in this order, since each search starts where
    // the previous table ended.
    if (!find_table(r, head_off + head_len, "cmap", &cmap_off, &cmap_len) ||
        !find_table(r, cmap_off + cmap_len, "loca", &loca_off, &loca_len) ||
        !find_table(r, loca_off + loca_len, "glyf", &glyf_off, &glyf_len)) {
        LV_LOG_WARN("binfont: bad or missing cmap, loca or glyf table");
        return nullptr;
    }
    uint32_t glyph_count;
    // Each glyph takes at least 2 bytes in loca, so a count above the file size cannot be genuine
    // and is refused before it sizes an allocation.
    if (loca_len < 12 || !r.u32(loca_off + 8, &glyph_count) || glyph_count == 0 ||
        glyph_count > BINFONT_MAX_GLYPHS || glyph_count > size) {
        LV_LOG_WARN("binfont: bad glyph count");
        return nullptr;
    }
    // Must be zeroed: free_loaded relies on it after a failure, and font and descriptor fields not
    // set below keep the value zero.
    LoadedFont* lf = (LoadedFont*)lv_malloc_zeroed(sizeof(LoadedFont));
    const char* err = load_cmaps(r, cmap_off, cmap_len, lf, glyph_count);
    if (err == nullptr)
        err = load_glyphs(r, h, loca_off, loca_len, glyf_off, glyf_len, lf, glyph_count);
    if (err) {
        LV_LOG_WARN("binfont: %s", err);
        free_loaded(lf);
        return nullptr;
    }
    lf->dsc.glyph_bitmap = lf->bitmaps;
    lf->dsc.glyph_dsc = lf->glyphs;
    lf->dsc.cmaps = lf->cmaps;
    lf->dsc.cmap_num = (uint16_t)lf->cmap_num;
    lf->dsc.bpp = h.bits_per_pixel;
    lf->dsc.kern_scale = h.kerning_scale;
    // Plain whatever the file used, because load_glyphs has already decompressed the bitmaps.
    lf->dsc.bitmap_format = LV_FONT_FMT_TXT_PLAIN;
    lv_font_t* f = &lf->font;
    f->get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt;
    f->get_glyph_bitmap = lv_font_get_bitmap_fmt_txt;
    f->dsc = &lf->dsc;
    // The descent is normally negative: ascent 20 and descent -5 give a line height of 25 and a
    // base line of 5.
    f->line_height = h.ascent - h.descent;
    f->base_line = -h.descent;
    f->subpx = h.subpixels_mode & 3;
    f->underline_position = (int8_t)h.underline_position;
    f->underline_thickness = (int8_t)h.underline_thickness;
    // lv_binfont_destroy finds the block to free through this pointer, so users of the font must
    // not overwrite it.
    f->user_data = lf;
    return f;
}

// Reads the whole file into a temporary buffer and hands it to lv_binfont_create_from_buffer. The
// buffer is freed on success too, as the font keeps no pointer into it.
lv_font_t* lv_binfont_create(const char* path) {
    lv_fs_file_t file;
    lv_fs_res_t res = lv_fs_open(&file, path, LV_FS_MODE_RD);
    if (res != LV_FS_RES_OK) {
        LV_LOG_WARN("Can't open font file: %s", path);
        return nullptr;
    }
    uint32_t size = 0;
    // The size is the position at the end of the file; the second seek goes back so that the read
    // starts at the first byte.
    lv_fs_seek(&file, 0, LV_FS_SEEK_END);
    lv_fs_tell(&file, &size);
    lv_fs_seek(&file, 0, LV_FS_SEEK_SET);
    if (size < 8 || size > BINFONT_MAX_FILE_SIZE) {
        LV_LOG_WARN("Font file %s has an unusable size: %lu", path, (unsigned long)size);
        lv_fs_close(&file);
        return nullptr;
    }
    uint8_t* buf = (uint8_t*)lv_malloc(size);
    uint32_t br = 0;
    res = lv_fs_read(&file, buf, size, &br);
    lv_fs_close(&file);
    lv_font_t* font = nullptr;
    // A short read counts as a failure, because the rest of the buffer would hold uninitialized
    // bytes.
    if (res != LV_FS_RES_OK || br != size) {
        LV_LOG_WARN("Font file %s could not be read", path);
    } else {
        font = lv_binfont_create_from_buffer(buf, size);
        if (font == nullptr) LV_LOG_WARN("Font file %s is not a valid font", path);
    }
    lv_free(buf);
    return font;
}

// Accepts null, and otherwise only fonts made by the two create functions here. The font lies
// inside the freed block, so the pointer is invalid afterwards.
void lv_binfont_destroy(lv_font_t* font) {
    if (font == nullptr) return;
    free_loaded((LoadedFont*)font->user_data);
}
