// Library core: timers, animations, flex layout and alignment, sizes, label
// modes, the label extensions, the log and the QR code.
#include <font_registry/font_registry.h>
#include <gtest/gtest.h>
#include <lvgl_addons/extensions/lv_label_ext.h>

#include <cstdio>
#include <cstdlib>

#include "gui_harness.h"
#include "toka_stand_in.h"

namespace {

// Holds the library lock during each test and deletes the objects made through plain() afterwards,
// still under the lock.
class Library : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness::get();
        stand_in::log_clear();
        lv_lock();
    }
    void TearDown() override {
        // Deleting an object also deletes its children, so only the objects from plain() are
        // listed here. A test must not delete one of those itself, or it would be deleted twice.
        for (lv_obj_t* o : owned_) lv_obj_delete(o);
        lv_unlock();
    }
    // Makes an object without any style, so no theme padding or border shifts the exact pixel
    // positions the tests expect. The fixture keeps ownership.
    lv_obj_t* plain(GuiDisplayId d = GuiDisplayIdBack) {
        lv_obj_t* o = lv_obj_create(&GuiHarness::get().root(LayerTop, d)->base);
        lv_obj_remove_style_all(o);
        owned_.push_back(o);
        return o;
    }
    // Call this with the lock held. It is given up while the harness moves time on and taken again
    // before returning, so the test can go on using the library.
    void advance(uint32_t ms) {
        lv_unlock();
        GuiHarness::get().advance(ms);
        lv_lock();
    }
    std::vector<lv_obj_t*> owned_;
};

int g_timer_runs = 0;
void count_timer(lv_timer_t*) { g_timer_runs++; }

TEST_F(Library, TimersPauseResumeRepeatAndReady) {
    g_timer_runs = 0;
    lv_timer_t* t = lv_timer_create(count_timer, 100, nullptr);
    // 96 ms is still short of the 100 ms period; the 8 ms after it bring the total to 104 and the
    // first run.
    advance(96);
    EXPECT_EQ(0, g_timer_runs);
    advance(8);
    EXPECT_EQ(1, g_timer_runs);
    lv_timer_pause(t);
    advance(300);
    EXPECT_EQ(1, g_timer_runs);
    lv_timer_resume(t);
    // Marks the timer as due, so it runs within the next 8 ms instead of waiting for a full
    // period.
    lv_timer_ready(t);
    advance(8);
    EXPECT_EQ(2, g_timer_runs);
    lv_timer_set_period(t, 16);
    lv_timer_set_repeat_count(t, 2);
    // Without this the timer would be deleted when its count runs out, and the calls on it below
    // would use freed memory. In 200 ms a 16 ms period would allow about twelve runs, so the limit
    // of two is what stops it.
    lv_timer_set_auto_delete(t, false);
    advance(200);
    EXPECT_EQ(4, g_timer_runs);  // two more, then paused
    EXPECT_TRUE(lv_timer_get_paused(t));
    lv_timer_delete(t);
}

// -1 lies outside the animated range of 255 to 0, so it means that the callback has not run yet.
int32_t g_anim_value = -1;
void anim_cb(void*, int32_t v) { g_anim_value = v; }

TEST_F(Library, AnimationDelayDurationAndEaseOut) {
    // Only the address is used: together with the callback it identifies the animation for the
    // lookup at the end.
    int var = 0;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &var);
    lv_anim_set_exec_cb(&a, anim_cb);
    lv_anim_set_values(&a, 255, 0);
    lv_anim_set_delay(&a, 2000);
    lv_anim_set_duration(&a, 350);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    // Otherwise the start value 255 would be applied at once, before the delay is over, and the
    // check for -1 would fail.
    lv_anim_set_early_apply(&a, false);
    lv_anim_start(&a);
    advance(1990);
    EXPECT_EQ(-1, g_anim_value);
    advance(200);  // 190 ms into the fade: ease-out is past half way
    EXPECT_LT(g_anim_value, 128);
    EXPECT_GT(g_anim_value, 0);
    // Now 390 ms past the delay, longer than the 350 ms duration: the end value has been set and
    // the finished animation is gone from the list.
    advance(200);
    EXPECT_EQ(0, g_anim_value);
    EXPECT_EQ(nullptr, lv_anim_get(&var, anim_cb));
}

// One main-axis alignment and the left edges it gives the three items, measured from the left of
// the row.
struct FlexCase {
    lv_flex_align_t main;
    int32_t x[3];
};

// The items and gaps take 3 * 10 + 2 * 2 = 34 px, leaving 66. Centre starts at 66 / 2 = 33. Space
// evenly puts 66 / 4 = 16 before each item, so the second is at 16 + 10 + 2 + 16 = 44. Space
// around puts 66 / 6 = 11 at the ends and 22 between: 11 + 10 + 2 + 22 = 45. Space between adds 66
// / 2 = 33 to each gap.
TEST_F(Library, FlexPlacementAndGrow) {
    // A 100 px row with three 10 px items and a 2 px gap.
    const FlexCase cases[] = {
        {LV_FLEX_ALIGN_START, {0, 12, 24}},         {LV_FLEX_ALIGN_END, {66, 78, 90}},
        {LV_FLEX_ALIGN_CENTER, {33, 45, 57}},       {LV_FLEX_ALIGN_SPACE_EVENLY, {16, 44, 72}},
        {LV_FLEX_ALIGN_SPACE_AROUND, {11, 45, 79}}, {LV_FLEX_ALIGN_SPACE_BETWEEN, {0, 45, 90}},
    };
    for (const FlexCase& c : cases) {
        lv_obj_t* row = plain();
        lv_obj_set_size(row, 100, 20);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_flex_align(row, c.main, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
        lv_obj_set_style_pad_column(row, 2, 0);
        lv_obj_t* items[3];
        for (auto& it : items) {
            it = lv_obj_create(row);
            lv_obj_remove_style_all(it);
            lv_obj_set_size(it, 10, 6);
        }
        lv_obj_update_layout(row);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.x[i], items[i]->coords.x1 - row->coords.x1) << (int)c.main << " item " << i;
        EXPECT_EQ(7, items[0]->coords.y1 - row->coords.y1);  // centred across
        // Grow: the middle item takes what is left.
        lv_obj_set_flex_grow(items[1], 1);
        lv_obj_update_layout(row);
        EXPECT_EQ(100 - 20 - 4, lv_obj_get_width(items[1]));
        EXPECT_EQ(90, items[2]->coords.x1 - row->coords.x1);
    }
}

TEST_F(Library, FlexSkipsFloatingHiddenAndIgnoredChildrenAndHonoursMargins) {
    lv_obj_t* col = plain();
    lv_obj_set_size(col, 50, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* a = lv_obj_create(col);
    lv_obj_remove_style_all(a);
    lv_obj_set_size(a, 10, 5);
    lv_obj_set_style_margin_bottom(a, 3, 0);
    lv_obj_t* skipped[3];
    lv_obj_flag_t flags[] = {LV_OBJ_FLAG_FLOATING, LV_OBJ_FLAG_HIDDEN, LV_OBJ_FLAG_IGNORE_LAYOUT};
    for (int i = 0; i < 3; i++) {
        skipped[i] = lv_obj_create(col);
        lv_obj_remove_style_all(skipped[i]);
        // The heights make a wrong count visible. The laid-out items need 13 px, so a 30 px child
        // would enlarge the column if it were counted, while the 9 px one fits inside and changes
        // nothing.
        lv_obj_set_size(skipped[i], 10, i == 2 ? 9 : 30);
        lv_obj_add_flag(skipped[i], flags[i]);
    }
    lv_obj_t* b = lv_obj_create(col);
    lv_obj_remove_style_all(b);
    lv_obj_set_size(b, 10, 5);
    lv_obj_set_style_translate_y(b, 2, 0);
    lv_obj_update_layout(col);
    // The first item and its margin take 5 + 3 = 8. The translation moves the second by 2 more
    // when it is drawn, but does not add to the content height.
    EXPECT_EQ(8 + 2, b->coords.y1 - col->coords.y1);
    // Content size: the laid-out items and the one outside the layout, not the
    // floating or hidden ones.
    EXPECT_EQ(5 + 3 + 5, lv_obj_get_height(col));
    // The layout does not place this child, so it stays at the top, over the first item.
    EXPECT_EQ(col->coords.y1, skipped[2]->coords.y1);
}

TEST_F(Library, SizeAndLayoutEventsAndAlignment) {
    // Static, because the callbacks are plain function pointers and their lambdas cannot capture.
    // The values are set separately, since an initialiser would run only once per process.
    static int sizes, layouts;
    sizes = layouts = 0;
    lv_obj_t* row = plain();
    lv_obj_set_size(row, 60, 10);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_add_event_cb(
        row, [](lv_event_t*) { layouts++; }, LV_EVENT_LAYOUT_CHANGED, nullptr);
    lv_obj_t* item = lv_obj_create(row);
    lv_obj_remove_style_all(item);
    lv_obj_set_size(item, 8, 4);
    lv_obj_add_event_cb(
        item, [](lv_event_t*) { sizes++; }, LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_update_layout(row);
    EXPECT_GE(layouts, 1);
    // Setting a size only records it; the layout update applies it and sends the event. That is
    // why a callback added after the size was set still sees one change.
    EXPECT_EQ(1, sizes);
    lv_obj_set_width(item, 12);
    lv_obj_update_layout(row);
    EXPECT_EQ(2, sizes);

    lv_obj_t* base = plain();
    lv_obj_set_pos(base, 40, 20);
    lv_obj_set_size(base, 10, 6);
    lv_obj_t* other = plain();
    lv_obj_set_size(other, 4, 2);
    // The base covers 10 x 6 px at 40, 20 and the other object is 4 x 2. Left of it means 40 - 4 =
    // 36, centred vertically at 20 + (6 - 2) / 2 = 22; bottom right inside is 40 + 10 - 4 = 46 and
    // 20 + 6 - 2 = 24. The positions are absolute, so the layer root has to start at 0, 0.
    struct AlignCase {
        lv_align_t align;
        int32_t x, y;
    } cases[] = {{LV_ALIGN_OUT_LEFT_MID, 36, 22}, {LV_ALIGN_OUT_RIGHT_MID, 50, 22},
                 {LV_ALIGN_OUT_TOP_MID, 43, 18},  {LV_ALIGN_OUT_BOTTOM_MID, 43, 26},
                 {LV_ALIGN_CENTER, 43, 22},       {LV_ALIGN_BOTTOM_RIGHT, 46, 24}};
    for (const AlignCase& c : cases) {
        lv_obj_align_to(other, base, c.align, 0, 0);
        lv_obj_update_layout(other);
        EXPECT_EQ(c.x, other->coords.x1) << (int)c.align;
        EXPECT_EQ(c.y, other->coords.y1) << (int)c.align;
    }
}

TEST_F(Library, PercentContentAndMaximumSizes) {
    lv_obj_t* parent = plain();
    lv_obj_set_size(parent, 80, 40);
    lv_obj_set_style_pad_left(parent, 10, 0);
    lv_obj_t* child = lv_obj_create(parent);
    lv_obj_remove_style_all(child);
    lv_obj_set_size(child, lv_pct(50), lv_pct(25));
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_font(label, &lv_font_tind_regular_9, 0);
    lv_label_set_text(label, "a long text that has to wrap");
    lv_obj_set_style_max_width(label, 40, 0);
    lv_obj_update_layout(parent);
    // Percentages refer to the area inside the padding: (80 - 10) * 50 / 100 = 35 wide, and 40 *
    // 25 / 100 = 10 high.
    EXPECT_EQ(35, lv_obj_get_width(child));
    EXPECT_EQ(10, lv_obj_get_height(child));
    EXPECT_EQ(10, child->coords.x1 - parent->coords.x1);
    EXPECT_LE(lv_obj_get_width(label), 40);
    // Two lines of the 13 px font are 26 px, so the maximum width must have caused a line break.
    EXPECT_GE(lv_obj_get_height(label), 26);  // wrapped onto more lines
}

TEST_F(Library, LabelDotsAndScrolling) {
    lv_obj_t* label = lv_label_create(plain());
    lv_obj_set_style_text_font(label, &lv_font_tind_regular_9, 0);
    lv_obj_set_size(label, 40, 13);
    lv_label_set_long_mode(label, LV_LABEL_LONG_DOT);
    lv_label_set_text(label, "Installing update");
    lv_obj_update_layout(label);
    // Checked first, because building a string from a null pointer is undefined. The shortened
    // text is kept apart from the label's own text, which callers still get back in full.
    ASSERT_NE(nullptr, ((lv_label_t*)label)->dot_text);
    std::string shown = ((lv_label_t*)label)->dot_text;
    EXPECT_STREQ("Installing update", lv_label_get_text(label));
    // At least one character of the text must stand before the three dots.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ("...", shown.substr(shown.size() - 3));
    lv_point_t size;
    // Measured without a width limit, so the text cannot wrap and appear narrower than it is.
    lv_text_get_size(&size, shown.c_str(), &lv_font_tind_regular_9, 0, 0, LV_COORD_MAX,
                     LV_TEXT_FLAG_NONE);
    EXPECT_LE(size.x, 40);

    lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(label, "Installing update");
    lv_obj_update_layout(label);
    int32_t start = ((lv_label_t*)label)->offset.x;
    advance(500);
    // The text moves to the left, so its offset falls.
    EXPECT_LT(((lv_label_t*)label)->offset.x, start);
}

TEST_F(Library, LabelExtensions) {
    lv_obj_t* label = lv_label_create(plain());
    lv_obj_set_style_text_font(label, &lv_font_tind_regular_9, 0);
    lv_obj_set_style_text_line_space(label, -2, 0);
    lv_label_ext_set_max_lines(label, 2);
    // Two lines and the one gap between them: 2 * 13 + 1 * (-2) = 24.
    EXPECT_EQ(24, lv_obj_get_style_max_height(label, 0));

    static int style_changes;
    style_changes = 0;
    lv_obj_set_width(label, 40);
    // The duration depends on the label's width, so the 40 px must be in effect before the speed
    // is set.
    lv_obj_update_layout(label);
    lv_obj_add_event_cb(
        label, [](lv_event_t*) { style_changes++; }, LV_EVENT_STYLE_CHANGED, nullptr);
    int32_t space = lv_font_get_glyph_width(&lv_font_tind_regular_9, ' ', ' ');
    lv_label_ext_set_anim_speed(label, 600);
    // The way is the width plus three spaces, and the speed is in pixels per minute: at 600, each
    // pixel takes 60000 / 600 = 100 ms, so the 40 px alone take 4000 ms.
    EXPECT_EQ((uint32_t)((40 + 3 * space) * 60000 / 600), lv_obj_get_style_anim_duration(label, 0));
    int after_first = style_changes;
    EXPECT_GE(after_first, 1);
    lv_label_ext_set_anim_speed(label, 600);  // same duration: no new event
    EXPECT_EQ(after_first, style_changes);
}

// A style's lookups after its properties are set and removed, with two
// properties that share the style's presence bit (their numbers 32 apart).
TEST(Style, LookupsFollowSetAndRemoveOfPropertiesSharingAPresenceBit) {
    const lv_style_prop_t a = LV_STYLE_WIDTH;
    const auto b = static_cast<lv_style_prop_t>(a + 32);
    // Stops the build if the library's property list becomes too short for the second number to be
    // valid.
    static_assert(LV_STYLE_WIDTH + 32 < LV_STYLE_PROP_COUNT, "two properties 32 apart");
    lv_style_t style;
    lv_style_init(&style);
    // Returns -1 for a property that is not set, so the values stored below must not be -1.
    const auto value = [&](lv_style_prop_t prop) {
        lv_style_value_t v;
        v.num = -1;
        return lv_style_get_prop(&style, prop, &v) ? v.num : -1;
    };
    const auto set = [&](lv_style_prop_t prop, int32_t num) {
        lv_style_value_t v;
        // The value is a union, and the number may fill only part of it. Clearing the pointer
        // first leaves no bytes undefined.
        v.ptr = nullptr;
        v.num = num;
        lv_style_set_prop(&style, prop, v);
    };
    EXPECT_EQ(-1, value(a));
    set(a, 10);
    set(b, 20);
    set(LV_STYLE_HEIGHT, 30);
    EXPECT_EQ(10, value(a));
    EXPECT_EQ(20, value(b));
    // The other property still needs the shared bit. If removal simply cleared it, the lookup of
    // the first would give up early, although its value is still stored.
    EXPECT_TRUE(lv_style_remove_prop(&style, b));
    EXPECT_EQ(10, value(a)) << "removing one property hid another of the same bit";
    EXPECT_EQ(-1, value(b));
    EXPECT_TRUE(lv_style_remove_prop(&style, a));
    // Neither property is left, and the lookup must say so, while the height, which has another
    // bit, is untouched.
    EXPECT_EQ(-1, value(a));
    EXPECT_EQ(30, value(LV_STYLE_HEIGHT));
    set(b, 21);
    // Setting the property again must also bring back its presence bit.
    EXPECT_EQ(21, value(b));
    lv_style_reset(&style);
    EXPECT_EQ(-1, value(b));
    EXPECT_EQ(-1, value(LV_STYLE_HEIGHT));
}

TEST_F(Library, LogLinesCarryTheirLevel) {
    LV_LOG_WARN("value %d", 42);
    LV_LOG_TRACE("details");
    // The platform log has its own level letter in front: a library warning arrives as W and a
    // trace as D.
    EXPECT_TRUE(stand_in::log_contains("W[Gui] [Warn]"));
    EXPECT_TRUE(stand_in::log_contains("value 42"));
    EXPECT_TRUE(stand_in::log_contains("D[Gui] [Trace]"));
    // The library ends its messages with a newline, which must be removed before the line reaches
    // the log.
    for (const std::string& l : stand_in::log_lines()) EXPECT_EQ(std::string::npos, l.find('\n'));
}

// Uses no fixture, since the assertion needs neither a display nor the lock.
TEST(LibraryDeath, AssertionsLogAndStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LV_ASSERT_MSG(1 == 2, "numbers"), "LVGL Assert");
}

TEST_F(Library, QrCodeDecodesWithZbar) {
    const std::string text = "https://example.invalid/t36?serial=0123456789";
    lv_obj_t* qr = lv_qrcode_create(plain(GuiDisplayIdBack));
    lv_qrcode_set_size(qr, 58);
    ASSERT_EQ(LV_RESULT_OK, lv_qrcode_update(qr, text.data(), (uint32_t)text.size()));
    lv_obj_set_pos(qr, 40, 11);
    lv_obj_t* too_long = lv_qrcode_create(plain(GuiDisplayIdBack));
    // 400 bytes are more than the code accepts, so the update must fail instead of cutting the
    // text short.
    std::string huge(400, 'x');
    EXPECT_NE(LV_RESULT_OK, lv_qrcode_update(too_long, huge.data(), (uint32_t)huge.size()));
    // Hidden, so that the failed code cannot appear in the picture.
    lv_obj_add_flag(too_long, LV_OBJ_FLAG_HIDDEN);
    // The first object from plain(), which is the parent of the valid code. Its white area gives
    // the scanner the light margin it needs: (80 - 58) / 2 = 11 px above and below the code.
    lv_obj_t* bg = owned_[0];
    lv_obj_set_size(bg, 160, 80);
    lv_obj_set_style_bg_opa(bg, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bg, lv_color_white(), 0);
    // Rendering goes through the harness, which is called without the lock here, as in advance().
    lv_unlock();
    GuiHarness::get().render();
    std::string png = std::string(T36_GFX_OUT_DIR) + "/qr.png";
    ASSERT_TRUE(picture_write_png(png, GuiHarness::get().picture(GuiDisplayIdBack), 4));
    // The raw option leaves out the symbology name, so the output is just the decoded text.
    std::string cmd = "zbarimg -q --raw " + png + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p) << "zbarimg (zbar-tools) is needed";
    char out[256] = {};
    size_t n = fread(out, 1, sizeof(out) - 1, p);
    int rc = pclose(p);
    // Taken again ahead of the checks below, which can end the test early, because TearDown
    // deletes objects under the lock and then releases it.
    lv_lock();
    ASSERT_EQ(0, rc) << "zbarimg could not read " << png;
    // zbarimg ends its output with a newline, which is stripped so that the comparison can be
    // exact.
    std::string decoded(out, n);
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(text, decoded);
}

}  // namespace
