/*
 * Builds a progress bar from two nested LVGL objects: an outer widget as the track and a plain
 * child whose width, in percent of the track, shows the value.
 */
#include "progress_bar.h"

#include <toka/core/check.h>

struct ProgressBar {
    Widget widget;
    // Belongs to the LVGL object tree, so deleting the outer widget deletes it too.
    lv_obj_t* bar;
};

static void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t progress_bar_lvgl_class = {
    &widget_lvgl_class,
    progress_bar_constructor,
    nullptr,
    nullptr,
    nullptr,
    "widget-progress-bar",
    lv_pct(100),
    lv_pct(100),
    0,
    0,
    sizeof(ProgressBar),
    0,
};

// The default width of 0% leaves the bar empty until a value is set.
const lv_obj_class_t progress_bar_fill_lvgl_class = {
    &lv_obj_class, nullptr,     nullptr, nullptr, nullptr,          "widget-progress-bar-fill",
    lv_pct(0),     lv_pct(100), 0,       0,       sizeof(lv_obj_t), 0,
};

static void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ProgressBar* bar = reinterpret_cast<ProgressBar*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Created in the constructor, so the fill exists by the time progress_bar_alloc returns.
    bar->bar = lv_obj_class_create_obj(&progress_bar_fill_lvgl_class, obj);
    lv_obj_class_init_obj(bar->bar);
}

ProgressBar* progress_bar_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_bar_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<ProgressBar*>(obj);
}

void progress_bar_free(ProgressBar* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* progress_bar_get_base(ProgressBar* instance) {
    toka_check(instance);
    return &instance->widget;
}

lv_obj_t* progress_bar_get_fill(ProgressBar* instance) {
    toka_check(instance);
    return instance->bar;
}

// The value is a percentage from 0 to 100: 25 makes the fill a quarter of the track's content
// width, and LVGL keeps that share when the track is resized.
void progress_bar_set_value(ProgressBar* instance, int32_t value) {
    toka_check(instance);
    lv_obj_set_width(instance->bar, lv_pct(value));
    lv_obj_set_height(instance->bar, lv_pct(100));
}
