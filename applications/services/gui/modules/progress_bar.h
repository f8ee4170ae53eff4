// Progress bar: a track with a fill that covers a percentage of it.
#pragma once

#include "widget.h"

typedef struct ProgressBar ProgressBar;

extern const lv_obj_class_t progress_bar_lvgl_class;
extern const lv_obj_class_t progress_bar_fill_lvgl_class;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* instance);
Widget* progress_bar_get_base(ProgressBar* instance);
void progress_bar_set_value(ProgressBar* instance, int32_t value);
lv_obj_t* progress_bar_get_fill(ProgressBar* instance);
