/*
 * Builds, refreshes and removes the widget trees of three updater screens, each with one tree
 * under a front parent and one under a back parent. The enter functions store the top containers,
 * and any widgets needed later, in the caller's scene struct. install_scene_update then writes
 * through those pointers, so it is valid only between enter and exit. The exit functions free just
 * the top containers and count on the children going with their parents.
 */
#include "update_scenes.h"

#include <gui/modules/builtin_images.h>

// Asset paths as the storage API sees them; in the harness they are looked up below its asset
// root.
#define FONT_SMALL "/ext/apps_assets/shared/fonts/tind_regular_5.font"
#define FONT_DETAIL "/ext/apps_assets/shared/fonts/tind_regular_7.font"
#define FONT_LARGE "/ext/apps_assets/shared/fonts/tind_regular_9.font"
#define CHECK_FRONT "/ext/apps_assets/shared/images/checkmark_front_8x8.image"
#define CHECK_BACK "/ext/apps_assets/shared/images/checkmark_back_11x11.image"

static const Color kGrey = {0x88, 0x88, 0x88, 0xFF};

// The label belongs to its parent, so callers keep the returned pointer only if they need to
// change the label.
static Label* text(Widget* parent, const char* font, const char* str) {
    Label* l = label_alloc(parent);
    label_set_font(l, font);
    label_set_text(l, str);
    return l;
}

void install_scene_enter(InstallScene* s, Widget* front, Widget* back) {
    // Front: a row with the title, the percentage and the fader, then the bar.
    s->front_layout = flex_layout_alloc(front, FlexLayoutTypeColumn);
    // Heights have to fit the 16 rows of the front display: row 9, spacing 1 and bar 4 make 14.
    flex_layout_set_spacing(s->front_layout, 1);
    FlexLayout* row = flex_layout_alloc(flex_layout_get_base(s->front_layout), FlexLayoutTypeRow);
    widget_set_height(flex_layout_get_base(row), 9);
    Label* title = text(flex_layout_get_base(row), FONT_SMALL, "Installing update");
    widget_set_size_content(label_get_base(title));
    // The title takes the width that is left over, while the percentage, with a grow of 0, keeps
    // the width of its text. That holds the percentage at the right end of the row.
    flex_layout_set_child_widget_grow(row, label_get_base(title), 1);
    s->front_percent_label = text(flex_layout_get_base(row), FONT_SMALL, "0%");
    widget_set_size_content(label_get_base(s->front_percent_label));
    flex_layout_set_child_widget_grow(row, label_get_base(s->front_percent_label), 0);
    // Created after the title so that it is drawn on top of it. It floats, so it takes up no room
    // in the row.
    s->front_fader = overlap_fader_alloc(flex_layout_get_base(row));
    widget_set_width(overlap_fader_get_base(s->front_fader), 10);
    // Covers the 10 px just left of the percentage, where a long title fades out instead of
    // running up against the digits.
    overlap_fader_align_to(s->front_fader, label_get_base(s->front_percent_label),
                           OverlapFaderSideLeft);
    s->front_progress_bar = progress_bar_alloc(flex_layout_get_base(s->front_layout));
    widget_set_height(progress_bar_get_base(s->front_progress_bar), 4);

    // Back: title row, bar and detail row stacked at the bottom.
    s->back_layout = flex_layout_alloc(back, FlexLayoutTypeColumn);
    flex_layout_set_align(s->back_layout, FlexLayoutAlignEnd, FlexLayoutAlignStart,
                          FlexLayoutAlignCenter);
    // The side padding leaves 148 - 2 - 2 = 144 px of the back main layer for the title row and
    // the bar.
    widget_set_padding(flex_layout_get_base(s->back_layout), 2, 2, 0, 0);
    FlexBox* title_row = flex_box_alloc(flex_layout_get_base(s->back_layout));
    flex_box_set_flow(title_row, FlexBoxFlowRow);
    flex_box_set_align(title_row, FlexBoxAlignStart, FlexBoxAlignEnd);
    flex_box_set_spacing(title_row, 4);
    widget_set_margin(flex_box_get_base(title_row), 0, 0, 0, 7);
    Image* icon = image_alloc(flex_box_get_base(title_row));
    image_set_source_dsc(icon, &I_install_back_12x12);
    widget_set_padding(image_get_base(icon), 0, 0, 0, 1);
    text(flex_box_get_base(title_row), FONT_LARGE, "Installing update");
    s->back_percent_label = text(flex_box_get_base(title_row), FONT_LARGE, "0%");
    // Taken out of the row's flow so that it can sit at the right edge while the icon and title
    // stay packed at the left; the row spacing of 4 does not apply to it.
    widget_set_ignore_layout(label_get_base(s->back_percent_label), true);
    widget_set_align(label_get_base(s->back_percent_label), AlignRightMid);
    s->back_progress_bar = progress_bar_alloc(flex_layout_get_base(s->back_layout));
    widget_set_height(progress_bar_get_base(s->back_progress_bar), 6);
    widget_set_margin(progress_bar_get_base(s->back_progress_bar), 0, 0, 0, 15);
    FlexBox* detail_row = flex_box_alloc(flex_layout_get_base(s->back_layout));
    flex_box_set_flow(detail_row, FlexBoxFlowRow);
    flex_box_set_align(detail_row, FlexBoxAlignCenter, FlexBoxAlignCenter);
    flex_box_set_spacing(detail_row, 3);
    widget_set_padding(flex_box_get_base(detail_row), 0, 0, 0, 8);
    // Starts empty; the first install_scene_update fills in the status.
    s->back_detail_label = text(flex_box_get_base(detail_row), FONT_DETAIL, "");
    label_set_text_color(s->back_detail_label, kGrey);
}

// percent is passed on without clamping, so the caller keeps it between 0 and 100 for texts and
// bars to make sense.
void install_scene_update(InstallScene* s, uint8_t percent, const char* status) {
    label_set_text_fmt(s->front_percent_label, "%u%%", percent);
    label_set_text_fmt(s->back_percent_label, "%u%%", percent);
    progress_bar_set_value(s->front_progress_bar, percent);
    progress_bar_set_value(s->back_progress_bar, percent);
    label_set_text(s->back_detail_label, status);
    // Has to come after the new text: going from "9%" to "10%" widens the label and moves its left
    // edge, and the fader does not follow by itself.
    overlap_fader_realign(s->front_fader);
}

// The pointers in the struct are not cleared, so the scene must be entered again before another
// update.
void install_scene_exit(InstallScene* s) {
    flex_layout_free(s->front_layout);
    flex_layout_free(s->back_layout);
}

void failure_scene_enter(FailureScene* s, Widget* front, Widget* back, const char* status) {
    s->front_box = flex_box_alloc(front);
    flex_box_set_flow(s->front_box, FlexBoxFlowRow);
    flex_box_set_align(s->front_box, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(s->front_box, 2);
    widget_set_align(flex_box_get_base(s->front_box), AlignLeftMid);
    Image* icon = image_alloc(flex_box_get_base(s->front_box));
    // Both failure icons are built-in descriptors and need no image file, unlike the check marks
    // of the success scene.
    image_set_source_dsc(icon, &I_error_front_8x8);
    text(flex_box_get_base(s->front_box), FONT_SMALL, "Update failed");

    s->back_box = flex_box_alloc(back);
    flex_box_set_flow(s->back_box, FlexBoxFlowColumn);
    flex_box_set_align(s->back_box, FlexBoxAlignCenter, FlexBoxAlignCenter);
    widget_set_align(flex_box_get_base(s->back_box), AlignCenter);
    Image* back_icon = image_alloc(flex_box_get_base(s->back_box));
    image_set_source_dsc(back_icon, &I_error_back_11x11);
    widget_set_padding(image_get_base(back_icon), 2, 3, 2, 3);
    Label* title = text(flex_box_get_base(s->back_box), FONT_LARGE, "Update failed");
    // No spacing is set on this box; the margins give the title and the detail line different
    // gaps, 6 and 2.
    widget_set_margin(label_get_base(title), 0, 0, 6, 0);
    // The status is shown as given at entry; this scene has no update function.
    s->back_detail_label = text(flex_box_get_base(s->back_box), FONT_DETAIL, status);
    label_set_text_color(s->back_detail_label, kGrey);
    widget_set_margin(label_get_base(s->back_detail_label), 0, 0, 2, 0);
}

// Frees both boxes, which take the icons and labels with them, including the one back_detail_label
// points to.
void failure_scene_exit(FailureScene* s) {
    flex_box_free(s->front_box);
    flex_box_free(s->back_box);
}

void success_scene_enter(SuccessScene* s, Widget* front, Widget* back) {
    s->front_box = flex_box_alloc(front);
    flex_box_set_flow(s->front_box, FlexBoxFlowRow);
    flex_box_set_align(s->front_box, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(s->front_box, 2);
    widget_set_align(flex_box_get_base(s->front_box), AlignLeftMid);
    // If the file cannot be loaded, the image shows the built-in error picture and the rest of the
    // scene is still built.
    image_set_source(image_alloc(flex_box_get_base(s->front_box)), CHECK_FRONT);
    text(flex_box_get_base(s->front_box), FONT_SMALL, "Update completed");

    s->back_box = flex_box_alloc(back);
    flex_box_set_flow(s->back_box, FlexBoxFlowColumn);
    flex_box_set_align(s->back_box, FlexBoxAlignCenter, FlexBoxAlignCenter);
    // Icon and title are the only two children, so a single spacing value does the work of the
    // margins in the failure scene.
    flex_box_set_spacing(s->back_box, 7);
    widget_set_align(flex_box_get_base(s->back_box), AlignCenter);
    Image* icon = image_alloc(flex_box_get_base(s->back_box));
    image_set_source(icon, CHECK_BACK);
    widget_set_padding(image_get_base(icon), 2, 3, 2, 3);
    text(flex_box_get_base(s->back_box), FONT_LARGE, "Update completed");
}

// The boxes are all the struct holds, so nothing else needs releasing.
void success_scene_exit(SuccessScene* s) {
    flex_box_free(s->front_box);
    flex_box_free(s->back_box);
}
