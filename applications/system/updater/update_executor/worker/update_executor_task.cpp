/*
 * Runs the update on a worker thread: it reads the manifest, works out which parts to write,
 * writes them in a fixed order and reports progress on the way. The task object carries the
 * configuration, the file handle and the progress state from one stage to the next. Reports pass
 * through one function, which updates that state and calls the owner's callback on the reporting
 * thread. The owner allocates the task, sets the callback, starts it and finally frees it, which
 * waits for the worker. The worker's return code decides whether the device restarts.
 */
#include "update_executor_task.h"

#include <sl_updater/update_task_917.h>
#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <toka_hal/toka_hal_power.h>
#include <toka_hal/toka_hal_version.h>

#include <cstdlib>

#include "update_executor_task_i.h"
#include "update_task_progress.h"

#define TAG "UpdExecWorker"

namespace {

constexpr uint32_t kWorkerStackSize = 5120;
constexpr uint32_t kResetDelayMs = 10;

// Runs on the reaper once the worker has stopped: a complete update removes
// its session file and restarts the device; a failed one leaves everything
// on the card so that the next start tries again.
void update_executor_task_state_callback(TokaThread* thread, TokaThreadState state, void* context) {
    (void)context;
    // The return code counts only once the thread has stopped, so other state changes are passed
    // over first.
    if (state != TokaThreadStateStopped) return;
    if (toka_thread_get_return_code(thread) != 0) return;
    // Has to come before the reset, since nothing after the reset runs and the session file would
    // still be there at the next start.
    updater_session_config_delete();
    toka_delay_ms(kResetDelayMs);
    toka_hal_power_reset();
}

// A group that is not selected is never reported missing, so its path may be empty. Relies on
// state.groups having been filled in already.
bool file_missing(UpdateExecutorTask* task, UpdateExecutorTaskStageGroup group,
                  UpdateManifestPath path) {
    if ((task->state.groups & group) == 0) return false;
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    const TokaString* file = updater_manifest_get_path(manifest, path);
    return !storage_file_exists(task->storage, toka_string_get_cstr(file));
}

bool path_set(const UpdateManifest* manifest, UpdateManifestPath path) {
    return !toka_string_empty(updater_manifest_get_path(manifest, path));
}

}  // namespace

UpdateExecutorTask* update_executor_task_alloc(void) {
    // The zeroed memory leaves the progress callback null, which the reporting function takes as
    // no listener.
    auto* task = static_cast<UpdateExecutorTask*>(calloc(1, sizeof(UpdateExecutorTask)));
    task->state.status = toka_string_alloc();
    task->config = update_config_alloc();
    task->storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    task->file = storage_file_alloc(task->storage);
    task->thread = toka_thread_alloc_ex("UpdateWorker", kWorkerStackSize,
                                        update_executor_task_worker_general, task);
    toka_thread_set_state_callback(task->thread, update_executor_task_state_callback);
    return task;
}

void update_executor_task_free(UpdateExecutorTask* task) {
    toka_check(task != nullptr);
    // The worker uses everything released below, so its end is awaited first. For the same reason
    // this cannot be called from the progress callback, which runs on that worker.
    toka_thread_join(task->thread);
    toka_thread_free(task->thread);
    storage_file_free(task->file);
    update_config_free(task->config);
    toka_record_close(RECORD_STORAGE);
    toka_string_free(task->state.status);
    free(task);
}

// To be called before the task is started, because the worker reads both fields without a lock.
void update_executor_task_set_progress_callback(UpdateExecutorTask* task,
                                                UpdateExecutorTaskProgressCallback callback,
                                                void* context) {
    toka_check(task != nullptr);
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

void update_executor_task_start(UpdateExecutorTask* task) {
    toka_check(task != nullptr);
    // Starting a task whose worker has not stopped is a caller's error and trips the check.
    toka_check(toka_thread_get_state(task->thread) == TokaThreadStateStopped);
    toka_thread_start(task->thread);
}

bool update_executor_task_is_running(UpdateExecutorTask* task) {
    toka_check(task != nullptr);
    return toka_thread_get_state(task->thread) == TokaThreadStateRunning;
}

// Hands out the live state, not a copy: the worker may be changing it during the read, and the
// pointer ends with the task.
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task) {
    toka_check(task != nullptr);
    return &task->state;
}

void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage,
                                       uint8_t progress) {
    toka_check(task != nullptr);
    toka_check(stage < UpdateExecutorTaskStageMAX);
    // Plain progress steps are left out of the log because they come far more often than stage
    // changes.
    if (stage != UpdateExecutorTaskStageProgress) {
        TOKA_LOG_I(TAG, "Stage %d, progress %d", static_cast<int>(stage),
                   static_cast<int>(progress));
    }
    uint8_t error_stage = 0;
    uint8_t error_progress = 0;
    UpdateTaskReport report =
        update_task_progress_apply(&task->state, stage, progress, &error_stage, &error_progress);
    switch (report) {
        case UpdateTaskReportIgnored:
            return;
        case UpdateTaskReportError:
            // Puts the codes on a second line below the detail text: error stage 3 with progress
            // 40 ends in "#[3-40]".
            toka_string_printf(task->state.status, "%s\n#[%d-%d]",
                               update_task_error_detail(error_stage, error_progress),
                               static_cast<int>(error_stage), static_cast<int>(error_progress));
            break;
        case UpdateTaskReportNewStage:
            toka_string_set_str(task->state.status, update_task_stage_text(stage));
            break;
        // The status keeps the text of the running stage; only the percentage passed on below is
        // new.
        case UpdateTaskReportProgress:
            break;
    }
    // The callback gets the stage held in the state, not the argument, which may be just the
    // Progress marker. It runs synchronously, so a callback that waits holds up the update.
    if (task->status_change_callback != nullptr) {
        task->status_change_callback(toka_string_get_cstr(task->state.status),
                                     static_cast<UpdateExecutorTaskStage>(task->state.stage),
                                     task->state.overall_progress,
                                     task->status_change_callback_context);
    }
}

bool update_executor_task_open_file(UpdateExecutorTask* task, const char* filename) {
    toka_check(task != nullptr && filename != nullptr);
    // The task has a single file handle for its stages, so a file left open by an earlier one is
    // closed here. On success the new file stays open for the caller.
    if (storage_file_is_open(task->file)) {
        storage_file_close(task->file);
    }
    TOKA_LOG_I(TAG, "Opening file: %s", filename);
    return storage_file_open(task->file, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

// Each step reports its percentage before its check, so the last value tells where a failure
// happened: 5 is the hardware target, 15 the pointer file, 25 loading the configuration, 35 the
// manifest, and 55, 65, 75 and 90 the files to install.
bool update_executor_task_parse_manifest(UpdateExecutorTask* task) {
    toka_check(task != nullptr);
    UpdateExecutorTaskState* state = &task->state;
    // Cleared before the first report, so that points left from an earlier run do not enter the
    // new percentages.
    state->stage_progress = 0;
    state->overall_progress = 0;
    state->total_progress_points = 0;
    state->completed_stages_points = 0;
    state->groups = 0;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 5);
    if (!toka_hal_version_check_target_match()) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 15);
    TokaString* manifest_path = toka_string_alloc();
    bool have_pointer = update_config_read_pointer_file(task->storage, manifest_path);
    if (!have_pointer) {
        toka_string_free(manifest_path);
        return false;
    }

    // The result does not matter: a session file that cannot be read leaves
    // every switch on.
    updater_session_config_load(&task->session_config);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 25);
    UpdateConfigValidation validation =
        update_config_load(task->config, toka_string_get_cstr(manifest_path));
    // Freed before the result is looked at, so that both outcomes release the path.
    toka_string_free(manifest_path);
    if (validation != UpdateConfigValidationOK) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 35);
    const UpdateManifest* manifest = update_config_get_manifest(task->config);
    if (manifest == nullptr) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 45);
    const UpdaterSessionConfig& session = task->session_config;
    // A part is chosen only if the session allows it and the manifest names a file for it. With
    // every switch on and only the Dfu and Resources paths set, the groups are Prepare, Firmware
    // and Resources.
    uint8_t groups = UpdateExecutorTaskStageGroupPrepare;
    if (session.do_update_u5_firmware && path_set(manifest, UpdateManifestPathDfu)) {
        groups |= UpdateExecutorTaskStageGroupFirmware;
    }
    if (session.do_update_917_firmware && path_set(manifest, UpdateManifestPath917)) {
        groups |= UpdateExecutorTaskStageGroup917;
    }
    if (session.do_update_917_radio_stack && path_set(manifest, UpdateManifestPath917Radio)) {
        groups |= UpdateExecutorTaskStageGroup917Radio;
    }
    if (session.do_update_resources && path_set(manifest, UpdateManifestPathResources)) {
        groups |= UpdateExecutorTaskStageGroupResources;
    }
    // Stored before the file checks because file_missing reads the groups from the state.
    state->groups = groups;
    state->total_progress_points = update_task_total_points(groups);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 55);
    // All chosen files are looked for before any stage writes, so a missing resources file stops
    // the update while the firmware is still untouched.
    if (file_missing(task, UpdateExecutorTaskStageGroupFirmware, UpdateManifestPathDfu)) {
        return false;
    }
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 65);
    if (file_missing(task, UpdateExecutorTaskStageGroup917, UpdateManifestPath917)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 75);
    if (file_missing(task, UpdateExecutorTaskStageGroup917Radio, UpdateManifestPath917Radio)) {
        return false;
    }
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 90);
    if (file_missing(task, UpdateExecutorTaskStageGroupResources, UpdateManifestPathResources)) {
        return false;
    }
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 100);
    return true;
}

// The stages form a chain on `ok`: the first failure skips all the later ones, and a group that is
// not selected leaves `ok` as it was.
int32_t update_executor_task_worker_general(void* context) {
    auto* task = static_cast<UpdateExecutorTask*>(context);
    toka_check(task != nullptr);

    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
    bool ok = update_executor_task_parse_manifest(task);
    if (ok && (task->state.groups & UpdateExecutorTaskStageGroupFirmware) != 0) {
        ok = update_task_write_dfu(task);
    }
    // The SiWx917's network-processor image, then its application image.
    if (ok && (task->state.groups & UpdateExecutorTaskStageGroup917Radio) != 0) {
        ok = update_task_write_917(task, true);
    }
    if (ok && (task->state.groups & UpdateExecutorTaskStageGroup917) != 0) {
        ok = update_task_write_917(task, false);
    }
    if (ok && (task->state.groups & UpdateExecutorTaskStageGroupResources) != 0) {
        ok = update_task_handle_resources(task);
    }
    if (ok) {
        // With the executor's callback this call returns only after both final scenes, 2500 + 3000
        // = 5500 ms later, so the restart cannot cut them short.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
    }

    // Done after success and failure alike, whichever stages have run.
    toka_hal_power_reset_917(false);

    if (!ok) {
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        // A nonzero code makes the state callback return early, which keeps the session file and
        // leaves the failure on the screen.
        return -1;
    }
    // Zero lets the state callback delete the session file and restart the device.
    return 0;
}
