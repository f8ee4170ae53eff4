// The animation player and the animated title card on the host stand-ins:
// loading, timing in virtual milliseconds, sizing, fallbacks, frame reports.
#include <gtest/gtest.h>
#include <gui/modules/anim_player.h>
#include <gui/modules/anim_title_card.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "anim_encode.h"
#include "gui_harness.h"
#include "toka_stand_in.h"

namespace {

// An animation of `frames` size x size frames where frame i is all one
// colour (blue = i + 1), written below the test card's "/ext".
std::string write_anim(const std::string& name, uint32_t size, uint32_t frames, uint8_t fps) {
    std::vector<AnimSourceFrame> src;
    for (uint32_t i = 0; i < frames; i++) {
        // Bytes are red, green, blue, alpha; all start at 255 and the loop lowers just the blue,
        // so frame 0 is (255, 255, 1) and frame 2 is (255, 255, 3), both opaque.
        AnimSourceFrame f{size, size, std::vector<uint8_t>(size_t(size) * size * 4, 255)};
        for (size_t p = 0; p < f.rgba.size(); p += 4) f.rgba[p + 2] = uint8_t(i + 1);
        src.push_back(f);
    }
    AnimEncodeOptions o;
    // The encoder is given at least 1, and byte 16 of the finished file is then overwritten with
    // the rate asked for. That is how a file with 0 frames per second comes about, for the still
    // picture test.
    o.fps = fps ? fps : 1;
    std::vector<uint8_t> file;
    std::string err;
    EXPECT_TRUE(anim_encode(src, o, &file, nullptr, &err)) << err;
    file[16] = fps;
    std::string path = "/ext/apps_assets/shared/animations/" + name;
    std::string host = asset_root() + path;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    FILE* fp = fopen(host.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), fp);
    fclose(fp);
    return path;
}

// Collects the frame reports of one player. Its address is the callback's context, so it has to
// live as long as that player may still report.
struct Frames {
    std::vector<AnimFileFrameInfo> infos;
};
void record(AnimPlayer*, const AnimFileFrameInfo* info, void* ctx) {
    static_cast<Frames*>(ctx)->infos.push_back(*info);
}

lv_obj_t* canvas_of(AnimPlayer* p) { return lv_obj_get_child(&anim_player_get_base(p)->base, 0); }
const lv_image_header_t& canvas_header(AnimPlayer* p) {
    return reinterpret_cast<lv_canvas_t*>(canvas_of(p))->static_buf.header;
}
// Byte 0 is the blue of the top left pixel, the channel write_anim varies, so a first byte of n
// means that frame n - 1 is on show.
const uint8_t* canvas_px(AnimPlayer* p) {
    return static_cast<const uint8_t*>(lv_canvas_get_buf(canvas_of(p)));
}

// The timer handler takes the library lock itself.
void advance(uint32_t ms) {
    lv_unlock();
    GuiHarness::get().advance(ms);
    lv_lock();
}

// Holds the library lock from SetUp to TearDown and gives each test a fresh parent on the front
// display's main layer, so test bodies can touch LVGL objects directly and let go of the lock just
// inside advance.
class AnimPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness::get();
        lv_lock();
        parent_ = widget_alloc(GuiHarness::get().root(LayerMain, GuiDisplayIdFront));
        stand_in::log_clear();
    }
    void TearDown() override {
        widget_free(parent_);
        lv_unlock();
    }
    Widget* parent_ = nullptr;
};

TEST_F(AnimPlayerTest, MissingFileShowsTheLoadErrorCross) {
    AnimPlayer* p = anim_player_alloc(parent_);
    EXPECT_FALSE(anim_player_set_source(p, "/ext/apps_assets/shared/animations/missing.anim"));
    EXPECT_EQ(canvas_header(p).w, 9);
    EXPECT_EQ(canvas_header(p).h, 9);
    const uint8_t* px = canvas_px(p);
    // Corner: opaque magenta (blue, green, red, alpha); just inside: clear.
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 0, 255, 255}));
    EXPECT_EQ(px[(1 * 9 + 1) * 4 + 3], 0);
    EXPECT_FALSE(anim_player_start(p));
    EXPECT_TRUE(stand_in::log_contains("Error! Enable ANIM_FILE_DETAILED_ERRORS for detail"));
}

TEST_F(AnimPlayerTest, GarbageFileShowsTheFallback) {
    std::string host = asset_root() + "/ext/apps_assets/shared/animations/garbage.anim";
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    FILE* fp = fopen(host.c_str(), "wb");
    // This file exists and opens, so the refusal must come from its content; the count of open
    // files below then shows that the failed load closed it.
    fputs("bicycle1 but not really an animation file at all", fp);
    fclose(fp);
    AnimPlayer* p = anim_player_alloc(parent_);
    EXPECT_FALSE(anim_player_set_source(p, "/ext/apps_assets/shared/animations/garbage.anim"));
    EXPECT_EQ(canvas_header(p).w, 9);
    EXPECT_EQ(stand_in::storage_open_files(), 0);
}

// The period is 1000 / fps in whole milliseconds: 125 for 8 and 333 for 3, the remainder dropped.
TEST_F(AnimPlayerTest, TimerPeriodIsTheFrameTime) {
    const struct {
        uint8_t fps;
        uint32_t period;
    } cases[] = {{8, 125}, {3, 333}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        std::string path = write_anim("fps" + std::to_string(c.fps) + ".anim", 4, 3, c.fps);
        AnimPlayer* p = anim_player_alloc(parent_);
        Frames frames;
        anim_player_set_frame_callback(p, record, &frames);
        ASSERT_TRUE(anim_player_set_source(p, path.c_str()));
        advance(1);  // due at once after loading
        ASSERT_EQ(frames.infos.size(), 1u);
        // Brings the clock to period - 1, too early for the second frame; the 2 ms after it pass
        // the due time. For 8 frames per second that is 124 ms and then 126 ms.
        advance(c.period - 2);
        EXPECT_EQ(frames.infos.size(), 1u);
        advance(2);
        EXPECT_EQ(frames.infos.size(), 2u);
        EXPECT_EQ(canvas_px(p)[0], 2);  // frame 1's blue
        anim_player_free(p);
    }
}

TEST_F(AnimPlayerTest, SamePathTwiceKeepsPlayingAndNullUnloads) {
    std::string path = write_anim("same.anim", 4, 6, 10);
    AnimPlayer* p = anim_player_alloc(parent_);
    Frames frames;
    anim_player_set_frame_callback(p, record, &frames);
    ASSERT_TRUE(anim_player_set_source(p, path.c_str()));
    AnimFile* file = anim_player_get_file(p);
    advance(250);  // frames 0, 1, 2
    ASSERT_EQ(frames.infos.size(), 3u);
    // Setting the path already loaded must leave the open file and the position alone: the next
    // 100 ms bring frame 3 with blue 4, where a reload would show blue 1.
    EXPECT_TRUE(anim_player_set_source(p, path.c_str()));
    EXPECT_EQ(anim_player_get_file(p), file);
    advance(100);
    ASSERT_EQ(frames.infos.size(), 4u);
    EXPECT_EQ(canvas_px(p)[0], 4);  // frame 3: not rewound
    // A null path unloads, and false is the expected answer here, not a failure. From then on
    // start, pause and section choice are refused, and 300 ms, enough for three frames, add no
    // report.
    EXPECT_FALSE(anim_player_set_source(p, nullptr));
    EXPECT_EQ(anim_player_get_file(p), nullptr);
    EXPECT_FALSE(anim_player_start(p));
    EXPECT_FALSE(anim_player_pause(p));
    EXPECT_FALSE(anim_player_set_section(p, 0, "default"));
    advance(300);
    EXPECT_EQ(frames.infos.size(), 4u);
    EXPECT_EQ(stand_in::storage_open_files(), 0);
}

TEST_F(AnimPlayerTest, CanvasSizeFollowsTheLayoutWithinTheAnimation) {
    std::string path = write_anim("size.anim", 8, 2, 10);
    struct Case {
        AnimPlayerOption option;
        int32_t layout;
        int32_t canvas;
    };
    const Case cases[] = {
        {AnimPlayerOptionNone, 20, 8},
        {AnimPlayerOptionIntermediateInternalBuffer, 20, 8},
        {AnimPlayerOptionIntermediateInternalBuffer, 5, 5},
        // Without the intermediate buffer the decoder needs the whole
        // picture: the canvas keeps the animation's size and is clipped.
        {AnimPlayerOptionNone, 5, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        AnimPlayer* p = anim_player_alloc(parent_);
        ASSERT_TRUE(anim_player_set_source_ex(p, path.c_str(), c.option));
        // Frame 0 is drawn before the resize, so the check of frame 1 below shows that playing
        // goes on after the canvas was fitted to the new size.
        advance(1);
        widget_set_size(anim_player_get_base(p), c.layout, c.layout);
        lv_obj_update_layout(&anim_player_get_base(p)->base);
        EXPECT_EQ(canvas_header(p).w, c.canvas);
        EXPECT_EQ(canvas_header(p).h, c.canvas);
        advance(100);
        EXPECT_EQ(canvas_px(p)[0], 2);  // frame 1 drawn into the canvas
        anim_player_free(p);
    }
}

TEST_F(AnimPlayerTest, NonLoopingSectionFinishesAndPauses) {
    std::string path = write_anim("once.anim", 4, 3, 10);
    AnimPlayer* p = anim_player_alloc(parent_);
    Frames frames;
    anim_player_set_frame_callback(p, record, &frames);
    ASSERT_TRUE(anim_player_set_source(p, path.c_str()));
    ASSERT_TRUE(anim_player_set_section(p, AnimFilePlayFlagNone, "default"));
    advance(1000);
    // Ten periods pass but just four reports arrive: frames 0 to 2, then one with the finished
    // flag, which leaves frame 2 with blue 3 on the canvas.
    ASSERT_EQ(frames.infos.size(), 4u);
    EXPECT_TRUE(frames.infos[3].flags & AnimFileFrameFlagFinished);
    EXPECT_EQ(canvas_px(p)[0], 3);
    EXPECT_TRUE(anim_player_start(p));
    advance(1);
    EXPECT_EQ(frames.infos.size(), 5u);  // reports the end again, then pauses
    anim_player_free(p);
}

// With a rate of 0 there is no period to compute. Start still answers true, but 500 ms later the
// one report and the picture of frame 0 are all there is.
TEST_F(AnimPlayerTest, ZeroFpsShowsTheFirstFrameWithoutATimer) {
    std::string path = write_anim("still.anim", 4, 3, 0);
    AnimPlayer* p = anim_player_alloc(parent_);
    Frames frames;
    anim_player_set_frame_callback(p, record, &frames);
    ASSERT_TRUE(anim_player_set_source(p, path.c_str()));
    EXPECT_TRUE(stand_in::log_contains("0 frames per second"));
    EXPECT_TRUE(anim_player_start(p));
    advance(500);
    EXPECT_EQ(frames.infos.size(), 1u);
    EXPECT_EQ(canvas_px(p)[0], 1);
    anim_player_free(p);
}

TEST_F(AnimPlayerTest, TitleCardBobsWithTheBackground) {
    // The background: 32 frames; the card runs it once.
    write_anim("wave_invitation_72x16.anim", 4, 32, 100);
    AnimTitleCard* card = anim_title_card_alloc(parent_);
    anim_title_card_set_title(card, "Hi");
    lv_obj_t* base = &anim_title_card_get_base(card)->base;
    lv_obj_t* icon = lv_obj_get_child(base, 0);
    lv_obj_t* label = lv_obj_get_child(base, 1);
    lv_obj_t* background = lv_obj_get_child(base, 2);
    EXPECT_TRUE(lv_obj_has_flag(background, LV_OBJ_FLAG_HIDDEN));
    advance(100);  // paused after loading
    EXPECT_EQ(lv_obj_get_style_translate_y(label, 0), 0);
    ASSERT_TRUE(anim_title_card_run_background_anim(card));
    EXPECT_FALSE(lv_obj_has_flag(background, LV_OBJ_FLAG_HIDDEN));
    // Downward shift in pixels by reported frame index: 1 from index 2, 2 at 6 and 7, 1 again up
    // to 11, then rest, and a second bob of 1 from 24 to 29.
    const int expected[] = {0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0};
    advance(1);
    for (int i = 0; i < 32; i++) {
        // The reported index lags the drawn frame by one after the first.
        int index = i == 0 ? 0 : i - 1;
        // At i = 7 the index is 6 and the shift 2. The last round, i = 31, reads entry 30, so the
        // final entry is not compared.
        EXPECT_EQ(lv_obj_get_style_translate_y(label, 0), expected[index]) << i;
        EXPECT_EQ(lv_obj_get_style_translate_y(icon, 0), expected[index]) << i;
        advance(10);
    }
    advance(30);
    EXPECT_TRUE(lv_obj_has_flag(background, LV_OBJ_FLAG_HIDDEN));
    anim_title_card_free(card);
}

}  // namespace
