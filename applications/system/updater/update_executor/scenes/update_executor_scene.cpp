#include "update_executor_scene.h"

void update_executor_scene_install_on_enter(void* context);
void update_executor_scene_install_on_exit(void* context);
bool update_executor_scene_install_on_event(const SceneManagerEvent* event, void* context);
void update_executor_scene_failure_on_enter(void* context);
void update_executor_scene_failure_on_exit(void* context);
bool update_executor_scene_failure_on_event(const SceneManagerEvent* event, void* context);
void update_executor_scene_success_on_enter(void* context);
void update_executor_scene_success_on_exit(void* context);
bool update_executor_scene_success_on_event(const SceneManagerEvent* event, void* context);
void update_executor_scene_reboot_on_enter(void* context);
void update_executor_scene_reboot_on_exit(void* context);
bool update_executor_scene_reboot_on_event(const SceneManagerEvent* event, void* context);

namespace {

constexpr Scene kInstall = {
    update_executor_scene_install_on_enter, update_executor_scene_install_on_exit,
    update_executor_scene_install_on_event, sizeof(UpdateExecutorInstallScene)};
constexpr Scene kFailure = {
    update_executor_scene_failure_on_enter, update_executor_scene_failure_on_exit,
    update_executor_scene_failure_on_event, sizeof(UpdateExecutorFailureScene)};
constexpr Scene kSuccess = {
    update_executor_scene_success_on_enter, update_executor_scene_success_on_exit,
    update_executor_scene_success_on_event, sizeof(UpdateExecutorSuccessScene)};
constexpr Scene kReboot = {
    update_executor_scene_reboot_on_enter, update_executor_scene_reboot_on_exit,
    update_executor_scene_reboot_on_event, sizeof(UpdateExecutorRebootScene)};

}  // namespace

const SceneArray update_executor_internal_scenes[UpdateExecutorSceneIdxsCount] = {
    &kInstall, &kFailure, &kSuccess, &kReboot};

Label* update_executor_scene_text(Widget* parent, const char* font_path, const char* text) {
    Label* label = label_alloc(parent);
    label_set_font(label, font_path);
    label_set_text(label, text);
    return label;
}
