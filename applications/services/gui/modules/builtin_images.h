// Pictures compiled into the program.
#pragma once

#include "lvgl.h"

// 9 x 9 magenta frame with a cross: shown when an image cannot be loaded.
extern const lv_image_dsc_t I_load_error_9x9;
extern const lv_image_dsc_t I_install_back_12x12;
extern const lv_image_dsc_t I_error_front_8x8;
extern const lv_image_dsc_t I_error_back_11x11;
