// Flex layout: a widget filling its parent that lays its children out in a
// row or a column and stretches every child across the cross axis.
#pragma once

#include "widget.h"

typedef struct FlexLayout FlexLayout;

typedef enum : uint8_t {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
} FlexLayoutType;

typedef enum : uint8_t {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

extern const lv_obj_class_t flex_layout_lvgl_class;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* instance);
Widget* flex_layout_get_base(FlexLayout* instance);
void flex_layout_set_spacing(FlexLayout* instance, int32_t spacing);
void flex_layout_set_align(FlexLayout* instance, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross);
void flex_layout_set_child_widget_grow(FlexLayout* instance, Widget* child, uint8_t grow);
void flex_layout_set_wrap(FlexLayout* instance, bool wrap);
void flex_layout_set_reverse(FlexLayout* instance, bool reverse);
