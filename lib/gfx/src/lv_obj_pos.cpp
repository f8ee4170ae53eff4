// Positions, sizes, alignment, the layout pass, flex layout and scrolling.
#include <cstring>

#include "lv_internal.h"

/*---------------------------------------------------------------------------
 * Setters
 *-------------------------------------------------------------------------*/
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}
void lv_obj_set_x(lv_obj_t* obj, int32_t x) { lv_obj_set_style_x(obj, x, 0); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { lv_obj_set_style_y(obj, y, 0); }
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) { lv_obj_set_style_width(obj, w, 0); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h) { lv_obj_set_style_height(obj, h, 0); }
void lv_obj_set_content_width(lv_obj_t* obj, int32_t w) {
    lv_obj_set_width(
        obj, w + lv_obj_get_style_space_left(obj, 0) + lv_obj_get_style_space_right(obj, 0));
}
void lv_obj_set_content_height(lv_obj_t* obj, int32_t h) {
    lv_obj_set_height(
        obj, h + lv_obj_get_style_space_top(obj, 0) + lv_obj_get_style_space_bottom(obj, 0));
}
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) {
    lv_obj_set_style_layout(obj, (uint16_t)layout, 0);
}
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { lv_obj_set_style_align(obj, align, 0); }
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

bool lv_obj_is_layout_positioned(const lv_obj_t* obj) {
    if (lv_obj_has_flag_any(obj,
                            LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING))
        return false;
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) return false;
    return lv_obj_get_style_layout(parent, LV_PART_MAIN) != LV_LAYOUT_NONE;
}

void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    obj->layout_inv = 1;
    lv_obj_t* scr = lv_obj_get_screen(obj);
    scr->scr_layout_inv = 1;
    lv_display_t* disp = lv_obj_get_display(obj);
    if (disp && disp->refr_timer) lv_timer_resume(disp->refr_timer);
}

/*---------------------------------------------------------------------------
 * Getters
 *-------------------------------------------------------------------------*/
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }
int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_area_get_height(&obj->coords); }
int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if (obj->parent == nullptr) return obj->coords.x1;
    return obj->coords.x1 - obj->parent->coords.x1 + lv_obj_get_scroll_x(obj->parent) -
           lv_obj_get_style_space_left(obj->parent, 0);
}
int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if (obj->parent == nullptr) return obj->coords.y1;
    return obj->coords.y1 - obj->parent->coords.y1 + lv_obj_get_scroll_y(obj->parent) -
           lv_obj_get_style_space_top(obj->parent, 0);
}
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    return lv_obj_get_width(obj) - lv_obj_get_style_space_left(obj, 0) -
           lv_obj_get_style_space_right(obj, 0);
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    return lv_obj_get_height(obj) - lv_obj_get_style_space_top(obj, 0) -
           lv_obj_get_style_space_bottom(obj, 0);
}
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area) {
    *area = obj->coords;
    area->x1 += lv_obj_get_style_space_left(obj, 0);
    area->x2 -= lv_obj_get_style_space_right(obj, 0);
    area->y1 += lv_obj_get_style_space_top(obj, 0);
    area->y2 -= lv_obj_get_style_space_bottom(obj, 0);
}
int32_t lv_obj_get_self_width(const lv_obj_t* obj) {
    lv_point_t p{0, 0};
    lv_obj_send_event((lv_obj_t*)obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p.x;
}
int32_t lv_obj_get_self_height(const lv_obj_t* obj) {
    lv_point_t p{0, 0};
    lv_obj_send_event((lv_obj_t*)obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p.y;
}

bool lv_obj_refresh_self_size(lv_obj_t* obj) {
    int32_t w = lv_obj_get_style_width(obj, 0);
    int32_t h = lv_obj_get_style_height(obj, 0);
    if (w != LV_SIZE_CONTENT && h != LV_SIZE_CONTENT) return false;
    lv_obj_mark_layout_as_dirty(obj);
    return true;
}

/*---------------------------------------------------------------------------
 * Size
 *-------------------------------------------------------------------------*/
static int32_t calc_content_width(lv_obj_t* obj) {
    int32_t space_left = lv_obj_get_style_space_left(obj, 0);
    int32_t space_right = lv_obj_get_style_space_right(obj, 0);
    int32_t self_w = lv_obj_get_self_width(obj) + space_left + space_right;
    int32_t child_res = LV_COORD_MIN;
    int32_t scroll_x = lv_obj_get_scroll_x(obj);
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* child = obj->spec_attr->children[i];
        if (lv_obj_has_flag_any(child, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        // A child sized relative to this object cannot size it.
        if (LV_COORD_IS_PCT(lv_obj_get_style_width(child, 0)) && !child->w_layout) continue;
        int32_t r = LV_COORD_MIN;
        if (lv_obj_is_layout_positioned(child)) {
            r = child->coords.x2 + lv_obj_get_style_margin_right(child, 0) - obj->coords.x1 +
                scroll_x + space_right + 1;
        } else {
            switch (lv_obj_get_style_align(child, 0)) {
                case LV_ALIGN_DEFAULT:
                case LV_ALIGN_TOP_LEFT:
                case LV_ALIGN_BOTTOM_LEFT:
                case LV_ALIGN_LEFT_MID:
                    r = child->coords.x2 + lv_obj_get_style_margin_right(child, 0) -
                        obj->coords.x1 + scroll_x + space_right + 1;
                    break;
                default:
                    // Other alignments count with their width only (no position,
                    // which would depend on this size).
                    if (lv_obj_get_style_x(child, 0) == 0)
                        r = lv_obj_get_width(child) + space_left + space_right +
                            lv_obj_get_style_margin_left(child, 0) +
                            lv_obj_get_style_margin_right(child, 0);
                    break;
            }
        }
        // A translation moves the picture, not the space the child takes.
        if (r != LV_COORD_MIN) r -= lv_obj_get_style_translate_x(child, 0);
        child_res = LV_MAX(child_res, r);
    }
    if (child_res == LV_COORD_MIN) return self_w;
    return LV_MAX(child_res, self_w);
}

static int32_t calc_content_height(lv_obj_t* obj) {
    int32_t space_top = lv_obj_get_style_space_top(obj, 0);
    int32_t space_bottom = lv_obj_get_style_space_bottom(obj, 0);
    int32_t self_h = lv_obj_get_self_height(obj) + space_top + space_bottom;
    int32_t child_res = LV_COORD_MIN;
    int32_t scroll_y = lv_obj_get_scroll_y(obj);
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* child = obj->spec_attr->children[i];
        if (lv_obj_has_flag_any(child, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        if (LV_COORD_IS_PCT(lv_obj_get_style_height(child, 0)) && !child->h_layout) continue;
        int32_t r = LV_COORD_MIN;
        if (lv_obj_is_layout_positioned(child)) {
            r = child->coords.y2 + lv_obj_get_style_margin_bottom(child, 0) - obj->coords.y1 +
                scroll_y + space_bottom + 1;
        } else {
            switch (lv_obj_get_style_align(child, 0)) {
                case LV_ALIGN_DEFAULT:
                case LV_ALIGN_TOP_RIGHT:
                case LV_ALIGN_TOP_MID:
                case LV_ALIGN_TOP_LEFT:
                    r = child->coords.y2 + lv_obj_get_style_margin_bottom(child, 0) -
                        obj->coords.y1 + scroll_y + space_bottom + 1;
                    break;
                default:
                    if (lv_obj_get_style_y(child, 0) == 0)
                        r = lv_obj_get_height(child) + space_top + space_bottom +
                            lv_obj_get_style_margin_top(child, 0) +
                            lv_obj_get_style_margin_bottom(child, 0);
                    break;
            }
        }
        if (r != LV_COORD_MIN) r -= lv_obj_get_style_translate_y(child, 0);
        child_res = LV_MAX(child_res, r);
    }
    if (child_res == LV_COORD_MIN) return self_h;
    return LV_MAX(child_res, self_h);
}

static int32_t resolve_pct(int32_t v, int32_t ref) {
    if (LV_COORD_IS_PCT(v)) return (LV_COORD_GET_PCT(v) * ref) / 100;
    return v;
}

static int32_t clamp_size(int32_t v, int32_t min_v, int32_t max_v, int32_t ref) {
    if (max_v != LV_COORD_MAX) {
        max_v = resolve_pct(max_v, ref);
        if (v > max_v) v = max_v;
    }
    min_v = resolve_pct(min_v, ref);
    if (v < min_v) v = min_v;
    return v;
}

bool lv_obj_refr_size(lv_obj_t* obj) {
    if (obj->parent == nullptr) return false;
    lv_obj_t* parent = obj->parent;
    int32_t w;
    if (obj->w_layout) {
        w = lv_obj_get_width(obj);
    } else {
        int32_t sw = lv_obj_get_style_width(obj, 0);
        int32_t pw = lv_obj_get_content_width(parent);
        if (sw == LV_SIZE_CONTENT)
            w = calc_content_width(obj);
        else
            w = resolve_pct(sw, pw);
        w = clamp_size(w, lv_obj_get_style_min_width(obj, 0), lv_obj_get_style_max_width(obj, 0),
                       pw);
    }
    int32_t h;
    if (obj->h_layout) {
        h = lv_obj_get_height(obj);
    } else {
        int32_t sh = lv_obj_get_style_height(obj, 0);
        int32_t ph = lv_obj_get_content_height(parent);
        if (sh == LV_SIZE_CONTENT)
            h = calc_content_height(obj);
        else
            h = resolve_pct(sh, ph);
        h = clamp_size(h, lv_obj_get_style_min_height(obj, 0), lv_obj_get_style_max_height(obj, 0),
                       ph);
    }
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    if (w == lv_obj_get_width(obj) && h == lv_obj_get_height(obj)) return false;
    lv_obj_invalidate(obj);
    lv_area_t old = obj->coords;
    obj->coords.x2 = obj->coords.x1 + w - 1;
    obj->coords.y2 = obj->coords.y1 + h - 1;
    lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &old);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
    return true;
}

/*---------------------------------------------------------------------------
 * Position
 *-------------------------------------------------------------------------*/
void lv_obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy, bool ignore_floating) {
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* child = obj->spec_attr->children[i];
        if (ignore_floating && lv_obj_has_flag(child, LV_OBJ_FLAG_FLOATING)) continue;
        lv_area_move(&child->coords, dx, dy);
        lv_obj_move_children_by(child, dx, dy, false);
    }
}

// Moves the object so that its top left corner is at the absolute point.
static void move_abs(lv_obj_t* obj, int32_t x, int32_t y) {
    int32_t dx = x - obj->coords.x1;
    int32_t dy = y - obj->coords.y1;
    if (dx == 0 && dy == 0) return;
    lv_obj_invalidate(obj);
    lv_area_move(&obj->coords, dx, dy);
    lv_obj_move_children_by(obj, dx, dy, false);
    lv_obj_invalidate(obj);
}

void lv_obj_refr_pos(lv_obj_t* obj) {
    if (lv_obj_is_layout_positioned(obj)) return;
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr) return;
    int32_t pw = lv_obj_get_content_width(parent);
    int32_t ph = lv_obj_get_content_height(parent);
    int32_t x = resolve_pct(lv_obj_get_style_x(obj, 0), pw);
    int32_t y = resolve_pct(lv_obj_get_style_y(obj, 0), ph);
    int32_t w = lv_obj_get_width(obj);
    int32_t h = lv_obj_get_height(obj);
    switch (lv_obj_get_style_align(obj, 0)) {
        case LV_ALIGN_TOP_MID:
            x += pw / 2 - w / 2;
            break;
        case LV_ALIGN_TOP_RIGHT:
            x += pw - w;
            break;
        case LV_ALIGN_LEFT_MID:
            y += ph / 2 - h / 2;
            break;
        case LV_ALIGN_BOTTOM_LEFT:
            y += ph - h;
            break;
        case LV_ALIGN_BOTTOM_MID:
            x += pw / 2 - w / 2;
            y += ph - h;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            x += pw - w;
            y += ph - h;
            break;
        case LV_ALIGN_RIGHT_MID:
            x += pw - w;
            y += ph / 2 - h / 2;
            break;
        case LV_ALIGN_CENTER:
            x += pw / 2 - w / 2;
            y += ph / 2 - h / 2;
            break;
        default:
            break;
    }
    x += lv_obj_get_style_translate_x(obj, 0);
    y += lv_obj_get_style_translate_y(obj, 0);
    int32_t ax = parent->coords.x1 + lv_obj_get_style_space_left(parent, 0) + x;
    int32_t ay = parent->coords.y1 + lv_obj_get_style_space_top(parent, 0) + y;
    if (!lv_obj_has_flag(obj, LV_OBJ_FLAG_FLOATING)) {
        ax -= lv_obj_get_scroll_x(parent);
        ay -= lv_obj_get_scroll_y(parent);
    }
    move_abs(obj, ax, ay);
}

void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs) {
    lv_obj_update_layout(obj);
    lv_obj_t* parent = obj->parent;
    if (base == nullptr) base = parent;
    int32_t x = 0, y = 0;
    int32_t bw = lv_obj_get_width(base), bh = lv_obj_get_height(base);
    int32_t w = lv_obj_get_width(obj), h = lv_obj_get_height(obj);
    switch (align) {
        case LV_ALIGN_CENTER:
            x = bw / 2 - w / 2;
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_DEFAULT:
        case LV_ALIGN_TOP_LEFT:
            break;
        case LV_ALIGN_TOP_MID:
            x = bw / 2 - w / 2;
            break;
        case LV_ALIGN_TOP_RIGHT:
            x = bw - w;
            break;
        case LV_ALIGN_BOTTOM_LEFT:
            y = bh - h;
            break;
        case LV_ALIGN_BOTTOM_MID:
            x = bw / 2 - w / 2;
            y = bh - h;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            x = bw - w;
            y = bh - h;
            break;
        case LV_ALIGN_LEFT_MID:
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_RIGHT_MID:
            x = bw - w;
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_OUT_TOP_LEFT:
            y = -h;
            break;
        case LV_ALIGN_OUT_TOP_MID:
            x = bw / 2 - w / 2;
            y = -h;
            break;
        case LV_ALIGN_OUT_TOP_RIGHT:
            x = bw - w;
            y = -h;
            break;
        case LV_ALIGN_OUT_BOTTOM_LEFT:
            y = bh;
            break;
        case LV_ALIGN_OUT_BOTTOM_MID:
            x = bw / 2 - w / 2;
            y = bh;
            break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT:
            x = bw - w;
            y = bh;
            break;
        case LV_ALIGN_OUT_LEFT_TOP:
            x = -w;
            break;
        case LV_ALIGN_OUT_LEFT_MID:
            x = -w;
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_OUT_LEFT_BOTTOM:
            x = -w;
            y = bh - h;
            break;
        case LV_ALIGN_OUT_RIGHT_TOP:
            x = bw;
            break;
        case LV_ALIGN_OUT_RIGHT_MID:
            x = bw;
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM:
            x = bw;
            y = bh - h;
            break;
    }
    if (parent == nullptr) return;
    int32_t pleft = lv_obj_get_style_space_left(parent, 0);
    int32_t ptop = lv_obj_get_style_space_top(parent, 0);
    x += x_ofs + base->coords.x1 - parent->coords.x1 - pleft;
    y += y_ofs + base->coords.y1 - parent->coords.y1 - ptop;
    if (!lv_obj_has_flag(obj, LV_OBJ_FLAG_FLOATING)) {
        x += lv_obj_get_scroll_x(parent);
        y += lv_obj_get_scroll_y(parent);
    }
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, x, y);
}

/*---------------------------------------------------------------------------
 * Flex layout
 *-------------------------------------------------------------------------*/
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, 0);
    if (obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
}

// Start offset and extra gap that a placement gives `n` items of total size
// `content` in `space`.
static void place_content(lv_flex_align_t place, int32_t space, int32_t content, uint32_t n,
                          int32_t* start, int32_t* gap) {
    int32_t free = space - content;
    *start = 0;
    *gap = 0;
    if (n == 0) return;
    switch (place) {
        case LV_FLEX_ALIGN_END:
            *start = free;
            break;
        case LV_FLEX_ALIGN_CENTER:
            *start = free / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            *gap = free / (int32_t)(n + 1);
            *start = *gap;
            break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
            *gap = free / (int32_t)n;
            *start = *gap / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_BETWEEN:
            if (n > 1) *gap = free / (int32_t)(n - 1);
            break;
        default:
            break;
    }
    if (*gap < 0) *gap = 0;
}

static bool flex_item(const lv_obj_t* child) {
    return !lv_obj_has_flag_any(
        child, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING);
}

struct FlexAxis {
    bool row;
    int32_t main_size(const lv_obj_t* o) const {
        return row ? lv_obj_get_width(o) : lv_obj_get_height(o);
    }
    int32_t cross_size(const lv_obj_t* o) const {
        return row ? lv_obj_get_height(o) : lv_obj_get_width(o);
    }
    int32_t main_margins(const lv_obj_t* o) const {
        return row ? lv_obj_get_style_margin_left(o, 0) + lv_obj_get_style_margin_right(o, 0)
                   : lv_obj_get_style_margin_top(o, 0) + lv_obj_get_style_margin_bottom(o, 0);
    }
    int32_t main_margin_start(const lv_obj_t* o) const {
        return row ? lv_obj_get_style_margin_left(o, 0) : lv_obj_get_style_margin_top(o, 0);
    }
    int32_t cross_margin_start(const lv_obj_t* o) const {
        return row ? lv_obj_get_style_margin_top(o, 0) : lv_obj_get_style_margin_left(o, 0);
    }
    int32_t cross_margins(const lv_obj_t* o) const {
        return row ? lv_obj_get_style_margin_top(o, 0) + lv_obj_get_style_margin_bottom(o, 0)
                   : lv_obj_get_style_margin_left(o, 0) + lv_obj_get_style_margin_right(o, 0);
    }
};

// Sets the main-axis size of a grown item (a size the layout owns).
static void set_layout_main_size(lv_obj_t* item, bool row, int32_t size) {
    if (size < 0) size = 0;
    if (row) {
        item->w_layout = 1;
        if (lv_obj_get_width(item) == size) return;
        lv_obj_invalidate(item);
        lv_area_t old = item->coords;
        item->coords.x2 = item->coords.x1 + size - 1;
        lv_obj_send_event(item, LV_EVENT_SIZE_CHANGED, &old);
    } else {
        item->h_layout = 1;
        if (lv_obj_get_height(item) == size) return;
        lv_obj_invalidate(item);
        lv_area_t old = item->coords;
        item->coords.y2 = item->coords.y1 + size - 1;
        lv_obj_send_event(item, LV_EVENT_SIZE_CHANGED, &old);
    }
    lv_obj_mark_layout_as_dirty(item);
}

// Places the items [first, last) as one track starting at cross position `cross_pos`.
static void flex_place_track(lv_obj_t* cont, const FlexAxis& ax, uint32_t first, uint32_t last,
                             int32_t cross_pos, int32_t track_cross, int32_t max_main, int32_t gap,
                             bool reverse) {
    lv_obj_t** ch = cont->spec_attr->children;
    lv_flex_align_t main_place = lv_obj_get_style_flex_main_place(cont, 0);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(cont, 0);
    // Grow: the free main space is shared by the growing items.
    uint32_t grow_sum = 0, n = 0;
    int32_t fixed = 0;
    for (uint32_t i = first; i < last; i++) {
        if (!flex_item(ch[i])) continue;
        n++;
        uint8_t g = lv_obj_get_style_flex_grow(ch[i], 0);
        if (g) {
            grow_sum += g;
            fixed += ax.main_margins(ch[i]);
        } else {
            if (ax.row)
                ch[i]->w_layout = 0;
            else
                ch[i]->h_layout = 0;
            fixed += ax.main_size(ch[i]) + ax.main_margins(ch[i]);
        }
    }
    if (n == 0) return;
    fixed += gap * (int32_t)(n - 1);
    if (grow_sum && max_main != LV_COORD_MAX) {
        int32_t free = max_main - fixed;
        if (free < 0) free = 0;
        int32_t given = 0;
        uint32_t grow_seen = 0;
        for (uint32_t i = first; i < last; i++) {
            if (!flex_item(ch[i])) continue;
            uint8_t g = lv_obj_get_style_flex_grow(ch[i], 0);
            if (!g) continue;
            grow_seen += g;
            int32_t upto = (int32_t)(((int64_t)free * grow_seen) / grow_sum);
            set_layout_main_size(ch[i], ax.row, upto - given);
            given = upto;
        }
    }
    int32_t total = 0;
    for (uint32_t i = first; i < last; i++) {
        if (!flex_item(ch[i])) continue;
        total += ax.main_size(ch[i]) + ax.main_margins(ch[i]);
    }
    total += gap * (int32_t)(n - 1);
    int32_t start = 0, extra_gap = 0;
    if (max_main != LV_COORD_MAX) place_content(main_place, max_main, total, n, &start, &extra_gap);

    lv_area_t content;
    lv_obj_get_content_coords(cont, &content);
    int32_t scroll_x = lv_obj_get_scroll_x(cont);
    int32_t scroll_y = lv_obj_get_scroll_y(cont);
    int32_t main_pos = start;
    for (uint32_t k = first; k < last; k++) {
        uint32_t i = reverse ? (last - 1 - (k - first)) : k;
        lv_obj_t* item = ch[i];
        if (!flex_item(item)) continue;
        int32_t item_cross = ax.cross_size(item) + ax.cross_margins(item);
        int32_t cross_ofs = 0;
        if (cross_place == LV_FLEX_ALIGN_END)
            cross_ofs = track_cross - item_cross;
        else if (cross_place == LV_FLEX_ALIGN_CENTER)
            cross_ofs = (track_cross - item_cross) / 2;
        int32_t m = main_pos + ax.main_margin_start(item);
        int32_t c = cross_pos + cross_ofs + ax.cross_margin_start(item);
        int32_t x = ax.row ? m : c;
        int32_t y = ax.row ? c : m;
        x += content.x1 - scroll_x + lv_obj_get_style_translate_x(item, 0);
        y += content.y1 - scroll_y + lv_obj_get_style_translate_y(item, 0);
        move_abs(item, x, y);
        main_pos += ax.main_size(item) + ax.main_margins(item) + gap + extra_gap;
    }
}

static void flex_update(lv_obj_t* cont) {
    lv_flex_flow_t flow = lv_obj_get_style_flex_flow(cont, 0);
    FlexAxis ax{(flow & _LV_FLEX_COLUMN) == 0};
    bool wrap = (flow & _LV_FLEX_WRAP) != 0;
    bool reverse = (flow & _LV_FLEX_REVERSE) != 0;
    int32_t gap = ax.row ? lv_obj_get_style_pad_column(cont, 0) : lv_obj_get_style_pad_row(cont, 0);
    int32_t track_gap =
        ax.row ? lv_obj_get_style_pad_row(cont, 0) : lv_obj_get_style_pad_column(cont, 0);
    bool main_content = (ax.row ? lv_obj_get_style_width(cont, 0)
                                : lv_obj_get_style_height(cont, 0)) == LV_SIZE_CONTENT &&
                        !(ax.row ? cont->w_layout : cont->h_layout);
    bool cross_content = (ax.row ? lv_obj_get_style_height(cont, 0)
                                 : lv_obj_get_style_width(cont, 0)) == LV_SIZE_CONTENT;
    int32_t max_main =
        main_content ? LV_COORD_MAX
                     : (ax.row ? lv_obj_get_content_width(cont) : lv_obj_get_content_height(cont));
    int32_t max_cross = ax.row ? lv_obj_get_content_height(cont) : lv_obj_get_content_width(cont);

    // Split the children into tracks.
    uint32_t n = lv_obj_get_child_count(cont);
    lv_obj_t** ch = cont->spec_attr->children;
    struct Track {
        uint32_t first, last;
        int32_t cross;
    };
    Track tracks_local[8];
    Track* tracks = tracks_local;
    uint32_t track_cnt = 0, track_cap = 8;
    uint32_t i = 0;
    while (i < n) {
        uint32_t first = i;
        int32_t used = 0, cross = 0;
        uint32_t items = 0;
        for (; i < n; i++) {
            lv_obj_t* c = ch[i];
            if (!flex_item(c)) continue;
            int32_t s =
                (lv_obj_get_style_flex_grow(c, 0) ? 0 : ax.main_size(c)) + ax.main_margins(c);
            if (wrap && items > 0 &&
                (used + gap + s > max_main || lv_obj_has_flag(c, LV_OBJ_FLAG_FLEX_IN_NEW_TRACK)))
                break;
            used += (items ? gap : 0) + s;
            items++;
            cross = LV_MAX(cross, ax.cross_size(c) + ax.cross_margins(c));
        }
        if (track_cnt == track_cap) {
            Track* bigger = (Track*)lv_malloc(sizeof(Track) * track_cap * 2);
            memcpy(bigger, tracks, sizeof(Track) * track_cnt);
            if (tracks != tracks_local) lv_free(tracks);
            tracks = bigger;
            track_cap *= 2;
        }
        tracks[track_cnt++] = Track{first, i, cross};
    }
    // Without wrapping the one track spans the container's whole cross size.
    if (!wrap && track_cnt == 1 && !cross_content)
        tracks[0].cross = LV_MAX(tracks[0].cross, max_cross);
    int32_t total_cross = 0;
    for (uint32_t t = 0; t < track_cnt; t++) total_cross += tracks[t].cross;
    if (track_cnt > 1) total_cross += track_gap * (int32_t)(track_cnt - 1);
    int32_t cross_start = 0, cross_extra = 0;
    if (!cross_content)
        place_content(lv_obj_get_style_flex_track_place(cont, 0), max_cross, total_cross, track_cnt,
                      &cross_start, &cross_extra);
    int32_t cross_pos = cross_start;
    for (uint32_t t = 0; t < track_cnt; t++) {
        flex_place_track(cont, ax, tracks[t].first, tracks[t].last, cross_pos, tracks[t].cross,
                         max_main, gap, reverse);
        cross_pos += tracks[t].cross + track_gap + cross_extra;
    }
    if (tracks != tracks_local) lv_free(tracks);
}

/*---------------------------------------------------------------------------
 * The layout pass
 *-------------------------------------------------------------------------*/
static void layout_update_core(lv_obj_t* obj) {
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) layout_update_core(obj->spec_attr->children[i]);
    if (obj->layout_inv) {
        obj->layout_inv = 0;
        lv_obj_refr_size(obj);
        lv_obj_refr_pos(obj);
        if (lv_obj_get_child_count(obj) > 0 &&
            lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX) {
            flex_update(obj);
            // A content-sized container follows what the layout placed.
            lv_obj_refr_size(obj);
            obj->layout_changed = 1;
        }
    }
}

static bool g_layout_running = false;

// Sends the layout-changed events of a settled tree; true if one was sent.
static bool send_layout_changed(lv_obj_t* obj) {
    bool sent = false;
    if (obj->layout_changed) {
        obj->layout_changed = 0;
        lv_obj_send_event(obj, LV_EVENT_LAYOUT_CHANGED, nullptr);
        sent = true;
    }
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++)
        sent |= send_layout_changed(obj->spec_attr->children[i]);
    return sent;
}

void lv_obj_layout_pass(lv_obj_t* scr) {
    if (g_layout_running) return;
    g_layout_running = true;
    // Sizes and positions depend on each other; repeat until nothing changes,
    // with a bound against layouts that never settle. Layout-changed events go
    // out once the tree has settled, and may start another round.
    uint32_t rounds = 0;
    do {
        while (scr->scr_layout_inv && rounds < 32) {
            scr->scr_layout_inv = 0;
            layout_update_core(scr);
            rounds++;
        }
    } while (send_layout_changed(scr) && scr->scr_layout_inv && rounds < 32);
    if (scr->scr_layout_inv) {
        LV_LOG_WARN("layout did not settle");
        scr->scr_layout_inv = 0;
    }
    g_layout_running = false;
}

void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_obj_t* scr = lv_obj_get_screen(obj);
    lv_obj_layout_pass(scr);
}

/*---------------------------------------------------------------------------
 * Scrolling
 *-------------------------------------------------------------------------*/
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    obj->spec_attr->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) {
    return (lv_scrollbar_mode_t)obj->spec_attr->scrollbar_mode;
}
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) { obj->spec_attr->scroll_dir = dir; }
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->spec_attr->scroll_snap_x = align;
}
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->spec_attr->scroll_snap_y = align;
}
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) {
    return (lv_scroll_snap_t)obj->spec_attr->scroll_snap_y;
}
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) {
    return obj->spec_attr ? -obj->spec_attr->scroll.x : 0;
}
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) {
    return obj->spec_attr ? -obj->spec_attr->scroll.y : 0;
}
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) { return lv_obj_get_scroll_y(obj); }
int32_t lv_obj_get_scroll_left(lv_obj_t* obj) { return lv_obj_get_scroll_x(obj); }

int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
    int32_t child_res = LV_COORD_MIN;
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* c = obj->spec_attr->children[i];
        if (lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        child_res = LV_MAX(child_res, c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0));
    }
    int32_t pad_bottom = lv_obj_get_style_space_bottom(obj, 0);
    if (child_res != LV_COORD_MIN) child_res -= (obj->coords.y2 - pad_bottom);
    int32_t self_h = lv_obj_get_self_height(obj);
    self_h = self_h - lv_obj_get_content_height(obj) - lv_obj_get_scroll_y(obj);
    return LV_MAX(LV_MAX(child_res, self_h), 0);
}

int32_t lv_obj_get_scroll_right(lv_obj_t* obj) {
    int32_t child_res = LV_COORD_MIN;
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* c = obj->spec_attr->children[i];
        if (lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        child_res = LV_MAX(child_res, c->coords.x2 + lv_obj_get_style_margin_right(c, 0));
    }
    int32_t pad_right = lv_obj_get_style_space_right(obj, 0);
    if (child_res != LV_COORD_MIN) child_res -= (obj->coords.x2 - pad_right);
    int32_t self_w = lv_obj_get_self_width(obj);
    self_w = self_w - lv_obj_get_content_width(obj) - lv_obj_get_scroll_x(obj);
    return LV_MAX(LV_MAX(child_res, self_w), 0);
}

void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    LV_UNUSED(anim_en);
    if (dx == 0 && dy == 0) return;
    bool begin = true;
    if (begin) lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, nullptr);
    obj->spec_attr->scroll.x += dx;
    obj->spec_attr->scroll.y += dy;
    lv_obj_move_children_by(obj, dx, dy, true);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    // dy < 0 shows content further down: limited by what is below.
    if (dy < 0) {
        int32_t b = lv_obj_get_scroll_bottom(obj);
        if (-dy > b) dy = -b;
    } else if (dy > 0) {
        int32_t t = lv_obj_get_scroll_top(obj);
        if (dy > t) dy = t;
    }
    if (dx < 0) {
        int32_t r = lv_obj_get_scroll_right(obj);
        if (-dx > r) dx = -r;
    } else if (dx > 0) {
        int32_t l = lv_obj_get_scroll_left(obj);
        if (dx > l) dx = l;
    }
    lv_obj_scroll_by(obj, dx, dy, anim_en);
}

void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, 0, lv_obj_get_scroll_y(obj) - y, anim_en);
}
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, lv_obj_get_scroll_x(obj) - x, 0, anim_en);
}

void lv_obj_get_scrollbar_area(lv_obj_t* obj, lv_area_t* hor, lv_area_t* ver) {
    lv_area_set(hor, 0, 0, -1, -1);
    lv_area_set(ver, 0, 0, -1, -1);
    if (!lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE)) return;
    lv_scrollbar_mode_t mode = lv_obj_get_scrollbar_mode(obj);
    if (mode == LV_SCROLLBAR_MODE_OFF) return;
    int32_t st = lv_obj_get_scroll_top(obj);
    int32_t sb = lv_obj_get_scroll_bottom(obj);
    bool ver_draw = mode == LV_SCROLLBAR_MODE_ON || st > 0 || sb > 0;
    if (!ver_draw) return;
    int32_t w = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if (w <= 0 || LV_COORD_IS_SPEC(w)) return;
    int32_t end_space = lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    int32_t top_space = lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t bottom_space = lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    int32_t obj_h = lv_obj_get_height(obj);
    int32_t track_h = obj_h - top_space - bottom_space;
    int32_t content_h = obj_h + st + sb;
    int32_t len = content_h > 0 ? (int32_t)(((int64_t)obj_h * track_h) / content_h) : track_h;
    int32_t min_len = lv_obj_get_style_length(obj, LV_PART_SCROLLBAR);
    if (len < min_len) len = min_len;
    if (len > track_h) len = track_h;
    int32_t rem = track_h - len;
    int32_t ofs = (st + sb) > 0 ? (int32_t)(((int64_t)rem * st) / (st + sb)) : 0;
    ver->x2 = obj->coords.x2 - end_space;
    ver->x1 = ver->x2 - w + 1;
    ver->y1 = obj->coords.y1 + top_space + ofs;
    ver->y2 = ver->y1 + len - 1;
}
