// Reboot scene: the success scene's layout with the spinners from the card
// turning in place of the checkmarks, and "Restarting device".
#include <update_executor/update_executor_i.h>

#include "update_executor_scene.h"

namespace {

// The success and reboot scenes share one struct type, so the compiler would not notice the wrong
// id here; the handlers would simply work on the other scene's data.
UpdateExecutorRebootScene* scene_data(UpdateExecutor* executor) {
    return static_cast<UpdateExecutorRebootScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdxReboot));
}

}  // namespace

void update_executor_scene_reboot_on_enter(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorRebootScene* scene = scene_data(executor);
    gui_lock(executor->gui);
    update_executor_scene_boxes(executor, &scene->front_box, &scene->back_box);
    Widget* front = flex_box_get_base(scene->front_box);
    // The player is not stored, since nothing addresses it after this; it is released with the
    // front box.
    anim_player_set_source(anim_player_alloc(front), UPDATE_EXECUTOR_SPINNER_FRONT);
    update_executor_scene_text(front, UPDATE_EXECUTOR_FONT_SMALL, "Restarting device");

    flex_box_set_spacing(scene->back_box, 7);
    Widget* back = flex_box_get_base(scene->back_box);
    AnimPlayer* spinner = anim_player_alloc(back);
    anim_player_set_source(spinner, UPDATE_EXECUTOR_SPINNER_BACK);
    widget_set_padding(anim_player_get_base(spinner), 2, 3, 2, 3);
    update_executor_scene_text(back, UPDATE_EXECUTOR_FONT_LARGE, "Restarting device");
    // The lock has to be free again before the progress callback starts its 3000 ms wait, or the
    // spinners could not be drawn.
    gui_unlock(executor->gui);
}

// After a completed update the device normally resets with this scene still showing, so the exit
// matters mainly when the executor is freed.
void update_executor_scene_reboot_on_exit(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorRebootScene* scene = scene_data(executor);
    update_executor_scene_free_boxes(executor, scene->front_box, scene->back_box);
    *scene = UpdateExecutorRebootScene{};
}

bool update_executor_scene_reboot_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return true;
}
