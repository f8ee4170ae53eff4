// The widget: base class of every view module. Adds per-display styling,
// input routing through the object tree and an optional self-drawn scrollbar.
// A module's handle is its library object; the widget is its first member.
#pragma once

#include <cstdint>

#include "gui_types.h"
#include "lvgl.h"

struct Widget {
    lv_obj_t base;
    bool is_scrollbar_enabled;
};

typedef enum : uint8_t {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum : uint8_t {
    AlignBitmaskLeft = 1,
    AlignBitmaskHorCenter = 2,
    AlignBitmaskRight = 4,
    AlignBitmaskTop = 8,
    AlignBitmaskVerCenter = 16,
    AlignBitmaskBottom = 32,
} AlignBitmask;

typedef enum : uint8_t {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
} WidgetBlendMode;

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

typedef bool (*WidgetInputCallback)(Widget* widget, const InputEvent* event);
typedef void (*WidgetStyleCallback)(const lv_obj_class_t* class_p, Widget* widget);
typedef bool (*WidgetDrawScrollbarThumbCallback)(lv_obj_t* obj, lv_layer_t* layer,
                                                 const lv_area_t* track, int32_t scroll_top,
                                                 int32_t scroll_bottom);

// Optional class user data of a module class.
typedef struct {
    WidgetInputCallback input_callback;
    WidgetStyleCallback style_callbacks[GuiDisplayIdMax];
    WidgetDrawScrollbarThumbCallback draw_scrollbar_thumb;
} WidgetClassData;

extern const lv_obj_class_t widget_lvgl_class;

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* instance);

void widget_set_width(Widget* instance, int32_t width);
void widget_set_height(Widget* instance, int32_t height);
void widget_set_size(Widget* instance, int32_t width, int32_t height);
void widget_set_size_content(Widget* instance);
void widget_set_width_content(Widget* instance);
void widget_set_height_content(Widget* instance);
void widget_set_max_width(Widget* instance, int32_t width);
void widget_set_max_height(Widget* instance, int32_t height);
void widget_set_max_size(Widget* instance, int32_t width, int32_t height);
int32_t widget_get_max_width(Widget* instance);
int32_t widget_get_max_height(Widget* instance);
int32_t widget_get_width(Widget* instance);
int32_t widget_get_height(Widget* instance);
void widget_set_align(Widget* instance, Align align);
void widget_align_to_bitmask(Widget* instance, uint8_t bitmask);
void widget_set_padding(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_margin(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_ignore_layout(Widget* instance, bool ignore);
bool widget_does_ignore_layout(Widget* instance);
void widget_set_visible(Widget* instance, bool visible);
bool widget_is_visible(Widget* instance);
void widget_set_pos_x(Widget* instance, int32_t x);
void widget_set_pos_y(Widget* instance, int32_t y);
void widget_set_pos(Widget* instance, int32_t x, int32_t y);
void widget_move_to_foreground(Widget* instance);
void widget_move_to_background(Widget* instance);
void widget_set_scrollbar_enabled(Widget* instance, bool enabled);
void widget_set_background_color(Widget* instance, Color color);
void widget_set_opacity(Widget* instance, uint8_t opacity);
void widget_set_blend_mode(Widget* instance, WidgetBlendMode mode);
WidgetBlendMode widget_get_blend_mode(Widget* instance);
void widget_set_context(Widget* instance, void* context);
void* widget_get_context(Widget* instance);

// Offers an input event to the widget and its widget children; true if consumed.
bool widget_input(Widget* instance, const InputEvent* event);
// Applies the per-display style callback of the nearest class above `class_p`
// (or of the widget's own class chain when null).
void widget_style(const lv_obj_class_t* class_p, Widget* instance);
