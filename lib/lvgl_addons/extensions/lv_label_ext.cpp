/*
 * Turns a line count and a scroll speed into style values of a label. Both functions read the
 * label's current font and measurements, calculate once and store only the result, so they must be
 * called again when the font, spacing or width changes.
 */
#include "lv_label_ext.h"

void lv_label_ext_set_max_lines(lv_obj_t* label, uint32_t max_lines) {
    LV_ASSERT_NULL(label);
    LV_ASSERT(max_lines != 0);
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    int32_t line_height = font ? lv_font_get_line_height(font) : 0;
    int32_t line_space = lv_obj_get_style_text_line_space(label, LV_PART_MAIN);
    // There is one gap fewer than lines: 3 lines of 20 px with a spacing of 2 give 60 + 4 = 64 px.
    int32_t h = (int32_t)max_lines * line_height + ((int32_t)max_lines - 1) * line_space;
    lv_obj_set_style_max_height(label, h, LV_PART_MAIN);
}

void lv_label_ext_set_anim_speed(lv_obj_t* label, uint32_t px_per_min) {
    LV_ASSERT_NULL(label);
    LV_ASSERT(px_per_min != 0);
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    int32_t space = font ? lv_font_get_glyph_width(font, ' ', ' ') : 0;
    uint64_t distance = (uint64_t)(lv_obj_get_width(label) + 3 * space);
    // A minute has 60000 ms, so 130 px at 600 px per minute take 13000 ms. The 64-bit distance
    // keeps the product from overflowing.
    uint32_t duration = (uint32_t)((distance * 60000u) / px_per_min);
    // An unchanged duration causes no style update and no event, so repeated calls are cheap.
    if (duration != lv_obj_get_style_anim_duration(label, LV_PART_MAIN)) {
        lv_obj_set_style_anim_duration(label, duration, LV_PART_MAIN);
        lv_obj_send_event(label, LV_EVENT_STYLE_CHANGED, nullptr);
    }
}
