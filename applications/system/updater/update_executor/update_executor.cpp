#include "update_executor.h"

#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/record.h>

#include <cstdlib>

#include "scenes/update_executor_scene.h"
#include "update_executor_i.h"

#define TAG "UpdExecutor"

namespace {

// The console's trace of the reports: a line when the stage changes or the
// overall percentage reaches another tenth. The task reports far more often
// than that, and each line costs the worker its time on the console.
struct ReportTrace {
    bool printed;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};

ReportTrace trace;

void trace_report(const char* status, UpdateExecutorTaskStage stage, uint8_t percent) {
    if (trace.printed && trace.stage == stage && trace.percent / 10 == percent / 10) return;
    trace = ReportTrace{true, stage, percent};
    TOKA_LOG_I(TAG, "[%u%%] stage %u: %s", static_cast<unsigned>(percent),
               static_cast<unsigned>(stage), status);
}

}  // namespace

UpdateExecutor* update_executor_alloc_screens(void) {
    auto* executor = static_cast<UpdateExecutor*>(calloc(1, sizeof(UpdateExecutor)));
    executor->gui = static_cast<Gui*>(toka_record_open(RECORD_GUI));
    executor->storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    executor->scene_manager = scene_manager_alloc(update_executor_internal_scenes,
                                                  UpdateExecutorSceneIdxsCount, executor);
    executor->event_loop = toka_event_loop_alloc();

    gui_lock(executor->gui);
    GuiLayer* layer = gui_get_layer(executor->gui, GuiLayerIdMain);
    executor->back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    executor->front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_unlock(executor->gui);

    trace = ReportTrace{};
    scene_manager_next_scene(executor->scene_manager, UpdateExecutorSceneIdxInstall);
    return executor;
}

UpdateExecutor* update_executor_alloc(void) {
    UpdateExecutor* executor = update_executor_alloc_screens();
    executor->update_task = update_executor_task_alloc();
    update_executor_task_set_progress_callback(executor->update_task,
                                               update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor* executor) {
    toka_check(executor != nullptr);
    if (executor->update_task != nullptr) update_executor_task_free(executor->update_task);
    scene_manager_free(executor->scene_manager);
    gui_lock(executor->gui);
    widget_free(executor->back_container);
    widget_free(executor->front_container);
    gui_unlock(executor->gui);
    toka_event_loop_free(executor->event_loop);
    toka_record_close(RECORD_STORAGE);
    toka_record_close(RECORD_GUI);
    free(executor);
}

// The scene handlers take the GUI lock themselves, so it is never held
// here: not around a scene change, and not across the waits of a completed
// update, during which the GUI keeps drawing (the reboot scene's spinners
// turn).
void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage,
                                      uint8_t percent, void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    toka_check(executor != nullptr);
    trace_report(status, stage, percent);
    SceneManager* scenes = executor->scene_manager;
    // The failure is final: whatever the task reports afterwards, the
    // failure scene stays with the text it was entered with.
    if (scene_manager_get_current_scene_id(scenes) == UpdateExecutorSceneIdxFailure) return;
    executor->update_status = status;
    executor->update_percent = percent;

    if (stage == UpdateExecutorTaskStageCompleted) {
        scene_manager_replace_current_scene(scenes, UpdateExecutorSceneIdxSuccess);
        toka_delay_ms(kUpdateExecutorSuccessMs);
        scene_manager_replace_current_scene(scenes, UpdateExecutorSceneIdxReboot);
        toka_delay_ms(kUpdateExecutorRebootMs);
        return;
    }
    const uint32_t wanted = stage > UpdateExecutorTaskStageCompleted
                                ? UpdateExecutorSceneIdxFailure
                                : UpdateExecutorSceneIdxInstall;
    if (scene_manager_get_current_scene_id(scenes) != wanted) {
        scene_manager_replace_current_scene(scenes, wanted);
    }
    scene_manager_handle_custom_event(scenes, 0);
}

int32_t update_executor_srv(void* context) {
    (void)context;
    UpdateExecutor* executor = update_executor_alloc();
    // Nothing stops this loop; the device restarts first. Should it ever
    // end, the executor is released and the thread stays parked: a service
    // thread must never return.
    toka_event_loop_run(executor->event_loop);
    update_executor_free(executor);
    for (;;) toka_delay_ms(TokaWaitForever);
}
