// The counts of one draw task of the software renderer, taken before the call
// (the executors write only the frame buffer, so the task and the target say
// what their loops will do): rows, pixels filled in a span, coverage samples
// of rounded corners, pixels blended one by one, glyph and image pixels.
// An opaque colour in the normal mode is written, not blended: rows of it
// are plain fills, and such glyph pixels plain stores.
// Shared by the board's wrappers and the routine-cost measurement on the
// emulated Cortex-M33. The counting walks the executors' loops without
// drawing, with the library's own geometry helpers.
#pragma once

#include <sim/cost_table.h>

#include "lv_draw_sw_exec.h"

namespace sim_draw_units {

inline uint64_t bytes_per_pixel(lv_color_format_t cf) {
    switch (cf) {
        case LV_COLOR_FORMAT_L8:
            return 1;
        case LV_COLOR_FORMAT_RGB888:
            return 3;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            return 4;
        default:
            return 0;
    }
}

// Counts of a rectangle task (SimRoutine::DrawRect). kSpanBytes: bytes of
// rows filled with an opaque colour; kBlendBytes: bytes blended, in rows
// and one by one; kBlends: pixels blended one by one.
enum Rect { kRectRows, kSpanBytes, kCoverFast, kCoverSampled, kBlends, kBlendBytes, kGradients };
// Counts of a label task (SimRoutine::DrawLabel). kLabelWrites: glyph
// pixels written with the opaque colour.
enum Label {
    kLines,
    kLookups,
    kGlyphs,
    kGlyphPixels,
    kLabelBlends,
    kLabelBlendBytes,
    kLabelWrites
};
// Counts of an image task (SimRoutine::DrawImage).
enum Image {
    kImageRows,
    kPackedPixels,
    kBytePixels,
    kRgb565Pixels,
    kRecolors,
    kImageBlends,
    kImageBlendBytes
};

struct Walk {
    const lv_draw_sw_target_t& t;
    SimCostUnits& u;

    // A pixel blended on its own (the executors' per-pixel path).
    void blend(uint32_t opa, int blends, int bytes) {
        if (opa == 0) return;
        u.n[blends]++;
        u.n[bytes] += bytes_per_pixel(t.cf);
    }
    // Whether a colour at `opa` is written as it is (opaque, normal mode, a
    // format with a fill of its own).
    bool writes(uint32_t opa, lv_blend_mode_t mode) const {
        return opa == LV_OPA_COVER && mode == LV_BLEND_MODE_NORMAL &&
               (t.cf == LV_COLOR_FORMAT_L8 || t.cf == LV_COLOR_FORMAT_RGB888);
    }
    void span(int32_t x1, int32_t x2, uint32_t opa, lv_blend_mode_t mode) {
        if (opa == 0 || x1 > x2) return;
        const uint64_t n = static_cast<uint64_t>(x2 - x1 + 1);
        if (writes(opa, mode)) {
            u.n[kSpanBytes] += n * bytes_per_pixel(t.cf);
        } else if (t.cf == LV_COLOR_FORMAT_L8 || t.cf == LV_COLOR_FORMAT_RGB888) {
            u.n[kBlendBytes] += n * bytes_per_pixel(t.cf);
        } else {
            u.n[kBlends] += n;
            u.n[kBlendBytes] += n * bytes_per_pixel(t.cf);
        }
    }
    // One coverage look-up: whole or empty pixels return at once, corner
    // pixels take 16 samples.
    uint32_t coverage(const lv_area_t* a, int32_t r, int32_t x, int32_t y) {
        const bool inside = x >= a->x1 && x <= a->x2 && y >= a->y1 && y <= a->y2;
        const bool corner =
            inside && r > 0 && (x < a->x1 + r || x > a->x2 - r) && (y < a->y1 + r || y > a->y2 - r);
        u.n[corner ? kCoverSampled : kCoverFast]++;
        return lv_draw_sw_rounded_coverage(a, r, x, y);
    }

    void fill_rect(const lv_area_t* clip, const lv_draw_rect_dsc_t* d, const lv_area_t* coords) {
        lv_area_t a;
        if (!lv_area_intersect(&a, coords, clip)) return;
        const int32_t r = lv_draw_sw_clamp_radius(coords, d->radius);
        const bool grad = d->bg_grad.dir != LV_GRAD_DIR_NONE && d->bg_grad.stops_count > 0;
        // The gradient's own opacity is looked at only for its rows, whose
        // opaque ones are fills; one by one each pixel is a blend.
        auto one_px = [&](uint32_t cov) {
            if (grad) u.n[kGradients]++;
            blend((d->bg_opa * cov) / 16, kBlends, kBlendBytes);
        };
        for (int32_t y = a.y1; y <= a.y2; y++) {
            u.n[kRectRows]++;
            int32_t f1, f2;
            if (!lv_draw_sw_full_span(coords, r, y, &f1, &f2)) {
                f1 = a.x2 + 1;
                f2 = a.x2;
            }
            f1 = LV_MAX(f1, a.x1);
            f2 = LV_MIN(f2, a.x2);
            const int32_t left_end = LV_MIN(f1 - 1, a.x2);
            for (int32_t x = a.x1; x <= left_end; x++) {
                const uint32_t cov = coverage(coords, r, x, y);
                if (cov != 0) one_px(cov);
            }
            if (f1 <= f2) {
                if (grad && d->bg_grad.dir == LV_GRAD_DIR_HOR) {
                    for (int32_t x = f1; x <= f2; x++) one_px(16);
                } else {
                    uint32_t opa = d->bg_opa;
                    if (grad) {
                        u.n[kGradients]++;
                        lv_color_t c;
                        lv_opa_t go;
                        lv_draw_sw_grad_at(&d->bg_grad, y - coords->y1, lv_area_get_height(coords),
                                           &c, &go);
                        opa = (opa * go) / 255;
                    }
                    span(f1, f2, opa, d->blend_mode);
                }
            }
            for (int32_t x = LV_MAX(f2 + 1, left_end + 1); x <= a.x2; x++) {
                const uint32_t cov = coverage(coords, r, x, y);
                if (cov != 0) one_px(cov);
            }
        }
    }

    void fill_ring(const lv_area_t* clip, const lv_area_t* outer, int32_t r_out,
                   const lv_area_t* inner, int32_t r_in, lv_opa_t opa) {
        lv_area_t a;
        if (!lv_area_intersect(&a, outer, clip)) return;
        r_out = lv_draw_sw_clamp_radius(outer, r_out);
        const bool has_inner = inner->x1 <= inner->x2 && inner->y1 <= inner->y2;
        if (has_inner) r_in = lv_draw_sw_clamp_radius(inner, r_in);
        for (int32_t y = a.y1; y <= a.y2; y++) {
            u.n[kRectRows]++;
            int32_t skip1 = a.x2 + 1, skip2 = a.x2;
            if (has_inner && lv_draw_sw_full_span(inner, r_in, y, &skip1, &skip2)) {
                skip1 = LV_MAX(skip1, a.x1);
                skip2 = LV_MIN(skip2, a.x2);
            }
            if (skip1 > skip2) skip1 = a.x2 + 1;
            for (int32_t x = a.x1; x <= a.x2; x++) {
                if (x == skip1) {
                    x = skip2;
                    continue;
                }
                const int32_t co = static_cast<int32_t>(coverage(outer, r_out, x, y));
                const int32_t ci =
                    has_inner ? static_cast<int32_t>(coverage(inner, r_in, x, y)) : 0;
                if (co - ci <= 0) continue;
                blend((opa * static_cast<uint32_t>(co - ci)) / 16, kBlends, kBlendBytes);
            }
        }
    }

    // Mirrors draw_glyph: the glyph look-up (which also gives the advance),
    // then its clipped box.
    void glyph(const lv_area_t* clip, const lv_draw_label_dsc_t* d, int32_t x, int32_t y,
               uint32_t letter, uint32_t letter_next) {
        u.n[kGlyphs]++;
        u.n[kLookups]++;
        lv_font_glyph_dsc_t g;
        if (!lv_font_get_glyph_dsc(d->font, &g, letter, letter_next) && !g.is_placeholder) return;
        const lv_font_t* f = g.resolved_font ? g.resolved_font : d->font;
        if (g.is_placeholder) {
            const lv_area_t box{x, y + f->line_height / 4, x + g.box_w - 1,
                                y + f->line_height - f->line_height / 4 - 1};
            for (int32_t yy = box.y1; yy <= box.y2; yy++)
                for (int32_t xx = box.x1; xx <= box.x2; xx++) {
                    if (xx != box.x1 && xx != box.x2 && yy != box.y1 && yy != box.y2) continue;
                    u.n[kGlyphPixels]++;
                    const lv_point_t p{xx, yy};
                    if (lv_area_is_point_on(clip, &p, 0))
                        blend(d->opa, kLabelBlends, kLabelBlendBytes);
                }
            return;
        }
        if (g.box_w == 0 || g.box_h == 0) return;
        const uint8_t* bmp = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(&g, nullptr));
        const uint32_t bpp = g.format;
        if (bmp == nullptr || (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8)) return;
        const int32_t gx = x + g.ofs_x;
        const int32_t gy = y + (f->line_height - f->base_line) - g.box_h - g.ofs_y;
        const lv_area_t ga{gx, gy, gx + g.box_w - 1, gy + g.box_h - 1};
        lv_area_t a;
        if (!lv_area_intersect(&a, &ga, clip)) return;
        for (int32_t yy = a.y1; yy <= a.y2; yy++) {
            for (int32_t xx = a.x1; xx <= a.x2; xx++) {
                u.n[kGlyphPixels]++;
                const uint32_t idx = static_cast<uint32_t>((yy - gy) * g.box_w + (xx - gx));
                const uint32_t v = lv_draw_sw_glyph_value(bmp, idx, bpp);
                const uint32_t opa = (v * d->opa) / 255;
                if (writes(opa, d->blend_mode))
                    u.n[kLabelWrites]++;
                else
                    blend(opa, kLabelBlends, kLabelBlendBytes);
            }
        }
    }
};

// Letters of the first `len` bytes of a line that are not line breaks.
inline uint64_t letters(const char* line, uint32_t len) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < len;) {
        const uint32_t letter = lv_text_encoded_next(line, &i);
        if (letter != '\n' && letter != '\r') n++;
    }
    return n;
}

// Letters the line breaking measures (each is a glyph look-up): as
// lv_text_get_next_line walks a line, up to its line break, the end of the
// text, or the first letter that does not fit (measured before it gives up,
// whichever break it then goes back to).
inline uint64_t measured_letters(const char* txt, const lv_font_t* font, int32_t letter_space,
                                 int32_t max_width) {
    uint64_t n = 0;
    int32_t width = 0;
    for (uint32_t i = 0; txt[i] != '\0';) {
        const uint32_t start = i;
        const uint32_t letter = lv_text_encoded_next(txt, &i);
        if (letter == '\n' || letter == '\r') break;
        uint32_t j = i;
        const uint32_t next = lv_text_encoded_next(txt, &j);
        const int32_t gw = lv_font_get_glyph_width(font, letter, next);
        n++;
        const int32_t new_w = width + (width > 0 && gw > 0 ? letter_space : 0) + gw;
        if (new_w > max_width && start > 0 && letter != ' ') break;
        width = new_w;
    }
    return n;
}

}  // namespace sim_draw_units

// A rectangle task: its background, border and outline.
inline SimCostUnits sim_draw_rect_units(const lv_draw_sw_target_t& t, const lv_draw_task_t* task) {
    SimCostUnits u;
    sim_draw_units::Walk w{t, u};
    const lv_draw_rect_dsc_t* d = &task->dsc.rect;
    if (d->bg_opa > LV_OPA_MIN) w.fill_rect(&task->clip_area, d, &task->area);
    if (d->border_width > 0 && d->border_opa > LV_OPA_MIN) {
        lv_area_t inner = task->area;
        lv_area_increase(&inner, -d->border_width, -d->border_width);
        w.fill_ring(&task->clip_area, &task->area, d->radius, &inner, d->radius - d->border_width,
                    d->border_opa);
    }
    if (d->outline_width > 0 && d->outline_opa > LV_OPA_MIN) {
        lv_area_t inner = task->area;
        lv_area_increase(&inner, d->outline_pad, d->outline_pad);
        lv_area_t outer = inner;
        lv_area_increase(&outer, d->outline_width, d->outline_width);
        const int32_t r_in = d->radius > 0 ? d->radius + d->outline_pad : 0;
        const int32_t r_out = d->radius > 0 ? r_in + d->outline_width : 0;
        w.fill_ring(&task->clip_area, &outer, r_out, &inner, r_in, d->outline_opa);
    }
    return u;
}

// A label task: its lines (each broken with glyph look-ups, and measured once
// more when centred or right-aligned), glyphs and glyph pixels, written or
// blended.
inline SimCostUnits sim_draw_label_units(const lv_draw_sw_target_t& t, const lv_draw_task_t* task) {
    using namespace sim_draw_units;
    SimCostUnits u;
    Walk w{t, u};
    const lv_draw_label_dsc_t* d = &task->dsc.label;
    const lv_font_t* font = d->font;
    const int32_t width = lv_area_get_width(&task->area);
    const int32_t max_w = (d->flag & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : width;
    const int32_t line_h = font->line_height + d->line_space;
    int32_t y = task->area.y1 + d->ofs_y;
    const char* txt = d->text;
    uint32_t pos = 0;
    while (txt[pos] != '\0') {
        u.n[kLines]++;
        const uint32_t len =
            lv_text_get_next_line(&txt[pos], font, d->letter_space, max_w, nullptr, d->flag);
        if (len == 0) break;
        u.n[kLookups] += measured_letters(&txt[pos], font, d->letter_space, max_w);
        if (y > task->clip_area.y2) break;
        if (y + font->line_height > task->clip_area.y1) {
            uint32_t draw_len = len;
            while (draw_len > 0 &&
                   (txt[pos + draw_len - 1] == '\n' || txt[pos + draw_len - 1] == '\r'))
                draw_len--;
            int32_t x = task->area.x1 + d->ofs_x;
            if (d->align == LV_TEXT_ALIGN_CENTER || d->align == LV_TEXT_ALIGN_RIGHT) {
                const int32_t lw = lv_text_get_width(&txt[pos], draw_len, font, d->letter_space);
                u.n[kLookups] += letters(&txt[pos], draw_len);
                x += d->align == LV_TEXT_ALIGN_CENTER ? (width - lw) / 2 : width - lw;
            }
            uint32_t i = 0;
            const char* line = &txt[pos];
            while (i < draw_len) {
                const uint32_t letter = lv_text_encoded_next(line, &i);
                uint32_t j = i;
                const uint32_t next = i < draw_len ? lv_text_encoded_next(line, &j) : 0;
                w.glyph(&task->clip_area, d, x, y, letter, next);
                const uint16_t gw = lv_font_get_glyph_width(font, letter, next);
                if (gw > 0) x += gw + d->letter_space;
            }
        }
        y += line_h;
        pos += len;
    }
    return u;
}

// An image task: its pixels read by colour format (packed indexed or alpha
// pixels, whole-byte pixels, RGB565), recoloured and blended.
inline SimCostUnits sim_draw_image_units(const lv_draw_sw_target_t& t, const lv_draw_task_t* task) {
    using namespace sim_draw_units;
    SimCostUnits u;
    Walk w{t, u};
    const lv_draw_image_dsc_t* d = &task->dsc.image;
    const lv_image_header_t& h = task->img_header;
    const lv_area_t img{task->area.x1, task->area.y1, task->area.x1 + h.w - 1,
                        task->area.y1 + h.h - 1};
    lv_area_t a, clip;
    if (!lv_area_intersect(&clip, &task->clip_area, &task->area)) return u;
    if (!lv_area_intersect(&a, &img, &clip)) return u;
    const lv_color_format_t cf = static_cast<lv_color_format_t>(h.cf);
    const bool alpha_only = cf >= LV_COLOR_FORMAT_A1 && cf <= LV_COLOR_FORMAT_A8;
    const bool packed = alpha_only || (cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8);
    const bool rgb565 = cf == LV_COLOR_FORMAT_RGB565 || cf == LV_COLOR_FORMAT_RGB565A8;
    const int read = packed ? kPackedPixels : rgb565 ? kRgb565Pixels : kBytePixels;
    const uint64_t pixels = static_cast<uint64_t>(a.x2 - a.x1 + 1);
    for (int32_t y = a.y1; y <= a.y2; y++) {
        u.n[kImageRows]++;
        u.n[read] += pixels;
        for (int32_t x = a.x1; x <= a.x2; x++) {
            const lv_color32_t px =
                lv_image_read_px(&h, task->img_data, task->img_stride, task->img_palette,
                                 x - img.x1, y - img.y1, d->recolor);
            if (px.alpha == 0) continue;
            if (!alpha_only && d->recolor_opa > LV_OPA_MIN) u.n[kRecolors]++;
            w.blend((static_cast<uint32_t>(px.alpha) * d->opa) / 255, kImageBlends,
                    kImageBlendBytes);
        }
    }
    return u;
}
