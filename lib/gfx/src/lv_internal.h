// Internal declarations shared by the library's source files.
#pragma once

#include "lvgl.h"

void lv_anim_core_init(void);
void lv_draw_sw_init(void);
void lv_image_decoder_core_init(void);

struct lv_display_t {
    int32_t hor_res;
    int32_t ver_res;
    lv_display_flush_cb_t flush_cb;
    lv_color_format_t color_format;
    uint8_t* buf;
    uint32_t buf_size;
    lv_display_render_mode_t render_mode;
    volatile bool flushing;
    bool flushing_last;
    bool rendering;
    void* driver_data;
    void* user_data;
    lv_theme_t* theme;
    lv_event_list_t event_list;
    lv_obj_t* act_scr;
    lv_obj_t* bottom_layer;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lv_obj_t** screens;
    uint32_t screen_cnt;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint8_t inv_area_joined[LV_INV_BUF_SIZE];
    uint32_t inv_p;
    lv_timer_t* refr_timer;
    uint64_t rendered_pixels;
    lv_display_t* next;
};

// Draw tasks: what lv_draw_* recorded, executed in order by the render thread.
typedef enum : uint8_t {
    LV_DRAW_TASK_TYPE_RECT,
    LV_DRAW_TASK_TYPE_LABEL,
    LV_DRAW_TASK_TYPE_IMAGE,
} lv_draw_task_type_t;

struct lv_draw_task_t {
    lv_draw_task_t* next;
    lv_draw_task_type_t type;
    lv_area_t area;
    lv_area_t clip_area;
    union {
        lv_draw_rect_dsc_t rect;
        lv_draw_label_dsc_t label;
        lv_draw_image_dsc_t image;
    } dsc;
    // Image tasks: the pixels to draw (decoded by the recording thread).
    lv_image_header_t img_header;
    const uint8_t* img_data;
    const lv_color32_t* img_palette;  // indexed formats
    uint32_t img_stride;
};

// Hands the recorded tasks of a layer to the render thread and waits until
// they are drawn; frees the tasks.
void lv_draw_dispatch_wait(lv_layer_t* layer);
void lv_draw_free_tasks(lv_layer_t* layer);

// Object internals used by the display.
void lv_obj_redraw(lv_layer_t* layer, lv_obj_t* obj);
void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_obj_layout_pass(lv_obj_t* scr);

// Style internals.
void lv_obj_style_free_all(lv_obj_t* obj);
bool lv_obj_style_refresh_enabled(void);

// Decoded-image cache (file sources); dropped when a widget sets a new source.
const lv_image_decoder_dsc_t* lv_image_cache_get(const char* path);

// Expands the pixels of one colour format to ARGB8888 colours.
lv_color32_t lv_image_read_px(const lv_image_header_t* header, const uint8_t* data, uint32_t stride,
                              const lv_color32_t* palette, int32_t x, int32_t y,
                              lv_color_t recolor);
