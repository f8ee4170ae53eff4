// Stage table and progress arithmetic of the update task, without any I/O.
#pragma once

#include <cstdint>

#include "update_executor_task.h"

uint8_t update_task_stage_weight(uint8_t stage);
uint8_t update_task_stage_group(uint8_t stage);
const char* update_task_stage_text(uint8_t stage);
// Text of the error detail table for a failing stage at `progress`
// ("Unknown error" when no row matches).
const char* update_task_error_detail(uint8_t stage, uint8_t progress);
// Sum of the weights of the stages below `stage` whose group is selected.
uint32_t update_task_points_before(uint8_t groups, uint8_t stage);
// Sum of the weights of every stage whose group is selected.
uint32_t update_task_total_points(uint8_t groups);

typedef enum {
    UpdateTaskReportIgnored,   // a second error report: nothing changes, no callback
    UpdateTaskReportProgress,  // only the percentage changed
    UpdateTaskReportNewStage,  // the status becomes the new stage's text
    UpdateTaskReportError,     // the status becomes the error detail of the failing stage
} UpdateTaskReport;

// Applies one report to the numbers of `state` (not its status text). For
// an error report, *error_stage and *error_progress receive the stage and
// stage percentage that select the detail text.
UpdateTaskReport update_task_progress_apply(UpdateExecutorTaskState* state, uint8_t stage,
                                            uint8_t progress, uint8_t* error_stage,
                                            uint8_t* error_progress);
