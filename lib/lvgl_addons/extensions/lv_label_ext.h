// Additions to the library's label.
#pragma once

#include "lvgl.h"

// Limits the label's height to `max_lines` lines of its font.
void lv_label_ext_set_max_lines(lv_obj_t* label, uint32_t max_lines);
// Scroll speed of long text in pixels per minute.
void lv_label_ext_set_anim_speed(lv_obj_t* label, uint32_t px_per_min);
