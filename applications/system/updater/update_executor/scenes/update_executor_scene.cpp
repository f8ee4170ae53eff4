/*
 * Puts the handlers of the four update screens into one table for the scene manager and supplies
 * the layout helpers that the screens share. Each entry gives an enter, an exit and an event
 * handler plus the size of the data struct that those handlers fetch by scene id. Building and
 * freeing treat the GUI lock differently: an enter handler holds it around the box builder, while
 * the freeing helper takes it itself.
 */
#include "update_executor_scene.h"

#include <update_executor/update_executor_i.h>

void update_executor_scene_install_on_enter(void* context);
void update_executor_scene_install_on_exit(void* context);
bool update_executor_scene_install_on_event(const SceneManagerEvent* event, void* context);
void update_executor_scene_failure_on_enter(void* context);
void update_executor_scene_failure_on_exit(void* context);
bool update_executor_scene_failure_on_event(const SceneManagerEvent* event, void* context);
void update_executor_scene_success_on_enter(void* context);
void update_executor_scene_success_on_exit(void* context);
bool update_executor_scene_success_on_event(const SceneManagerEvent* event, void* context);
void update_executor_scene_reboot_on_enter(void* context);
void update_executor_scene_reboot_on_exit(void* context);
bool update_executor_scene_reboot_on_event(const SceneManagerEvent* event, void* context);

namespace {

constexpr Scene kInstall = {
    update_executor_scene_install_on_enter, update_executor_scene_install_on_exit,
    update_executor_scene_install_on_event, sizeof(UpdateExecutorInstallScene)};
constexpr Scene kFailure = {
    update_executor_scene_failure_on_enter, update_executor_scene_failure_on_exit,
    update_executor_scene_failure_on_event, sizeof(UpdateExecutorFailureScene)};
constexpr Scene kSuccess = {
    update_executor_scene_success_on_enter, update_executor_scene_success_on_exit,
    update_executor_scene_success_on_event, sizeof(UpdateExecutorSuccessScene)};
constexpr Scene kReboot = {
    update_executor_scene_reboot_on_enter, update_executor_scene_reboot_on_exit,
    update_executor_scene_reboot_on_event, sizeof(UpdateExecutorRebootScene)};

}  // namespace

// The position in the array is the scene id, so the order has to follow UpdateExecutorSceneIdx: id
// 2 picks kSuccess. The handlers look their data up by id as well, so a swapped pair would also
// mix up the data sizes.
const SceneArray update_executor_internal_scenes[UpdateExecutorSceneIdxsCount] = {
    &kInstall, &kFailure, &kSuccess, &kReboot};

Label* update_executor_scene_text(Widget* parent, const char* font_path, const char* text) {
    Label* label = label_alloc(parent);
    label_set_font(label, font_path);
    label_set_text(label, text);
    return label;
}

void update_executor_scene_boxes(UpdateExecutor* executor, FlexBox** front_box,
                                 FlexBox** back_box) {
    *front_box = flex_box_alloc(executor->front_container);
    flex_box_set_flow(*front_box, FlexBoxFlowRow);
    flex_box_set_align(*front_box, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(*front_box, 2);
    widget_set_align(flex_box_get_base(*front_box), AlignLeftMid);
    *back_box = flex_box_alloc(executor->back_container);
    // No spacing is set for the column: the success and reboot scenes set 7 themselves, the
    // failure scene uses margins.
    flex_box_set_flow(*back_box, FlexBoxFlowColumn);
    flex_box_set_align(*back_box, FlexBoxAlignCenter, FlexBoxAlignCenter);
    widget_set_align(flex_box_get_base(*back_box), AlignCenter);
}

void update_executor_scene_free_boxes(UpdateExecutor* executor, FlexBox* front_box,
                                      FlexBox* back_box) {
    gui_lock(executor->gui);
    // Only the boxes go; the two containers belong to the executor and serve the next scene.
    flex_box_free(front_box);
    flex_box_free(back_box);
    gui_unlock(executor->gui);
}
