// The label widget: text with wrapping, dots, clipping and scrolling modes.
#include <cstdio>
#include <cstring>

#include "lv_internal.h"

// Measures a text, fits it into the label's content area and draws it wrapped, shortened with dots
// or moving sideways. Setters that change the text or the mode lead into refr_text, which measures
// the text, asks for a new object size and then either starts a scroll animation or builds a
// shortened copy. The draw event later reads what refr_text left behind: the animated offset, the
// cached size and the shortened copy, which replaces the full text on screen while it exists. The
// full text itself is not cut, so a resize or style change can start over from it.
#define LV_LABEL_SCROLL_DELAY 300

static void lv_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_label_event(const lv_obj_class_t* class_p, lv_event_t* e);
static void refr_text(lv_obj_t* obj);

// Width and height default to the content size, so a label without a set size grows with its text.
// Creation allocates the instance size given here, so it must cover the whole lv_label_t for the
// casts from lv_obj_t to hold.
const lv_obj_class_t lv_label_class = {
    &lv_obj_class,
    lv_label_constructor,
    lv_label_destructor,
    lv_label_event,
    nullptr,
    "label",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    0,
    0,
    sizeof(lv_label_t),
    0,
};

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_label_t* label = (lv_label_t*)obj;
    // The pointer must be null before the default text is set, because lv_label_set_text compares
    // with the previous text and frees it.
    label->text = nullptr;
    label->static_txt = 0;
    label->long_mode = LV_LABEL_LONG_WRAP;
    // The base constructor has already run and turned this flag on, which is why it can be taken
    // away here.
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_label_set_text(obj, "Text");
}

// Freeing and clearing belong together, since the draw event shows dot_text whenever it is not
// null.
static void dot_restore(lv_label_t* label) {
    lv_free(label->dot_text);
    label->dot_text = nullptr;
}

static void lv_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_label_t* label = (lv_label_t*)obj;
    // A static text belongs to the caller and must not be freed. The base destructor runs after
    // this one and ends the animations that still point to the object.
    if (!label->static_txt) lv_free(label->text);
    label->text = nullptr;
    dot_restore(label);
}

// Keeps a private copy, so the caller may reuse its buffer after the call. A null text shows the
// current text again, which suits a buffer that was edited in place.
void lv_label_set_text(lv_obj_t* obj, const char* text) {
    lv_label_t* label = (lv_label_t*)obj;
    // The same text again changes nothing on the screen: no redraw, and a
    // scrolling text keeps its place.
    if (text != nullptr && label->text != nullptr && text != label->text &&
        strcmp(text, label->text) == 0) {
        // Equal text still ends the use of a static buffer: the label moves to its own copy, so
        // later changes to that buffer no longer reach it.
        if (label->static_txt) {
            label->text = lv_strdup(text);
            label->static_txt = 0;
        }
        return;
    }
    // Marks the old extent while it is still known; a shorter new text may shrink the label and
    // leave old pixels behind.
    lv_obj_invalidate(obj);
    dot_restore(label);
    if (text == nullptr) text = label->text ? label->text : "";
    if (label->text == text && !label->static_txt) {
        // Refresh with the same buffer.
    } else {
        // The copy comes before the free because text may point into the label's own buffer, for
        // example past its first few characters.
        char* copy = lv_strdup(text);
        if (!label->static_txt) lv_free(label->text);
        label->text = copy;
        label->static_txt = 0;
    }
    refr_text(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    // Longer results are cut to 255 characters, as the last byte holds the terminator.
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    lv_label_set_text(obj, buf);
}

// Shows the caller's buffer without copying it, so the buffer must live for as long as the label
// uses it.
void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* label = (lv_label_t*)obj;
    // Another buffer with the same text: shown from there from now on, with
    // nothing to redraw. The label's own buffer may have been rewritten in
    // place, so that is always shown again.
    if (text != nullptr && label->text != nullptr && text != label->text &&
        strcmp(text, label->text) == 0) {
        // The flag still describes the old text here, so ownership is checked before the flag is
        // set.
        if (!label->static_txt) lv_free(label->text);
        label->static_txt = 1;
        label->text = (char*)text;
        return;
    }
    dot_restore(label);
    if (!label->static_txt) lv_free(label->text);
    label->static_txt = 1;
    label->text = (char*)(text ? text : "");
    refr_text(obj);
}

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    lv_label_t* label = (lv_label_t*)obj;
    // A null callback removes the object's animations whatever they drive, so the new mode starts
    // from offset 0 with nothing moving it.
    lv_anim_delete(obj, nullptr);
    // refr_text rebuilds the shortened copy in dot mode alone, so leaving that mode has to drop it
    // here.
    dot_restore(label);
    label->offset.x = 0;
    label->offset.y = 0;
    label->long_mode = long_mode;
    // Scrolling modes measure the text without wrapping it at the width, which lets the measured
    // width exceed the content and start the scroll.
    label->expand =
        (long_mode == LV_LABEL_LONG_SCROLL || long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR);
    refr_text(obj);
}

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
    ((lv_label_t*)obj)->recolor = en ? 1 : 0;
    refr_text(obj);
}

char* lv_label_get_text(const lv_obj_t* obj) { return ((const lv_label_t*)obj)->text; }
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return ((const lv_label_t*)obj)->long_mode;
}

static lv_text_flag_t text_flag(const lv_label_t* label) {
    return label->expand ? LV_TEXT_FLAG_EXPAND : LV_TEXT_FLAG_NONE;
}

// Animation callback. Its address is also the key with which refr_text stops a scroll without
// touching the label's other animations.
static void set_ofs_x_anim(void* obj, int32_t v) {
    lv_label_t* label = (lv_label_t*)obj;
    label->offset.x = v;
    lv_obj_invalidate((lv_obj_t*)obj);
}

// The measured width of the text: what the label's content can hold, or
// unlimited while the label sizes itself to its text.
static int32_t max_text_width(lv_obj_t* obj) {
    int32_t sw = lv_obj_get_style_width(obj, 0);
    if (sw == LV_SIZE_CONTENT && !obj->w_layout) {
        int32_t mw = lv_obj_get_style_max_width(obj, 0);
        if (mw == LV_COORD_MAX) return LV_COORD_MAX;
        // A percentage counts from the parent's content width, and the label's own side spaces
        // come off afterwards. With 50 % of a 200 pixel parent and 10 pixels of space on both
        // sides, the text may be 200 * 50 / 100 - 20 = 80 pixels wide.
        if (LV_COORD_IS_PCT(mw) && obj->parent)
            mw = (LV_COORD_GET_PCT(mw) * lv_obj_get_content_width(obj->parent)) / 100;
        return mw - lv_obj_get_style_space_left(obj, 0) - lv_obj_get_style_space_right(obj, 0);
    }
    return lv_obj_get_content_width(obj);
}

static void refr_text(lv_obj_t* obj) {
    lv_label_t* label = (lv_label_t*)obj;
    if (label->text == nullptr) return;
    // A running scroll was computed for the old text and width, so it ends before anything is
    // measured.
    lv_anim_delete(obj, set_ofs_x_anim);
    label->offset.x = 0;
    const lv_font_t* font = lv_obj_get_style_text_font(obj, 0);
    int32_t letter_space = lv_obj_get_style_text_letter_space(obj, 0);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, 0);
    int32_t max_w = max_text_width(obj);
    lv_point_t size{0, 0};
    if (font)
        lv_text_get_size(&size, label->text, font, letter_space, line_space, max_w,
                         text_flag(label));
    label->size_cache = size;
    // Asked for before the content area is read, as a label sized by its text may get new
    // coordinates from it.
    lv_obj_refresh_self_size(obj);

    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    int32_t cw = lv_area_get_width(&content);
    int32_t ch = lv_area_get_height(&content);
    if (font == nullptr) return;

    if (label->long_mode == LV_LABEL_LONG_SCROLL ||
        label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
        bool circular = label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
        // A text that fits stays at offset 0, and a label with no content width yet starts no
        // scroll.
        if (size.x > cw && cw > 0) {
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, obj);
            lv_anim_set_exec_cb(&a, set_ofs_x_anim);
            lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
            int32_t end;
            if (circular) {
                int32_t gap = lv_font_get_glyph_width(font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT;
                // One round covers the text and the gap. A 160 pixel text with a 12 pixel gap ends
                // at -172, where the second copy stands exactly where the first began, so the jump
                // back to 0 is not seen.
                end = -(size.x + gap);
            } else {
                // The move stops when the text's right end meets the content's right edge: content
                // 100 and text 160 give -60, and playback returns to 0.
                end = cw - size.x;
                lv_anim_set_playback_delay(&a, LV_LABEL_SCROLL_DELAY);
                lv_anim_set_repeat_delay(&a, LV_LABEL_SCROLL_DELAY);
            }
            lv_anim_set_values(&a, 0, end);
            const lv_anim_t* tmpl = lv_obj_get_style_anim(obj, 0);
            // The style's animation supplies timing and repeats; the target, callback and end
            // values computed above remain.
            if (tmpl) {
                a.act_time = tmpl->act_time;
                a.repeat_delay = tmpl->repeat_delay;
                a.repeat_cnt = tmpl->repeat_cnt;
                if (!circular) a.playback_delay = tmpl->playback_delay;
            }
            uint32_t duration = lv_obj_get_style_anim_duration(obj, 0);
            // Without a styled duration the time follows from the distance, so long and short
            // texts move at the same speed.
            if (duration == 0) duration = lv_anim_speed_to_time(LV_LABEL_DEF_SCROLL_SPEED, 0, end);
            lv_anim_set_duration(&a, duration);
            if (!circular) lv_anim_set_playback_duration(&a, duration);
            lv_anim_start(&a);
        }
    } else if (label->long_mode == LV_LABEL_LONG_DOT) {
        dot_restore(label);
        if (size.y > ch && ch > 0) {
            // Keep the lines that fit; end the last of them with dots.
            int32_t line_h = font->line_height + line_space;
            // The last line needs no spacing below it, hence the added line_space. Height 56, line
            // height 16 and spacing 4 give (56 + 4) / 20 = 3 lines.
            int32_t lines = (ch + line_space) / line_h;
            if (lines < 1) lines = 1;
            uint32_t pos = 0;
            for (int32_t l = 0; l < lines - 1 && label->text[pos]; l++)
                pos += lv_text_get_next_line(&label->text[pos], font, letter_space, cw, nullptr,
                                             LV_TEXT_FLAG_NONE);
            // Fit "..." after as much of the last line as possible.
            int32_t dot_w = lv_font_get_glyph_width(font, '.', '.') * LV_LABEL_DOT_NUM +
                            letter_space * LV_LABEL_DOT_NUM;
            uint32_t line_len = lv_text_get_next_line(&label->text[pos], font, letter_space, cw,
                                                      nullptr, LV_TEXT_FLAG_NONE);
            uint32_t end = pos;
            int32_t w = 0;
            uint32_t i = 0;
            // Takes whole characters while they and the dots fit. With 100 pixels, dots of 12 and
            // letters of 10, the ninth letter would need 80 + 10 + 12 = 102, so eight remain. If
            // none fits, the line is just the dots.
            while (i < line_len) {
                uint32_t before = i;
                uint32_t letter = lv_text_encoded_next(&label->text[pos], &i);
                int32_t gw = lv_font_get_glyph_width(font, letter, 0) + letter_space;
                if (w + gw + dot_w > cw) {
                    i = before;
                    break;
                }
                w += gw;
                end = pos + i;
            }
            // The shown text: what fits, then the dots.
            label->dot_text = (char*)lv_malloc(end + LV_LABEL_DOT_NUM + 1);
            // end counts from the start of the text, so the earlier lines are copied too. The
            // extra byte of the dots brings the terminator.
            memcpy(label->dot_text, label->text, end);
            memcpy(label->dot_text + end, "...", LV_LABEL_DOT_NUM + 1);
        }
    }
    lv_obj_invalidate(obj);
}

static void lv_label_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // The base class goes first. A result other than OK means the object was deleted meanwhile and
    // must not be touched.
    if (lv_obj_event_base(&lv_label_class, e) != LV_RESULT_OK) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_label_t* label = (lv_label_t*)obj;
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_STYLE_CHANGED) {
        dot_restore(label);
        refr_text(obj);
    } else if (code == LV_EVENT_SIZE_CHANGED) {
        lv_area_t* old = (lv_area_t*)lv_event_get_param(e);
        // A pure move keeps the size, so it neither measures again nor restarts a scroll.
        if (old == nullptr || lv_area_get_width(old) != lv_obj_get_width(obj) ||
            lv_area_get_height(old) != lv_obj_get_height(obj)) {
            dot_restore(label);
            refr_text(obj);
        }
    } else if (code == LV_EVENT_GET_SELF_SIZE) {
        lv_point_t* p = (lv_point_t*)lv_event_get_param(e);
        const lv_font_t* font = lv_obj_get_style_text_font(obj, 0);
        if (font && label->text) {
            lv_point_t size;
            lv_text_get_size(&size, label->text, font, lv_obj_get_style_text_letter_space(obj, 0),
                             lv_obj_get_style_text_line_space(obj, 0), max_text_width(obj),
                             text_flag(label));
            // Raises the reported size instead of replacing it, so a larger value from the base
            // class survives.
            p->x = LV_MAX(p->x, size.x);
            p->y = LV_MAX(p->y, size.y);
        }
    } else if (code == LV_EVENT_DRAW_MAIN) {
        lv_layer_t* layer = lv_event_get_layer(e);
        lv_area_t content;
        lv_obj_get_content_coords(obj, &content);
        lv_draw_label_dsc_t d;
        lv_draw_label_dsc_init(&d);
        lv_obj_init_draw_label_dsc(obj, LV_PART_MAIN, &d);
        d.text = label->dot_text ? label->dot_text : label->text;
        d.ofs_x = label->offset.x;
        d.ofs_y = label->offset.y;
        d.flag = text_flag(label);
        if (d.font == nullptr || label->text == nullptr) return;
        // Text is clipped to the content area.
        lv_area_t clip_orig = layer->_clip_area;
        lv_area_t clip;
        // Leaves before the layer's clip area is changed, so there is nothing to restore on this
        // path.
        if (!lv_area_intersect(&clip, &clip_orig, &content)) return;
        layer->_clip_area = clip;
        lv_area_t text_area = content;
        // Widens the area to the whole text: content from 10 to 109 with a 160 pixel text now ends
        // at 169. The clip area still limits the visible pixels.
        if (label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR ||
            label->long_mode == LV_LABEL_LONG_SCROLL)
            text_area.x2 = LV_MAX(text_area.x2, text_area.x1 + label->size_cache.x - 1);
        lv_draw_label(layer, &d, &text_area);
        if (label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR &&
            label->size_cache.x > lv_area_get_width(&content)) {
            // The second copy follows the first after the gap.
            int32_t gap = lv_font_get_glyph_width(d.font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT;
            // The distance must equal the one refr_text scrolls by, or the text would jump at the
            // end of a round.
            d.ofs_x = label->offset.x + label->size_cache.x + gap;
            lv_draw_label(layer, &d, &text_area);
        }
        layer->_clip_area = clip_orig;
    }
}
