#include "screens.h"

#include "update_scenes.h"

namespace display_test {

const NamedScreen kGoldenScreens[5] = {
    {"install_0", SceneId::Install, 0},     {"install_37", SceneId::Install, 37},
    {"install_100", SceneId::Install, 100}, {"failure", SceneId::Failure, 0},
    {"success", SceneId::Success, 0},
};

namespace {

bool g_up = false;
SceneId g_scene;
InstallScene g_install;
FailureScene g_failure;
SuccessScene g_success;

void leave() {
    if (!g_up) return;
    switch (g_scene) {
        case SceneId::Install:
            install_scene_exit(&g_install);
            break;
        case SceneId::Failure:
            failure_scene_exit(&g_failure);
            break;
        case SceneId::Success:
            success_scene_exit(&g_success);
            break;
    }
    g_up = false;
}

}  // namespace

void screen_show(Gui* gui, SceneId scene, uint8_t percent) {
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
    Widget* front = gui_layer_get_root_widget(main, GuiDisplayIdFront);
    Widget* back = gui_layer_get_root_widget(main, GuiDisplayIdBack);
    if (g_up && g_scene != scene) leave();
    const bool enter = !g_up;
    g_up = true;
    g_scene = scene;
    switch (scene) {
        case SceneId::Install:
            if (enter) install_scene_enter(&g_install, front, back);
            install_scene_update(&g_install, percent, "Installing resources");
            break;
        case SceneId::Failure:
            if (enter) failure_scene_enter(&g_failure, front, back, "No DFU file #[1-55]");
            break;
        case SceneId::Success:
            if (enter) success_scene_enter(&g_success, front, back);
            break;
    }
}

}  // namespace display_test
