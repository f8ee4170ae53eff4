/*
 * Extends the plain LVGL object into the base class of the view modules. The simple setters and
 * getters check the pointer and forward to LVGL on the embedded object. Behaviour that differs by
 * class comes from the WidgetClassData in the LVGL class's user data: styling and thumb drawing
 * search up the base classes for it, while input asks the object's own class. Scroll and draw
 * events arrive in widget_event, which drives the scrollbar; its opacity lives in the scrollbar
 * part's style, written by the fade animation and read when drawing.
 */
#include "widget.h"

#include <toka/core/check.h>

static void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void widget_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t widget_lvgl_class = {
    &lv_obj_class,
    widget_constructor,
    nullptr,
    widget_event,
    nullptr,
    "widget",
    lv_pct(100),
    lv_pct(100),
    0,
    0,
    sizeof(Widget),
    0,
};

static void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Widget* widget = reinterpret_cast<Widget*>(obj);
    widget->is_scrollbar_enabled = false;
    // LVGL's own scrollbar stays off, so it does not appear beside the one drawn by
    // draw_scrollbar.
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

static void scrollbar_opa_anim(void* var, int32_t value) {
    lv_obj_t* obj = static_cast<lv_obj_t*>(var);
    // Setting the style also invalidates the object, so every animation step is redrawn.
    lv_obj_set_style_bg_opa(obj, (lv_opa_t)value, LV_PART_SCROLLBAR);
}

// Shows the scrollbar at once and fades it out after two seconds.
static void scrollbar_show(lv_obj_t* obj) {
    // Needed because the animation writes nothing during its delay; early apply is turned off
    // below.
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_SCROLLBAR);
    // A local is enough, as lv_anim_start copies the descriptor.
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, scrollbar_opa_anim);
    lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_delay(&a, 2000);
    lv_anim_set_duration(&a, 350);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_set_early_apply(&a, false);
    lv_anim_start(&a);
}

// Classes derived from the widget must therefore put a WidgetClassData, or null, in user_data and
// nothing else.
static const WidgetClassData* class_data(const lv_obj_class_t* c) {
    return static_cast<const WidgetClassData*>(c->user_data);
}

static void draw_scrollbar(lv_obj_t* obj, lv_layer_t* layer) {
    int32_t st = lv_obj_get_scroll_top(obj);
    int32_t sb = lv_obj_get_scroll_bottom(obj);
    // Nothing to scroll in either direction, so neither track nor thumb is drawn.
    if (st < 1 && sb < 1) return;
    int32_t pad_right = lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    int32_t pad_top = lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t pad_bottom = lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    int32_t width = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    lv_area_t track;
    track.x2 = obj->coords.x2 - pad_right;
    // LVGL areas include both end pixels, hence the + 1: with x2 at 237 and a width of 4, x1 is
    // 234.
    track.x1 = track.x2 - width + 1;
    track.y1 = obj->coords.y1 + pad_top;
    track.y2 = obj->coords.y2 - pad_bottom;
    lv_opa_t bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR);
    lv_opa_t outline_opa = lv_obj_get_style_outline_opa(obj, LV_PART_SCROLLBAR);

    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_obj_get_style_outline_color(obj, LV_PART_SCROLLBAR);
    // The track takes the outline colour, and its opacity is scaled by the animated one so that it
    // fades together with the thumb. Two full values give 255 * 255 / 256 = 254.
    d.bg_opa = (lv_opa_t)((bg_opa * outline_opa) / 256);
    lv_draw_rect(layer, &d, &track);

    // The nearest class with a thumb callback gets to draw it. If that callback returns false, the
    // default thumb below is used and classes further up are not asked.
    for (const lv_obj_class_t* c = obj->class_p; c && c != &lv_obj_class; c = c->base_class) {
        const WidgetClassData* data = class_data(c);
        if (data && data->draw_scrollbar_thumb) {
            if (data->draw_scrollbar_thumb(obj, layer, &track, st, sb)) return;
            break;
        }
    }
    int32_t obj_h = lv_obj_get_height(obj);
    int32_t track_h = lv_area_get_height(&track);
    // The thumb takes the same share of the track as the visible part takes of the content. With a
    // height of 100, a track of 90, 50 above and 150 below, it is 100 * 90 / 300 = 30.
    int32_t thumb_h = (int32_t)(((int64_t)obj_h * track_h) / (st + sb + obj_h));
    int32_t min_len = lv_obj_get_style_length(obj, LV_PART_SCROLLBAR);
    // Long content would otherwise shrink the thumb until it could hardly be seen.
    if (thumb_h < min_len) thumb_h = min_len;
    int32_t range = track_h - thumb_h;
    int32_t num = st * range;
    int32_t den = st + sb;
    // Rounds up, so the thumb leaves the top as soon as the content scrolls. In the example above,
    // range is 60 and the offset is (3000 + 199) / 200 = 15; scrolled to the end it is 60, which
    // puts the thumb at the bottom of the track.
    int32_t top = track.y1 + (num + den - 1) / den;
    lv_area_t thumb{track.x1, top, track.x2, top + thumb_h - 1};
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR);
    d.bg_opa = bg_opa;
    d.radius = lv_obj_get_style_radius(obj, LV_PART_SCROLLBAR);
    lv_draw_rect(layer, &d, &thumb);
}

static void widget_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    // Runs LVGL's base handling first. Any result but OK means the object may have been deleted,
    // so it must not be touched after that. Naming widget_lvgl_class makes the call continue above
    // this class even for derived objects.
    if (lv_obj_event_base(&widget_lvgl_class, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    Widget* widget = reinterpret_cast<Widget*>(obj);
    if (!widget->is_scrollbar_enabled) return;
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_SCROLL_BEGIN || code == LV_EVENT_SCROLL) {
        scrollbar_show(obj);
    } else if (code == LV_EVENT_DRAW_POST) {
        // The post-draw event comes after the children are drawn, which puts the scrollbar on top
        // of them.
        draw_scrollbar(obj, lv_event_get_layer(e));
    }
}

// The create step allocates the class's instance size under the parent, and the init step runs the
// constructors from the base class down. The parent's object tree owns the result, so deleting the
// parent deletes it too.
Widget* widget_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Widget*>(obj);
}

// Deletes the children as well, so their handles are invalid afterwards.
void widget_free(Widget* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->base);
}

void widget_set_width(Widget* instance, int32_t width) {
    toka_check(instance);
    lv_obj_set_width(&instance->base, width);
}
void widget_set_height(Widget* instance, int32_t height) {
    toka_check(instance);
    lv_obj_set_height(&instance->base, height);
}
void widget_set_size(Widget* instance, int32_t width, int32_t height) {
    toka_check(instance);
    lv_obj_set_size(&instance->base, width, height);
}
void widget_set_size_content(Widget* instance) {
    toka_check(instance);
    lv_obj_set_size(&instance->base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
}
void widget_set_width_content(Widget* instance) {
    toka_check(instance);
    lv_obj_set_width(&instance->base, LV_SIZE_CONTENT);
}
void widget_set_height_content(Widget* instance) {
    toka_check(instance);
    lv_obj_set_height(&instance->base, LV_SIZE_CONTENT);
}
void widget_set_max_width(Widget* instance, int32_t width) {
    toka_check(instance);
    lv_obj_set_style_max_width(&instance->base, width, 0);
}
void widget_set_max_height(Widget* instance, int32_t height) {
    toka_check(instance);
    lv_obj_set_style_max_height(&instance->base, height, 0);
}
// The null check is left to the two calls.
void widget_set_max_size(Widget* instance, int32_t width, int32_t height) {
    widget_set_max_width(instance, width);
    widget_set_max_height(instance, height);
}
int32_t widget_get_max_width(Widget* instance) {
    toka_check(instance);
    return lv_obj_get_style_max_width(&instance->base, 0);
}
int32_t widget_get_max_height(Widget* instance) {
    toka_check(instance);
    return lv_obj_get_style_max_height(&instance->base, 0);
}
int32_t widget_get_width(Widget* instance) {
    toka_check(instance);
    // LVGL applies size changes lazily; without this update, a size set just before would still
    // read as the old one. The height getter does the same.
    lv_obj_update_layout(&instance->base);
    return lv_obj_get_width(&instance->base);
}
int32_t widget_get_height(Widget* instance) {
    toka_check(instance);
    lv_obj_update_layout(&instance->base);
    return lv_obj_get_height(&instance->base);
}

void widget_set_align(Widget* instance, Align align) {
    toka_check(instance);
    toka_check(align < AlignMax);
    // The value is cast unchanged, so the numbers of Align must match those of lv_align_t.
    lv_obj_set_align(&instance->base, (lv_align_t)align);
}

void widget_align_to_bitmask(Widget* instance, uint8_t bitmask) {
    toka_check(instance);
    // The higher bit wins when several are set on one axis, and no bit means left or top. Bitmask
    // 36 (Right 4 + Bottom 32) gives column 2, row 2, AlignBottomRight; 0 gives AlignTopLeft.
    int col = (bitmask & AlignBitmaskRight) ? 2 : (bitmask & AlignBitmaskHorCenter) ? 1 : 0;
    int row = (bitmask & AlignBitmaskBottom) ? 2 : (bitmask & AlignBitmaskVerCenter) ? 1 : 0;
    static const Align table[3][3] = {
        {AlignTopLeft, AlignTopMid, AlignTopRight},
        {AlignLeftMid, AlignCenter, AlignRightMid},
        {AlignBottomLeft, AlignBottomMid, AlignBottomRight},
    };
    widget_set_align(instance, table[row][col]);
}

void widget_set_padding(Widget* instance, int32_t left, int32_t right, int32_t top,
                        int32_t bottom) {
    toka_check(instance);
    lv_obj_t* obj = &instance->base;
    lv_obj_set_style_pad_left(obj, left, 0);
    lv_obj_set_style_pad_right(obj, right, 0);
    lv_obj_set_style_pad_top(obj, top, 0);
    lv_obj_set_style_pad_bottom(obj, bottom, 0);
}

void widget_set_margin(Widget* instance, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    toka_check(instance);
    lv_obj_t* obj = &instance->base;
    lv_obj_set_style_margin_left(obj, left, 0);
    lv_obj_set_style_margin_right(obj, right, 0);
    lv_obj_set_style_margin_top(obj, top, 0);
    lv_obj_set_style_margin_bottom(obj, bottom, 0);
}

void widget_set_ignore_layout(Widget* instance, bool ignore) {
    toka_check(instance);
    lv_obj_set_flag(&instance->base, LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}
bool widget_does_ignore_layout(Widget* instance) {
    toka_check(instance);
    return lv_obj_has_flag(&instance->base, LV_OBJ_FLAG_IGNORE_LAYOUT);
}
// Hiding also cuts the widget and its children off from widget_input.
void widget_set_visible(Widget* instance, bool visible) {
    toka_check(instance);
    lv_obj_set_flag(&instance->base, LV_OBJ_FLAG_HIDDEN, !visible);
}
// Reports the widget's own flag; a visible widget inside a hidden parent still returns true.
bool widget_is_visible(Widget* instance) {
    toka_check(instance);
    return !lv_obj_has_flag(&instance->base, LV_OBJ_FLAG_HIDDEN);
}
void widget_set_pos_x(Widget* instance, int32_t x) {
    toka_check(instance);
    lv_obj_set_x(&instance->base, x);
}
void widget_set_pos_y(Widget* instance, int32_t y) {
    toka_check(instance);
    lv_obj_set_y(&instance->base, y);
}
void widget_set_pos(Widget* instance, int32_t x, int32_t y) {
    toka_check(instance);
    lv_obj_set_pos(&instance->base, x, y);
}
void widget_move_to_foreground(Widget* instance) {
    toka_check(instance);
    lv_obj_move_foreground(&instance->base);
}
void widget_move_to_background(Widget* instance) {
    toka_check(instance);
    lv_obj_move_background(&instance->base);
}
void widget_set_scrollbar_enabled(Widget* instance, bool enabled) {
    toka_check(instance);
    instance->is_scrollbar_enabled = enabled;
    // LVGL does not know about this flag, so the redraw has to be requested for the bar to appear
    // or vanish.
    lv_obj_invalidate(&instance->base);
}
void widget_set_background_color(Widget* instance, Color color) {
    toka_check(instance);
    lv_obj_set_style_bg_color(&instance->base, lv_color_make(color.r, color.g, color.b), 0);
    // An LVGL colour has no alpha, so it is stored as the background opacity; with alpha 0 no
    // background is drawn.
    lv_obj_set_style_bg_opa(&instance->base, color.a, 0);
}
// Unlike the alpha of the background colour, this also fades the content and the children.
void widget_set_opacity(Widget* instance, uint8_t opacity) {
    toka_check(instance);
    lv_obj_set_style_opa(&instance->base, opacity, 0);
}
void widget_set_blend_mode(Widget* instance, WidgetBlendMode mode) {
    toka_check(instance);
    toka_check(mode <= WidgetBlendModeDifference);
    // Cast unchanged, so both enums must use the same numbers.
    lv_obj_set_style_blend_mode(&instance->base, (lv_blend_mode_t)mode, 0);
}
WidgetBlendMode widget_get_blend_mode(Widget* instance) {
    toka_check(instance);
    return (WidgetBlendMode)lv_obj_get_style_blend_mode(&instance->base, 0);
}
// Occupies the LVGL object's user data slot, which therefore must not be used for anything else on
// a widget.
void widget_set_context(Widget* instance, void* context) {
    toka_check(instance);
    lv_obj_set_user_data(&instance->base, context);
}
void* widget_get_context(Widget* instance) {
    toka_check(instance);
    return lv_obj_get_user_data(&instance->base);
}

// Offers the event in a fixed order: the widget's own callback, its children, then built-in
// scrolling. A callback that returns true keeps the event from the children.
bool widget_input(Widget* instance, const InputEvent* event) {
    toka_check(instance);
    toka_check(event);
    lv_obj_t* obj = &instance->base;
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return false;
    const WidgetClassData* data = class_data(obj->class_p);
    if (data && data->input_callback && data->input_callback(instance, event)) return true;
    bool consumed = false;
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* child = lv_obj_get_child(obj, (int32_t)i);
        // The cast below is valid just for objects derived from the widget class; other children
        // are skipped along with everything under them.
        if (lv_obj_has_class(child, &widget_lvgl_class)) {
            // The loop goes on after a child consumes the event, so its siblings receive it too.
            if (widget_input(reinterpret_cast<Widget*>(child), event)) consumed = true;
        }
    }
    if (consumed) return true;
    // Reached when no child took the event, so a scrollable widget nested inside scrolls before
    // its container does.
    if (instance->is_scrollbar_enabled && event->type == InputTypeShort &&
        (event->key == InputKeyUp || event->key == InputKeyDown)) {
        // One press scrolls an eighth of the display height, for example 8 pixels on a display 64
        // high.
        int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
        // Positive scroll amounts move the content down (towards the top).
        lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? step : -step, LV_ANIM_OFF);
        // The key counts as consumed even at the end of the content, where the bounded scroll
        // moves nothing.
        return true;
    }
    return false;
}

void widget_style(const lv_obj_class_t* class_p, Widget* instance) {
    toka_check(instance);
    GuiDisplayId display = gui_get_display_id(instance);
    toka_check(display < GuiDisplayIdMax);
    // A style callback can pass on the class it was given to run the next style above it; starting
    // at the base class keeps it from calling itself again.
    const lv_obj_class_t* c = class_p ? class_p->base_class : instance->base.class_p;
    for (; c && c != &lv_obj_class; c = c->base_class) {
        const WidgetClassData* data = class_data(c);
        if (data && data->style_callbacks[display]) {
            // The callback receives the class that supplied it, not the widget's own class, so
            // such a chain continues from the right place.
            data->style_callbacks[display](c, instance);
            return;
        }
    }
}
