// Animation player: a widget that plays an animation file on a canvas at the
// file's frame rate and reports every frame.
#pragma once

#include <anim_file/anim_file.h>

#include "widget.h"

typedef struct AnimPlayer AnimPlayer;

typedef enum : uint8_t {
    AnimPlayerOptionNone = 0,
    AnimPlayerOptionIntermediateInternalBuffer = 1,
    AnimPlayerOptionMAX = 2,
} AnimPlayerOption;

typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* info,
                                        void* context);

extern const lv_obj_class_t anim_player_lvgl_class;

AnimPlayer* anim_player_alloc(Widget* parent);
void anim_player_free(AnimPlayer* instance);
Widget* anim_player_get_base(AnimPlayer* instance);
AnimFile* anim_player_get_file(AnimPlayer* instance);
// Loads a file and starts it looping its "default" section; the same path
// again keeps the running animation. False (and the load-error picture)
// when the file cannot be played; a null path unloads.
bool anim_player_set_source(AnimPlayer* instance, const char* file_path);
bool anim_player_set_source_ex(AnimPlayer* instance, const char* file_path,
                               AnimPlayerOption options);
bool anim_player_set_section(AnimPlayer* instance, uint8_t play_flags, const char* name);
bool anim_player_start(AnimPlayer* instance);
bool anim_player_pause(AnimPlayer* instance);
void anim_player_set_frame_callback(AnimPlayer* instance, AnimPlayerFrameCallback callback,
                                    void* context);
// Moves the picture by a fraction of a pixel; needs the intermediate option.
bool anim_player_set_offset(AnimPlayer* instance, float x, float y);
