// Golden pictures of the updater's screens on both displays, compared pixel
// for pixel with the committed PNGs.
#include <gtest/gtest.h>

#include "gui_harness.h"
#include "update_scenes.h"

namespace {

class Screens : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness& h = GuiHarness::get();
        lv_lock();
        front_ = widget_alloc(h.root(LayerMain, GuiDisplayIdFront));
        back_ = widget_alloc(h.root(LayerMain, GuiDisplayIdBack));
        lv_unlock();
    }
    void TearDown() override {
        lv_lock();
        widget_free(front_);
        widget_free(back_);
        lv_unlock();
        GuiHarness::get().render();
    }
    void expect_screens(const std::string& name) {
        GuiHarness& h = GuiHarness::get();
        h.render();
        EXPECT_EQ("", golden_compare(name + "_front", h.picture(GuiDisplayIdFront)));
        EXPECT_EQ("", golden_compare(name + "_back", h.picture(GuiDisplayIdBack)));
    }
    Widget* front_ = nullptr;
    Widget* back_ = nullptr;
};

struct InstallCase {
    uint8_t percent;
    const char* status;
    const char* name;
};

class InstallScreens : public Screens, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallScreens, MatchGolden) {
    InstallScene scene;
    lv_lock();
    install_scene_enter(&scene, front_, back_);
    install_scene_update(&scene, GetParam().percent, GetParam().status);
    lv_unlock();
    expect_screens(GetParam().name);
    lv_lock();
    install_scene_exit(&scene);
    lv_unlock();
}

INSTANTIATE_TEST_SUITE_P(Percent, InstallScreens,
                         ::testing::Values(InstallCase{0, "Checking update", "install_0"},
                                           InstallCase{37, "Writing firmware", "install_37"},
                                           InstallCase{100, "Copying resources", "install_100"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Screens, FailureMatchesGolden) {
    FailureScene scene;
    lv_lock();
    failure_scene_enter(&scene, front_, back_, "Manifest pointer error\n#[1-15]");
    lv_unlock();
    expect_screens("failure");
    lv_lock();
    failure_scene_exit(&scene);
    lv_unlock();
}

TEST_F(Screens, SuccessMatchesGolden) {
    SuccessScene scene;
    lv_lock();
    success_scene_enter(&scene, front_, back_);
    lv_unlock();
    expect_screens("success");
    lv_lock();
    success_scene_exit(&scene);
    lv_unlock();
}

}  // namespace
