// The software renderer's executors (lv_draw_sw_exec.cpp): one recorded draw
// task into the frame buffer of a layer. The geometry helpers are shared with
// the virtual board's cost accounting, which counts what the executors do.
#pragma once

#include "lv_internal.h"

// The frame buffer that tasks are drawn into.
struct lv_draw_sw_target_t {
    uint8_t* buf;
    lv_color_format_t cf;
    uint32_t stride;
    lv_area_t buf_area;
};

// `task->clip_area` is already inside the target's buffer area.
void lv_draw_sw_exec_rect(const lv_draw_sw_target_t& t, const lv_draw_task_t* task);
void lv_draw_sw_exec_label(const lv_draw_sw_target_t& t, const lv_draw_task_t* task);
void lv_draw_sw_exec_image(const lv_draw_sw_target_t& t, const lv_draw_task_t* task);

// Coverage (0..16) of pixel (x, y) by a rounded rectangle, from 4 x 4 samples.
uint32_t lv_draw_sw_rounded_coverage(const lv_area_t* a, int32_t r, int32_t x, int32_t y);
// The radius a rectangle is drawn with (at most half its shorter side).
int32_t lv_draw_sw_clamp_radius(const lv_area_t* a, int32_t r);
// The columns of row y that a rounded rectangle covers whole (coverage 16);
// false when there are none.
bool lv_draw_sw_full_span(const lv_area_t* a, int32_t r, int32_t y, int32_t* x1, int32_t* x2);
// Colour and opacity of a gradient at position `pos` of `size` pixels.
void lv_draw_sw_grad_at(const lv_grad_dsc_t* g, int32_t pos, int32_t size, lv_color_t* c,
                        lv_opa_t* opa);
// Opacity (0..255) of pixel `index` of a glyph bitmap of `bpp` bits per pixel.
uint32_t lv_draw_sw_glyph_value(const uint8_t* bmp, uint32_t index, uint32_t bpp);
