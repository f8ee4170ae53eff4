#include "screens.h"

#include <update_executor/scenes/update_executor_scene.h>
#include <update_executor/update_executor_i.h>

namespace display_test {

const NamedScreen kGoldenScreens[5] = {
    {"install_0", SceneId::Install, 0},     {"install_37", SceneId::Install, 37},
    {"install_100", SceneId::Install, 100}, {"failure", SceneId::Failure, 0},
    {"success", SceneId::Success, 0},
};

namespace {

// The update executor's own screens and scenes, without its update task.
UpdateExecutor* g_executor = nullptr;

// A report of the update task at `percent`, with the status text its stage
// shows.
struct InstallReport {
    UpdateExecutorTaskStage stage;
    const char* status;
};

InstallReport install_report(uint8_t percent) {
    if (percent == 0) return {UpdateExecutorTaskStageReadManifest, "Loading update manifest"};
    if (percent < 50) return {UpdateExecutorTaskStageFlashWrite, "Writing flash"};
    return {UpdateExecutorTaskStageResourcesFileUnpack, "Extracting resources"};
}

}  // namespace

void screen_show(Gui* gui, SceneId scene, uint8_t percent) {
    (void)gui;  // the executor opens the record itself
    if (g_executor == nullptr) g_executor = update_executor_alloc_screens();
    switch (scene) {
        case SceneId::Install: {
            const InstallReport report = install_report(percent);
            update_executor_task_on_progress(report.status, report.stage, percent, g_executor);
            break;
        }
        case SceneId::Failure:
            update_executor_task_on_progress("Manifest pointer error\n#[1-15]",
                                             UpdateExecutorTaskStageError, percent, g_executor);
            break;
        case SceneId::Success:
            // The completed report itself would hold the caller for the
            // success and reboot pauses; the scene change is the same.
            scene_manager_replace_current_scene(g_executor->scene_manager,
                                                UpdateExecutorSceneIdxSuccess);
            break;
    }
}

}  // namespace display_test
