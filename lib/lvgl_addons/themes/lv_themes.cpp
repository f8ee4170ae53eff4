/*
 * Builds two LVGL themes, front and back. Each alloc function zero-allocates a theme struct, loads
 * fonts through the font registry, sets an apply callback and fills in the struct's styles. LVGL
 * then calls that callback for objects created on a display using the theme, and the callback
 * chooses styles mainly by the object's exact class. Fonts must be loaded before the styles are
 * built, because the styles store the font pointers. LVGL keeps pointers to styles rather than
 * copies, so the struct has to stay alive and in place as long as objects use it.
 */
#include "lv_themes.h"

#include <font_registry/font_registry.h>
#include <gui/modules/flex_box.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/image.h>
#include <gui/modules/label.h>
#include <gui/modules/other_classes.h>
#include <gui/modules/overlap_fader.h>
#include <gui/modules/progress_bar.h>
#include <gui/modules/widget.h>
#include <toka/core/record.h>

#include <cstdlib>

// The animated title card comes with the animation player; without it the
// front theme has nothing to style there.
extern const lv_obj_class_t anim_title_card_lvgl_class __attribute__((weak));

#define FONT_5 "/ext/apps_assets/shared/fonts/tind_regular_5.font"
#define FONT_7 "/ext/apps_assets/shared/fonts/tind_regular_7.font"
#define FONT_9 "/ext/apps_assets/shared/fonts/tind_regular_9.font"
#define FONT_BOLD_10 "/ext/apps_assets/shared/fonts/tind_bold_10.font"
#define FONT_14 "/ext/apps_assets/shared/fonts/tind_regular_14.font"

namespace {

// The lv_theme_t has to stay the first member: LVGL hands front_apply a pointer to it, which is
// cast back to the whole struct.
struct ThemeFront {
    lv_theme_t theme;
    FontRegistry* registry;
    lv_style_t screen, normal, focused, disabled, transparent, transparent_all, scrollbar,
        progress_bar, progress_bar_fill, title_card, menu_item, menu_icon, menu_icon_animated,
        menu_sublabel, menu_arrow, submenu, submenu_item, submenu_cursor, dialog, dialog_text,
        var_item, var_item_editor, margin_right;
};

// The lv_theme_t comes first here too, for the cast in back_apply. It has just three font slots,
// so the two further fonts sit beside it.
struct ThemeBack {
    lv_theme_t theme;
    FontRegistry* registry;
    const lv_font_t* dialog_font;
    const lv_font_t* title_font;
    lv_style_t screen, normal, focused, disabled, inverted, transparent, scrollbar, progress_bar,
        progress_bar_fill, menu, menu_item, menu_icon, menu_arrow, submenu_item, submenu_cursor,
        var_item_editor, dialog, dialog_text_main, dialog_text_sub, dialog_option, dialog_cursor,
        title_card_label, title_card_container, qr_code_card;
};

// Exact match: lv_obj_check_type ignores base classes, unlike lv_obj_has_class. A derived widget
// class gets nothing from its parent's branch and needs one of its own, and the order of the
// branches doesn't affect which one matches.
bool is(const lv_obj_t* obj, const lv_obj_class_t* c) { return lv_obj_check_type(obj, c); }

// Must run before front_styles or back_styles, which read these slots once; changing a slot later
// would not alter the styles.
void load_fonts(lv_theme_t* th, FontRegistry* reg, const char* small, const char* normal,
                const char* large) {
    th->font_small = font_registry_load_font(reg, small);
    th->font_normal = font_registry_load_font(reg, normal);
    th->font_large = font_registry_load_font(reg, large);
}

/*---------------------------------------------------------------------------
 * Front
 *-------------------------------------------------------------------------*/
void front_styles(ThemeFront* t) {
    const lv_font_t* normal = t->theme.font_normal;
    const lv_font_t* large = t->theme.font_large;
    lv_style_t* s;

    // The blocks below share one pattern: point s at a member, empty it with lv_style_init, then
    // add properties. Init wipes a style without freeing what the setters allocated, so running
    // this twice on one theme would leak.
    s = &t->screen;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_black());

    // Text properties are inherited in LVGL, so this grey and this font also reach children that
    // set none. Labels get only the focused style, which has no font, so theirs comes from an
    // ancestor.
    s = &t->normal;
    lv_style_init(s);
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_hex(0x666666));
    lv_style_set_text_font(s, normal);

    s = &t->focused;
    lv_style_init(s);
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_white());

    s = &t->disabled;
    lv_style_init(s);
    lv_style_set_text_opa(s, 127);
    lv_style_set_image_opa(s, 127);

    s = &t->transparent;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_TRANSP);
    lv_style_set_text_opa(s, LV_OPA_TRANSP);
    lv_style_set_image_opa(s, LV_OPA_TRANSP);

    s = &t->transparent_all;
    lv_style_init(s);
    lv_style_set_opa(s, LV_OPA_TRANSP);

    s = &t->scrollbar;
    lv_style_init(s);
    lv_style_set_width(s, 1);
    lv_style_set_length(s, 3);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_white());
    lv_style_set_outline_opa(s, 51);
    lv_style_set_outline_color(s, lv_color_white());

    s = &t->progress_bar;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_hex(0x333333));

    // Runs from dark green on the left to a brighter green on the right. Without the direction
    // LVGL would ignore the second colour, as its default is no gradient.
    s = &t->progress_bar_fill;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(s, lv_color_hex(0x16A34A));
    lv_style_set_bg_grad_dir(s, LV_GRAD_DIR_HOR);

    s = &t->title_card;
    lv_style_init(s);
    lv_style_set_pad_column(s, 2);
    lv_style_set_text_font(s, large);

    s = &t->menu_item;
    lv_style_init(s);
    lv_style_set_margin_top(s, -1);

    s = &t->menu_icon;
    lv_style_init(s);
    lv_style_set_image_opa(s, LV_OPA_COVER);

    s = &t->menu_icon_animated;
    lv_style_init(s);
    lv_style_set_opa(s, LV_OPA_COVER);

    s = &t->menu_sublabel;
    lv_style_init(s);
    lv_style_set_max_width(s, 26);

    s = &t->menu_arrow;
    lv_style_init(s);
    lv_style_set_pad_hor(s, 1);
    lv_style_set_text_font(s, normal);

    // In a flex column the row gap of 1 and submenu_item's top margin of -2 net 1 - 2 = -1, so
    // neighbouring rows overlap by one pixel.
    s = &t->submenu;
    lv_style_init(s);
    lv_style_set_pad_row(s, 1);
    lv_style_set_pad_right(s, 2);

    s = &t->submenu_item;
    lv_style_init(s);
    lv_style_set_margin_top(s, -2);

    s = &t->submenu_cursor;
    lv_style_init(s);
    lv_style_set_pad_hor(s, 1);
    lv_style_set_text_font(s, normal);

    // Free space goes between the children, so two of them end up at opposite edges. The flex
    // settings do nothing until the layout property at the end of the block selects flex.
    s = &t->dialog;
    lv_style_init(s);
    lv_style_set_flex_flow(s, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_main_place(s, LV_FLEX_ALIGN_SPACE_BETWEEN);
    lv_style_set_flex_cross_place(s, LV_FLEX_ALIGN_CENTER);
    lv_style_set_flex_track_place(s, LV_FLEX_ALIGN_CENTER);
    lv_style_set_layout(s, LV_LAYOUT_FLEX);

    // Serves both the main and the sub text of a dialog. The height cap keeps long text from
    // growing beyond its container.
    s = &t->dialog_text;
    lv_style_init(s);
    lv_style_set_pad_ver(s, 0);
    lv_style_set_width(s, lv_pct(100));
    lv_style_set_text_line_space(s, -2);
    lv_style_set_max_height(s, lv_pct(100));

    s = &t->var_item;
    lv_style_init(s);
    lv_style_set_margin_top(s, -2);
    lv_style_set_text_line_space(s, -2);

    s = &t->var_item_editor;
    lv_style_init(s);
    lv_style_set_pad_column(s, 1);
    lv_style_set_pad_bottom(s, 1);
    lv_style_set_pad_right(s, 1);

    // Attached to menu icons as a second style. It shares no property with menu_icon, so the order
    // of adding them doesn't matter.
    s = &t->margin_right;
    lv_style_init(s);
    lv_style_set_margin_right(s, 2);
}

// Attaches the styles of the matching class; an object of an unlisted class keeps LVGL's defaults
// and whatever it inherits. The title card's class is a weak symbol whose address is null when
// nothing defines it, so the address is tested before it is used in a comparison.
void front_apply(lv_theme_t* th, lv_obj_t* obj) {
    ThemeFront* t = reinterpret_cast<ThemeFront*>(th);
    // Uses lv_obj_has_class so that classes derived from the widget class get the scrollbar too.
    // It stands before the parent test, so a parentless widget is covered as well.
    if (lv_obj_has_class(obj, &widget_lvgl_class))
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    // An object without a parent is a screen. It takes the opaque black background and skips the
    // rest, so it offers its children no text colour or font to inherit.
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &t->screen, 0);
        return;
    }
    if (is(obj, &lv_obj_class) || is(obj, &widget_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
    } else if (is(obj, &lv_bar_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_PART_INDICATOR);
    } else if (is(obj, &label_lvgl_class)) {
        // The style named focused is plain white text here: labels get it whatever their focus
        // state.
        lv_obj_add_style(obj, &t->focused, 0);
    } else if (is(obj, &progress_bar_lvgl_class)) {
        lv_obj_add_style(obj, &t->progress_bar, 0);
    } else if (is(obj, &progress_bar_fill_lvgl_class)) {
        lv_obj_add_style(obj, &t->progress_bar_fill, 0);
    } else if (&anim_title_card_lvgl_class != nullptr && is(obj, &anim_title_card_lvgl_class)) {
        lv_obj_add_style(obj, &t->title_card, 0);
    } else if (is(obj, &menu_lvgl_class) || is(obj, &var_item_list_lvgl_class)) {
        // Snapping belongs to the object, not to a style, so it is set directly. Scrolling then
        // settles with a child centred vertically.
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
    } else if (is(obj, &submenu_lvgl_class)) {
        lv_obj_add_style(obj, &t->submenu, 0);
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
    } else if (is(obj, &menu_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_item, 0);
    } else if (is(obj, &menu_icon_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_icon, 0);
        lv_obj_add_style(obj, &t->margin_right, 0);
    } else if (is(obj, &menu_sublabel_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_sublabel, 0);
    } else if (is(obj, &menu_arrow_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_arrow, 0);
    } else if (is(obj, &submenu_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->submenu_item, 0);
    } else if (is(obj, &submenu_cursor_lvgl_class)) {
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is(obj, &dialog_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog, 0);
    } else if (is(obj, &dialog_text_lvgl_class) || is(obj, &dialog_text_sub_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog_text, 0);
    } else if (is(obj, &var_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->var_item, 0);
    } else if (is(obj, &var_item_editor_lvgl_class)) {
        lv_obj_add_style(obj, &t->var_item_editor, 0);
    }
}

/*---------------------------------------------------------------------------
 * Back
 *-------------------------------------------------------------------------*/
void back_styles(ThemeBack* t) {
    const lv_font_t* normal = t->theme.font_normal;
    lv_style_t* s;

    s = &t->screen;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_black());

    s = &t->normal;
    lv_style_init(s);
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_hex(0xAAAAAA));
    lv_style_set_text_font(s, normal);

    s = &t->focused;
    lv_style_init(s);
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_white());

    s = &t->disabled;
    lv_style_init(s);
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_hex(0x444444));

    s = &t->inverted;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_white());
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_black());
    lv_style_set_image_recolor(s, lv_color_black());

    s = &t->transparent;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_TRANSP);
    lv_style_set_text_opa(s, LV_OPA_TRANSP);

    // The bar is 1 pixel wide and held 1 pixel off the right edge. It fits in the right padding of
    // 6 that the menu style sets, leaving 6 - 2 = 4 pixels towards the rows.
    s = &t->scrollbar;
    lv_style_init(s);
    lv_style_set_width(s, 1);
    lv_style_set_pad_right(s, 1);
    lv_style_set_length(s, 5);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_white());
    lv_style_set_outline_opa(s, LV_OPA_COVER);
    lv_style_set_outline_color(s, lv_color_hex(0x444444));

    // No colour is set, so LVGL's default white applies. At opacity 51 of 255, a fifth, white over
    // the black screen gives about 0x333333, the shade the front theme sets outright.
    s = &t->progress_bar;
    lv_style_init(s);
    lv_style_set_bg_opa(s, 51);
    lv_style_set_radius(s, 3);

    s = &t->progress_bar_fill;
    lv_style_init(s);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_white());
    lv_style_set_radius(s, 3);

    s = &t->menu;
    lv_style_init(s);
    lv_style_set_pad_left(s, 2);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_right(s, 6);
    lv_style_set_pad_row(s, 2);

    // Doesn't turn flex on by itself: the cross alignment takes effect only if the object gets a
    // flex layout from elsewhere.
    s = &t->menu_item;
    lv_style_init(s);
    lv_style_set_pad_hor(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
    lv_style_set_radius(s, 4);
    lv_style_set_flex_cross_place(s, LV_FLEX_ALIGN_CENTER);

    // Tints icons to the grey of normal text. The recolour opacity is required, since it defaults
    // to transparent and the tint would not show.
    s = &t->menu_icon;
    lv_style_init(s);
    lv_style_set_margin_right(s, 6);
    lv_style_set_image_recolor(s, lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(s, LV_OPA_COVER);

    s = &t->menu_arrow;
    lv_style_init(s);
    lv_style_set_pad_left(s, 1);
    lv_style_set_text_font(s, normal);

    // Shared by submenu rows and var items. Negative margins in submenu_cursor and var_item_editor
    // mirror this padding and column gap, so the values have to change together.
    s = &t->submenu_item;
    lv_style_init(s);
    lv_style_set_pad_hor(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
    lv_style_set_pad_column(s, 3);
    lv_style_set_radius(s, 4);

    // Takes no room in the row: zero width, plus submenu_item's column gap of 3, less the margin
    // of 3, makes 0.
    s = &t->submenu_cursor;
    lv_style_init(s);
    lv_style_set_width(s, 0);
    lv_style_set_margin_right(s, -3);

    // The margins undo the row's padding: -3 against pad_hor 3, -2 against pad_top 2, -1 against
    // pad_bottom 1. An editor placed directly in the row can thus reach the row's edges.
    s = &t->var_item_editor;
    lv_style_init(s);
    lv_style_set_pad_column(s, 2);
    lv_style_set_margin_hor(s, -3);
    lv_style_set_margin_top(s, -2);
    lv_style_set_margin_bottom(s, -1);

    s = &t->dialog;
    lv_style_init(s);
    lv_style_set_flex_flow(s, LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_main_place(s, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(s, LV_FLEX_ALIGN_START);
    lv_style_set_flex_track_place(s, LV_FLEX_ALIGN_START);
    lv_style_set_layout(s, LV_LAYOUT_FLEX);
    lv_style_set_pad_left(s, 2);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_right(s, 2);
    lv_style_set_pad_row(s, 2);

    // Growing takes up the height left over in the dialog's column, which pushes whatever follows
    // to the bottom.
    s = &t->dialog_text_main;
    lv_style_init(s);
    lv_style_set_flex_grow(s, 1);
    lv_style_set_text_font(s, t->dialog_font);
    lv_style_set_margin_bottom(s, 2);

    s = &t->dialog_text_sub;
    lv_style_init(s);
    lv_style_set_flex_grow(s, 0);
    lv_style_set_max_width(s, lv_pct(60));
    lv_style_set_text_font(s, t->dialog_font);

    s = &t->dialog_option;
    lv_style_init(s);
    lv_style_set_width(s, lv_pct(100));

    s = &t->dialog_cursor;
    lv_style_init(s);
    lv_style_set_width(s, LV_SIZE_CONTENT);
    lv_style_set_margin_right(s, 0);
    lv_style_set_pad_left(s, 3);

    s = &t->title_card_label;
    lv_style_init(s);
    lv_style_set_text_color(s, lv_color_white());
    lv_style_set_text_font(s, t->title_font);

    s = &t->title_card_container;
    lv_style_init(s);
    lv_style_set_flex_flow(s, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_cross_place(s, LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_column(s, 6);
    lv_style_set_layout(s, LV_LAYOUT_FLEX);

    // The padding keeps a white border of 4 pixels around the content, against the black screen.
    s = &t->qr_code_card;
    lv_style_init(s);
    lv_style_set_radius(s, 4);
    lv_style_set_pad_all(s, 4);
    lv_style_set_bg_opa(s, LV_OPA_COVER);
    lv_style_set_bg_color(s, lv_color_white());
}

// Same scheme as front_apply with another mapping: the three list classes share one style, var
// items reuse the submenu row style, the two dialog texts are styled apart, and scroll snapping
// stays at LVGL's default.
void back_apply(lv_theme_t* th, lv_obj_t* obj) {
    ThemeBack* t = reinterpret_cast<ThemeBack*>(th);
    if (lv_obj_has_class(obj, &widget_lvgl_class))
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &t->screen, 0);
        return;
    }
    if (is(obj, &lv_obj_class) || is(obj, &widget_lvgl_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
    } else if (is(obj, &lv_bar_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_PART_INDICATOR);
    } else if (is(obj, &label_lvgl_class)) {
        lv_obj_add_style(obj, &t->focused, 0);
    } else if (is(obj, &progress_bar_lvgl_class)) {
        lv_obj_add_style(obj, &t->progress_bar, 0);
    } else if (is(obj, &progress_bar_fill_lvgl_class)) {
        lv_obj_add_style(obj, &t->progress_bar_fill, 0);
    } else if (is(obj, &title_card_label_lvgl_class)) {
        lv_obj_add_style(obj, &t->title_card_label, 0);
    } else if (is(obj, &title_card_container_lvgl_class)) {
        lv_obj_add_style(obj, &t->title_card_container, 0);
    } else if (is(obj, &qr_code_card_lvgl_class)) {
        lv_obj_add_style(obj, &t->qr_code_card, 0);
    } else if (is(obj, &menu_lvgl_class) || is(obj, &submenu_lvgl_class) ||
               is(obj, &var_item_list_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu, 0);
    } else if (is(obj, &menu_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_item, 0);
    } else if (is(obj, &menu_icon_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_icon, 0);
    } else if (is(obj, &menu_arrow_lvgl_class)) {
        lv_obj_add_style(obj, &t->menu_arrow, 0);
    } else if (is(obj, &submenu_item_lvgl_class) || is(obj, &var_item_lvgl_class)) {
        lv_obj_add_style(obj, &t->submenu_item, 0);
    } else if (is(obj, &submenu_cursor_lvgl_class)) {
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is(obj, &var_item_editor_lvgl_class)) {
        lv_obj_add_style(obj, &t->var_item_editor, 0);
    } else if (is(obj, &dialog_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog, 0);
    } else if (is(obj, &dialog_text_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog_text_main, 0);
    } else if (is(obj, &dialog_text_sub_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog_text_sub, 0);
    } else if (is(obj, &dialog_option_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog_option, 0);
    } else if (is(obj, &dialog_cursor_lvgl_class)) {
        lv_obj_add_style(obj, &t->dialog_cursor, 0);
    }
}

}  // namespace

// Only records the display in the theme; making it the display's active theme is left to the
// caller. The returned pointer is also the address of the whole allocation.
lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    // Zeroing leaves the theme's parent null, so LVGL applies no base theme before this one.
    ThemeFront* t = static_cast<ThemeFront*>(calloc(1, sizeof(ThemeFront)));
    t->theme.disp = display;
    t->registry = static_cast<FontRegistry*>(toka_record_open(RECORD_FONT_REGISTRY));
    load_fonts(&t->theme, t->registry, FONT_5, FONT_5, FONT_7);
    lv_theme_set_apply_cb(&t->theme, front_apply);
    front_styles(t);
    return &t->theme;
}

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    ThemeBack* t = static_cast<ThemeBack*>(calloc(1, sizeof(ThemeBack)));
    t->theme.disp = display;
    t->registry = static_cast<FontRegistry*>(toka_record_open(RECORD_FONT_REGISTRY));
    load_fonts(&t->theme, t->registry, FONT_5, FONT_9, FONT_BOLD_10);
    // Both extra fonts must be set before back_styles runs, or the dialog and title styles would
    // store the null left by calloc.
    t->dialog_font = font_registry_load_font(t->registry, FONT_7);
    t->title_font = font_registry_load_font(t->registry, FONT_14);
    lv_theme_set_apply_cb(&t->theme, back_apply);
    back_styles(t);
    return &t->theme;
}
