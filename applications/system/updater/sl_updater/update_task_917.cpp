/*
 * Writes one 917 image, either the wireless stack or the application, and shows the work as
 * progress of the update task. The path comes from the update manifest, and one updater object
 * serves up to three attempts, each at a lower baud rate than the one before. While an attempt
 * runs, the updater calls the progress callback, which turns upload and install phases into task
 * stages and percentages. The result is true only if an attempt ended with a confirmed install.
 */
#include "update_task_917.h"

#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toolbox/update_lib/update_config.h>
#include <update_executor/worker/update_executor_task_i.h>

#define TAG "UpdExecTask"

namespace {

constexpr uint8_t kAttempts = 3;
// Seconds of silence allowed while the module installs; the stack image is given twice as long as
// the application.
constexpr uint8_t kStackInstallTimeoutS = 30;
constexpr uint8_t kAppInstallTimeoutS = 15;

}  // namespace

void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percentage,
                                              void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    toka_check(task != nullptr);
    switch (phase) {
        case SlUpdaterProgressPhaseUploading:
            update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percentage);
            return;
        case SlUpdaterProgressPhaseAwaitingInstall: {
            // Once reached, the install stage stays current, also for retries.
            const uint8_t stage = update_executor_task_get_state(task)->stage;
            // Only a write stage is moved on to its install stage. Later calls find the install
            // stage already current, match neither branch and report just the percentage.
            if (stage == UpdateExecutorTaskStage917RadioWrite) {
                update_executor_task_set_progress(task, UpdateExecutorTaskStage917RadioInstall, 0);
            } else if (stage == UpdateExecutorTaskStage917Write) {
                update_executor_task_set_progress(task, UpdateExecutorTaskStage917Install, 0);
            }
            update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, percentage);
            return;
        }
        case SlUpdaterProgressPhaseNone:
        default:
            return;
    }
}

bool update_task_write_917(UpdateExecutorTask* update_task, bool use_stack_image) {
    toka_check(update_task != nullptr);
    const char* name = use_stack_image ? "917 NWP" : "917 FW";
    const UpdateManifest* manifest = update_config_get_manifest(update_task->config);
    toka_check(manifest != nullptr);
    const TokaString* path = updater_manifest_get_path(
        manifest, use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917);
    toka_check(path != nullptr);
    const char* firmware_path = toka_string_get_cstr(path);

    TOKA_LOG_I(TAG, "Starting %s update from: %s", name, firmware_path);
    update_executor_task_set_progress(
        update_task,
        use_stack_image ? UpdateExecutorTaskStage917RadioWrite : UpdateExecutorTaskStage917Write,
        0);

    SlUpdater* updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_sl_updater_progress_callback,
                                     update_task);
    bool flashed = false;
    for (uint8_t attempt = 0; attempt < kAttempts; attempt++) {
        TOKA_LOG_I(TAG, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", attempt + 1,
                   kAttempts, name, attempt);
        // The attempt number doubles as the baud throttle: 921600 baud first, then 460800, then
        // 230400.
        const SlUpdaterStatus status =
            sl_updater_run(updater, firmware_path, use_stack_image,
                           use_stack_image ? kStackInstallTimeoutS : kAppInstallTimeoutS, attempt);
        if (status == SlUpdaterStatusOk) {
            TOKA_LOG_I(TAG, "%s flashed", name);
            flashed = true;
            break;
        }
        // Another attempt would look for the same file, so the loop ends without a retry.
        if (status == SlUpdaterStatusFileNotFound) {
            break;
        }
        TOKA_LOG_W(TAG, "%s update attempt %d failed", name, attempt + 1);
        if (attempt + 1 == kAttempts) {
            TOKA_LOG_E(TAG, "%s update failed after all retries", name);
        }
    }
    sl_updater_free(updater);

    if (flashed) {
        // During the install the percentage follows elapsed time and can stop well short of the
        // end, so a success sets it to 100 here.
        update_executor_task_set_progress(update_task,
                                          use_stack_image ? UpdateExecutorTaskStage917RadioInstall
                                                          : UpdateExecutorTaskStage917Install,
                                          100);
    }
    return flashed;
}
