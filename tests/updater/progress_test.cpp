// Stage weights, overall percentage and error texts of the update task.
#include <gtest/gtest.h>
#include <update_executor/worker/update_task_progress.h>

namespace {

// Used where the whole task should count. The test below puts these five groups at 410 points, of
// which firmware takes 28, resources 108 and preparation 0, which leaves 274 for the two 917
// groups together.
constexpr uint8_t kAllGroups =
    UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupFirmware |
    UpdateExecutorTaskStageGroup917Radio | UpdateExecutorTaskStageGroup917 |
    UpdateExecutorTaskStageGroupResources;

// The state starts zeroed, so no stage has been entered and the overall is 0. The total is
// computed from the same groups that are stored, because the percentage divides by it; the two
// must agree or the expected figures below no longer hold.
UpdateExecutorTaskState state_with(uint8_t groups) {
    UpdateExecutorTaskState state{};
    state.groups = groups;
    state.total_progress_points = update_task_total_points(groups);
    return state;
}

// Feeds one report into the state and drops the two error outputs, so a test that needs them calls
// update_task_progress_apply itself. The state carries over from call to call: a stage is entered
// first, and UpdateExecutorTaskStageProgress then moves the percentage within it.
UpdateTaskReport report(UpdateExecutorTaskState& state, uint8_t stage, uint8_t progress) {
    uint8_t error_stage = 0, error_progress = 0;
    return update_task_progress_apply(&state, stage, progress, &error_stage, &error_progress);
}

TEST(UpdateProgress, TotalsOfTheSelectedGroups) {
    EXPECT_EQ(update_task_total_points(kAllGroups), 410u);
    // Preparation alone gives a total of 0, the divisor that the percentage has to do without;
    // OneWhileTheTotalIsUnknown covers what is shown then.
    EXPECT_EQ(update_task_total_points(UpdateExecutorTaskStageGroupPrepare), 0u);
    EXPECT_EQ(update_task_total_points(UpdateExecutorTaskStageGroupPrepare |
                                       UpdateExecutorTaskStageGroupFirmware),
              28u);
    EXPECT_EQ(update_task_total_points(UpdateExecutorTaskStageGroupPrepare |
                                       UpdateExecutorTaskStageGroupResources),
              108u);
}

// Expected values are rounded down: stage 11 at 99 with all groups gives 409 x 100 / 410 = 99.75,
// shown as 99, so the bar does not reach 100 early.
TEST(UpdateProgress, OverallPercentageFollowsTheWeights) {
    struct Case {
        uint8_t groups;
        uint8_t stage;
        uint8_t progress;
        uint8_t overall;
    };
    const uint8_t fw_res = UpdateExecutorTaskStageGroupPrepare |
                           UpdateExecutorTaskStageGroupFirmware |
                           UpdateExecutorTaskStageGroupResources;
    // In the last row only resources carry weight. Stages 9 and 10 make up 35 of the 108 points,
    // so entering stage 11 shows 35 x 100 / 108 = 32.
    const Case cases[] = {
        {kAllGroups, 3, 50, 4},    // (13 + 4) x 100 / 410
        {kAllGroups, 1, 100, 0},   // the manifest stage weighs nothing
        {kAllGroups, 11, 99, 99},  // (337 + 72) x 100 / 410
        {fw_res, 9, 0, 20},        // 28 x 100 / 136
        {fw_res, 11, 0, 46},       // stages 9 and 10 count as done once 11 begins
        {UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupResources, 11, 0, 32},
    };
    for (const Case& c : cases) {
        // A new state for each row, since weights counted in an earlier row would otherwise carry
        // over.
        UpdateExecutorTaskState state = state_with(c.groups);
        EXPECT_EQ(report(state, c.stage, 0), UpdateTaskReportNewStage);
        report(state, UpdateExecutorTaskStageProgress, c.progress);
        EXPECT_EQ(state.overall_progress, c.overall)
            << "groups " << int(c.groups) << " stage " << int(c.stage) << " at " << int(c.progress);
    }
}

// A zeroed state has a total of 0, so there is nothing to divide by. The overall is then held at 1
// whatever the stage's own progress is, here 35.
TEST(UpdateProgress, OneWhileTheTotalIsUnknown) {
    UpdateExecutorTaskState state{};
    report(state, UpdateExecutorTaskStageReadManifest, 0);
    report(state, UpdateExecutorTaskStageProgress, 35);
    EXPECT_EQ(state.overall_progress, 1);
    // Nothing selected: the total stays 0 and the overall 1 to the end.
    state.groups = UpdateExecutorTaskStageGroupPrepare;
    report(state, UpdateExecutorTaskStageCompleted, 100);
    EXPECT_EQ(state.overall_progress, 1);
}

// Completion changes the stage but does not lift the overall to 100, although the report itself
// carries 100.
TEST(UpdateProgress, CompletionKeepsTheLastOverall) {
    UpdateExecutorTaskState state = state_with(kAllGroups);
    report(state, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    report(state, UpdateExecutorTaskStageProgress, 50);
    const uint8_t last = state.overall_progress;
    // Without this the equality below would prove nothing: a last value of 100 would also match a
    // completion that forces 100.
    ASSERT_LT(last, 100);
    EXPECT_EQ(report(state, UpdateExecutorTaskStageCompleted, 100), UpdateTaskReportNewStage);
    EXPECT_EQ(state.overall_progress, last);
    EXPECT_EQ(state.stage, UpdateExecutorTaskStageCompleted);
}

// The error report carries no position of its own. The stage and progress reached before it are
// handed out as the error's place, here 1 and 55, the pair that the table below turns into "No DFU
// file".
TEST(UpdateProgress, ErrorReportTakesTheFailingStageAndOnlyOnce) {
    UpdateExecutorTaskState state =
        state_with(UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupFirmware);
    report(state, UpdateExecutorTaskStageReadManifest, 0);
    report(state, UpdateExecutorTaskStageProgress, 55);
    const uint8_t overall = state.overall_progress;
    uint8_t error_stage = 0, error_progress = 0;
    EXPECT_EQ(update_task_progress_apply(&state, UpdateExecutorTaskStageError, 0, &error_stage,
                                         &error_progress),
              UpdateTaskReportError);
    EXPECT_EQ(error_stage, 1);
    EXPECT_EQ(error_progress, 55);
    EXPECT_EQ(state.stage, UpdateExecutorTaskStageError);
    // The 0 passed with the error does not overwrite the 55 already reached.
    EXPECT_EQ(state.stage_progress, 55);
    EXPECT_EQ(state.overall_progress, overall);
    // A second error is ignored, so the place of the first failure stays in the state.
    EXPECT_EQ(report(state, UpdateExecutorTaskStageError, 0), UpdateTaskReportIgnored);
}

// The rows sit on both sides of the limits where the text changes: in stage 1, 9 is still a
// hardware mismatch and 10 a pointer error; in stage 2, 97 is a read error and 98 a CRC mismatch.
// Values between known steps, such as 45 and 54, and stages without errors, such as 12, give
// "Unknown error".
TEST(UpdateProgress, ErrorDetailTable) {
    struct Case {
        uint8_t stage;
        uint8_t progress;
        const char* text;
    };
    const Case cases[] = {
        {1, 5, "HW version mismatch"},     {1, 9, "HW version mismatch"},
        {1, 10, "Manifest pointer error"}, {1, 25, "Manifest load error"},
        {1, 35, "Invalid manifest"},       {1, 45, "Unknown error"},
        {1, 54, "Unknown error"},          {1, 55, "No DFU file"},
        {1, 65, "No 917 FW file"},         {1, 75, "No NWP FW file"},
        {1, 90, "No Resources file"},      {1, 100, "No Resources file"},
        {2, 0, "Failed to open DFU file"}, {2, 1, "DFU file read error"},
        {2, 97, "DFU file read error"},    {2, 98, "DFU file CRC mismatch"},
        {3, 0, "Flash write error"},       {4, 100, "Flash compare error"},
        {5, 0, "NWP write error"},         {6, 0, "NWP install error"},
        {7, 3, "917 FW write error"},      {8, 0, "917 FW install error"},
        {9, 0, "SD cleanup error"},        {10, 0, "SD rmdir error"},
        {11, 99, "SD unpack error"},       {12, 100, "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(update_task_error_detail(c.stage, c.progress), c.text)
            << int(c.stage) << "-" << int(c.progress);
    }
}

}  // namespace
