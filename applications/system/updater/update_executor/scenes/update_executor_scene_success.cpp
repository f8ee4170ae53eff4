// Success scene: the checkmarks from the card and "Update completed".
#include <gui/modules/image.h>
#include <update_executor/update_executor_i.h>

#include "update_executor_scene.h"

namespace {

UpdateExecutorSuccessScene* scene_data(UpdateExecutor* executor) {
    return static_cast<UpdateExecutorSuccessScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdxSuccess));
}

}  // namespace

// Entered from the progress callback on the completed report, in place of the install scene. It
// stays for 2500 ms before the reboot scene replaces it.
void update_executor_scene_success_on_enter(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorSuccessScene* scene = scene_data(executor);
    gui_lock(executor->gui);
    update_executor_scene_boxes(executor, &scene->front_box, &scene->back_box);
    Widget* front = flex_box_get_base(scene->front_box);
    image_set_source(image_alloc(front), UPDATE_EXECUTOR_CHECKMARK_FRONT);
    update_executor_scene_text(front, UPDATE_EXECUTOR_FONT_SMALL, "Update completed");

    // Adds the gap that the shared box builder leaves out for the column.
    flex_box_set_spacing(scene->back_box, 7);
    Widget* back = flex_box_get_base(scene->back_box);
    Image* icon = image_alloc(back);
    image_set_source(icon, UPDATE_EXECUTOR_CHECKMARK_BACK);
    widget_set_padding(image_get_base(icon), 2, 3, 2, 3);
    update_executor_scene_text(back, UPDATE_EXECUTOR_FONT_LARGE, "Update completed");
    gui_unlock(executor->gui);
}

void update_executor_scene_success_on_exit(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorSuccessScene* scene = scene_data(executor);
    // Runs while the reboot scene is taking over. The box pointers are cleared afterwards so that
    // none of them outlives its widgets.
    update_executor_scene_free_boxes(executor, scene->front_box, scene->back_box);
    *scene = UpdateExecutorSuccessScene{};
}

// The progress callback returns from a completed report without sending an event, so this handler
// mainly fills its slot in the scene table.
bool update_executor_scene_success_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return true;
}
