/*
 * Defines the LVGL classes for dialogs, menus and cards, and the behavior they share: moving focus
 * among item children. A key event reaches an input hook, which turns it into a step for
 * move_focus; that changes the focused state and scrolls the item into view. The focused state on
 * the children is the only record of the selection, and the scrollbar thumb is worked out from it
 * at draw time. Hooks are attached to a class through its data pointer.
 */
#include "other_classes.h"

#include <toka/core/check.h>

/*---------------------------------------------------------------------------
 * Focus among item children, shared by the dialog and the menus.
 *-------------------------------------------------------------------------*/
static bool is_item(const lv_obj_t* obj) {
    // The check is for the exact class, so a class derived from one of these would not count as an
    // item.
    return lv_obj_check_type(obj, &menu_item_lvgl_class) ||
           lv_obj_check_type(obj, &submenu_item_lvgl_class) ||
           lv_obj_check_type(obj, &var_item_lvgl_class) ||
           lv_obj_check_type(obj, &dialog_option_lvgl_class);
}

static uint32_t item_count(lv_obj_t* obj) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++)
        if (is_item(lv_obj_get_child(obj, (int32_t)i))) n++;
    // Cursors, labels and other decorations are left out, so this can be smaller than the child
    // count.
    return n;
}

static lv_obj_t* item_at(lv_obj_t* obj, int32_t index) {
    int32_t k = 0;
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* c = lv_obj_get_child(obj, (int32_t)i);
        if (!is_item(c)) continue;
        // The index counts items only. With children label, item, cursor, item, index 1 gives the
        // fourth child. An index out of range runs off the loop and gives null.
        if (k++ == index) return c;
    }
    return nullptr;
}

int32_t menu_base_get_focused_index(Widget* menu) {
    toka_check(menu);
    int32_t k = 0;
    lv_obj_t* obj = &menu->base;
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) {
        lv_obj_t* c = lv_obj_get_child(obj, (int32_t)i);
        if (!is_item(c)) continue;
        // Counts in the same way as item_at, so the result can be passed straight to it. If
        // several items are focused, the first one wins.
        if (lv_obj_has_state(c, LV_STATE_FOCUSED)) return k;
        k++;
    }
    return -1;
}

// Moves the focus by `step` items (clamped) and scrolls the focused item into view.
static bool move_focus(Widget* widget, int32_t step) {
    lv_obj_t* obj = &widget->base;
    int32_t n = (int32_t)item_count(obj);
    if (n == 0) return false;
    int32_t cur = menu_base_get_focused_index(widget);
    // With nothing focused, either direction selects the first item. With three items and the last
    // focused, a step of 1 gives 3, which is clamped to 2, so focus stops at the ends and does not
    // wrap.
    int32_t next = LV_CLAMP(0, cur < 0 ? 0 : cur + step, n - 1);
    if (cur >= 0) lv_obj_remove_state(item_at(obj, cur), LV_STATE_FOCUSED);
    lv_obj_t* item = item_at(obj, next);
    lv_obj_add_state(item, LV_STATE_FOCUSED);
    // The focus change can alter styles and sizes, so the layout must be brought up to date before
    // coordinates are read.
    lv_obj_update_layout(obj);
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    // A positive distance moves the content down. An item starting at -10 in a content area
    // starting at 4 is scrolled by 14; one ending 10 below the area is scrolled by -10. An item
    // already in view causes no scrolling.
    if (item->coords.y1 < content.y1)
        lv_obj_scroll_by_bounded(obj, 0, content.y1 - item->coords.y1, LV_ANIM_OFF);
    else if (item->coords.y2 > content.y2)
        lv_obj_scroll_by_bounded(obj, 0, content.y2 - item->coords.y2, LV_ANIM_OFF);
    // True even when the focus was already at the end; false means there were no items.
    return true;
}

static bool menu_input(Widget* widget, const InputEvent* event) {
    // Repeat events are accepted too, so holding a key keeps the focus moving.
    if (event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    if (event->key == InputKeyUp) return move_focus(widget, -1);
    if (event->key == InputKeyDown) return move_focus(widget, 1);
    return false;
}

static bool dialog_input(Widget* widget, const InputEvent* event) {
    if (event->type != InputTypeShort && event->type != InputTypeRepeat) return false;
    // Left acts as up and right as down, so the keys work whether the options sit side by side or
    // stacked.
    if (event->key == InputKeyLeft || event->key == InputKeyUp) return move_focus(widget, -1);
    if (event->key == InputKeyRight || event->key == InputKeyDown) return move_focus(widget, 1);
    return false;
}

// The menu thumb marks the focused item's share of the track.
static bool menu_draw_thumb(lv_obj_t* obj, lv_layer_t* layer, const lv_area_t* track,
                            int32_t scroll_top, int32_t scroll_bottom) {
    (void)scroll_top;
    (void)scroll_bottom;
    Widget* widget = reinterpret_cast<Widget*>(obj);
    int32_t n = (int32_t)item_count(obj);
    int32_t idx = menu_base_get_focused_index(widget);
    // Without items or focus there is no position to show, and the division below needs at least
    // one item.
    if (n == 0 || idx < 0) return false;
    int32_t track_h = lv_area_get_height(track);
    // The style's scrollbar length is the minimum, so a long list does not shrink the thumb to
    // nothing.
    int32_t thumb_h = LV_MAX(track_h / n, lv_obj_get_style_length(obj, LV_PART_SCROLLBAR));
    // The first item puts the thumb at the top of the track and the last at the bottom. With a
    // track of 100, five items and a thumb of 20, index 2 gives 2 * 80 / 4 = 40. A single item
    // stays at the top, which also avoids dividing by zero.
    int32_t top = track->y1 + (n > 1 ? (idx * (track_h - thumb_h)) / (n - 1) : 0);
    // LVGL areas include their last row, hence the minus one.
    lv_area_t thumb{track->x1, top, track->x2, top + thumb_h - 1};
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR);
    d.bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR);
    d.radius = lv_obj_get_style_radius(obj, LV_PART_SCROLLBAR);
    lv_draw_rect(layer, &d, &thumb);
    return true;
}

// Variable items: the focused one stands out (white text on the front,
// inverted on the back), after the base class's styling.
static void var_item_style_front(const lv_obj_class_t* class_p, Widget* widget) {
    widget_style(class_p, widget);
    // Tied to the focused state, so move_focus changes the look just by switching that state.
    lv_obj_set_style_text_color(&widget->base, lv_color_white(), LV_STATE_FOCUSED);
}
static void var_item_style_back(const lv_obj_class_t* class_p, Widget* widget) {
    widget_style(class_p, widget);
    lv_obj_set_style_bg_color(&widget->base, lv_color_white(), LV_STATE_FOCUSED);
    lv_obj_set_style_bg_opa(&widget->base, LV_OPA_COVER, LV_STATE_FOCUSED);
    lv_obj_set_style_text_color(&widget->base, lv_color_black(), LV_STATE_FOCUSED);
}

// The fields are the input hook, the front and back style hooks, and the thumb drawing hook. LVGL
// classes keep only a pointer to this data, so it has static lifetime.
static const WidgetClassData dialog_data = {dialog_input, {nullptr, nullptr}, nullptr};
static const WidgetClassData menu_base_data = {nullptr, {nullptr, nullptr}, menu_draw_thumb};
// Shared by the menu, the submenu and the variable-item list, so all three move focus with up and
// down.
static const WidgetClassData menu_data = {menu_input, {nullptr, nullptr}, nullptr};
static const WidgetClassData var_item_data = {
    nullptr, {var_item_style_front, var_item_style_back}, nullptr};

// Fills the LVGL class fields by position. The three null pointers mean no constructor, destructor
// or event handler of its own, so those of the base class do the work. The size is what LVGL
// allocates for an instance and must not be smaller than the base needs.
#define CLASS(name, base, data, text, w, h, size)                                     \
    const lv_obj_class_t name = {&base, nullptr, nullptr, nullptr, (void*)data, text, \
                                 w,     h,       0,       0,       size,        0}

CLASS(dialog_lvgl_class, widget_lvgl_class, &dialog_data, "widget-dialog", lv_pct(100), lv_pct(100),
      sizeof(Widget));
// Options are plain LVGL objects, not widgets, so they have no hook data; the dialog handles their
// focus.
CLASS(dialog_option_lvgl_class, lv_obj_class, nullptr, "dialog-option", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_obj_t));
CLASS(dialog_text_lvgl_class, lv_label_class, nullptr, "dialog-text", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(dialog_text_sub_lvgl_class, lv_label_class, nullptr, "dialog-text-sub", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(dialog_cursor_lvgl_class, lv_label_class, nullptr, "dialog-cursor", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
// Carries the thumb hook, while the classes derived from it bring the input hook.
CLASS(menu_base_lvgl_class, widget_lvgl_class, &menu_base_data, "widget-menu-base", lv_pct(100),
      lv_pct(100), sizeof(Widget));
CLASS(menu_lvgl_class, menu_base_lvgl_class, &menu_data, "widget-menu", lv_pct(100), lv_pct(100),
      sizeof(Widget));
CLASS(menu_item_lvgl_class, lv_obj_class, nullptr, "menu-item", lv_pct(100), LV_SIZE_CONTENT,
      sizeof(lv_obj_t));
CLASS(menu_icon_lvgl_class, lv_image_class, nullptr, "menu-icon", LV_SIZE_CONTENT, LV_SIZE_CONTENT,
      sizeof(lv_image_t));
CLASS(menu_arrow_lvgl_class, lv_label_class, nullptr, "menu-arrow", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(menu_sublabel_lvgl_class, lv_label_class, nullptr, "menu-sublabel", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(submenu_lvgl_class, menu_base_lvgl_class, &menu_data, "widget-submenu", lv_pct(100),
      lv_pct(100), sizeof(Widget));
CLASS(submenu_item_lvgl_class, lv_obj_class, nullptr, "submenu-item", lv_pct(100), LV_SIZE_CONTENT,
      sizeof(lv_obj_t));
CLASS(submenu_cursor_lvgl_class, lv_label_class, nullptr, "submenu-cursor", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(var_item_list_lvgl_class, menu_base_lvgl_class, &menu_data, "widget-var-item-list",
      lv_pct(100), lv_pct(100), sizeof(Widget));
// Unlike the other items this is a widget, because it needs the front and back style hooks.
CLASS(var_item_lvgl_class, widget_lvgl_class, &var_item_data, "var-item", lv_pct(100),
      LV_SIZE_CONTENT, sizeof(Widget));
CLASS(var_item_editor_lvgl_class, lv_obj_class, nullptr, "var-item-editor", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_obj_t));
CLASS(var_item_arrow_lvgl_class, lv_label_class, nullptr, "var-item-arrow", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(var_item_cursor_lvgl_class, lv_label_class, nullptr, "var-item-cursor", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
CLASS(qr_code_card_lvgl_class, widget_lvgl_class, nullptr, "widget-qr_code", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(Widget));
// Uses the size of LVGL's QR code object, since that class's constructor writes to those fields.
CLASS(qr_code_qr_lvgl_class, lv_qrcode_class, nullptr, "qr_code-qr", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_qrcode_t));
CLASS(title_card_container_lvgl_class, lv_obj_class, nullptr, "title-card-container",
      LV_SIZE_CONTENT, LV_SIZE_CONTENT, sizeof(lv_obj_t));
CLASS(title_card_label_lvgl_class, lv_label_class, nullptr, "title-card-label", LV_SIZE_CONTENT,
      LV_SIZE_CONTENT, sizeof(lv_label_t));
