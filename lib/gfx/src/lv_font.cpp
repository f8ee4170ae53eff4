// Fonts: glyph lookup with fallbacks, the compiled text-font format, text
// measuring and line breaking.
#include <cstring>

#include "lv_internal.h"

// Turns letters into glyph metrics and bitmaps, and text into measured and wrapped lines. A lookup
// walks a font and its fallbacks through their callbacks; the compiled format maps the letter to a
// glyph id and that id to metrics with kerning. A bitmap request needs the descriptor filled in by
// a lookup, because it goes back to the font found there. The text routines decode UTF-8 letter by
// letter and add up the advance widths that the lookup gives.
static const lv_font_t* g_default_font = nullptr;
const lv_font_t* lv_font_get_default(void) { return g_default_font; }
void lv_font_set_default(const lv_font_t* font) { g_default_font = font; }

// The first font in the fallback chain whose callback returns true wins. When none has the letter
// the result is false, yet the descriptor may still hold a box to draw, marked by is_placeholder.
bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc_out, uint32_t letter,
                           uint32_t letter_next) {
    // Cleared before the null check, so lv_font_get_glyph_width reads a width of 0 for a null font
    // without looking at the result.
    memset(dsc_out, 0, sizeof(*dsc_out));
    if (font == nullptr) return false;
    for (const lv_font_t* f = font; f; f = f->fallback) {
        if (f->get_glyph_dsc && f->get_glyph_dsc(f, dsc_out, letter, letter_next)) {
            dsc_out->resolved_font = f;
            dsc_out->is_placeholder = 0;
            return true;
        }
    }
    // Not in any font: a placeholder box, except for characters that never show.
    memset(dsc_out, 0, sizeof(*dsc_out));
    // Control characters, the zero-width space and the byte order mark keep the zeroed descriptor
    // and so take up no width.
    if (letter < 0x20 || letter == 0x200B || letter == 0xFEFF) return false;
    dsc_out->resolved_font = font;
    // A line height of 20 gives a box 10 wide and 20 high with an advance of 12.
    dsc_out->box_w = (uint16_t)(font->line_height / 2);
    dsc_out->adv_w = (uint16_t)(dsc_out->box_w + 2);
    dsc_out->box_h = (uint16_t)font->line_height;
    dsc_out->format = LV_FONT_GLYPH_FORMAT_A1;
    dsc_out->is_placeholder = 1;
    return false;
}

// Goes to the font that supplied the glyph, which may be a fallback: gid is an index into that
// font's own tables.
const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf) {
    const lv_font_t* f = g_dsc->resolved_font;
    if (f == nullptr || f->get_glyph_bitmap == nullptr) return nullptr;
    return f->get_glyph_bitmap(g_dsc, draw_buf);
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next) {
    lv_font_glyph_dsc_t g;
    lv_font_get_glyph_dsc(font, &g, letter, letter_next);
    return g.adv_w;
}

/*---------------------------------------------------------------------------
 * Compiled text-font format
 *-------------------------------------------------------------------------*/
static int cmp_u16(uint16_t key, const uint16_t* list, uint16_t n) {
    // Binary search; returns the index or -1.
    int lo = 0, hi = (int)n - 1;
    // The list must be in ascending order, as half of the remaining range is discarded at each
    // step.
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (list[mid] == key) return mid;
        if (list[mid] < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Maps are tried in order. Id 0 stands for "not found", and lv_font_get_glyph_dsc_fmt_txt then
// returns false so that the search moves on to the fallback font.
static uint32_t get_glyph_id(const lv_font_fmt_txt_dsc_t* fdsc, uint32_t letter) {
    if (letter == 0) return 0;
    for (uint16_t i = 0; i < fdsc->cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t* cm = &fdsc->cmaps[i];
        if (letter < cm->range_start) continue;
        uint32_t rcp = letter - cm->range_start;
        if (rcp >= cm->range_length) continue;
        switch (cm->type) {
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
                return cm->glyph_id_start + rcp;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL:
                return cm->glyph_id_start + ((const uint8_t*)cm->glyph_id_ofs_list)[rcp];
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY: {
                // With range_start 0x4E00 and the list {0, 5, 9}, letter 0x4E05 is found at index
                // 1 and gets glyph_id_start + 1.
                int idx = cmp_u16((uint16_t)rcp, cm->unicode_list, cm->list_length);
                if (idx >= 0) return cm->glyph_id_start + (uint32_t)idx;
                // A letter inside the range but missing from the list may still be in a later map.
                break;
            }
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: {
                int idx = cmp_u16((uint16_t)rcp, cm->unicode_list, cm->list_length);
                if (idx >= 0)
                    return cm->glyph_id_start + ((const uint16_t*)cm->glyph_id_ofs_list)[idx];
                break;
            }
        }
    }
    return 0;
}

// kern_classes selects how kern_dsc is read: 0 means a list of glyph pairs searched from the
// start, anything else a table indexed by glyph classes.
static int8_t get_kern_value(const lv_font_fmt_txt_dsc_t* fdsc, uint32_t gid_left,
                             uint32_t gid_right) {
    if (fdsc->kern_dsc == nullptr) return 0;
    if (fdsc->kern_classes == 0) {
        const lv_font_fmt_txt_kern_pair_t* kp = (const lv_font_fmt_txt_kern_pair_t*)fdsc->kern_dsc;
        for (uint32_t i = 0; i < kp->pair_cnt; i++) {
            uint32_t l, r;
            if (kp->glyph_ids_size == 0) {
                l = ((const uint8_t*)kp->glyph_ids)[i * 2];
                r = ((const uint8_t*)kp->glyph_ids)[i * 2 + 1];
            } else {
                l = ((const uint16_t*)kp->glyph_ids)[i * 2];
                r = ((const uint16_t*)kp->glyph_ids)[i * 2 + 1];
            }
            if (l == gid_left && r == gid_right) return kp->values[i];
        }
        return 0;
    }
    const lv_font_fmt_txt_kern_classes_t* kc =
        (const lv_font_fmt_txt_kern_classes_t*)fdsc->kern_dsc;
    uint8_t lc = kc->left_class_mapping[gid_left];
    uint8_t rc = kc->right_class_mapping[gid_right];
    // Class 0 means no kerning, so table rows and columns start at class 1. Left class 2 and right
    // class 3 with 5 right classes give index 1 * 5 + 2 = 7.
    if (lc > 0 && rc > 0) return kc->class_pair_values[(lc - 1) * kc->right_class_cnt + (rc - 1)];
    return 0;
}

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc_out,
                                   uint32_t unicode_letter, uint32_t unicode_letter_next) {
    const lv_font_fmt_txt_dsc_t* fdsc = (const lv_font_fmt_txt_dsc_t*)font->dsc;
    uint32_t gid = get_glyph_id(fdsc, unicode_letter);
    if (gid == 0) return false;
    int32_t kv = 0;
    if (fdsc->kern_dsc && unicode_letter_next) {
        uint32_t gid_next = get_glyph_id(fdsc, unicode_letter_next);
        if (gid_next) kv = get_kern_value(fdsc, gid, gid_next);
    }
    // kern_scale has 4 fractional bits: 16 leaves the value unchanged and 8 halves it.
    kv = (kv * (int32_t)fdsc->kern_scale) >> 4;
    const lv_font_fmt_txt_glyph_dsc_t* g = &fdsc->glyph_dsc[gid];
    int32_t adv_w = (int32_t)g->adv_w + kv;
    // Widths are in sixteenths of a pixel up to here, and adding 8 rounds to the nearest pixel:
    // 130 with a kerning of -8 is 122, and (122 + 8) >> 4 gives 8.
    adv_w = (adv_w + (1 << 3)) >> 4;
    dsc_out->adv_w = (uint16_t)(adv_w < 0 ? 0 : adv_w);
    dsc_out->box_h = g->box_h;
    dsc_out->box_w = g->box_w;
    dsc_out->ofs_x = g->ofs_x;
    dsc_out->ofs_y = g->ofs_y;
    // The bit depth is used directly as the format, so both numberings have to agree.
    dsc_out->format = (lv_font_glyph_format_t)fdsc->bpp;
    dsc_out->is_placeholder = 0;
    dsc_out->gid = gid;
    return true;
}

// Returns a pointer into the font's own data, which the caller must not free. resolved_font has to
// be set; lv_font_get_glyph_dsc does that, not the compiled format's callback.
const void* lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf) {
    LV_UNUSED(draw_buf);
    const lv_font_t* font = g_dsc->resolved_font;
    const lv_font_fmt_txt_dsc_t* fdsc = (const lv_font_fmt_txt_dsc_t*)font->dsc;
    // Only plain bitmaps are kept in memory; compressed ones are unpacked when loaded.
    if (fdsc->bitmap_format != LV_FONT_FMT_TXT_PLAIN) return nullptr;
    const lv_font_fmt_txt_glyph_dsc_t* g = &fdsc->glyph_dsc[g_dsc->gid];
    return &fdsc->glyph_bitmap[g->bitmap_index];
}

/*---------------------------------------------------------------------------
 * Text
 *-------------------------------------------------------------------------*/
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i) {
    const uint8_t* s = (const uint8_t*)txt;
    uint32_t c = s[*i];
    if (c < 0x80) {
        (*i)++;
        return c;
    }
    uint32_t n = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 1;
        c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        c &= 0x07;
    } else {
        (*i)++;
        return c;  // not a lead byte: taken as it is
    }
    (*i)++;
    for (uint32_t k = 0; k < n; k++) {
        uint8_t b = s[*i];
        // A sequence cut short ends here with the bits gathered so far. The terminating zero fails
        // this test too, so the index does not run past the end of the string.
        if ((b & 0xC0) != 0x80) return c;
        // The bytes E2 82 AC go from 0x02 to 0x82 and then to 0x20AC.
        c = (c << 6) | (b & 0x3F);
        (*i)++;
    }
    return c;
}

int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font,
                          int32_t letter_space) {
    if (txt == nullptr || font == nullptr || length == 0) return 0;
    int32_t width = 0;
    uint32_t i = 0;
    while (i < length && txt[i] != '\0') {
        uint32_t letter = lv_text_encoded_next(txt, &i);
        uint32_t j = i;
        // Peeks with a copy of the index, for kerning. At the end of the range it passes 0, which
        // means no following letter.
        uint32_t next = (i < length) ? lv_text_encoded_next(txt, &j) : 0;
        if (letter == '\n' || letter == '\r') continue;
        int32_t gw = lv_font_get_glyph_width(font, letter, next);
        if (gw > 0) width += gw + letter_space;
    }
    // Spacing belongs between letters, so the one after the last is taken off: two letters of 8
    // with a spacing of 2 make 18.
    if (width > 0) width -= letter_space;
    return width;
}

static bool is_break_char(uint32_t c) {
    return c == ' ' || c == ',' || c == '.' || c == ';' || c == ':' || c == '-' || c == '_' ||
           c == ')' || c == ']' || c == '}';
}

// Returns the bytes that belong to the line, including its line end or trailing space, so a caller
// can add the result to its position.
uint32_t lv_text_get_next_line(const char* txt, const lv_font_t* font, int32_t letter_space,
                               int32_t max_width, int32_t* used_width, lv_text_flag_t flag) {
    if (used_width) *used_width = 0;
    if (txt == nullptr || txt[0] == '\0' || font == nullptr) return 0;
    if (flag & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    uint32_t i = 0;
    int32_t width = 0;
    uint32_t last_break = 0;  // index just after the last break character
    int32_t last_break_w = 0;
    while (txt[i] != '\0') {
        uint32_t start = i;
        uint32_t letter = lv_text_encoded_next(txt, &i);
        if (letter == '\n' || letter == '\r') {
            if (letter == '\r' && txt[i] == '\n') i++;
            if (used_width) *used_width = width;
            return i;
        }
        uint32_t j = i;
        uint32_t next = lv_text_encoded_next(txt, &j);
        int32_t gw = lv_font_get_glyph_width(font, letter, next);
        int32_t new_w = width + (width > 0 && gw > 0 ? letter_space : 0) + gw;
        // A space may hang past the end of the line.
        if (new_w > max_width && start > 0 && letter != ' ') {
            // With letters 8 wide, no spacing and a limit of 34, "ab cd" overflows at d (40) and
            // goes back to index 3, with a width of 24 that includes the space.
            if (last_break > 0) {
                if (used_width) *used_width = last_break_w;
                return last_break;
            }
            if (used_width) *used_width = width;
            return start;
        }
        width = new_w;
        if (is_break_char(letter)) {
            last_break = i;
            last_break_w = width;
        }
    }
    if (used_width) *used_width = width;
    return i;
}

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width,
                      lv_text_flag_t flag) {
    size_res->x = 0;
    size_res->y = 0;
    if (text == nullptr || font == nullptr) return;
    if (flag & LV_TEXT_FLAG_EXPAND) max_width = LV_COORD_MAX;
    int32_t letter_height = font->line_height;
    uint32_t line_start = 0;
    while (text[line_start] != '\0') {
        uint32_t len =
            lv_text_get_next_line(&text[line_start], font, letter_space, max_width, nullptr, flag);
        if (len == 0) break;
        size_res->y += letter_height + line_space;
        int32_t w = lv_text_get_width(&text[line_start], len, font, letter_space);
        if (w > size_res->x) size_res->x = w;
        line_start += len;
    }
    // A line end at the very end opens one more, empty line: "a\nb\n" with height 20 and spacing 4
    // gives 3 * 24 - 4 = 68.
    if (line_start != 0 && (text[line_start - 1] == '\n' || text[line_start - 1] == '\r'))
        size_res->y += letter_height + line_space;
    // Text with no lines still gets the height of one, so an empty label keeps its place.
    if (size_res->y == 0)
        size_res->y = letter_height;
    else
        size_res->y -= line_space;
}
