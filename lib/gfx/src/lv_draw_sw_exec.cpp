// The software renderer's executors: what one recorded draw task (a
// rectangle, a label, an image) puts into the frame buffer. They are a file
// of their own, with external linkage, so that the render thread's calls of
// them can be routed like any other library call (the virtual board charges
// what they cost through that routing).
#include "lv_draw_sw_exec.h"

#include <cstring>
/*---------------------------------------------------------------------------
 * Pixel blending
 *-------------------------------------------------------------------------*/
static inline uint8_t mix(uint8_t fg, uint8_t bg, uint32_t opa) {
    return (uint8_t)((fg * opa + bg * (255 - opa) + 127) / 255);
}

// Additive and subtractive scale the source by opa and then saturate: src 100 at opa 128 onto dst
// 200 adds 50 and gives 250, while a sum above 255 stays at 255. Multiply and difference first
// work out their full-strength result and then mix it with dst by opa, so a low opa stays close to
// the old pixel. Other modes are a plain mix.
static inline uint8_t blend_channel(uint8_t src, uint8_t dst, uint32_t opa, lv_blend_mode_t mode) {
    int32_t v;
    switch (mode) {
        case LV_BLEND_MODE_ADDITIVE:
            v = dst + (int32_t)((src * opa) / 255);
            return (uint8_t)(v > 255 ? 255 : v);
        case LV_BLEND_MODE_SUBTRACTIVE:
            v = dst - (int32_t)((src * opa) / 255);
            return (uint8_t)(v < 0 ? 0 : v);
        case LV_BLEND_MODE_MULTIPLY:
            return mix((uint8_t)((src * dst) / 255), dst, opa);
        case LV_BLEND_MODE_DIFFERENCE:
            return mix((uint8_t)(src > dst ? src - dst : dst - src), dst, opa);
        default:
            return mix(src, dst, opa);
    }
}

// Blends one pixel given in the same coordinates as buf_area. Nothing here checks that (x, y) lies
// inside the buffer, so callers must have clipped it first. A colour format without a case leaves
// the buffer unchanged.
static inline void blend_px(const lv_draw_sw_target_t& t, int32_t x, int32_t y, lv_color_t c,
                            uint32_t opa, lv_blend_mode_t mode) {
    if (opa == 0) return;
    uint8_t* p = t.buf + (size_t)(y - t.buf_area.y1) * t.stride;
    int32_t col = x - t.buf_area.x1;
    switch (t.cf) {
        case LV_COLOR_FORMAT_RGB888:
            p += col * 3;
            p[0] = blend_channel(c.blue, p[0], opa, mode);
            p[1] = blend_channel(c.green, p[1], opa, mode);
            p[2] = blend_channel(c.red, p[2], opa, mode);
            break;
        case LV_COLOR_FORMAT_L8:
            p += col;
            p[0] = blend_channel(lv_color_luminance(c), p[0], opa, mode);
            break;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888: {
            p += col * 4;
            // Source-over onto a possibly transparent pixel.
            uint32_t da = t.cf == LV_COLOR_FORMAT_XRGB8888 ? 255 : p[3];
            if (da == 0 || mode != LV_BLEND_MODE_NORMAL) {
                // A fully transparent destination has no colour worth mixing, so it takes the
                // source colour and opa as they are, whatever the mode. Other destinations go on
                // to the weighted blend below.
                if (da == 0) {
                    p[0] = c.blue;
                    p[1] = c.green;
                    p[2] = c.red;
                    p[3] = (uint8_t)opa;
                    break;
                }
            }
            // The pixel stores colour that is not multiplied by alpha, so the source's weight is
            // its share of the combined alpha. With opa 128 over alpha 128, out_a is 128 + 63 =
            // 191 and fg_w is 32640 / 191 = 170. Over an opaque pixel out_a is 255 and the weight
            // is opa itself.
            uint32_t out_a = opa + (da * (255 - opa)) / 255;
            uint32_t fg_w = out_a ? (opa * 255) / out_a : 0;
            p[0] = blend_channel(c.blue, p[0], fg_w, mode);
            p[1] = blend_channel(c.green, p[1], fg_w, mode);
            p[2] = blend_channel(c.red, p[2], fg_w, mode);
            // XRGB8888 counts as opaque throughout, and its fourth byte is left as it was.
            if (t.cf == LV_COLOR_FORMAT_ARGB8888) p[3] = (uint8_t)out_a;
            break;
        }
        default:
            break;
    }
}

/*---------------------------------------------------------------------------
 * Rectangles
 *-------------------------------------------------------------------------*/
// Coverage (0..16) of pixel (x, y) by a rounded rectangle, from 4 x 4 samples.
uint32_t lv_draw_sw_rounded_coverage(const lv_area_t* a, int32_t r, int32_t x, int32_t y) {
    if (x < a->x1 || x > a->x2 || y < a->y1 || y > a->y2) return 0;
    if (r <= 0) return 16;
    bool left = x<a->x1 + r, right = x> a->x2 - r;
    bool top = y<a->y1 + r, bottom = y> a->y2 - r;
    if (!((left || right) && (top || bottom))) return 16;
    // Circle centre in sub-pixel units (x4), on the corner's inner side.
    int32_t cx = left ? (a->x1 + r) * 4 : (a->x2 + 1 - r) * 4;
    int32_t cy = top ? (a->y1 + r) * 4 : (a->y2 + 1 - r) * 4;
    int32_t rr = r * 4;
    uint32_t cov = 0;
    for (int32_t sy = 0; sy < 4; sy++) {
        for (int32_t sx = 0; sx < 4; sx++) {
            int32_t px = x * 4 + sx * 1 + 0;
            int32_t py = y * 4 + sy * 1 + 0;
            // Sample centres at +0.5 sub-pixel: compare doubled values.
            int32_t dx = (2 * px + 1) - 2 * cx;
            int32_t dy = (2 * py + 1) - 2 * cy;
            if (left && dx > 0) dx = 0;
            if (right && dx < 0) dx = 0;
            if (top && dy > 0) dy = 0;
            if (bottom && dy < 0) dy = 0;
            // Everything is doubled to keep the half sub-pixel offset in integers, hence 2 * rr.
            // For a corner at (0, 0) with r 2, pixel (0, 0) has dx and dy of -15, -13, -11 and -9
            // against a limit of 256. Six of the 16 pairs fit, so the coverage is 6.
            if ((int64_t)dx * dx + (int64_t)dy * dy <= (int64_t)(2 * rr) * (2 * rr)) cov++;
        }
    }
    return cov;
}

// Limits the radius to half the shorter side, so opposite corners can meet but not overlap: a 100
// by 20 box asked for radius 50 gets 10. Negative radii become 0, which callers rely on when they
// subtract a border width.
int32_t lv_draw_sw_clamp_radius(const lv_area_t* a, int32_t r) {
    int32_t short_side = LV_MIN(lv_area_get_width(a), lv_area_get_height(a));
    if (r > short_side / 2) r = short_side / 2;
    return r < 0 ? 0 : r;
}

// Moves from a towards b by num / den. The differences are signed and the division truncates
// towards zero, so the result leans towards a: from 200 to 100 at 1/3 the step is -33, giving 167.
static lv_color_t lerp_color(lv_color_t a, lv_color_t b, int32_t num, int32_t den) {
    if (den <= 0) return a;
    lv_color_t c;
    c.red = (uint8_t)(a.red + ((b.red - a.red) * num) / den);
    c.green = (uint8_t)(a.green + ((b.green - a.green) * num) / den);
    c.blue = (uint8_t)(a.blue + ((b.blue - a.blue) * num) / den);
    return c;
}

// Colour and opacity of the gradient at position `pos` of `size` pixels.
void lv_draw_sw_grad_at(const lv_grad_dsc_t* g, int32_t pos, int32_t size, lv_color_t* c,
                        lv_opa_t* opa) {
    // Maps the first pixel to 0 and the last to 255, the scale the stops use. With size 101,
    // position 50 becomes 12750 / 100 = 127. A single-pixel size would divide by zero, so it takes
    // 0.
    int32_t frac = size > 1 ? (pos * 255) / (size - 1) : 0;
    const lv_gradient_stop_t& s0 = g->stops[0];
    // Only the first two stops take part. With a single stop both references name it, and the
    // comparisons below then return its colour for every position.
    const lv_gradient_stop_t& s1 = g->stops[g->stops_count > 1 ? 1 : 0];
    if (frac <= s0.frac) {
        *c = s0.color;
        *opa = s0.opa;
    } else if (frac >= s1.frac) {
        *c = s1.color;
        *opa = s1.opa;
    } else {
        // Reached only when frac lies strictly between the two stops, so den is above 0 here.
        int32_t num = frac - s0.frac, den = s1.frac - s0.frac;
        *c = lerp_color(s0.color, s1.color, num, den);
        *opa = (lv_opa_t)(s0.opa + ((s1.opa - s0.opa) * num) / den);
    }
}

// Pixels x1..x2 of row y, all at colour `c` and opacity `opa`: the same
// result as blend_px at each, with the format's and the mode's choices and the
// luminance taken once for the row. An opaque colour in the normal mode is
// what the pixels become, written as a plain fill; a translucent one in the
// normal mode mixes with the colour's share computed once.
static void blend_span(const lv_draw_sw_target_t& t, int32_t x1, int32_t x2, int32_t y,
                       lv_color_t c, uint32_t opa, lv_blend_mode_t mode) {
    if (opa == 0 || x1 > x2) return;
    uint8_t* row = t.buf + (size_t)(y - t.buf_area.y1) * t.stride;
    int32_t col = x1 - t.buf_area.x1;
    int32_t n = x2 - x1 + 1;
    const bool normal = mode == LV_BLEND_MODE_NORMAL;
    const uint32_t keep = 255 - opa;
    switch (t.cf) {
        case LV_COLOR_FORMAT_RGB888: {
            uint8_t* p = row + col * 3;
            if (normal && opa == LV_OPA_COVER) {
                for (int32_t i = 0; i < n; i++, p += 3) {
                    p[0] = c.blue;
                    p[1] = c.green;
                    p[2] = c.red;
                }
            } else if (normal) {
                // The source's share and the rounding 127 are the same for the whole row, so they
                // are summed once. The loop then adds the destination's share and divides, which
                // gives exactly what mix gives.
                const uint32_t b = c.blue * opa + 127, g = c.green * opa + 127,
                               r = c.red * opa + 127;
                for (int32_t i = 0; i < n; i++, p += 3) {
                    p[0] = (uint8_t)((b + p[0] * keep) / 255);
                    p[1] = (uint8_t)((g + p[1] * keep) / 255);
                    p[2] = (uint8_t)((r + p[2] * keep) / 255);
                }
            } else {
                for (int32_t i = 0; i < n; i++, p += 3) {
                    p[0] = blend_channel(c.blue, p[0], opa, mode);
                    p[1] = blend_channel(c.green, p[1], opa, mode);
                    p[2] = blend_channel(c.red, p[2], opa, mode);
                }
            }
            break;
        }
        case LV_COLOR_FORMAT_L8: {
            uint8_t* p = row + col;
            const uint8_t l = lv_color_luminance(c);
            if (normal && opa == LV_OPA_COVER) {
                memset(p, l, (size_t)n);
            } else if (normal) {
                const uint32_t fg = l * opa + 127;
                for (int32_t i = 0; i < n; i++) p[i] = (uint8_t)((fg + p[i] * keep) / 255);
            } else {
                for (int32_t i = 0; i < n; i++) p[i] = blend_channel(l, p[i], opa, mode);
            }
            break;
        }
        // With destination alpha the weights depend on each pixel's own alpha, so nothing can be
        // worked out once for the row.
        default:
            for (int32_t x = x1; x <= x2; x++) blend_px(t, x, y, c, opa, mode);
            break;
    }
}

// The columns of row y that a rounded rectangle covers whole (coverage 16),
// as rounded_coverage gives them; false when there are none.
bool lv_draw_sw_full_span(const lv_area_t* a, int32_t r, int32_t y, int32_t* x1, int32_t* x2) {
    if (y < a->y1 || y > a->y2 || a->x1 > a->x2) return false;
    *x1 = a->x1;
    *x2 = a->x2;
    // In the rows of the corner bands the corner columns are left out as a whole, even those whose
    // sampled coverage would be 16; callers sample them instead. For columns 0..19 and r 5, the
    // first row gives 5..14 and the sixth gives 0..19. If the corners meet, as with 10 columns and
    // r 5, the span is 5..4 and the result is false.
    if (r > 0 && (y < a->y1 + r || y > a->y2 - r)) {
        *x1 = a->x1 + r;
        *x2 = a->x2 - r;
    }
    return *x1 <= *x2;
}

// Splits each visible row into left edge, fully covered middle and right edge, so that only the
// edges pay for sampling. The radius and the gradient are worked out from the unclipped coords, so
// a partial redraw gives the same pixels as a full one.
static void fill_rect(const lv_draw_sw_target_t& t, const lv_area_t* clip,
                      const lv_draw_rect_dsc_t* d, const lv_area_t* coords) {
    lv_area_t a;
    if (!lv_area_intersect(&a, coords, clip)) return;
    int32_t r = lv_draw_sw_clamp_radius(coords, d->radius);
    bool grad = d->bg_grad.dir != LV_GRAD_DIR_NONE && d->bg_grad.stops_count > 0;
    int32_t w = lv_area_get_width(coords), h = lv_area_get_height(coords);
    // Blends one pixel with its gradient colour. The opacity is scaled first by the gradient's own
    // opacity and then by coverage in sixteenths.
    auto one_px = [&](int32_t x, int32_t y, uint32_t cov) {
        lv_color_t c = d->bg_color;
        uint32_t opa = d->bg_opa;
        if (grad) {
            lv_opa_t go;
            if (d->bg_grad.dir == LV_GRAD_DIR_HOR)
                lv_draw_sw_grad_at(&d->bg_grad, x - coords->x1, w, &c, &go);
            else
                lv_draw_sw_grad_at(&d->bg_grad, y - coords->y1, h, &c, &go);
            opa = (opa * go) / 255;
        }
        blend_px(t, x, y, c, (opa * cov) / 16, d->blend_mode);
    };
    for (int32_t y = a.y1; y <= a.y2; y++) {
        // Whole pixels in the middle of the row, the corners' edge pixels
        // sampled one by one.
        int32_t f1, f2;
        if (!lv_draw_sw_full_span(coords, r, y, &f1, &f2)) {
            // An empty middle placed just past the right end makes the left loop take the whole
            // row and leaves nothing for the right loop.
            f1 = a.x2 + 1;
            f2 = a.x2;
        }
        f1 = LV_MAX(f1, a.x1);
        f2 = LV_MIN(f2, a.x2);
        // The full span can lie wholly outside the clip, so the left part must end at the clip
        // edge too. When the span lies beyond the right end, the left loop covers the whole row.
        int32_t left_end = LV_MIN(f1 - 1, a.x2);
        for (int32_t x = a.x1; x <= left_end; x++) {
            uint32_t cov = lv_draw_sw_rounded_coverage(coords, r, x, y);
            if (cov != 0) one_px(x, y, cov);
        }
        if (f1 <= f2) {
            // A horizontal gradient changes colour with every column and needs each pixel on its
            // own. A vertical one has a single colour per row, so the row can go out as one span.
            if (grad && d->bg_grad.dir == LV_GRAD_DIR_HOR) {
                for (int32_t x = f1; x <= f2; x++) one_px(x, y, 16);
            } else {
                lv_color_t c = d->bg_color;
                uint32_t opa = d->bg_opa;
                if (grad) {
                    lv_opa_t go;
                    lv_draw_sw_grad_at(&d->bg_grad, y - coords->y1, h, &c, &go);
                    opa = (opa * go) / 255;
                }
                blend_span(t, f1, f2, y, c, opa, d->blend_mode);
            }
        }
        // The second bound matters when the full span ends left of the clip. With span 5..14 and
        // clip 18..19, f2 + 1 is 15 but left_end + 1 is 18, which stops the loop from writing
        // outside the clip.
        for (int32_t x = LV_MAX(f2 + 1, left_end + 1); x <= a.x2; x++) {
            uint32_t cov = lv_draw_sw_rounded_coverage(coords, r, x, y);
            if (cov != 0) one_px(x, y, cov);
        }
    }
}

// A ring between an outer and an inner rounded rectangle.
static void fill_ring(const lv_draw_sw_target_t& t, const lv_area_t* clip, const lv_area_t* outer,
                      int32_t r_out, const lv_area_t* inner, int32_t r_in, lv_color_t c,
                      lv_opa_t opa, lv_blend_mode_t mode) {
    lv_area_t a;
    if (!lv_area_intersect(&a, outer, clip)) return;
    r_out = lv_draw_sw_clamp_radius(outer, r_out);
    // A border at least half as thick as the box turns the inner rectangle inside out. The ring
    // then has no hole and is filled solid.
    bool has_inner = inner->x1 <= inner->x2 && inner->y1 <= inner->y2;
    if (has_inner) r_in = lv_draw_sw_clamp_radius(inner, r_in);
    for (int32_t y = a.y1; y <= a.y2; y++) {
        // Where the inner rectangle covers a pixel whole, the ring has none of it.
        int32_t skip1 = a.x2 + 1, skip2 = a.x2;
        if (has_inner && lv_draw_sw_full_span(inner, r_in, y, &skip1, &skip2)) {
            skip1 = LV_MAX(skip1, a.x1);
            skip2 = LV_MIN(skip2, a.x2);
        }
        // No hole in this row, or one wholly outside the clip, moves skip1 past the row's end,
        // where the loop below cannot meet it.
        if (skip1 > skip2) skip1 = a.x2 + 1;
        for (int32_t x = a.x1; x <= a.x2; x++) {
            if (x == skip1) {
                // Jumps to the last skipped column; the loop's own increment then carries on just
                // after the hole.
                x = skip2;
                continue;
            }
            int32_t co = (int32_t)lv_draw_sw_rounded_coverage(outer, r_out, x, y);
            int32_t ci = has_inner ? (int32_t)lv_draw_sw_rounded_coverage(inner, r_in, x, y) : 0;
            int32_t cov = co - ci;
            if (cov <= 0) continue;
            blend_px(t, x, y, c, (opa * (uint32_t)cov) / 16, mode);
        }
    }
}

// Paints background, border and outline in that order, so the border lies over the background. The
// conditions mirror those of lv_draw_rect, since a task may be recorded for just one of the three
// parts.
void lv_draw_sw_exec_rect(const lv_draw_sw_target_t& t, const lv_draw_task_t* task) {
    const lv_draw_rect_dsc_t* d = &task->dsc.rect;
    if (d->bg_opa > LV_OPA_MIN) fill_rect(t, &task->clip_area, d, &task->area);
    if (d->border_width > 0 && d->border_opa > LV_OPA_MIN) {
        lv_area_t inner = task->area;
        // The border grows inwards, so its inner edge has a radius smaller by the width. Both
        // radii are clamped in fill_ring: a 100 by 20 box with radius 1000 and border 2 gets 10
        // outside and 8 inside, which keeps the curves concentric.
        lv_area_increase(&inner, -d->border_width, -d->border_width);
        fill_ring(t, &task->clip_area, &task->area, d->radius, &inner, d->radius - d->border_width,
                  d->border_color, d->border_opa, d->blend_mode);
    }
    if (d->outline_width > 0 && d->outline_opa > LV_OPA_MIN) {
        lv_area_t inner = task->area;
        lv_area_increase(&inner, d->outline_pad, d->outline_pad);
        lv_area_t outer = inner;
        lv_area_increase(&outer, d->outline_width, d->outline_width);
        // The outline lies outside the box, so its radii grow with distance: radius 8, pad 2 and
        // width 3 give 10 and 13. A square box keeps a square outline.
        int32_t r_in = d->radius > 0 ? d->radius + d->outline_pad : 0;
        int32_t r_out = d->radius > 0 ? r_in + d->outline_width : 0;
        fill_ring(t, &task->clip_area, &outer, r_out, &inner, r_in, d->outline_color,
                  d->outline_opa, d->blend_mode);
    }
}

/*---------------------------------------------------------------------------
 * Text
 *-------------------------------------------------------------------------*/
// Value `index` of a packed row of `bpp`-bit values, most significant first.
static inline uint32_t packed_value(const uint8_t* row, uint32_t index, uint32_t bpp) {
    uint32_t bit = index * bpp;
    return (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
}

// Stretches a packed value to 0..255 so that the largest one becomes exactly 255: 3 * 85 for two
// bits, 15 * 17 for four. Eight-bit values pass through.
uint32_t lv_draw_sw_glyph_value(const uint8_t* bmp, uint32_t index, uint32_t bpp) {
    uint32_t v = packed_value(bmp, index, bpp);
    switch (bpp) {
        case 1:
            return v ? 255 : 0;
        case 2:
            return v * 85;
        case 4:
            return v * 17;
        default:
            return v;
    }
}

// The pixels of one glyph's visible box `a` (its box `ga` clipped), row by
// row: each bitmap value read in turn, and where the glyph covers a pixel
// whole at full opacity in the normal mode the colour written as it is; the
// rest blended as blend_px does.
template <uint32_t kBytes, typename Put>
static void glyph_rows(const lv_draw_sw_target_t& t, const lv_area_t& ga, const lv_area_t& a,
                       const uint8_t* bmp, uint32_t bpp, uint32_t label_opa, Put put) {
    const uint32_t mask = (1u << bpp) - 1;
    const uint32_t scale = bpp == 1 ? 255 : bpp == 2 ? 85 : bpp == 4 ? 17 : 1;
    const uint32_t box_w = (uint32_t)(ga.x2 - ga.x1 + 1);
    for (int32_t yy = a.y1; yy <= a.y2; yy++) {
        // Glyph rows follow each other without padding, so a row may start in the middle of a
        // byte: with a box 5 wide at 2 bpp, the second row starts at bit 10. The offset counts
        // from the unclipped box, which skips the parts cut off at the top and left.
        uint32_t bit = ((uint32_t)(yy - ga.y1) * box_w + (uint32_t)(a.x1 - ga.x1)) * bpp;
        uint8_t* p = t.buf + (size_t)(yy - t.buf_area.y1) * t.stride +
                     (size_t)(a.x1 - t.buf_area.x1) * kBytes;
        for (int32_t xx = a.x1; xx <= a.x2; xx++, bit += bpp, p += kBytes) {
            const uint32_t v = ((bmp[bit >> 3] >> (8 - bpp - (bit & 7))) & mask) * scale;
            // At full label opacity the scaling would give v back, so the division is left out.
            // Values that end up at 0 never reach put.
            const uint32_t opa = label_opa == 255 ? v : (v * label_opa) / 255;
            if (opa != 0) put(p, xx, yy, opa);
        }
    }
}

// Draws one letter at (x, y) and returns its advance (the glyph look-up's,
// with the kerning towards `letter_next`).
static uint32_t draw_glyph(const lv_draw_sw_target_t& t, const lv_area_t* clip,
                           const lv_draw_label_dsc_t* d, int32_t x, int32_t y, uint32_t letter,
                           uint32_t letter_next) {
    lv_font_glyph_dsc_t g;
    if (!lv_font_get_glyph_dsc(d->font, &g, letter, letter_next)) {
        if (!g.is_placeholder) return g.adv_w;
    }
    // The glyph may come from another font than the label's, and its offsets belong to that font's
    // line metrics.
    const lv_font_t* f = g.resolved_font ? g.resolved_font : d->font;
    int32_t gx = x + g.ofs_x;
    // The baseline lies base_line above the bottom of the line, and the box ends ofs_y above the
    // baseline. With y 100, line height 20, base_line 4, box height 10 and ofs_y 0, the box starts
    // at 106 and ends at 115, just above baseline 116.
    int32_t gy = y + (f->line_height - f->base_line) - g.box_h - g.ofs_y;
    if (g.is_placeholder) {
        // A missing glyph shows as an outlined box.
        lv_area_t box{x, y + f->line_height / 4, x + g.box_w - 1,
                      y + f->line_height - f->line_height / 4 - 1};
        for (int32_t yy = box.y1; yy <= box.y2; yy++)
            for (int32_t xx = box.x1; xx <= box.x2; xx++) {
                if (xx != box.x1 && xx != box.x2 && yy != box.y1 && yy != box.y2) continue;
                lv_point_t p{xx, yy};
                // The box is not intersected with the clip beforehand, so each pixel is tested
                // here before blend_px writes it.
                if (lv_area_is_point_on(clip, &p, 0))
                    blend_px(t, xx, yy, d->color, d->opa, d->blend_mode);
            }
        return g.adv_w;
    }
    if (g.box_w == 0 || g.box_h == 0) return g.adv_w;
    const uint8_t* bmp = (const uint8_t*)lv_font_get_glyph_bitmap(&g, nullptr);
    if (bmp == nullptr) return g.adv_w;
    uint32_t bpp = g.format;
    // The format number is used directly as bits per pixel. Formats with other values draw nothing
    // but still advance.
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8) return g.adv_w;
    lv_area_t ga{gx, gy, gx + g.box_w - 1, gy + g.box_h - 1};
    lv_area_t a;
    if (!lv_area_intersect(&a, &ga, clip)) return g.adv_w;
    const lv_color_t c = d->color;
    const lv_blend_mode_t mode = d->blend_mode;
    const bool normal = mode == LV_BLEND_MODE_NORMAL;
    switch (t.cf) {
        case LV_COLOR_FORMAT_L8: {
            const uint8_t l = lv_color_luminance(c);
            glyph_rows<1>(t, ga, a, bmp, bpp, d->opa,
                          [&](uint8_t* p, int32_t, int32_t, uint32_t opa) {
                              p[0] = normal && opa == 255 ? l : blend_channel(l, p[0], opa, mode);
                          });
            break;
        }
        case LV_COLOR_FORMAT_RGB888:
            glyph_rows<3>(t, ga, a, bmp, bpp, d->opa,
                          [&](uint8_t* p, int32_t, int32_t, uint32_t opa) {
                              if (normal && opa == 255) {
                                  p[0] = c.blue;
                                  p[1] = c.green;
                                  p[2] = c.red;
                              } else {
                                  p[0] = blend_channel(c.blue, p[0], opa, mode);
                                  p[1] = blend_channel(c.green, p[1], opa, mode);
                                  p[2] = blend_channel(c.red, p[2], opa, mode);
                              }
                          });
            break;
        default:
            // A pixel size of 0 keeps the row pointer still, because blend_px finds the address
            // itself from the coordinates.
            glyph_rows<0>(t, ga, a, bmp, bpp, d->opa,
                          [&](uint8_t*, int32_t xx, int32_t yy, uint32_t opa) {
                              blend_px(t, xx, yy, c, opa, mode);
                          });
            break;
    }
    return g.adv_w;
}

// Breaks the text into lines within the area's width and draws the ones that meet the clip. Lines
// above the clip are still measured, since where they break decides where the following ones
// begin.
void lv_draw_sw_exec_label(const lv_draw_sw_target_t& t, const lv_draw_task_t* task) {
    const lv_draw_label_dsc_t* d = &task->dsc.label;
    const lv_font_t* font = d->font;
    int32_t w = lv_area_get_width(&task->area);
    // With the expand flag the width no longer wraps the text, though alignment below still uses
    // the area's real width.
    int32_t max_w = (d->flag & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : w;
    int32_t line_h = font->line_height + d->line_space;
    int32_t y = task->area.y1 + d->ofs_y;
    const char* txt = d->text;
    uint32_t pos = 0;
    while (txt[pos] != '\0') {
        uint32_t len =
            lv_text_get_next_line(&txt[pos], font, d->letter_space, max_w, nullptr, d->flag);
        // A line of no bytes would leave pos where it is and loop forever.
        if (len == 0) break;
        // Lines are laid out downwards, so once one starts below the clip the rest are not
        // visited.
        if (y > task->clip_area.y2) break;
        if (y + font->line_height > task->clip_area.y1) {
            // Trailing line breaks are not drawn.
            uint32_t draw_len = len;
            while (draw_len > 0 &&
                   (txt[pos + draw_len - 1] == '\n' || txt[pos + draw_len - 1] == '\r'))
                draw_len--;
            int32_t x = task->area.x1 + d->ofs_x;
            if (d->align == LV_TEXT_ALIGN_CENTER || d->align == LV_TEXT_ALIGN_RIGHT) {
                // Measured without the trailing line breaks. In an area 100 wide, a line of 60
                // moves right by 20 when centred and by 40 when right-aligned; a line wider than
                // the area gets a negative shift and sticks out to the left.
                int32_t lw = lv_text_get_width(&txt[pos], draw_len, font, d->letter_space);
                if (d->align == LV_TEXT_ALIGN_CENTER)
                    x += (w - lw) / 2;
                else
                    x += w - lw;
            }
            uint32_t i = 0;
            const char* line = &txt[pos];
            while (i < draw_len) {
                uint32_t letter = lv_text_encoded_next(line, &i);
                uint32_t j = i;
                // Decodes the following letter through a copy of the index, so i still points to
                // it for the next round. The last letter of a line gets 0 and therefore no kerning
                // partner from the next line.
                uint32_t next = i < draw_len ? lv_text_encoded_next(line, &j) : 0;
                uint32_t gw = draw_glyph(t, &task->clip_area, d, x, y, letter, next);
                // Letters without an advance add no letter spacing either, so they do not open a
                // gap.
                if (gw > 0) x += (int32_t)gw + d->letter_space;
            }
        }
        y += line_h;
        pos += len;
    }
}

/*---------------------------------------------------------------------------
 * Images
 *-------------------------------------------------------------------------*/
lv_color32_t lv_image_read_px(const lv_image_header_t* h, const uint8_t* data, uint32_t stride,
                              const lv_color32_t* palette, int32_t x, int32_t y,
                              lv_color_t recolor) {
    lv_color32_t c{0, 0, 0, 0};
    const uint8_t* row = data + (size_t)y * stride;
    lv_color_format_t cf = (lv_color_format_t)h->cf;
    switch (cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8: {
            uint32_t idx = packed_value(row, (uint32_t)x, lv_color_format_get_bpp(cf));
            if (palette) c = palette[idx];
            break;
        }
        case LV_COLOR_FORMAT_A1:
        case LV_COLOR_FORMAT_A2:
        case LV_COLOR_FORMAT_A4:
        case LV_COLOR_FORMAT_A8: {
            uint32_t a = lv_draw_sw_glyph_value(row, (uint32_t)x, lv_color_format_get_bpp(cf));
            // Alpha-only images hold no colour, so the recolour supplies it and the stored value
            // becomes the alpha.
            c = lv_color32_t{recolor.blue, recolor.green, recolor.red, (uint8_t)a};
            break;
        }
        case LV_COLOR_FORMAT_L8: {
            uint8_t l = row[x];
            c = lv_color32_t{l, l, l, 255};
            break;
        }
        case LV_COLOR_FORMAT_RGB565:
        case LV_COLOR_FORMAT_RGB565A8: {
            // The low byte comes first. The 5-bit and 6-bit channels are then stretched so that
            // their maximum reaches 255: red 31 becomes 255, and 16 becomes 4080 / 31 = 131.
            uint16_t v = (uint16_t)(row[x * 2] | (row[x * 2 + 1] << 8));
            uint8_t r = (uint8_t)(((v >> 11) & 0x1F) * 255 / 31);
            uint8_t g = (uint8_t)(((v >> 5) & 0x3F) * 255 / 63);
            uint8_t b = (uint8_t)((v & 0x1F) * 255 / 31);
            uint8_t a = 255;
            if (cf == LV_COLOR_FORMAT_RGB565A8) {
                // The alpha plane follows the colour plane, w bytes per row.
                const uint8_t* alpha = data + (size_t)stride * h->h;
                a = alpha[(size_t)y * h->w + (size_t)x];
            }
            c = lv_color32_t{b, g, r, a};
            break;
        }
        case LV_COLOR_FORMAT_RGB888:
            c = lv_color32_t{row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255};
            break;
        case LV_COLOR_FORMAT_ARGB8888:
            c = lv_color32_t{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
            break;
        case LV_COLOR_FORMAT_XRGB8888:
            c = lv_color32_t{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], 255};
            break;
        default:
            break;
    }
    return c;
}

void lv_draw_sw_exec_image(const lv_draw_sw_target_t& t, const lv_draw_task_t* task) {
    const lv_draw_image_dsc_t* d = &task->dsc.image;
    // The image is drawn at its own size from the area's top left corner. A larger area leaves the
    // rest untouched, and a smaller one crops the image through the clip below.
    lv_area_t img{task->area.x1, task->area.y1, task->area.x1 + task->img_header.w - 1,
                  task->area.y1 + task->img_header.h - 1};
    lv_area_t a;
    lv_area_t clip;
    if (!lv_area_intersect(&clip, &task->clip_area, &task->area)) return;
    if (!lv_area_intersect(&a, &img, &clip)) return;
    // Relies on the alpha-only formats being numbered in one unbroken range. Their colour is
    // already the recolour from lv_image_read_px, so they skip the tint below.
    bool alpha_only =
        task->img_header.cf >= LV_COLOR_FORMAT_A1 && task->img_header.cf <= LV_COLOR_FORMAT_A8;
    for (int32_t y = a.y1; y <= a.y2; y++) {
        for (int32_t x = a.x1; x <= a.x2; x++) {
            lv_color32_t px =
                lv_image_read_px(&task->img_header, task->img_data, task->img_stride,
                                 task->img_palette, x - img.x1, y - img.y1, d->recolor);
            if (px.alpha == 0) continue;
            lv_color_t c{px.blue, px.green, px.red};
            if (!alpha_only && d->recolor_opa > LV_OPA_MIN) {
                c.red = mix(d->recolor.red, c.red, d->recolor_opa);
                c.green = mix(d->recolor.green, c.green, d->recolor_opa);
                c.blue = mix(d->recolor.blue, c.blue, d->recolor_opa);
            }
            // The pixel's alpha and the image's opacity multiply: 128 with 128 gives 64. A product
            // that rounds down to 0 is dropped by blend_px.
            blend_px(t, x, y, c, ((uint32_t)px.alpha * d->opa) / 255, d->blend_mode);
        }
    }
}
