// Overlap fader: a floating black gradient laid over one side of a target,
// so that what runs under the target fades out before it.
#pragma once

#include "widget.h"

typedef struct OverlapFader OverlapFader;

typedef enum : uint8_t {
    OverlapFaderSideLeft = 0,
    OverlapFaderSideRight = 1,
    OverlapFaderSideTop = 2,
    OverlapFaderSideBottom = 3,
} OverlapFaderSide;

extern const lv_obj_class_t overlap_fader_lvgl_class;

OverlapFader* overlap_fader_alloc(Widget* parent);
void overlap_fader_free(OverlapFader* instance);
Widget* overlap_fader_get_base(OverlapFader* instance);
void overlap_fader_align_to(OverlapFader* instance, Widget* target, OverlapFaderSide side);
void overlap_fader_realign(OverlapFader* instance);
