/*
 * Lays out an icon player and a title label in a flex row and keeps a hidden background player on
 * top of them. Running the background shows it; its frame callback then shifts the icon and title
 * by a table entry for each frame and hides the background when its section finishes. The title
 * can slide sideways at the same time, since that uses the separate horizontal translation. The
 * parts are child widgets, so LVGL deletes them with the card.
 */
#include "anim_title_card.h"

#include <toka/core/check.h>

struct AnimTitleCard {
    Widget widget;
    AnimPlayer* background_anim;
    AnimPlayer* icon_anim;
    lv_obj_t* title_label;
};

static const int8_t card_offset_animation[30] = {0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};

static void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t anim_title_card_lvgl_class = {
    &widget_lvgl_class,
    anim_title_card_constructor,
    nullptr,
    nullptr,
    nullptr,
    "widget-anim-title-card",
    lv_pct(100),
    lv_pct(100),
    0,
    0,
    sizeof(AnimTitleCard),
    0,
};

const lv_obj_class_t anim_title_card_label_lvgl_class = {
    &lv_label_class,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "anim-title-card-label",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    0,
    0,
    sizeof(lv_label_t),
    0,
};

// Frames 0 to 29 read the table and later ones give 0. Positive values move down, in pixels: frame
// 6 gives 2, frame 12 gives 0 and frame 24 gives 1.
int8_t anim_title_card_offset(size_t index) {
    return index <= 29 ? card_offset_animation[index] : 0;
}

static void on_background_frame(AnimPlayer* player, const AnimFileFrameInfo* info, void* context) {
    AnimTitleCard* card = static_cast<AnimTitleCard*>(context);
    // A frame with an error leaves the offsets and the visibility as they were.
    if (info->flags & AnimFileFrameFlagError) return;
    int32_t offset = anim_title_card_offset(info->index);
    lv_obj_set_style_translate_y(card->title_label, offset, 0);
    lv_obj_set_style_translate_y(&anim_player_get_base(card->icon_anim)->base, offset, 0);
    // The player's tick has already paused its timer by now; hiding the widget is what takes the
    // last frame off the card.
    if (info->flags & AnimFileFrameFlagFinished) {
        widget_set_visible(anim_player_get_base(player), false);
        anim_player_pause(player);
    }
}

static void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimTitleCard* card = reinterpret_cast<AnimTitleCard*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_anim = anim_player_alloc(&card->widget);
    card->title_label = lv_obj_class_create_obj(&anim_title_card_label_lvgl_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), 0);
    // Created last so that LVGL draws it above the icon and title, where additive blending adds
    // its light to theirs. Its callback uses both of them, and a file with 0 frames per second
    // calls back while loading, so they must exist first.
    card->background_anim = anim_player_alloc(&card->widget);
    lv_obj_t* bg = &anim_player_get_base(card->background_anim)->base;
    // Takes it out of the flex row, so it does not push the icon and title aside.
    lv_obj_add_flag(bg, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_add_flag(bg, LV_OBJ_FLAG_HIDDEN);
    lv_obj_set_style_blend_mode(bg, LV_BLEND_MODE_ADDITIVE, 0);
    anim_player_set_frame_callback(card->background_anim, on_background_frame, card);
    // Loading starts playback, so it is paused here until anim_title_card_run_background_anim.
    if (anim_player_set_source(card->background_anim, ANIM_TITLE_CARD_BACKGROUND))
        anim_player_pause(card->background_anim);
}

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_title_card_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimTitleCard*>(obj);
}

void anim_title_card_free(AnimTitleCard* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* anim_title_card_get_base(AnimTitleCard* instance) {
    toka_check(instance);
    return &instance->widget;
}

bool anim_title_card_set_icon(AnimTitleCard* instance, const char* file_path) {
    toka_check(instance);
    return anim_player_set_source(instance->icon_anim, file_path);
}

void anim_title_card_set_title(AnimTitleCard* instance, const char* title) {
    toka_check(instance && title);
    lv_label_set_text(instance->title_label, title);
}

bool anim_title_card_run_background_anim(AnimTitleCard* instance) {
    toka_check(instance);
    AnimPlayer* bg = instance->background_anim;
    // Replaces the looping choice made on loading, so that the section can finish and the callback
    // can hide the player.
    if (!anim_player_set_section(bg, AnimFilePlayFlagNone, "default")) return false;
    widget_set_visible(anim_player_get_base(bg), true);
    return anim_player_start(bg);
}

bool anim_title_card_run_icon_anim(AnimTitleCard* instance, const char* section) {
    toka_check(instance && section);
    if (!anim_player_set_section(instance->icon_anim, AnimFilePlayFlagLoop, section)) return false;
    return anim_player_start(instance->icon_anim);
}

static void title_translate_x(void* var, int32_t value) {
    lv_obj_set_style_translate_x(static_cast<lv_obj_t*>(var), value, 0);
}

void anim_title_card_run_title_anim(AnimTitleCard* instance, int32_t start, int32_t stop,
                                    uint32_t duration) {
    toka_check(instance);
    // The label and the callback together identify the slide, so a running one is removed before
    // the new one takes over the position.
    lv_anim_delete(instance->title_label, title_translate_x);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, instance->title_label);
    lv_anim_set_exec_cb(&a, title_translate_x);
    lv_anim_set_values(&a, start, stop);
    lv_anim_set_duration(&a, duration);
    lv_anim_start(&a);
}
