// Animated title card: an icon animation and a title in a centred row, over
// a background animation that bobs them up and down while it plays.
#pragma once

#include "anim_player.h"
#include "widget.h"

typedef struct AnimTitleCard AnimTitleCard;

extern const lv_obj_class_t anim_title_card_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_lvgl_class;

#define ANIM_TITLE_CARD_BACKGROUND "/ext/apps_assets/shared/animations/wave_invitation_72x16.anim"

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* instance);
Widget* anim_title_card_get_base(AnimTitleCard* instance);
bool anim_title_card_set_icon(AnimTitleCard* instance, const char* file_path);
void anim_title_card_set_title(AnimTitleCard* instance, const char* title);
// Shows the background and plays its "default" section once.
bool anim_title_card_run_background_anim(AnimTitleCard* instance);
// Loops the icon's section.
bool anim_title_card_run_icon_anim(AnimTitleCard* instance, const char* section);
// Slides the title horizontally from `start` to `stop` pixels in `duration` ms.
void anim_title_card_run_title_anim(AnimTitleCard* instance, int32_t start, int32_t stop,
                                    uint32_t duration);
// The vertical offset of the title and icon for a background frame index.
int8_t anim_title_card_offset(size_t index);
