// The executor's four scenes: their ids, their data and the scene table.
#pragma once

#include <gui/modules/anim_player.h>
#include <gui/modules/flex_box.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/label.h>
#include <gui/modules/overlap_fader.h>
#include <gui/modules/progress_bar.h>
#include <gui/modules/scene_manager.h>

#include <cstdint>

struct UpdateExecutor;

typedef enum : uint32_t {
    UpdateExecutorSceneIdxInstall = 0,
    UpdateExecutorSceneIdxFailure = 1,
    UpdateExecutorSceneIdxSuccess = 2,
    UpdateExecutorSceneIdxReboot = 3,
    UpdateExecutorSceneIdxsCount = 4,
} UpdateExecutorSceneIdx;

typedef struct {
    FlexLayout* front_layout;
    Label* front_percent_label;
    OverlapFader* front_fader;
    ProgressBar* front_progress_bar;
    FlexLayout* back_layout;
    Label* back_percent_label;
    ProgressBar* back_progress_bar;
    Label* back_detail_label;
} UpdateExecutorInstallScene;

typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
    Label* back_detail_label;
} UpdateExecutorFailureScene;

// The success scene and the reboot scene.
typedef struct {
    FlexBox* front_box;
    FlexBox* back_box;
} UpdateExecutorSuccessScene;

typedef UpdateExecutorSuccessScene UpdateExecutorRebootScene;

extern const SceneArray update_executor_internal_scenes[UpdateExecutorSceneIdxsCount];

// Assets of the scenes on the card.
#define UPDATE_EXECUTOR_FONT_SMALL "/ext/apps_assets/shared/fonts/tind_regular_5.font"
#define UPDATE_EXECUTOR_FONT_DETAIL "/ext/apps_assets/shared/fonts/tind_regular_7.font"
#define UPDATE_EXECUTOR_FONT_LARGE "/ext/apps_assets/shared/fonts/tind_regular_9.font"
#define UPDATE_EXECUTOR_CHECKMARK_FRONT "/ext/apps_assets/shared/images/checkmark_front_8x8.image"
#define UPDATE_EXECUTOR_CHECKMARK_BACK "/ext/apps_assets/shared/images/checkmark_back_11x11.image"
#define UPDATE_EXECUTOR_SPINNER_FRONT "/ext/apps_assets/shared/animations/spinner_front_8x8.anim"
#define UPDATE_EXECUTOR_SPINNER_BACK "/ext/apps_assets/shared/animations/spinner_back_16x16.anim"

// The detail texts' grey.
constexpr Color kUpdateExecutorDetailColor = {0x88, 0x88, 0x88, 0xFF};

// A label under `parent` in the font of `font_path` showing `text`.
Label* update_executor_scene_text(Widget* parent, const char* font_path, const char* text);

// The boxes the failure, success and reboot scenes lay out in: a row at the
// left of the front display and a centred column on the back. Called with
// the GUI lock held.
void update_executor_scene_boxes(UpdateExecutor* executor, FlexBox** front_box, FlexBox** back_box);
// Frees both boxes with everything in them; takes the GUI lock.
void update_executor_scene_free_boxes(UpdateExecutor* executor, FlexBox* front_box,
                                      FlexBox* back_box);
