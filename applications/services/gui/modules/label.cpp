/*
 * Shows text through an inner LVGL label that points straight at a string owned by the instance,
 * without a copy. Two strings take turns, one shown and one as scratch for formatting, so
 * unchanged text costs no redraw. Color, font, alignment and line spacing are set on the outer
 * widget and reach the inner label by style inheritance, while long-text behavior is set on the
 * inner label itself. The constructor opens the font registry and the destructor closes it after
 * giving back any loaded font.
 */
#include "label.h"

#include <font_registry/font_registry.h>
#include <lvgl_addons/extensions/lv_label_ext.h>
#include <toka/core/check.h>
#include <toka/core/record.h>
#include <toka/core/string.h>

#include <cstring>

struct Label {
    Widget widget;
    lv_obj_t* label;
    // The text now shown. The inner label reads this buffer directly, so it must be told whenever
    // the string changes or moves.
    TokaString* text;
    // Where label_set_text_fmt formats, to compare with the text shown.
    TokaString* formatted;
    FontRegistry* font_registry;
    // The font taken from the registry and still to be unloaded, or null when a theme or inherited
    // font is in use.
    const lv_font_t* loaded_font;
    // The inner label's style stores a pointer to this template, so it must live as long as that
    // label.
    lv_anim_t long_content_anim_template;
};

static void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void label_event(const lv_obj_class_t* class_p, lv_event_t* e);

const lv_obj_class_t label_lvgl_class = {
    &widget_lvgl_class,
    label_constructor,
    label_destructor,
    label_event,
    nullptr,
    "widget-label",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    0,
    0,
    sizeof(Label),
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

static void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = reinterpret_cast<Label*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->font_registry = static_cast<FontRegistry*>(toka_record_open(RECORD_FONT_REGISTRY));
    lv_anim_t* tmpl = &label->long_content_anim_template;
    lv_anim_init(tmpl);
    lv_anim_set_delay(tmpl, 0);
    lv_anim_set_repeat_delay(tmpl, 0);
    // Scrolling text restarts at once and runs forever until the delay setters change the
    // template.
    lv_anim_set_repeat_count(tmpl, LV_ANIM_REPEAT_INFINITE);
    label->label = lv_label_create(obj);
    lv_obj_set_size(label->label, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_anim(label->label, tmpl, 0);
    label->text = toka_string_alloc();
    label->formatted = toka_string_alloc();
    // Points the inner label at the owned string from the start, in place of LVGL's default text.
    lv_label_set_text_static(label->label, toka_string_get_cstr(label->text));
}

static void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = reinterpret_cast<Label*>(obj);
    // The font has to go back while the registry record is still open, so this comes before the
    // close at the end.
    if (label->loaded_font) font_registry_unload_font(label->font_registry, label->loaded_font);
    label->loaded_font = nullptr;
    // The inner label, a child showing the text without a copy, is already gone.
    label->label = nullptr;
    toka_string_free(label->text);
    label->text = nullptr;
    toka_string_free(label->formatted);
    label->formatted = nullptr;
    toka_record_close(RECORD_FONT_REGISTRY);
}

static void label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    // The base class runs first, and the object may be gone when it does not report OK.
    if (lv_obj_event_base(&label_lvgl_class, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_SIZE_CHANGED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    Label* label = reinterpret_cast<Label*>(obj);
    // The inner label fills the widget, unless the widget sizes itself to it.
    bool w_content = lv_obj_get_style_width(obj, 0) == LV_SIZE_CONTENT && !obj->w_layout;
    // A size set by the parent's layout, such as flex grow, counts as fixed even if the style says
    // content. For a widget 200 wide with content height, the inner label gets full width and
    // content height, so text wraps at 200 and the height follows the lines.
    bool h_content = lv_obj_get_style_height(obj, 0) == LV_SIZE_CONTENT && !obj->h_layout;
    int32_t w = w_content ? LV_SIZE_CONTENT : lv_pct(100);
    int32_t h = h_content ? LV_SIZE_CONTENT : lv_pct(100);
    // Writing only on a difference avoids a needless style refresh on each resize.
    if (lv_obj_get_style_width(label->label, 0) != w) lv_obj_set_width(label->label, w);
    if (lv_obj_get_style_height(label->label, 0) != h) lv_obj_set_height(label->label, h);
}

Label* label_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&label_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Label*>(obj);
}

void label_free(Label* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* label_get_base(Label* instance) {
    toka_check(instance);
    return &instance->widget;
}

lv_obj_t* label_get_lvgl_label(Label* instance) {
    toka_check(instance);
    return instance->label;
}

void label_set_text(Label* instance, const char* text) {
    toka_check(instance);
    toka_check(text);
    // The same text again would only redraw the same pixels.
    if (strcmp(toka_string_get_cstr(instance->text), text) == 0) return;
    toka_string_set_str(instance->text, text);
    // The label must be told even though it holds the same string object, because the buffer may
    // have moved and the text has to be measured again.
    lv_label_set_text_static(instance->label, toka_string_get_cstr(instance->text));
}

void label_set_text_fmt(Label* instance, const char* fmt, ...) {
    toka_check(instance);
    toka_check(fmt);
    va_list args;
    va_start(args, fmt);
    // Formatting goes to the scratch string, so an argument may point at the text now shown.
    toka_string_vprintf(instance->formatted, fmt, args);
    va_end(args);
    if (strcmp(toka_string_get_cstr(instance->formatted), toka_string_get_cstr(instance->text)) ==
        0)
        return;
    // Swapping the pointers saves a copy. If "5%" is shown and "6%" was formatted, "6%" becomes
    // the text and "5%" becomes scratch. The inner label must then be pointed at the new text, as
    // the next call overwrites the scratch string.
    TokaString* shown = instance->formatted;
    instance->formatted = instance->text;
    instance->text = shown;
    lv_label_set_text_static(instance->label, toka_string_get_cstr(instance->text));
}

void label_set_text_color(Label* instance, Color color) {
    toka_check(instance);
    lv_obj_t* obj = &instance->widget.base;
    lv_obj_set_style_text_color(obj, lv_color_make(color.r, color.g, color.b), 0);
    // Alpha is a separate style in LVGL, so the color's fourth channel goes to the text opacity.
    lv_obj_set_style_text_opa(obj, color.a, 0);
}

void label_set_font(Label* instance, const char* font_path) {
    toka_check(instance);
    toka_check(font_path);
    if (instance->loaded_font)
        font_registry_unload_font(instance->font_registry, instance->loaded_font);
    // One registry font is held at a time. It is remembered here so that the next font change or
    // the destructor can unload it.
    instance->loaded_font = font_registry_load_font(instance->font_registry, font_path);
    lv_obj_set_style_text_font(&instance->widget.base, instance->loaded_font, 0);
}

void label_set_inline_text_color_formatting(Label* instance, bool enabled) {
    toka_check(instance);
    // Enables LVGL's inline markup, in which "#ff0000 hot#" draws the word hot in red.
    lv_label_set_recolor(instance->label, enabled);
}

void label_set_text_font_size(Label* instance, LabelFontSize size) {
    toka_check(instance);
    toka_check(size <= LabelFontSizeLarge);
    lv_theme_t* theme = lv_theme_get_from_obj(&instance->widget.base);
    // With no theme there is no font to choose, so the current font stays loaded and in use.
    if (theme == nullptr) return;
    const lv_font_t* font = size == LabelFontSizeSmall    ? theme->font_small
                            : size == LabelFontSizeNormal ? theme->font_normal
                                                          : theme->font_large;
    if (instance->loaded_font) {
        font_registry_unload_font(instance->font_registry, instance->loaded_font);
        // Theme fonts do not come from the registry, so the field is cleared and nothing tries to
        // unload them later.
        instance->loaded_font = nullptr;
    }
    lv_obj_set_style_text_font(&instance->widget.base, font, 0);
}

void label_set_line_spacing(Label* instance, int32_t spacing) {
    toka_check(instance);
    lv_obj_set_style_text_line_space(&instance->widget.base, spacing, 0);
}

void label_set_text_align(Label* instance, TextAlign align) {
    toka_check(instance);
    toka_check(align <= TextAlignRight);
    // Indexed by TextAlign. A plain cast would be off by one, since LVGL numbers its automatic
    // alignment 0 and left 1.
    static const lv_text_align_t map[] = {LV_TEXT_ALIGN_LEFT, LV_TEXT_ALIGN_CENTER,
                                          LV_TEXT_ALIGN_RIGHT};
    lv_obj_set_style_text_align(&instance->widget.base, map[align], 0);
}

void label_set_long_content_mode(Label* instance, LabelLongContentMode mode) {
    toka_check(instance);
    toka_check(mode <= LabelLongContentModeClip);
    // Indexed by LabelLongContentMode, so both must keep the same order.
    static const lv_label_long_mode_t map[] = {LV_LABEL_LONG_WRAP, LV_LABEL_LONG_DOT,
                                               LV_LABEL_LONG_SCROLL, LV_LABEL_LONG_SCROLL_CIRCULAR,
                                               LV_LABEL_LONG_CLIP};
    lv_label_set_long_mode(instance->label, map[mode]);
}

void label_set_long_content_anim_start_delay(Label* instance, uint32_t delay_ms) {
    toka_check(instance);
    lv_anim_set_delay(&instance->long_content_anim_template, delay_ms);
    // The style holds the same pointer as before; setting it again is what makes the label notice
    // the new delay.
    lv_obj_set_style_anim(instance->label, &instance->long_content_anim_template, 0);
}

void label_set_long_content_anim_repeat_delay(Label* instance, uint32_t delay_ms) {
    toka_check(instance);
    lv_anim_set_repeat_delay(&instance->long_content_anim_template, delay_ms);
    lv_obj_set_style_anim(instance->label, &instance->long_content_anim_template, 0);
}

void label_set_long_content_anim_speed(Label* instance, uint32_t px_per_min) {
    toka_check(instance);
    // The speed is per minute, so 600 means 10 pixels a second. It goes through the label
    // extension and leaves the animation template alone.
    lv_label_ext_set_anim_speed(instance->label, px_per_min);
}
