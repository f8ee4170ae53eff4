// Failure scene: "Update failed" with the error icon on both displays and,
// on the back display, the task's error text with its stage code as it was
// when the scene was entered. Final: later reports change nothing.
#include <gui/modules/builtin_images.h>
#include <gui/modules/image.h>
#include <update_executor/update_executor_i.h>

#include "update_executor_scene.h"

namespace {

// Asks for the data by this scene's own id, not by the current scene, so the cast fits the size
// registered for it in the scene table.
UpdateExecutorFailureScene* scene_data(UpdateExecutor* executor) {
    return static_cast<UpdateExecutorFailureScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdxFailure));
}

}  // namespace

void update_executor_scene_failure_on_enter(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorFailureScene* scene = scene_data(executor);
    gui_lock(executor->gui);
    update_executor_scene_boxes(executor, &scene->front_box, &scene->back_box);
    Widget* front = flex_box_get_base(scene->front_box);
    // The error icons are built into the firmware, while the success scene reads its checkmarks
    // from the card.
    image_set_source_dsc(image_alloc(front), &I_error_front_8x8);
    update_executor_scene_text(front, UPDATE_EXECUTOR_FONT_SMALL, "Update failed");

    Widget* back = flex_box_get_base(scene->back_box);
    Image* icon = image_alloc(back);
    image_set_source_dsc(icon, &I_error_back_11x11);
    widget_set_padding(image_get_base(icon), 2, 3, 2, 3);
    Label* title = update_executor_scene_text(back, UPDATE_EXECUTOR_FONT_LARGE, "Update failed");
    widget_set_margin(label_get_base(title), 0, 0, 6, 0);
    // The progress callback stores the status before it changes scenes, so the error text is
    // already in place here. A null status, meaning no report so far, gives an empty line.
    scene->back_detail_label = update_executor_scene_text(
        back, UPDATE_EXECUTOR_FONT_DETAIL,
        executor->update_status != nullptr ? executor->update_status : "");
    label_set_text_color(scene->back_detail_label, kUpdateExecutorDetailColor);
    widget_set_margin(label_get_base(scene->back_detail_label), 0, 0, 2, 0);
    gui_unlock(executor->gui);
}

// The detail label has no free of its own because it lives in the back box. Clearing the struct
// then drops all three stale pointers.
void update_executor_scene_failure_on_exit(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorFailureScene* scene = scene_data(executor);
    update_executor_scene_free_boxes(executor, scene->front_box, scene->back_box);
    *scene = UpdateExecutorFailureScene{};
}

// Reached right after entry, because the progress callback sends an event once it has switched
// scenes. There is nothing to refresh, as the text was set on entry.
bool update_executor_scene_failure_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    (void)context;
    return true;
}
