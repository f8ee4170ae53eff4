/*
 * Draws a black gradient strip just outside one side of a target object. Aligning takes the side's
 * settings from a table, fills the gradient kept in the instance and places the strip at once. It
 * then subscribes to the target's nearest ancestor that has a layout; the next layout change there
 * places the strip again and ends the subscription. An instance has at most one subscription
 * pending, and a new alignment or destruction cancels it.
 */
#include "overlap_fader.h"

#include <toka/core/check.h>

// The widget has to stay the first member, because object pointers are cast straight to
// OverlapFader.
struct OverlapFader {
    Widget widget;
    lv_obj_t* target;
    // Ancestor holding the pending layout handler, or null when none is pending.
    lv_obj_t* layout_parent;
    // Kept in the instance because an LVGL style stores just the pointer to a gradient, not a
    // copy.
    lv_grad_dsc_t gradient_dscriptor;
    lv_align_t alignment;
};

typedef struct {
    lv_align_t alignment;
    lv_grad_dir_t direction;
    lv_opa_t opa_start;
    lv_opa_t opa_end;
} OverlapFaderSideConfiguration;

// Indexed by OverlapFaderSide, so the rows must keep the enum's order. Gradients run left to right
// or top to bottom: Left ends opaque and Right starts opaque, which puts the opaque edge against
// the target.
static const OverlapFaderSideConfiguration side_configurations[] = {
    {LV_ALIGN_OUT_LEFT_MID, LV_GRAD_DIR_HOR, LV_OPA_TRANSP, LV_OPA_COVER},
    {LV_ALIGN_OUT_RIGHT_MID, LV_GRAD_DIR_HOR, LV_OPA_COVER, LV_OPA_TRANSP},
    {LV_ALIGN_OUT_TOP_MID, LV_GRAD_DIR_VER, LV_OPA_TRANSP, LV_OPA_COVER},
    {LV_ALIGN_OUT_BOTTOM_MID, LV_GRAD_DIR_VER, LV_OPA_COVER, LV_OPA_TRANSP},
};

static void overlap_fader_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void overlap_fader_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t overlap_fader_lvgl_class = {
    &widget_lvgl_class,
    overlap_fader_constructor,
    overlap_fader_destructor,
    nullptr,
    nullptr,
    "overlap-fader",
    lv_pct(100),
    lv_pct(100),
    0,
    0,
    sizeof(OverlapFader),
    0,
};

static void on_layout_changed(lv_event_t* e);

static void drop_pending(OverlapFader* fader) {
    if (fader->layout_parent) {
        // Matching on the user data as well leaves the handlers of other faders on the same
        // ancestor in place.
        lv_obj_remove_event_cb_with_user_data(fader->layout_parent, on_layout_changed, fader);
        fader->layout_parent = nullptr;
    }
}

static void overlap_fader_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // A floating object is skipped by its parent's layout and does not scroll with the content.
    lv_obj_add_flag(obj, LV_OBJ_FLAG_FLOATING);
    // The background must be drawn at full opacity for the gradient stops alone to shape the fade.
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);
}

static void overlap_fader_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // The handler carries this fader as its user data, so it must be gone before the memory is.
    drop_pending(reinterpret_cast<OverlapFader*>(obj));
}

static void on_layout_changed(lv_event_t* e) {
    OverlapFader* fader = static_cast<OverlapFader*>(lv_event_get_user_data(e));
    drop_pending(fader);
    if (fader->target) lv_obj_align_to(&fader->widget.base, fader->target, fader->alignment, 0, 0);
}

OverlapFader* overlap_fader_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&overlap_fader_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<OverlapFader*>(obj);
}

void overlap_fader_free(OverlapFader* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* overlap_fader_get_base(OverlapFader* instance) {
    toka_check(instance);
    return &instance->widget;
}

void overlap_fader_align_to(OverlapFader* instance, Widget* target, OverlapFaderSide side) {
    toka_check(instance);
    toka_check(target);
    toka_check(side <= OverlapFaderSideBottom);
    // Must run before layout_parent is overwritten below, or the earlier handler could no longer
    // be found and removed.
    drop_pending(instance);
    instance->target = &target->base;
    const OverlapFaderSideConfiguration& cfg = side_configurations[side];
    lv_grad_dsc_t* g = &instance->gradient_dscriptor;
    g->dir = cfg.direction;
    g->stops_count = 2;
    g->stops[0] = lv_gradient_stop_t{lv_color_black(), cfg.opa_start, 0};
    g->stops[1] = lv_gradient_stop_t{lv_color_black(), cfg.opa_end, 255};
    lv_obj_t* obj = &instance->widget.base;
    lv_obj_set_style_bg_grad(obj, g, 0);
    instance->alignment = cfg.alignment;
    lv_obj_align_to(obj, instance->target, cfg.alignment, 0, 0);
    // Align again once the target's layout has run.
    for (lv_obj_t* p = lv_obj_get_parent(instance->target); p; p = lv_obj_get_parent(p)) {
        // If no ancestor has a layout, nothing is subscribed and the placement above stands.
        if (lv_obj_get_style_layout(p, LV_PART_MAIN) != LV_LAYOUT_NONE) {
            instance->layout_parent = p;
            lv_obj_add_event_cb(p, on_layout_changed, LV_EVENT_LAYOUT_CHANGED, instance);
            break;
        }
    }
}

// Repeats the last placement, for instance after the target has moved; does nothing before the
// first overlap_fader_align_to.
void overlap_fader_realign(OverlapFader* instance) {
    toka_check(instance);
    if (instance->target)
        lv_obj_align_to(&instance->widget.base, instance->target, instance->alignment, 0, 0);
}
