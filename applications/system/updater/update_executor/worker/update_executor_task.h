// The update task: the worker thread "UpdateWorker" that installs one update
// package, stage by stage, with one weighted overall percentage and one
// progress callback for everything it reports.
#pragma once

#include <toka/core/string.h>

#include <cstdint>

typedef enum : uint8_t {
    UpdateExecutorTaskStageProgress = 0,  // a new percentage for the current stage
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
} UpdateExecutorTaskStage;

// A bit-set; Misc never matches a selection.
typedef enum : uint8_t {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 2,
    UpdateExecutorTaskStageGroupFirmware = 4,
    UpdateExecutorTaskStageGroup917Radio = 8,
    UpdateExecutorTaskStageGroup917 = 16,
    UpdateExecutorTaskStageGroupResources = 32,
} UpdateExecutorTaskStageGroup;

typedef struct {
    uint8_t stage;             // UpdateExecutorTaskStage
    uint8_t overall_progress;  // 0..100, what the user sees
    uint8_t stage_progress;    // 0..100 within the current stage
    TokaString* status;        // text handed to the callback
    uint8_t groups;            // UpdateExecutorTaskStageGroup set that runs
    uint32_t total_progress_points;
    uint32_t completed_stages_points;
} UpdateExecutorTaskState;

// `status` is valid only during the call; runs on the worker thread.
typedef void (*UpdateExecutorTaskProgressCallback)(const char* status,
                                                   UpdateExecutorTaskStage stage,
                                                   uint8_t overall_progress, void* context);

typedef struct UpdateExecutorTask UpdateExecutorTask;

UpdateExecutorTask* update_executor_task_alloc(void);
void update_executor_task_free(UpdateExecutorTask* task);
void update_executor_task_set_progress_callback(UpdateExecutorTask* task,
                                                UpdateExecutorTaskProgressCallback callback,
                                                void* context);
void update_executor_task_start(UpdateExecutorTask* task);
bool update_executor_task_is_running(UpdateExecutorTask* task);
const UpdateExecutorTaskState* update_executor_task_get_state(UpdateExecutorTask* task);

// The single reporting entry of every stage.
void update_executor_task_set_progress(UpdateExecutorTask* task, UpdateExecutorTaskStage stage,
                                       uint8_t progress);
// Opens `filename` for reading in the task's shared file handle.
bool update_executor_task_open_file(UpdateExecutorTask* task, const char* filename);
// The manifest stage.
bool update_executor_task_parse_manifest(UpdateExecutorTask* task);

// Body of the worker thread: 0 after a complete update, -1 after a failure.
int32_t update_executor_task_worker_general(void* context);
