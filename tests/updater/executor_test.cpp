// The update executor's progress callback on the board, with the GUI and
// both display services: which scene each report brings, that the failure
// stays whatever comes after it, that the completed report's waits leave
// the GUI lock free (the reboot scene's spinner turns on the back glass),
// and the load-error picture where the card lacks a checkmark or spinner.
#include <gtest/gtest.h>
#include <sim/cpu.h>
#include <toka/core/kernel.h>
#include <update_executor/scenes/update_executor_scene.h>
#include <update_executor/update_executor_i.h>

#include <set>
#include <string>
#include <vector>

#include "display_board.h"

using namespace display_test;

namespace {

std::vector<uint8_t> back_frame(Gui* gui) {
    gui_lock(gui);
    const uint8_t* f = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    std::vector<uint8_t> frame(f, f + 160 * 80);
    gui_unlock(gui);
    return frame;
}

uint32_t scene_of(UpdateExecutor* executor) {
    return scene_manager_get_current_scene_id(executor->scene_manager);
}

TEST(UpdateExecutor, ReportsAfterAFailureLeaveTheFailureScene) {
    Spec spec;
    spec.body = [](Gui* gui) {
        UpdateExecutor* executor = update_executor_alloc_screens();
        EXPECT_EQ(scene_of(executor), UpdateExecutorSceneIdxInstall);
        update_executor_task_on_progress("Writing flash", UpdateExecutorTaskStageFlashWrite, 37,
                                         executor);
        EXPECT_EQ(scene_of(executor), UpdateExecutorSceneIdxInstall);
        update_executor_task_on_progress("Flash write error\n#[3-37]", UpdateExecutorTaskStageError,
                                         37, executor);
        EXPECT_EQ(scene_of(executor), UpdateExecutorSceneIdxFailure);
        toka_delay_ms(100);
        const std::vector<uint8_t> failure = back_frame(gui);
        // A stage, a percentage and a second error, each of which would
        // change the install scene.
        update_executor_task_on_progress("Validating flash", UpdateExecutorTaskStageFlashValidate,
                                         60, executor);
        update_executor_task_on_progress("Validating flash", UpdateExecutorTaskStageProgress, 61,
                                         executor);
        update_executor_task_on_progress("Flash compare error\n#[4-61]",
                                         UpdateExecutorTaskStageError, 61, executor);
        EXPECT_EQ(scene_of(executor), UpdateExecutorSceneIdxFailure);
        toka_delay_ms(100);
        EXPECT_EQ(back_frame(gui), failure) << "the failure screen changed";
    };
    EXPECT_TRUE(boot(spec));
}

TEST(UpdateExecutor, CompletedReportShowsSuccessThenTheTurningSpinner) {
    static std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pictures;
    static DisplayModels* models;
    static uint64_t completed, returned;
    Spec spec;
    spec.card_image = ui_asset_card(T36_EXECUTOR_OUT_DIR, "executor_card.img");
    spec.before = [](DisplayModels& m) {
        models = &m;
        m.panel.on_change(
            [](uint64_t cycle) { pictures.emplace_back(cycle, models->panel.picture()); });
    };
    spec.body = [](Gui* gui) {
        (void)gui;
        UpdateExecutor* executor = update_executor_alloc_screens();
        update_executor_task_on_progress("Extracting resources",
                                         UpdateExecutorTaskStageResourcesFileUnpack, 99, executor);
        toka_delay_ms(100);
        completed = sim_now();
        update_executor_task_on_progress("Restarting...", UpdateExecutorTaskStageCompleted, 100,
                                         executor);
        returned = sim_now();
        EXPECT_EQ(scene_of(executor), UpdateExecutorSceneIdxReboot);
    };
    spec.after = [](DisplayModels&, SimOutcome, const std::string&) {
        const uint64_t ms = sim_ms_to_cycles(1);
        const double held = static_cast<double>(returned - completed) / static_cast<double>(ms);
        EXPECT_GE(held, 2500 + 3000);
        EXPECT_LE(held, 2500 + 3000 + 40);
        // The success scene: one picture for its 2.5 s; then the reboot
        // scene, whose spinner keeps changing the glass until the callback
        // returns.
        // Pictures kept as strings: GCC 12 at -O3 warns falsely on a set
        // of byte vectors.
        std::set<std::string> success, reboot;
        for (const auto& [cycle, picture] : pictures) {
            if (cycle <= completed) continue;
            const std::string bytes(picture.begin(), picture.end());
            if (cycle < completed + 2400 * ms) success.insert(bytes);
            if (cycle > completed + 2600 * ms && cycle < returned) reboot.insert(bytes);
        }
        EXPECT_EQ(success.size(), 1u);
        EXPECT_GE(reboot.size(), 2u) << "the spinner does not turn";
        for (const auto& picture : reboot) EXPECT_EQ(success.count(picture), 0u);
    };
    EXPECT_TRUE(boot(spec));
}

// Without the card's checkmarks and spinners (an empty card slot), the
// success and reboot scenes show the load-error picture (magenta) in their
// place on the front display.
TEST(UpdateExecutor, MissingCheckmarksAndSpinnersShowTheLoadErrorPicture) {
    Spec spec;
    spec.body = [](Gui* gui) {
        UpdateExecutor* executor = update_executor_alloc_screens();
        // The front frame is RGB888 in the library's order: blue, green, red.
        auto magenta_pixels = [gui] {
            gui_lock(gui);
            const uint8_t* f = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
            size_t count = 0;
            for (size_t p = 0; p < 72 * 16; p++) {
                count += f[3 * p] == 0xFF && f[3 * p + 1] == 0x00 && f[3 * p + 2] == 0xFF;
            }
            gui_unlock(gui);
            return count;
        };
        update_executor_task_on_progress("Extracting resources",
                                         UpdateExecutorTaskStageResourcesFileUnpack, 99, executor);
        toka_delay_ms(100);
        EXPECT_EQ(magenta_pixels(), 0u);
        scene_manager_replace_current_scene(executor->scene_manager, UpdateExecutorSceneIdxSuccess);
        toka_delay_ms(100);
        EXPECT_GT(magenta_pixels(), 0u) << "no load-error picture for the checkmark";
        scene_manager_replace_current_scene(executor->scene_manager, UpdateExecutorSceneIdxReboot);
        toka_delay_ms(100);
        EXPECT_GT(magenta_pixels(), 0u) << "no load-error picture for the spinner";
    };
    EXPECT_TRUE(boot(spec));
}

}  // namespace
