// Golden pictures of the update executor's scenes on both displays, the
// scenes' own code driven through the scene manager as the executor drives
// it, compared pixel for pixel with the committed PNGs.
#include <gtest/gtest.h>
#include <update_executor/scenes/update_executor_scene.h>
#include <update_executor/update_executor_i.h>

#include <filesystem>

#include "gui_harness.h"

namespace fs = std::filesystem;

namespace {

class Screens : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness& h = GuiHarness::get();
        // The spinners the update installs, at their place on the card.
        const fs::path animations = asset_root() + "/ext/apps_assets/shared/animations";
        fs::create_directories(animations);
        for (const char* name : {"spinner_front_8x8.anim", "spinner_back_16x16.anim"}) {
            fs::copy_file(fs::path(T36_UI_ASSET_DIR) / "animations" / name, animations / name,
                          fs::copy_options::overwrite_existing);
        }
        lv_lock();
        executor_.front_container = widget_alloc(h.root(LayerMain, GuiDisplayIdFront));
        executor_.back_container = widget_alloc(h.root(LayerMain, GuiDisplayIdBack));
        lv_unlock();
        executor_.scene_manager = scene_manager_alloc(update_executor_internal_scenes,
                                                      UpdateExecutorSceneIdxsCount, &executor_);
        scene_manager_next_scene(executor_.scene_manager, UpdateExecutorSceneIdxInstall);
    }
    void TearDown() override {
        scene_manager_free(executor_.scene_manager);
        lv_lock();
        widget_free(executor_.front_container);
        widget_free(executor_.back_container);
        lv_unlock();
        GuiHarness::get().render();
    }
    // What the progress callback does with a report.
    void report(uint32_t scene, const char* status, uint8_t percent) {
        executor_.update_status = status;
        executor_.update_percent = percent;
        if (scene_manager_get_current_scene_id(executor_.scene_manager) != scene) {
            scene_manager_replace_current_scene(executor_.scene_manager, scene);
        }
        scene_manager_handle_custom_event(executor_.scene_manager, 0);
    }
    void expect_screens(const std::string& name) {
        GuiHarness& h = GuiHarness::get();
        h.render();
        EXPECT_EQ("", golden_compare(name + "_front", h.picture(GuiDisplayIdFront)));
        EXPECT_EQ("", golden_compare(name + "_back", h.picture(GuiDisplayIdBack)));
    }
    UpdateExecutor executor_{};
};

// The percentages and the update task's own status texts.
struct InstallCase {
    uint8_t percent;
    const char* status;
    const char* name;
};

class InstallScreens : public Screens, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallScreens, MatchGolden) {
    report(UpdateExecutorSceneIdxInstall, GetParam().status, GetParam().percent);
    expect_screens(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Percent, InstallScreens,
                         ::testing::Values(InstallCase{0, "Loading update manifest", "install_0"},
                                           InstallCase{37, "Writing flash", "install_37"},
                                           InstallCase{100, "Extracting resources", "install_100"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reports as the task sends them, most with nothing new to show: those
// redraw nothing, and the screens reached step by step are the golden ones.
TEST_F(Screens, RepeatedReportsRedrawNothingAndStepsEndOnTheGoldenScreens) {
    GuiHarness& h = GuiHarness::get();
    const struct {
        uint8_t percent;
        std::string status;  // a buffer of its own, as each report's text
        bool redraws;
    } steps[] = {
        {0, "Loading update manifest", true}, {0, "Loading update manifest", false},
        {12, "Writing flash", true},          {12, "Writing flash", false},
        {37, "Writing flash", true},          {37, "Writing flash", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.percent) + " " + step.status);
        h.render();
        h.reset_flush_stats();
        report(UpdateExecutorSceneIdxInstall, step.status.c_str(), step.percent);
        h.render();
        const uint32_t flushes = h.flush_count(GuiDisplayIdFront) + h.flush_count(GuiDisplayIdBack);
        EXPECT_EQ(step.redraws, flushes > 0);
    }
    expect_screens("install_37");
}

// One failure per stage group, with the task's error text and stage code.
struct FailureCase {
    const char* status;
    const char* name;
};

class FailureScreens : public Screens, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureScreens, MatchGoldenAndIgnoreLaterEvents) {
    report(UpdateExecutorSceneIdxInstall, "Loading update manifest", 12);
    report(UpdateExecutorSceneIdxFailure, GetParam().status, 12);
    expect_screens(GetParam().name);
    // A later event leaves the text the scene was entered with.
    report(UpdateExecutorSceneIdxFailure, "Error", 13);
    expect_screens(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    StageGroup, FailureScreens,
    ::testing::Values(FailureCase{"Manifest pointer error\n#[1-15]", "failure_manifest"},
                      FailureCase{"Flash write error\n#[3-42]", "failure_firmware"},
                      FailureCase{"NWP write error\n#[5-8]", "failure_siwx917"},
                      FailureCase{"SD unpack error\n#[11-64]", "failure_resources"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Screens, SuccessShowsTheCheckmarksFromTheCard) {
    report(UpdateExecutorSceneIdxInstall, "Extracting resources", 99);
    scene_manager_replace_current_scene(executor_.scene_manager, UpdateExecutorSceneIdxSuccess);
    expect_screens("success");
}

TEST_F(Screens, RebootSpinnersTurn) {
    scene_manager_replace_current_scene(executor_.scene_manager, UpdateExecutorSceneIdxSuccess);
    scene_manager_replace_current_scene(executor_.scene_manager, UpdateExecutorSceneIdxReboot);
    GuiHarness& h = GuiHarness::get();
    // The players draw their first frame at the first timer run.
    h.advance(10);
    expect_screens("reboot_0");
    const Picture front = h.picture(GuiDisplayIdFront);
    const Picture back = h.picture(GuiDisplayIdBack);
    // The front spinner plays at 8 frames a second, the back one at 12.
    h.advance(250);
    expect_screens("reboot_1");
    EXPECT_NE(front.rgba, h.picture(GuiDisplayIdFront).rgba);
    EXPECT_NE(back.rgba, h.picture(GuiDisplayIdBack).rgba);
}

}  // namespace
