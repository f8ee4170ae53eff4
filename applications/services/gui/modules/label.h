// Label: a widget showing a text with a font from the font registry.
#pragma once

#include "widget.h"

typedef struct Label Label;

// These values index a lookup table in label_set_text_align, so a new one needs a table entry and
// a wider range check there.
typedef enum : uint8_t {
    TextAlignLeft = 0,
    TextAlignCenter = 1,
    TextAlignRight = 2,
} TextAlign;

// Also used as table indexes: 3 picks the fourth entry, circular scrolling.
typedef enum : uint8_t {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
} LabelLongContentMode;

typedef enum : uint8_t {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
// Deletes the inner label and both strings along with the widget, so the handle is invalid
// afterwards.
void label_free(Label* instance);
Widget* label_get_base(Label* instance);
void label_set_text(Label* instance, const char* text);
// The attribute lets the compiler check the arguments from the third onward against the format in
// the second.
void label_set_text_fmt(Label* instance, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void label_set_text_color(Label* instance, Color color);
// This and label_set_text_font_size replace each other's font; the later call wins.
void label_set_font(Label* instance, const char* font_path);
void label_set_inline_text_color_formatting(Label* instance, bool enabled);
void label_set_text_font_size(Label* instance, LabelFontSize size);
void label_set_line_spacing(Label* instance, int32_t spacing);
void label_set_text_align(Label* instance, TextAlign align);
void label_set_long_content_mode(Label* instance, LabelLongContentMode mode);
// The two delays are in milliseconds, but the speed below is in pixels per minute.
void label_set_long_content_anim_start_delay(Label* instance, uint32_t delay_ms);
void label_set_long_content_anim_repeat_delay(Label* instance, uint32_t delay_ms);
void label_set_long_content_anim_speed(Label* instance, uint32_t px_per_min);
// The inner library label (for tests and extensions).
lv_obj_t* label_get_lvgl_label(Label* instance);
