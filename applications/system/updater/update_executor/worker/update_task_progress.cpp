/*
 * Turns stage reports of a running update into one overall percentage, using a constant table that
 * gives every stage a group, a weight and a text. A report changes the numbers in the caller's
 * state, and the return value tells the caller which status text to show. Only stages whose group
 * is in the state's group set add points, so total_progress_points has to be computed from that
 * same set. The file keeps no state of its own.
 */
#include "update_task_progress.h"

namespace {

struct StageInfo {
    uint8_t group;
    // Relative cost in points, not a percentage: with every group selected the total is 410, so
    // the 149 of stage 5 is about 36 percent of the bar.
    uint8_t weight;
    const char* text;
};

// Indexed directly by the enum value, so the row order must follow UpdateExecutorTaskStage. A row
// left out at the end would be zero-filled and have a null text.
constexpr StageInfo kStages[UpdateExecutorTaskStageMAX] = {
    {UpdateExecutorTaskStageGroupMisc, 0, "..."},
    {UpdateExecutorTaskStageGroupPrepare, 0, "Loading update manifest"},
    {UpdateExecutorTaskStageGroupFirmware, 13, "Checking DFU file"},
    {UpdateExecutorTaskStageGroupFirmware, 8, "Writing flash"},
    {UpdateExecutorTaskStageGroupFirmware, 7, "Validating flash"},
    {UpdateExecutorTaskStageGroup917Radio, 149, "Writing 917 Radio FW"},
    {UpdateExecutorTaskStageGroup917Radio, 52, "Installing 917 Radio FW"},
    {UpdateExecutorTaskStageGroup917, 54, "Writing 917 FW"},
    {UpdateExecutorTaskStageGroup917, 19, "Installing 917 FW"},
    {UpdateExecutorTaskStageGroupResources, 21, "Cleaning up files"},
    {UpdateExecutorTaskStageGroupResources, 14, "Cleaning up folders"},
    {UpdateExecutorTaskStageGroupResources, 73, "Extracting resources"},
    {UpdateExecutorTaskStageGroupMisc, 1, "Restarting..."},
    {UpdateExecutorTaskStageGroupMisc, 1, "Error"},
};

struct ErrorDetail {
    uint8_t stage;
    uint8_t min;
    uint8_t max;
    const char* text;
};

// Searched in order; bounds inclusive.
constexpr ErrorDetail update_task_error_detail_table[] = {
    {1, 0, 9, "HW version mismatch"},
    {1, 10, 19, "Manifest pointer error"},
    {1, 20, 34, "Manifest load error"},
    {1, 35, 44, "Invalid manifest"},
    {1, 55, 64, "No DFU file"},
    {1, 65, 74, "No 917 FW file"},
    {1, 75, 84, "No NWP FW file"},
    {1, 85, 100, "No Resources file"},
    {7, 0, 100, "917 FW write error"},
    {8, 0, 100, "917 FW install error"},
    {5, 0, 100, "NWP write error"},
    {6, 0, 100, "NWP install error"},
    {2, 0, 0, "Failed to open DFU file"},
    {2, 1, 97, "DFU file read error"},
    {2, 98, 100, "DFU file CRC mismatch"},
    {3, 0, 100, "Flash write error"},
    {4, 0, 100, "Flash compare error"},
    {9, 0, 100, "SD cleanup error"},
    {10, 0, 100, "SD rmdir error"},
    {11, 0, 100, "SD unpack error"},
};

// Indexes the table unchecked, so callers keep `stage` below MAX. Group Misc is 0 and fails the
// mask test for every set, so "Restarting..." and "Error" add no points.
bool selected(uint8_t groups, uint8_t stage) { return (kStages[stage].group & groups) != 0; }

}  // namespace

uint8_t update_task_stage_weight(uint8_t stage) {
    return stage < UpdateExecutorTaskStageMAX ? kStages[stage].weight : 0;
}

uint8_t update_task_stage_group(uint8_t stage) {
    return stage < UpdateExecutorTaskStageMAX ? kStages[stage].group : 0;
}

const char* update_task_stage_text(uint8_t stage) {
    return stage < UpdateExecutorTaskStageMAX ? kStages[stage].text : "";
}

const char* update_task_error_detail(uint8_t stage, uint8_t progress) {
    for (const ErrorDetail& row : update_task_error_detail_table) {
        if (row.stage == stage && progress >= row.min && progress <= row.max) {
            return row.text;
        }
    }
    // Reached for manifest percentages 45 to 54, which no row covers, and for stages without rows,
    // such as Completed.
    return "Unknown error";
}

uint32_t update_task_points_before(uint8_t groups, uint8_t stage) {
    uint32_t points = 0;
    for (uint8_t i = 0; i < stage && i < UpdateExecutorTaskStageMAX; i++) {
        if (selected(groups, i)) points += kStages[i].weight;
    }
    return points;
}

uint32_t update_task_total_points(uint8_t groups) {
    return update_task_points_before(groups, UpdateExecutorTaskStageMAX);
}

UpdateTaskReport update_task_progress_apply(UpdateExecutorTaskState* state, uint8_t stage,
                                            uint8_t progress, uint8_t* error_stage,
                                            uint8_t* error_progress) {
    UpdateTaskReport report = UpdateTaskReportProgress;
    if (stage == UpdateExecutorTaskStageProgress) {
        state->stage_progress = progress;
    } else if (stage > UpdateExecutorTaskStageCompleted) {
        // The first error wins: state->stage must still name the failing stage here, and a second
        // report would find only the error stage.
        if (state->stage > UpdateExecutorTaskStageCompleted) return UpdateTaskReportIgnored;
        *error_stage = state->stage;
        *error_progress = state->stage_progress;
        // The error report's own `progress` is not stored. The detail depends on the last
        // percentage the stage reported before failing, so changing those reports changes the
        // message.
        state->stage = stage;
        report = UpdateTaskReportError;
    } else {
        state->stage = stage;
        // Recomputed from the table, not accumulated, so a skipped or repeated stage cannot skew
        // the sum.
        if (stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
            state->completed_stages_points = update_task_points_before(state->groups, stage);
        }
        state->stage_progress = progress;
        report = UpdateTaskReportNewStage;
    }

    // Avoids a division by zero while no total is set.
    if (state->total_progress_points == 0) {
        state->overall_progress = 1;
    } else if (stage <= UpdateExecutorTaskStageResourcesFileUnpack) {
        // With groups Firmware and Resources the total is 136. Flash writing at 50 gives 13 + 8 *
        // 50 / 100 = 17 points, and 1700 / 136 is shown as 12.
        uint32_t done = state->completed_stages_points +
                        static_cast<uint32_t>(kStages[state->stage].weight) * progress / 100;
        uint32_t overall = done * 100 / state->total_progress_points;
        // The cap matters when the current stage's group is not selected: its weight is added here
        // but missing from the total.
        state->overall_progress = static_cast<uint8_t>(overall > 100 ? 100 : overall);
    }
    return report;
}
