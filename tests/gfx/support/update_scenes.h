// The updater's install, failure and success screens, composed from the view
// modules the way the update executor composes them.
#pragma once

#include <gui/modules/flex_box.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/image.h>
#include <gui/modules/label.h>
#include <gui/modules/overlap_fader.h>
#include <gui/modules/progress_bar.h>

// Filled by install_scene_enter. The two layouts are the roots that install_scene_exit frees; the
// other pointers lead to widgets inside them and become invalid at the same moment.
struct InstallScene {
    FlexLayout* front_layout;
    Label* front_percent_label;
    OverlapFader* front_fader;
    ProgressBar* front_progress_bar;
    FlexLayout* back_layout;
    Label* back_percent_label;
    ProgressBar* back_progress_bar;
    Label* back_detail_label;
};

// The boxes are the roots to free, and back_detail_label lies inside back_box.
struct FailureScene {
    FlexBox* front_box;
    FlexBox* back_box;
    Label* back_detail_label;
};

// Nothing on this screen changes after entry, so the two roots are enough.
struct SuccessScene {
    FlexBox* front_box;
    FlexBox* back_box;
};

void install_scene_enter(InstallScene* s, Widget* front, Widget* back);
// Needs a scene that has been entered and not yet left.
void install_scene_update(InstallScene* s, uint8_t percent, const char* status);
void install_scene_exit(InstallScene* s);
void failure_scene_enter(FailureScene* s, Widget* front, Widget* back, const char* status);
void failure_scene_exit(FailureScene* s);
void success_scene_enter(SuccessScene* s, Widget* front, Widget* back);
void success_scene_exit(SuccessScene* s);
