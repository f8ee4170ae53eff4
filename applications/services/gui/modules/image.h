// Image: a widget showing a picture file (or raw pixels); a picture that
// cannot be loaded shows the built-in load-error image.
#pragma once

#include "widget.h"

typedef struct Image Image;

typedef enum : uint8_t {
    ImageColorFormatL8 = 0,
    ImageColorFormatLA88 = 1,
    ImageColorFormatBGR888 = 2,
    ImageColorFormatBGRA8888 = 3,
} ImageColorFormat;

extern const lv_obj_class_t image_lvgl_class;

Image* image_alloc(Widget* parent);
void image_free(Image* instance);
Widget* image_get_base(Image* instance);
bool image_set_source(Image* instance, const char* file_path);
bool image_set_source_no_cache(Image* instance, const char* file_path);
bool image_set_source_raw(Image* instance, ImageColorFormat format, uint32_t width, uint32_t height,
                          const void* data, size_t data_size);
void image_set_opacity(Image* instance, uint8_t opacity);
// Shows a picture compiled into the program (such as the built-in icons).
void image_set_source_dsc(Image* instance, const lv_image_dsc_t* dsc);
lv_obj_t* image_get_lvgl_image(Image* instance);
