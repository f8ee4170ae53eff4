/*
 * Wraps an LVGL object as a flex container whose handle and object share one address, so the
 * functions cast between the two freely. Creation sets the direction as a local style, and the
 * event handler reads it back as each child arrives to decide which side to stretch. The flow
 * style is the only record of direction, wrapping and reversal, so the setters read it instead of
 * keeping their own copy.
 */
#include "flex_layout.h"

#include <toka/core/check.h>

// The widget must stay the first member, because the casts from lv_obj_t rely on it.
struct FlexLayout {
    Widget widget;
};

static void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t flex_layout_lvgl_class = {
    &widget_lvgl_class,
    nullptr,
    nullptr,
    flex_layout_event,
    nullptr,
    "widget-flex-layout",
    lv_pct(100),
    lv_pct(100),
    0,
    0,
    sizeof(FlexLayout),
    0,
};

static void flex_layout_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    // The base class runs first; a result other than OK can mean the object was deleted, so it
    // must not be touched afterwards.
    if (lv_obj_event_base(&flex_layout_lvgl_class, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    // LVGL bubbles child-created events up the tree, so grandchildren arrive here too and must
    // keep their own size.
    if (child == nullptr || lv_obj_get_parent(child) != obj) return;
    // Children fill the cross axis.
    if (lv_obj_get_style_flex_flow(obj, 0) & _LV_FLEX_COLUMN)
        lv_obj_set_width(child, lv_pct(100));
    else
        lv_obj_set_height(child, lv_pct(100));
}

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    toka_check(parent);
    toka_check(type < 2);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_layout_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    lv_obj_set_flex_flow(obj, type == FlexLayoutTypeRow ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* flex_layout_get_base(FlexLayout* instance) {
    toka_check(instance);
    return &instance->widget;
}

void flex_layout_set_spacing(FlexLayout* instance, int32_t spacing) {
    toka_check(instance);
    lv_obj_t* obj = &instance->widget.base;
    // The gap follows the main axis: a spacing of 4 in a column sets the row gap to 4 and leaves
    // the column gap alone.
    if (lv_obj_get_style_flex_flow(obj, 0) & _LV_FLEX_COLUMN)
        lv_obj_set_style_pad_row(obj, spacing, 0);
    else
        lv_obj_set_style_pad_column(obj, spacing, 0);
}

void flex_layout_set_align(FlexLayout* instance, FlexLayoutAlign main, FlexLayoutAlign cross,
                           FlexLayoutAlign track_cross) {
    toka_check(instance);
    toka_check(main <= FlexLayoutAlignSpaceBetween);
    // Items within a track can only go to the start, end or center; the space-sharing values apply
    // to the other two arguments.
    toka_check(cross < 3);
    toka_check(track_cross <= FlexLayoutAlignSpaceBetween);
    lv_obj_set_flex_align(&instance->widget.base, (lv_flex_align_t)main, (lv_flex_align_t)cross,
                          (lv_flex_align_t)track_cross);
}

void flex_layout_set_child_widget_grow(FlexLayout* instance, Widget* child, uint8_t grow) {
    toka_check(instance);
    toka_check(child);
    // Grow is a share of this container's free space, so a widget with another parent is ignored.
    if (lv_obj_get_parent(&child->base) != &instance->widget.base) return;
    lv_obj_set_flex_grow(&child->base, grow);
}

static void set_flow_bit(FlexLayout* instance, uint8_t bit, bool on) {
    toka_check(instance);
    lv_obj_t* obj = &instance->widget.base;
    uint8_t flow = lv_obj_get_style_flex_flow(obj, 0);
    // Only the given bit changes, so the direction and the other flag survive: turning wrap on in
    // a reversed row leaves it reversed.
    flow = on ? (uint8_t)(flow | bit) : (uint8_t)(flow & ~bit);
    lv_obj_set_flex_flow(obj, (lv_flex_flow_t)flow);
}

void flex_layout_set_wrap(FlexLayout* instance, bool wrap) {
    set_flow_bit(instance, _LV_FLEX_WRAP, wrap);
}
void flex_layout_set_reverse(FlexLayout* instance, bool reverse) {
    set_flow_bit(instance, _LV_FLEX_REVERSE, reverse);
}
