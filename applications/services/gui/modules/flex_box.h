// Flex box: a widget sized to its content that lays its children out in a row
// or a column.
#pragma once

#include "widget.h"

typedef struct FlexBox FlexBox;

typedef enum : uint8_t {
    FlexBoxFlowRow = 0,
    FlexBoxFlowColumn = 1,
} FlexBoxFlow;

typedef enum : uint8_t {
    FlexBoxAlignStart = 0,
    FlexBoxAlignEnd = 1,
    FlexBoxAlignCenter = 2,
} FlexBoxAlign;

extern const lv_obj_class_t flex_box_lvgl_class;

FlexBox* flex_box_alloc(Widget* parent);
void flex_box_free(FlexBox* instance);
Widget* flex_box_get_base(FlexBox* instance);
void flex_box_set_flow(FlexBox* instance, FlexBoxFlow flow);
void flex_box_set_align(FlexBox* instance, FlexBoxAlign main, FlexBoxAlign cross);
void flex_box_set_spacing(FlexBox* instance, int32_t spacing);
