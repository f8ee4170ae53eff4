// The widget base and the view modules: styling per display, input routing,
// scrolling, layouts, the progress bar, fonts of labels and images.
#include <font_registry/font_registry.h>
#include <gtest/gtest.h>
#include <gui/modules/builtin_images.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/image.h>
#include <gui/modules/label.h>
#include <gui/modules/overlap_fader.h>
#include <gui/modules/progress_bar.h>
#include <toka/core/record.h>

#include <functional>

#include "gui_harness.h"

namespace {

// Test classes whose style and input hooks record what ran.
std::vector<std::string> g_calls;
// The answer input_cb gives, so a test can choose whether the event counts as consumed.
bool g_consume = false;

void style_front(const lv_obj_class_t*, Widget*) { g_calls.push_back("front"); }
void style_back(const lv_obj_class_t*, Widget*) { g_calls.push_back("back"); }
bool input_cb(Widget*, const InputEvent*) {
    g_calls.push_back("input");
    return g_consume;
}
// The style hooks stand in display order, front before back; swapping them would style each
// display with the other's hook.
const WidgetClassData kStyled = {input_cb, {style_front, style_back}, nullptr};
// The hooks travel in the class's user data. The instance size has to be that of Widget, because
// the created objects are cast to it.
const lv_obj_class_t styled_class = {&widget_lvgl_class, nullptr, nullptr, nullptr, (void*)&kStyled,
                                     "styled",           0,       0,       0,       0,
                                     sizeof(Widget),     0};
// No hooks of its own: inherits the styled class's.
const lv_obj_class_t derived_class = {
    &styled_class, nullptr, nullptr, nullptr, nullptr, "derived", 0, 0, 0, 0, sizeof(Widget), 0};

// Creates an object of any widget class in LVGL's two steps: the first call allocates it under the
// parent, the second runs the constructors and applies the theme. An object that missed the second
// step would be unstyled.
Widget* create(const lv_obj_class_t* c, Widget* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(c, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Widget*>(obj);
}

// Each test body runs with the LVGL lock held, since it calls the library directly. Tests that
// render release the lock around that call and take it again, because TearDown unlocks once.
class Widgets : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        g_consume = false;
        // Comes before the lock: the first call builds the harness, which initializes LVGL and
        // takes the lock itself.
        GuiHarness::get();
        lv_lock();
    }
    void TearDown() override {
        // Freeing a container removes everything created under it, so tests need not free their
        // widgets and the next test finds the shared layer roots empty.
        for (Widget* w : owned_) widget_free(w);
        lv_unlock();
    }
    // Gives a fresh parent on the main layer of one display; TearDown frees it.
    Widget* container(GuiDisplayId d) {
        Widget* w = widget_alloc(GuiHarness::get().root(LayerMain, d));
        owned_.push_back(w);
        return w;
    }
    std::vector<Widget*> owned_;
};

TEST_F(Widgets, StyleHookOfTheDisplayRunsAtCreationAndIsInherited) {
    struct Case {
        GuiDisplayId display;
        const lv_obj_class_t* cls;
        const char* expected;
    } cases[] = {
        {GuiDisplayIdBack, &styled_class, "back"},
        {GuiDisplayIdFront, &styled_class, "front"},
        {GuiDisplayIdBack, &derived_class, "back"},
    };
    for (const Case& c : cases) {
        Widget* parent = container(c.display);
        // Drops whatever the container's creation may have recorded, so the count below belongs to
        // the tested object alone.
        g_calls.clear();
        create(c.cls, parent);
        // Exactly one call: the hook of the other display must not run, and a class without hooks
        // must find those of its base without running them twice.
        ASSERT_EQ(1u, g_calls.size()) << c.expected;
        EXPECT_EQ(c.expected, g_calls[0]);
    }
}

TEST_F(Widgets, BackWidgetHasBackThemeBeforeCreatorSetsAnything) {
    // The theme's plain-widget text colour differs per display.
    Widget* back = widget_alloc(container(GuiDisplayIdBack));
    Widget* front = widget_alloc(container(GuiDisplayIdFront));
    // lv_color_to_u32 sets the top byte to 0xFF, so the greys compared are AAAAAA on the back and
    // 666666 on the front.
    EXPECT_EQ(0xFFAAAAAAu, lv_color_to_u32(lv_obj_get_style_text_color(&back->base, 0)));
    EXPECT_EQ(0xFF666666u, lv_color_to_u32(lv_obj_get_style_text_color(&front->base, 0)));
}

TEST_F(Widgets, InputReachesEveryChildAndSkipsHiddenWidgets) {
    Widget* parent = container(GuiDisplayIdBack);
    Widget* a = create(&styled_class, parent);
    Widget* b = create(&styled_class, parent);
    create(&styled_class, a);  // grandchild under a
    InputEvent ev{InputKeyOk, InputTypeShort, 0, 1};
    g_calls.clear();
    g_consume = true;
    // Every widget child is offered the event even after one consumed it.
    EXPECT_TRUE(widget_input(parent, &ev));
    // The two calls are a and b. The grandchild has the same hook, so a third entry would mean
    // that the event went further down.
    EXPECT_EQ(2u, g_calls.size());
    g_calls.clear();
    widget_set_visible(a, false);
    EXPECT_TRUE(widget_input(parent, &ev));
    // Hiding a takes it out of the round, and b alone still makes the result true.
    EXPECT_EQ(1u, g_calls.size());  // only b
    widget_set_visible(b, false);
    g_calls.clear();
    // With no visible child left nobody is asked, so the event is not consumed although g_consume
    // is still true.
    EXPECT_FALSE(widget_input(parent, &ev));
    EXPECT_TRUE(g_calls.empty());
    widget_set_visible(parent, false);
    EXPECT_FALSE(widget_input(parent, &ev));
}

TEST_F(Widgets, ShortDownScrollsAnEighthOfTheDisplayOnlyWithScrollbar) {
    Widget* list = container(GuiDisplayIdBack);
    Widget* tall = widget_alloc(list);
    // Taller than the 80 rows of the back display, so there is something to scroll.
    widget_set_height(tall, 200);
    InputEvent down{InputKeyDown, InputTypeShort, 0, 1};
    InputEvent up{InputKeyUp, InputTypeShort, 0, 2};
    // Without a scrollbar the key is neither consumed nor acted on, which leaves it for others to
    // handle.
    EXPECT_FALSE(widget_input(list, &down));
    EXPECT_EQ(0, lv_obj_get_scroll_y(&list->base));
    widget_set_scrollbar_enabled(list, true);
    EXPECT_TRUE(widget_input(list, &down));
    // 80 rows / 8 = 10.
    EXPECT_EQ(10, lv_obj_get_scroll_y(&list->base));
    EXPECT_TRUE(widget_input(list, &up));
    // The first press goes from 10 back to 0. The second is still consumed but cannot move past
    // the start.
    EXPECT_TRUE(widget_input(list, &up));  // bounded at the top
    EXPECT_EQ(0, lv_obj_get_scroll_y(&list->base));
    InputEvent long_down{InputKeyDown, InputTypeLong, 0, 3};
    // The list could still scroll down here, so it is the long press type that makes the event go
    // unused.
    EXPECT_FALSE(widget_input(list, &long_down));
}

TEST_F(Widgets, ColumnLayoutMakesChildrenFullWidth) {
    FlexLayout* col = flex_layout_alloc(container(GuiDisplayIdBack), FlexLayoutTypeColumn);
    widget_set_padding(flex_layout_get_base(col), 2, 2, 0, 0);
    Widget* child = widget_alloc(flex_layout_get_base(col));
    widget_set_height(child, 5);
    // The width is stored as a percentage, so the child follows later changes of the column's
    // width.
    EXPECT_EQ(lv_pct(100), lv_obj_get_style_width(&child->base, 0));
    EXPECT_EQ(144, widget_get_width(child));  // 148 wide main layer less the padding
    FlexLayout* row = flex_layout_alloc(container(GuiDisplayIdFront), FlexLayoutTypeRow);
    Widget* cell = widget_alloc(flex_layout_get_base(row));
    // A row does the same on the other axis: its children get the full height.
    EXPECT_EQ(lv_pct(100), lv_obj_get_style_height(&cell->base, 0));
}

TEST_F(Widgets, ProgressBarFillFollowsValue) {
    ProgressBar* bar = progress_bar_alloc(container(GuiDisplayIdFront));
    lv_obj_t* fill = progress_bar_get_fill(bar);
    progress_bar_set_value(bar, 40);
    EXPECT_EQ(lv_pct(40), lv_obj_get_style_width(fill, 0));
    EXPECT_EQ(lv_pct(100), lv_obj_get_style_height(fill, 0));
    // The pixel width is known only after a layout pass; the style checks above do not need one.
    lv_obj_update_layout(fill);
    // 72 * 40 / 100 = 28.8, cut to 28.
    EXPECT_EQ(28, lv_obj_get_width(fill));  // 40 % of 72
    progress_bar_set_value(bar, -5);
    // Values are not clamped. LVGL encodes negative percentages in a special way, so the next
    // check decodes the stored number and expects -5 again.
    EXPECT_EQ(LV_PCT(-5), lv_obj_get_style_width(fill, 0));
    EXPECT_EQ(-5, LV_COORD_GET_PCT(lv_obj_get_style_width(fill, 0)));
}

TEST_F(Widgets, LabelFontTakenOnceFromRegistryAndGivenBack) {
    FontRegistry* reg = static_cast<FontRegistry*>(toka_record_open(RECORD_FONT_REGISTRY));
    std::string path = "/fonts/label_font.font";
    Label* label = label_alloc(container(GuiDisplayIdBack));
    label_set_font(label, path.c_str());
    // Setting the same path again must not take a second reference, or the count below would be 2
    // and one would remain after the label is freed.
    label_set_font(label, path.c_str());
    // Starts at a value that neither check expects, so the registry has to overwrite it for the
    // test to pass.
    size_t refs = 99;
    ASSERT_TRUE(font_registry_get_entry(reg, path.c_str(), &refs, nullptr));
    EXPECT_EQ(1u, refs);
    // The label must not be showing the built-in tind_regular_5 in place of the font that was
    // asked for.
    EXPECT_NE(&lv_font_tind_regular_5, lv_obj_get_style_text_font(&label_get_base(label)->base, 0));
    label_free(label);
    // The entry outlives its last user: it is still found, with a count of 0.
    ASSERT_TRUE(font_registry_get_entry(reg, path.c_str(), &refs, nullptr));
    EXPECT_EQ(0u, refs);
}

TEST_F(Widgets, LabelTextFormatsAndSizesToContent) {
    Label* label = label_alloc(container(GuiDisplayIdBack));
    label_set_font(label, "/ext/apps_assets/shared/fonts/tind_regular_9.font");
    label_set_text_fmt(label, "%u%%", 37u);
    EXPECT_STREQ("37%", lv_label_get_text(label_get_lvgl_label(label)));
    int32_t w = widget_get_width(label_get_base(label));
    // The expected width is measured with the built-in font, so the font at the asset path has to
    // have the same glyph widths. The 3 is the length of "37%", and 0 adds no letter spacing.
    EXPECT_EQ(lv_text_get_width("37%", 3, &lv_font_tind_regular_9, 0), w);
    EXPECT_EQ(13, widget_get_height(label_get_base(label)));
}

TEST_F(Widgets, MissingImageShowsMagentaCross) {
    Image* image = image_alloc(container(GuiDisplayIdFront));
    EXPECT_FALSE(image_set_source(image, "/ext/no/such.image"));
    // A failed load returns false but still replaces the source, so the image is not left blank.
    EXPECT_EQ(&I_load_error_9x9, lv_image_get_src(image_get_lvgl_image(image)));
    // Moves the picture off the origin; the pixel checks below add the same 3 and 2.
    lv_obj_set_pos(&image_get_base(image)->base, 3, 2);
    // render() takes the lock itself, so it is released here and taken again for the rest of the
    // test.
    lv_unlock();
    GuiHarness::get().render();
    lv_lock();
    Picture p = GuiHarness::get().picture(GuiDisplayIdFront);
    // Packs a pixel as 0xRRGGBB and leaves out alpha.
    auto px = [&](uint32_t x, uint32_t y) {
        const uint8_t* c = &p.rgba[(y * p.w + x) * 4];
        return (uint32_t)c[0] << 16 | c[1] << 8 | c[2];
    };
    EXPECT_EQ(0xFF00FFu, px(3, 2));          // frame corner
    // The picture is 9 by 9, so its centre is 4 px from either edge.
    EXPECT_EQ(0xFF00FFu, px(3 + 4, 2 + 4));  // centre of the cross
    // One across and two down is off both diagonals and inside the frame, so the black background
    // shows.
    EXPECT_EQ(0x000000u, px(3 + 1, 2 + 2));  // inside, off the cross
}

TEST_F(Widgets, OverlapFaderFollowsItsTargetAfterLayoutChanges) {
    FlexLayout* row = flex_layout_alloc(container(GuiDisplayIdFront), FlexLayoutTypeRow);
    Label* title = label_alloc(flex_layout_get_base(row));
    label_set_text(title, "Installing update");
    widget_set_size_content(label_get_base(title));
    // The title takes the free width, so the percentage ends up at the right and its left edge
    // moves when its text gets wider.
    flex_layout_set_child_widget_grow(row, label_get_base(title), 1);
    Label* percent = label_alloc(flex_layout_get_base(row));
    label_set_text(percent, "0%");
    widget_set_size_content(label_get_base(percent));
    OverlapFader* fader = overlap_fader_alloc(flex_layout_get_base(row));
    widget_set_width(overlap_fader_get_base(fader), 10);
    overlap_fader_align_to(fader, label_get_base(percent), OverlapFaderSideLeft);
    lv_obj_t* f = &overlap_fader_get_base(fader)->base;
    lv_obj_t* p = &label_get_base(percent)->base;
    lv_obj_update_layout(f);
    // Coordinates include their last pixel, so x2 + 1 means that the fader touches the target
    // without covering it.
    EXPECT_EQ(p->coords.x1, f->coords.x2 + 1);
    // The one-shot handler has run with that layout and removed itself; later
    // moves of the target need a realignment.
    EXPECT_EQ(0u, lv_obj_get_event_count(&flex_layout_get_base(row)->base));
    label_set_text(percent, "100%");
    lv_obj_update_layout(p);
    // "100%" is wider than "0%", so its left edge has moved while the fader stayed where it was.
    EXPECT_NE(p->coords.x1, f->coords.x2 + 1);
    overlap_fader_realign(fader);
    // The realignment shows in the coordinates only after another layout pass.
    lv_obj_update_layout(f);
    EXPECT_EQ(p->coords.x1, f->coords.x2 + 1);
    // The gradient runs from clear to black towards the target.
    const lv_grad_dsc_t* g = lv_obj_get_style_bg_grad(f, 0);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(LV_GRAD_DIR_HOR, g->dir);
    EXPECT_EQ(0, g->stops[0].opa);
    EXPECT_EQ(255, g->stops[1].opa);
    // Floating keeps the row from placing the fader as one more cell.
    EXPECT_TRUE(lv_obj_has_flag(f, LV_OBJ_FLAG_FLOATING));
}

// Setting what is already shown changes no pixel, so nothing is redrawn:
// the same text from another buffer, the same formatted text, a bar value
// with the same drawn width, a realignment that stays, a style value set
// again. The last cases change pixels and must redraw.
TEST_F(Widgets, OnlyChangesThatShowAreRedrawn) {
    Widget* front = container(GuiDisplayIdFront);
    Label* title = label_alloc(front);
    label_set_text(title, "Installing");
    widget_set_size_content(label_get_base(title));
    Label* percent = label_alloc(front);
    label_set_text_fmt(percent, "%u%%", 37u);
    widget_set_size_content(label_get_base(percent));
    widget_set_align(label_get_base(percent), AlignRightMid);
    OverlapFader* fader = overlap_fader_alloc(front);
    widget_set_width(overlap_fader_get_base(fader), 10);
    overlap_fader_align_to(fader, label_get_base(percent), OverlapFaderSideLeft);
    ProgressBar* bar = progress_bar_alloc(front);
    widget_set_size(progress_bar_get_base(bar), 50, 3);
    progress_bar_set_value(bar, 2);  // 1 pixel of 50
    // A plain LVGL label, without the label module in between, so that the library's own text
    // setters are tested as well.
    lv_obj_t* raw = lv_label_create(&container(GuiDisplayIdBack)->base);
    lv_label_set_text(raw, "abc");
    lv_obj_t* fill = progress_bar_get_fill(bar);
    // Set once here so that the "same colour" case repeats a value that is already there.
    lv_obj_set_style_bg_color(fill, lv_color_hex(0x16A34A), 0);

    GuiHarness& h = GuiHarness::get();
    struct Case {
        const char* name;
        std::function<void()> change;
        bool redraws;
        GuiDisplayId shown = GuiDisplayIdFront;  // where a redraw shows
    };
    // The cases share their widgets and run in this order, each starting from what the one before
    // left. The bar goes from 2 to 3 to 10: on 50 px, 2 % is 1 px and 3 % is 1.5, cut to 1, so
    // only the last step shows. The temporary strings give equal text at another address, so a
    // setter that compared pointers would redraw.
    const Case cases[] = {
        {"same text", [&] { label_set_text(title, std::string("Installing").c_str()); }, false},
        {"same formatted text", [&] { label_set_text_fmt(percent, "%u%%", 37u); }, false},
        {"same text, other buffer", [&] { lv_label_set_text(raw, std::string("abc").c_str()); },
         false},
        {"same text, static buffer", [&] { lv_label_set_text_static(raw, "abc"); }, false},
        {"same text, copied again", [&] { lv_label_set_text(raw, std::string("abc").c_str()); },
         false},
        {"bar width stays", [&] { progress_bar_set_value(bar, 3); }, false},
        {"fader stays", [&] { overlap_fader_realign(fader); }, false},
        {"same colour", [&] { lv_obj_set_style_bg_color(fill, lv_color_hex(0x16A34A), 0); }, false},
        {"new text", [&] { label_set_text_fmt(percent, "%u%%", 38u); }, true},
        {"wider bar", [&] { progress_bar_set_value(bar, 10); }, true},
        {"other text", [&] { lv_label_set_text(raw, "abd"); }, true, GuiDisplayIdBack},
    };
    lv_unlock();
    // Draws everything the setup invalidated; otherwise the first case would be charged with those
    // flushes.
    h.render();
    lv_lock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.reset_flush_stats();
        const Picture before = h.picture(c.shown);
        c.change();
        lv_unlock();
        h.render();
        lv_lock();
        // Both displays are added up, so a needless redraw on either one fails the case.
        const uint32_t flushes = h.flush_count(GuiDisplayIdFront) + h.flush_count(GuiDisplayIdBack);
        const Picture after = h.picture(c.shown);
        if (c.redraws) {
            EXPECT_GT(flushes, 0u);
            // A flush alone is not enough: the pixels on the display named by the case must really
            // differ.
            EXPECT_NE(before.rgba, after.rgba);
        } else {
            EXPECT_EQ(0u, flushes);
        }
    }
    // The last bar value, 10, is still in place: 50 * 10 / 100 = 5.
    EXPECT_EQ(5, lv_obj_get_width(fill));  // 10 % of 50
    EXPECT_STREQ("abd", lv_label_get_text(raw));
}

TEST_F(Widgets, ScrollbarShowsWhenScrolledAndFadesOut) {
    Widget* list = container(GuiDisplayIdBack);
    // A window of 40 rows over a child of 120, so 80 rows can be scrolled.
    widget_set_size(list, 100, 40);
    Widget* tall = widget_alloc(list);
    widget_set_height(tall, 120);
    widget_set_scrollbar_enabled(list, true);
    InputEvent down{InputKeyDown, InputTypeShort, 0, 1};
    // Scrolls by 10, which the expected thumb height below relies on.
    ASSERT_TRUE(widget_input(list, &down));
    lv_obj_t* obj = &list->base;
    EXPECT_EQ(LV_OPA_COVER, lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR));
    lv_unlock();
    GuiHarness& h = GuiHarness::get();
    h.render();
    // Back theme: 1 px wide, 1 px from the right edge, white thumb on a grey track.
    const uint8_t* fb = h.frame(GuiDisplayIdBack);
    // x2 is the last column of the list, so x2 - 1 leaves one free pixel to its right.
    int x = obj->coords.x2 - 1;
    int thumb = 0, track = 0;
    for (int y = obj->coords.y1; y <= obj->coords.y2; y++) {
        if (fb[y * 160 + x] == 255) thumb++;
        // The back display stores one grey byte per pixel, so the track colour is converted to its
        // luminance before comparing.
        if (fb[y * 160 + x] == lv_color_luminance(lv_color_hex(0x444444))) track++;
    }
    // Visible height squared over the content height, which is 10 rows above, 70 below and 40 in
    // view: 1600 / 120 = 13 after truncation. The track then fills the other 27.
    EXPECT_EQ(40 * 40 / (10 + 70 + 40), thumb);
    EXPECT_EQ(40 - thumb, track);
    // No key arrives during these 2400 virtual ms, so the scrollbar has time to fade. The lock is
    // still released because the timers run in here.
    h.advance(2000 + 400);
    lv_lock();
    EXPECT_EQ(LV_OPA_TRANSP, lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR));
}

}  // namespace
