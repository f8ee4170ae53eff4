// Styles: property lists, the styles of objects with parts and states,
// inheritance, defaults and refreshing objects after a change.
#include <cstring>

#include "lv_internal.h"

/*---------------------------------------------------------------------------
 * Style objects
 *-------------------------------------------------------------------------*/
void lv_style_init(lv_style_t* style) { memset(style, 0, sizeof(*style)); }

// Frees the property array and zeroes the struct, leaving an empty style that can be filled again.
// The struct itself is not freed, and objects that list this style are not told, so they keep
// pointing at it.
void lv_style_reset(lv_style_t* style) {
    lv_free(style->values);
    lv_style_init(style);
}

// Maps a property to one of 32 filter bits, so several properties share a bit: 5 and 37 both give
// bit 5. A clear bit proves that a property is absent; a set bit only says that it may be there.
static uint32_t presence_bit(lv_style_prop_t prop) { return 1u << (prop % 32u); }

// Overwrites an existing entry or appends a new one, so a property occurs at most once in a style.
// No object is refreshed here; after changing a style that is in use, call
// lv_obj_report_style_change.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    for (uint32_t i = 0; i < style->prop_cnt; i++) {
        if (style->values[i].prop == prop) {
            style->values[i].value = value;
            return;
        }
    }
    if (style->prop_cnt == style->capacity) {
        // The array grows from 0 to 4 entries and then doubles: 4, 8, 16. A fifth property
        // therefore moves the array, and pointers into values must not be kept across a call.
        uint16_t cap = style->capacity ? (uint16_t)(style->capacity * 2) : 4;
        style->values =
            (lv_style_const_prop_t*)lv_realloc(style->values, cap * sizeof(lv_style_const_prop_t));
        style->capacity = cap;
    }
    style->values[style->prop_cnt].prop = prop;
    style->values[style->prop_cnt].value = value;
    style->prop_cnt++;
    style->present |= presence_bit(prop);
}

// On a miss value is left untouched, so callers have to look at the result before reading it.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    // Most lookups ask for a property that the style lacks; the filter bit answers many of those
    // without walking the array.
    if ((style->present & presence_bit(prop)) == 0) return false;
    for (uint32_t i = 0; i < style->prop_cnt; i++) {
        if (style->values[i].prop == prop) {
            *value = style->values[i].value;
            return true;
        }
    }
    return false;
}

// Closes the gap so the entries stay contiguous and keep their order. The capacity is kept for
// later additions.
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    for (uint32_t i = 0; i < style->prop_cnt; i++) {
        if (style->values[i].prop == prop) {
            memmove(&style->values[i], &style->values[i + 1],
                    (style->prop_cnt - i - 1) * sizeof(lv_style_const_prop_t));
            style->prop_cnt--;
            // The bit can't simply be cleared, because another property may share it. If 5 is
            // removed while 37 remains, clearing bit 5 would hide 37 from lv_style_get_prop, so
            // the mask is rebuilt from what is left.
            style->present = 0;
            for (uint32_t k = 0; k < style->prop_cnt; k++) {
                style->present |= presence_bit(style->values[k].prop);
            }
            return true;
        }
    }
    return false;
}

// Decides two things that must agree: whether lv_obj_get_style_prop goes on to the ancestors, and
// whether lv_obj_refresh_style passes a change down to the children.
bool lv_style_prop_is_inheritable(lv_style_prop_t prop) {
    switch (prop) {
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_LETTER_SPACE:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_TEXT_ALIGN:
            return true;
        default:
            return false;
    }
}

// Properties that only say where an object is and how big: a change to them
// shows once the layout has moved or resized the object, and that
// invalidates what changed; until then nothing on the screen differs.
static bool prop_is_placement(lv_style_prop_t prop) {
    switch (prop) {
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT:
        case LV_STYLE_MIN_WIDTH:
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MIN_HEIGHT:
        case LV_STYLE_MAX_HEIGHT:
        case LV_STYLE_X:
        case LV_STYLE_Y:
        case LV_STYLE_ALIGN:
            return true;
        default:
            return false;
    }
}

// Properties whose change moves or resizes objects.
static bool prop_affects_layout(lv_style_prop_t prop) {
    if (prop_is_placement(prop)) return true;
    switch (prop) {
        case LV_STYLE_PAD_TOP:
        case LV_STYLE_PAD_BOTTOM:
        case LV_STYLE_PAD_LEFT:
        case LV_STYLE_PAD_RIGHT:
        case LV_STYLE_PAD_ROW:
        case LV_STYLE_PAD_COLUMN:
        case LV_STYLE_LAYOUT:
        case LV_STYLE_MARGIN_TOP:
        case LV_STYLE_MARGIN_BOTTOM:
        case LV_STYLE_MARGIN_LEFT:
        case LV_STYLE_MARGIN_RIGHT:
        // The border takes up room inside the object together with the padding, see
        // lv_obj_get_style_space_left and its siblings, so a new width shifts the content.
        case LV_STYLE_BORDER_WIDTH:
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_LETTER_SPACE:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_TRANSLATE_X:
        case LV_STYLE_TRANSLATE_Y:
        case LV_STYLE_FLEX_FLOW:
        case LV_STYLE_FLEX_MAIN_PLACE:
        case LV_STYLE_FLEX_CROSS_PLACE:
        case LV_STYLE_FLEX_TRACK_PLACE:
        case LV_STYLE_FLEX_GROW:
        // Stands for a change to an unknown set of properties, as when a whole style is added or
        // removed, so the layout has to be assumed affected. It isn't a placement property, so it
        // also redraws at once.
        case LV_STYLE_PROP_ANY:
            return true;
        default:
            return false;
    }
}

// Generates one typed setter for each entry of LV_STYLE_SETTERS, for example lv_style_set_width,
// which writes LV_STYLE_WIDTH. The pointer member is cleared first so that bytes a narrower field
// doesn't cover hold zero; the memcmp in lv_obj_set_local_style_prop depends on that.
#define LV_STYLE_SETTER_DEF(name, PROP, type, field)          \
    void lv_style_set_##name(lv_style_t* style, type value) { \
        lv_style_value_t v;                                   \
        v.ptr = nullptr;                                      \
        v.field = value;                                      \
        lv_style_set_prop(style, LV_STYLE_##PROP, v);         \
    }
LV_STYLE_SETTERS(LV_STYLE_SETTER_DEF)
#undef LV_STYLE_SETTER_DEF

void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    // Each side is a property of its own. On an empty style these four entries exactly fill the
    // first allocation of 4.
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_hor(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
}
void lv_style_set_pad_ver(lv_style_t* s, int32_t v) {
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_gap(lv_style_t* s, int32_t v) {
    lv_style_set_pad_row(s, v);
    lv_style_set_pad_column(s, v);
}
void lv_style_set_margin_hor(lv_style_t* s, int32_t v) {
    lv_style_set_margin_left(s, v);
    lv_style_set_margin_right(s, v);
}
void lv_style_set_margin_ver(lv_style_t* s, int32_t v) {
    lv_style_set_margin_top(s, v);
    lv_style_set_margin_bottom(s, v);
}
void lv_style_set_size(lv_style_t* s, int32_t w, int32_t h) {
    lv_style_set_width(s, w);
    lv_style_set_height(s, h);
}

/*---------------------------------------------------------------------------
 * Styles of objects
 *-------------------------------------------------------------------------*/
static bool g_style_refresh = true;
// Switches refreshing for all objects at once, so that many style changes can be made cheaply.
// Changes made while it is off are not remembered; after switching it on again,
// lv_obj_report_style_change(nullptr) refreshes every object on a screen that has at least one
// style.
void lv_obj_enable_style_refresh(bool en) { g_style_refresh = en; }
bool lv_obj_style_refresh_enabled(void) { return g_style_refresh; }

// Stores the pointer, not a copy, so the style must live as long as an object lists it. Adding the
// same style twice gives two entries. With a local style L and an added style A, adding B gives L,
// B, A, and B wins over A where both match equally well.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    // Local styles stay first; a newly added style goes before the older ones.
    uint32_t pos = 0;
    while (pos < obj->style_cnt && obj->styles[pos].is_local) pos++;
    obj->styles =
        (lv_obj_style_t*)lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
    // Opens a slot at pos. It uses the old style_cnt, so the count may only be raised afterwards.
    memmove(&obj->styles[pos + 1], &obj->styles[pos],
            (obj->style_cnt - pos) * sizeof(lv_obj_style_t));
    obj->style_cnt++;
    obj->styles[pos].style = style;
    obj->styles[pos].selector = selector;
    obj->styles[pos].is_local = 0;
    lv_obj_refresh_style(obj, lv_obj_selector_get_part(selector), LV_STYLE_PROP_ANY);
}

// A null style matches every added style, and LV_PART_ANY as the selector matches every selector.
// Any other selector must be equal in both part and state. Local styles are skipped here;
// lv_obj_remove_local_style_prop and lv_obj_remove_style_all deal with those.
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    bool removed = false;
    for (uint32_t i = 0; i < obj->style_cnt;) {
        lv_obj_style_t* s = &obj->styles[i];
        if (!s->is_local && (style == nullptr || s->style == style) &&
            (selector == LV_PART_ANY || s->selector == selector)) {
            // The next entry slides into slot i, so i isn't advanced; otherwise that entry would
            // be skipped.
            memmove(s, s + 1, (obj->style_cnt - i - 1) * sizeof(lv_obj_style_t));
            obj->style_cnt--;
            removed = true;
            continue;
        }
        i++;
    }
    // One refresh covers all the removed entries, whatever their parts were.
    if (removed) lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    return removed;
}

// Local styles were allocated by get_local_style and belong to the object, so both their property
// arrays and the structs are freed. Added styles belong to whoever created them; only the
// references are dropped. There is no refresh here, lv_obj_remove_style_all adds it.
void lv_obj_style_free_all(lv_obj_t* obj) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local) {
            lv_style_t* s = (lv_style_t*)obj->styles[i].style;
            lv_style_reset(s);
            lv_free(s);
        }
    }
    lv_free(obj->styles);
    // Leaves a valid empty list, so styles can be added again afterwards, as lv_theme_apply does.
    obj->styles = nullptr;
    obj->style_cnt = 0;
}

void lv_obj_remove_style_all(lv_obj_t* obj) {
    lv_obj_style_free_all(obj);
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

// Finds the object's own style for exactly this selector, or creates an empty one, so there is at
// most one local style per selector. The style is a separate allocation: the returned pointer
// stays valid when obj->styles is reallocated later.
static lv_style_t* get_local_style(lv_obj_t* obj, lv_style_selector_t selector) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local && obj->styles[i].selector == selector)
            return (lv_style_t*)obj->styles[i].style;
    }
    lv_style_t* s = (lv_style_t*)lv_malloc_zeroed(sizeof(lv_style_t));
    obj->styles =
        (lv_obj_style_t*)lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
    // New local styles go to the front, which keeps all local entries ahead of the added ones.
    // lv_obj_add_style relies on that when it looks for its insert position.
    memmove(&obj->styles[1], &obj->styles[0], obj->style_cnt * sizeof(lv_obj_style_t));
    obj->style_cnt++;
    obj->styles[0].style = s;
    obj->styles[0].selector = selector;
    obj->styles[0].is_local = 1;
    return s;
}

void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
    lv_style_t* s = get_local_style(obj, selector);
    // Setting the value a property already has changes nothing on the
    // screen: no refresh, so no redraw. The setters clear the whole value
    // before they write their field, so equal values are equal bytes.
    lv_style_value_t old;
    if (lv_style_get_prop(s, prop, &old) && memcmp(&old, &value, sizeof(value)) == 0) return;
    lv_style_set_prop(s, prop, value);
    lv_obj_refresh_style(obj, lv_obj_selector_get_part(selector), prop);
}

// Never creates a local style. When the last property goes, the empty style stays in the list and
// is used again by the next local setter. The result is false if there was nothing to remove, and
// then nothing is refreshed.
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop,
                                    lv_style_selector_t selector) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
            bool r = lv_style_remove_prop((lv_style_t*)obj->styles[i].style, prop);
            if (r) lv_obj_refresh_style(obj, lv_obj_selector_get_part(selector), prop);
            return r;
        }
    }
    return false;
}

// Supplies the value when no style does. Properties without a case keep the cleared value, that is
// 0 or a null pointer.
static lv_style_value_t prop_default(const lv_obj_t* obj, lv_style_prop_t prop) {
    lv_style_value_t v;
    v.ptr = nullptr;
    switch (prop) {
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT: {
            const lv_obj_class_t* cls = obj->class_p;
            // Takes the nearest class, from the object's own upwards, that has a nonzero default
            // size. Zero means "not given here": the bar uses its own numbers, while the canvas
            // has 0 and so asks its base class.
            while (cls) {
                int32_t d = prop == LV_STYLE_WIDTH ? cls->width_def : cls->height_def;
                if (d != 0) {
                    v.num = d;
                    break;
                }
                cls = cls->base_class;
            }
            break;
        }
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MAX_HEIGHT:
            // The limit is as large as a coordinate can be, so an object without a maximum isn't
            // restricted; the cleared value 0 would squeeze it to nothing.
            v.num = LV_COORD_MAX;
            break;
        case LV_STYLE_BG_COLOR:
            v.color = lv_color_white();
            break;
        case LV_STYLE_BG_GRAD_COLOR:
        case LV_STYLE_BORDER_COLOR:
        case LV_STYLE_OUTLINE_COLOR:
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_IMAGE_RECOLOR:
            v.color = lv_color_black();
            break;
        case LV_STYLE_BG_GRAD_STOP:
        case LV_STYLE_BG_MAIN_OPA:
        case LV_STYLE_BG_GRAD_OPA:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_OUTLINE_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_OPA:
            v.num = LV_OPA_COVER;
            break;
        case LV_STYLE_TEXT_FONT:
            v.ptr = LV_FONT_DEFAULT;
            break;
        case LV_STYLE_FLEX_MAIN_PLACE:
        case LV_STYLE_FLEX_CROSS_PLACE:
        case LV_STYLE_FLEX_TRACK_PLACE:
            v.num = LV_FLEX_ALIGN_START;
            break;
        default:
            break;
    }
    return v;
}

// The value of the best-matching style of the part for the object's state:
// an exact state match wins at once, otherwise the most specific state that
// is a subset of the object's state; local styles before added ones.
static bool get_prop_core(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop,
                          lv_style_value_t* v) {
    lv_state_t state = obj->state;
    int32_t weight = -1;
    lv_style_value_t tmp;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t* s = &obj->styles[i];
        if (lv_obj_selector_get_part(s->selector) != part) continue;
        lv_state_t st = lv_obj_selector_get_state(s->selector);
        // Skips a style that asks for a state the object isn't in. A style without state bits
        // always passes.
        if ((st & ~state) != 0) continue;
        if (!lv_style_get_prop(s->style, prop, &tmp)) continue;
        if (st == state) {
            *v = tmp;
            return true;
        }
        // The state bits are compared as a plain number, so higher bits win. With object state
        // 0x3, styles for 0x1 and 0x2 both qualify and 0x2 is taken. The comparison is strict, so
        // of two equal states the earlier entry wins, which makes the order of the list matter.
        if ((int32_t)st > weight) {
            weight = (int32_t)st;
            *v = tmp;
        }
    }
    // The weight is still -1 if nothing matched. A match on the default state sets it to 0, which
    // counts as found.
    return weight >= 0;
}

lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v;
    bool inherit = lv_style_prop_is_inheritable(prop);
    const lv_obj_t* o = obj;
    while (o) {
        if (get_prop_core(o, part, prop, &v)) return v;
        if (!inherit) break;
        // Inherited values come from the main part of the ancestors.
        part = LV_PART_MAIN;
        o = o->parent;
    }
    // The default is that of the object that was asked, not of the last ancestor visited, so class
    // sizes come from the right class.
    return prop_default(obj, prop);
}

// Multiplies the opacity of the part by the main-part opacity of each ancestor. Half on half gives
// 128 * 128 / 255 = 64. The walk stops early once the result is down to LV_OPA_MIN, as further
// factors can't raise it.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part) {
    uint32_t opa = lv_obj_get_style_opa(obj, part);
    for (const lv_obj_t* o = obj->parent; o && opa > LV_OPA_MIN; o = o->parent) {
        opa = (opa * lv_obj_get_style_opa(o, LV_PART_MAIN)) / 255;
    }
    return (lv_opa_t)opa;
}

// Walks the whole subtree, because an inherited value may reach any depth. It doesn't check
// whether a descendant overrides the property, so some are redrawn needlessly but none is missed.
static void refresh_children_style(lv_obj_t* obj) {
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) {
        lv_obj_t* child = obj->spec_attr->children[i];
        lv_obj_invalidate(child);
        lv_obj_send_event(child, LV_EVENT_STYLE_CHANGED, nullptr);
        lv_obj_mark_layout_as_dirty(child);
        refresh_children_style(child);
    }
}

// Common end point of all style changes on an object. Invalidates, marks the layout, updates the
// extra draw size, sends the event and then informs the children if they may inherit the value.
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    if (!g_style_refresh) return;
    const bool redraw = !prop_is_placement(prop);
    // Invalidated here with the old extra draw size and again below with the new one. If an
    // outline shrinks, only this first call covers the pixels it used to occupy.
    if (redraw) lv_obj_invalidate(obj);
    if (prop_affects_layout(prop)) {
        if (part == LV_PART_ANY || part == LV_PART_MAIN || lv_obj_get_screen(obj) == obj) {
            lv_obj_refresh_self_size(obj);
            lv_obj_mark_layout_as_dirty(obj);
            // The parent places its children, so a child with a new size or margin may shift its
            // siblings too.
            if (obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
        }
    }
    lv_obj_refresh_ext_draw_size(obj);
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
    if (redraw) lv_obj_invalidate(obj);
    if (prop == LV_STYLE_PROP_ANY || lv_style_prop_is_inheritable(prop)) {
        // Children inherit from the main part only, so a change to another part can't reach them.
        if (part == LV_PART_ANY || part == LV_PART_MAIN) refresh_children_style(obj);
    }
}

// Refreshes an object once, even if it lists the style several times, and then visits the children
// whether or not the parent used the style. A null style matches any object that has at least one
// entry.
static void report_style_change_core(lv_obj_t* obj, lv_style_t* style) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (style == nullptr || obj->styles[i].style == style) {
            lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
            break;
        }
    }
    uint32_t n = lv_obj_get_child_count(obj);
    for (uint32_t i = 0; i < n; i++) report_style_change_core(obj->spec_attr->children[i], style);
}

// To be called after changing a style that objects share, since the style doesn't know its users.
// Searches every screen of every display, so it costs more than setting a local property.
void lv_obj_report_style_change(lv_style_t* style) {
    if (!g_style_refresh) return;
    for (lv_display_t* d = lv_display_get_next(nullptr); d; d = lv_display_get_next(d)) {
        for (uint32_t i = 0; i < d->screen_cnt; i++) report_style_change_core(d->screens[i], style);
    }
}

void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(obj, v, sel);
    lv_obj_set_style_pad_right(obj, v, sel);
    lv_obj_set_style_pad_top(obj, v, sel);
    lv_obj_set_style_pad_bottom(obj, v, sel);
}
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(obj, v, sel);
    lv_obj_set_style_pad_right(obj, v, sel);
}
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_top(obj, v, sel);
    lv_obj_set_style_pad_bottom(obj, v, sel);
}
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_row(obj, v, sel);
    lv_obj_set_style_pad_column(obj, v, sel);
}
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_margin_left(obj, v, sel);
    lv_obj_set_style_margin_right(obj, v, sel);
    lv_obj_set_style_margin_top(obj, v, sel);
    lv_obj_set_style_margin_bottom(obj, v, sel);
}
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t sel) {
    lv_obj_set_style_width(obj, w, sel);
    lv_obj_set_style_height(obj, h, sel);
}

// Distance from the object's edge to its content: padding 10 and border 2 give 12. The same border
// width counts on all four sides.
int32_t lv_obj_get_style_space_left(const lv_obj_t* obj, lv_part_t part) {
    return lv_obj_get_style_pad_left(obj, part) + lv_obj_get_style_border_width(obj, part);
}
int32_t lv_obj_get_style_space_right(const lv_obj_t* obj, lv_part_t part) {
    return lv_obj_get_style_pad_right(obj, part) + lv_obj_get_style_border_width(obj, part);
}
int32_t lv_obj_get_style_space_top(const lv_obj_t* obj, lv_part_t part) {
    return lv_obj_get_style_pad_top(obj, part) + lv_obj_get_style_border_width(obj, part);
}
int32_t lv_obj_get_style_space_bottom(const lv_obj_t* obj, lv_part_t part) {
    return lv_obj_get_style_pad_bottom(obj, part) + lv_obj_get_style_border_width(obj, part);
}

/*---------------------------------------------------------------------------
 * Themes
 *-------------------------------------------------------------------------*/
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) {
    theme->apply_cb = apply_cb;
}
// The parent chain must end in null; apply_theme follows it recursively and would not return from
// a loop.
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) { new_theme->parent = parent; }
// Without an object the theme of the default display is used. The result is null if there is no
// display or it has no theme.
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* d = obj ? lv_obj_get_display(obj) : lv_display_get_default();
    return d ? d->theme : nullptr;
}

// The parent theme goes first. Styles the child theme adds with lv_obj_add_style then land in
// front of the parent's and win where both match equally well.
static void apply_theme(lv_theme_t* th, lv_obj_t* obj) {
    if (th->parent) apply_theme(th->parent, obj);
    if (th->apply_cb) th->apply_cb(th, obj);
}

// A theme-inheritable class first gets what the theme gives its base class.
static void apply_theme_recursion(lv_theme_t* th, lv_obj_t* obj) {
    const lv_obj_class_t* original = obj->class_p;
    if (obj->class_p->base_class &&
        obj->class_p->theme_inheritable == LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) {
        // The object poses as its base class during the recursion, so theme callbacks that look at
        // class_p style it as such. The real class is put back before its own pass, whose later
        // styles take precedence.
        obj->class_p = obj->class_p->base_class;
        apply_theme_recursion(th, obj);
    }
    obj->class_p = original;
    apply_theme(th, obj);
}

// Starts from a clean list: all styles go, including local ones, so local properties must be set
// after this call. Without a theme the object keeps what it has.
void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    if (th == nullptr) return;
    lv_obj_remove_style_all(obj);
    apply_theme_recursion(th, obj);
}
