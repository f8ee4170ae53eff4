// Install scene: "Installing update" with the percentage and a progress bar
// on both displays, and the task's status text below the back display's bar.
#include <gui/modules/builtin_images.h>
#include <gui/modules/image.h>
#include <update_executor/update_executor_i.h>

#include "update_executor_scene.h"

namespace {

// Both the builders and the event handler work on this one struct, so the labels and bars stored
// on entry are the ones updated later.
UpdateExecutorInstallScene* scene_data(UpdateExecutor* executor) {
    return static_cast<UpdateExecutorInstallScene*>(
        scene_manager_get_scene_data(executor->scene_manager, UpdateExecutorSceneIdxInstall));
}

// A row of 9 pixels with the title and the percentage, the fader on the
// percentage's left side; then a bar of 4 pixels.
void build_front(UpdateExecutorInstallScene* scene, Widget* container) {
    scene->front_layout = flex_layout_alloc(container, FlexLayoutTypeColumn);
    // The row of 9, the gap of 1 and the bar of 4 make a front layout 14 pixels high.
    flex_layout_set_spacing(scene->front_layout, 1);
    Widget* layout = flex_layout_get_base(scene->front_layout);

    FlexLayout* row = flex_layout_alloc(layout, FlexLayoutTypeRow);
    Widget* row_base = flex_layout_get_base(row);
    widget_set_height(row_base, 9);
    Label* title =
        update_executor_scene_text(row_base, UPDATE_EXECUTOR_FONT_SMALL, "Installing update");
    widget_set_size_content(label_get_base(title));
    // The title takes the width that the percentage leaves over, and the percentage (grow 0) keeps
    // the width of its text. This holds the percentage at the right end of the row, and a longer
    // number grows to the left, towards the title.
    flex_layout_set_child_widget_grow(row, label_get_base(title), 1);
    scene->front_percent_label =
        update_executor_scene_text(row_base, UPDATE_EXECUTOR_FONT_SMALL, "0%");
    widget_set_size_content(label_get_base(scene->front_percent_label));
    flex_layout_set_child_widget_grow(row, label_get_base(scene->front_percent_label), 0);
    scene->front_fader = overlap_fader_alloc(row_base);
    widget_set_width(overlap_fader_get_base(scene->front_fader), 10);
    // The fader is placed against the label as it is now, showing "0%". It has to be realigned
    // whenever the text changes width, which the event handler does.
    overlap_fader_align_to(scene->front_fader, label_get_base(scene->front_percent_label),
                           OverlapFaderSideLeft);

    scene->front_progress_bar = progress_bar_alloc(layout);
    widget_set_height(progress_bar_get_base(scene->front_progress_bar), 4);
}

// Stacked at the bottom: the title row with the icon and the percentage at
// its right end, the bar, and the detail row.
void build_back(UpdateExecutorInstallScene* scene, Widget* container) {
    scene->back_layout = flex_layout_alloc(container, FlexLayoutTypeColumn);
    flex_layout_set_align(scene->back_layout, FlexLayoutAlignEnd, FlexLayoutAlignStart,
                          FlexLayoutAlignCenter);
    Widget* layout = flex_layout_get_base(scene->back_layout);
    widget_set_padding(layout, 2, 2, 0, 0);

    FlexBox* title_row = flex_box_alloc(layout);
    flex_box_set_flow(title_row, FlexBoxFlowRow);
    flex_box_set_align(title_row, FlexBoxAlignStart, FlexBoxAlignEnd);
    flex_box_set_spacing(title_row, 4);
    Widget* title_base = flex_box_get_base(title_row);
    widget_set_margin(title_base, 0, 0, 0, 7);
    Image* icon = image_alloc(title_base);
    image_set_source_dsc(icon, &I_install_back_12x12);
    widget_set_padding(image_get_base(icon), 0, 0, 0, 1);
    update_executor_scene_text(title_base, UPDATE_EXECUTOR_FONT_LARGE, "Installing update");
    scene->back_percent_label =
        update_executor_scene_text(title_base, UPDATE_EXECUTOR_FONT_LARGE, "0%");
    // The percentage is taken out of the row's flow so that its changing width cannot shift the
    // icon and the title. The row then no longer places it, hence the alignment of its own below.
    widget_set_ignore_layout(label_get_base(scene->back_percent_label), true);
    widget_set_align(label_get_base(scene->back_percent_label), AlignRightMid);

    scene->back_progress_bar = progress_bar_alloc(layout);
    widget_set_height(progress_bar_get_base(scene->back_progress_bar), 6);
    widget_set_margin(progress_bar_get_base(scene->back_progress_bar), 0, 0, 0, 15);

    FlexBox* detail_row = flex_box_alloc(layout);
    flex_box_set_flow(detail_row, FlexBoxFlowRow);
    flex_box_set_align(detail_row, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(detail_row, 3);
    widget_set_padding(flex_box_get_base(detail_row), 0, 0, 0, 8);
    // Starts empty because the scene is first entered before the update task is even allocated;
    // the first report fills it in.
    scene->back_detail_label =
        update_executor_scene_text(flex_box_get_base(detail_row), UPDATE_EXECUTOR_FONT_DETAIL, "");
    label_set_text_color(scene->back_detail_label, kUpdateExecutorDetailColor);
}

}  // namespace

// Both displays start at "0%" whatever executor->update_percent holds. A caller that switches to
// this scene has to send an event afterwards to show the real values, as the progress callback
// does.
void update_executor_scene_install_on_enter(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorInstallScene* scene = scene_data(executor);
    gui_lock(executor->gui);
    build_front(scene, executor->front_container);
    build_back(scene, executor->back_container);
    gui_unlock(executor->gui);
}

void update_executor_scene_install_on_exit(void* context) {
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorInstallScene* scene = scene_data(executor);
    gui_lock(executor->gui);
    // Only the two outer layouts are freed by name. The rows, the titles and the icon were created
    // beneath them and have no field in the scene data.
    flex_layout_free(scene->front_layout);
    flex_layout_free(scene->back_layout);
    gui_unlock(executor->gui);
    *scene = UpdateExecutorInstallScene{};
}

// Every event is taken as a new report: percentages, bars and the status.
bool update_executor_scene_install_on_event(const SceneManagerEvent* event, void* context) {
    (void)event;
    auto* executor = static_cast<UpdateExecutor*>(context);
    UpdateExecutorInstallScene* scene = scene_data(executor);
    // Read ahead of the lock: the progress callback stores the percentage and the status and then
    // sends this event from the same thread, so neither changes while the handler runs.
    const unsigned percent = executor->update_percent;
    gui_lock(executor->gui);
    label_set_text_fmt(scene->front_percent_label, "%u%%", percent);
    label_set_text_fmt(scene->back_percent_label, "%u%%", percent);
    // The bars get the plain percentage. No range is set when they are built, so this relies on
    // the progress bar's default range.
    progress_bar_set_value(scene->front_progress_bar, static_cast<int32_t>(percent));
    progress_bar_set_value(scene->back_progress_bar, static_cast<int32_t>(percent));
    label_set_text(scene->back_detail_label,
                   executor->update_status != nullptr ? executor->update_status : "");
    // Has to follow the new text: going from "9%" to "10%" widens the label and moves its left
    // edge, and the fader would otherwise stay at the old place.
    overlap_fader_realign(scene->front_fader);
    gui_unlock(executor->gui);
    return true;
}
