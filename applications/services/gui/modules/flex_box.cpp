/*
 * Wraps an LVGL flex container as a widget. Setting the flow is what turns the flex layout on
 * here, so it must come before alignment and spacing, which are fatal without that layout.
 */
#include "flex_box.h"

#include <toka/core/check.h>

struct FlexBox {
    Widget widget;
};

const lv_obj_class_t flex_box_lvgl_class = {
    &widget_lvgl_class, nullptr,         nullptr, nullptr, nullptr,         "widget-flex-box",
    LV_SIZE_CONTENT,    LV_SIZE_CONTENT, 0,       0,       sizeof(FlexBox), 0,
};

FlexBox* flex_box_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_box_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<FlexBox*>(obj);
}

void flex_box_free(FlexBox* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* flex_box_get_base(FlexBox* instance) {
    toka_check(instance);
    return &instance->widget;
}

void flex_box_set_flow(FlexBox* instance, FlexBoxFlow flow) {
    toka_check(instance);
    toka_check(flow < 2);
    lv_obj_set_flex_flow(&instance->widget.base,
                         flow == FlexBoxFlowRow ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
}

static bool is_flex(lv_obj_t* obj) {
    return lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX;
}

void flex_box_set_align(FlexBox* instance, FlexBoxAlign main, FlexBoxAlign cross) {
    toka_check(instance);
    // The numbers 0 to 2 go to LVGL unchanged, where they mean start, end and centre, so the two
    // enums must keep the same order.
    toka_check(main < 3 && cross < 3);
    lv_obj_t* obj = &instance->widget.base;
    toka_check(is_flex(obj));
    lv_obj_set_style_flex_main_place(obj, (lv_flex_align_t)main, 0);
    lv_obj_set_style_flex_cross_place(obj, (lv_flex_align_t)cross, 0);
}

void flex_box_set_spacing(FlexBox* instance, int32_t spacing) {
    toka_check(instance);
    lv_obj_t* obj = &instance->widget.base;
    toka_check(is_flex(obj));
    // Children of a column are parted by the row gap, and those of a row by the column gap. The
    // choice follows the flow at the time of this call, so set the spacing again after changing
    // the flow.
    if (lv_obj_get_style_flex_flow(obj, 0) & _LV_FLEX_COLUMN)
        lv_obj_set_style_pad_row(obj, spacing, 0);
    else
        lv_obj_set_style_pad_column(obj, spacing, 0);
}
