// The themes of the two displays.
#pragma once

#include "lvgl.h"

lv_theme_t* lv_theme_front_alloc(lv_display_t* display);
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);
