// The animation player on the virtual board: the shipped spinners play from
// the card through the real storage service, a garbage file shows the
// load-error picture, and the decode time of every frame in virtual time.
#include <anim_file/anim_file.h>
#include <gui/modules/anim_player.h>
#include <gui/modules/builtin_images.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_cortex.h>

#include <cstdio>
#include <fstream>

#include "gfx_card.h"

using namespace storage_test;
using namespace gfx_board;

// The GUI service's answer, which the widget base asks for: one display.
GuiDisplayId gui_get_display_id(Widget* widget) {
    (void)widget;
    return GuiDisplayIdFront;
}

namespace {

// A file that cannot be opened fails the test softly: EXPECT_TRUE records it, and the function
// still returns, with an empty vector.
std::vector<uint8_t> asset(const std::string& name) {
    std::ifstream in(std::string(T36_UI_ASSET_DIR) + "/animations/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name << " was not built";
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Paths as the player sees them, with the "/ext" prefix; card() lists the same files without it,
// so a rename has to be made in both places.
const char* kFront = "/ext/apps_assets/shared/animations/spinner_front_8x8.anim";
const char* kBack = "/ext/apps_assets/shared/animations/spinner_back_16x16.anim";
const char* kGarbage = "/ext/apps_assets/shared/animations/garbage.anim";

// One whole screen at 4 bytes per pixel, 160 * 80 * 4 = 51200 bytes, since direct render mode
// draws into a buffer of the full display size.
uint8_t g_frame_buf[160 * 80 * 4];
// The pixels go nowhere, but LVGL must still be told that the flush has ended or it would wait
// before rendering again.
void flush_cb(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

struct Count {
    int frames = 0;
    int errors = 0;
};
void on_frame(AnimPlayer*, const AnimFileFrameInfo* info, void* ctx) {
    auto* c = static_cast<Count*>(ctx);
    c->frames++;
    // A frame with the error flag counts in both totals.
    if (info->flags & AnimFileFrameFlagError) c->errors++;
}

GfxCard card() {
    return GfxCard(
        {{"/apps_assets/shared/animations/spinner_front_8x8.anim", asset("spinner_front_8x8.anim")},
         {"/apps_assets/shared/animations/spinner_back_16x16.anim",
          asset("spinner_back_16x16.anim")},
         {"/apps_assets/shared/animations/garbage.anim",
          bytes("bicycle1 and then nothing that makes sense")}});
}

}  // namespace

TEST(AnimBoard, SpinnersPlayFromTheCardAndGarbageShowsTheFallback) {
    // Has to outlive boot(), which is given the path of this card's image.
    GfxCard c = card();
    BoardResult r =
        boot({.image = c.image.path, .body = [](Storage*) {
                  lv_init();
                  // LVGL takes its time from the kernel tick, so animation timers follow virtual
                  // time.
                  lv_tick_set_cb(toka_get_tick);
                  lv_lock();
                  lv_display_t* d = lv_display_create(160, 80);
                  lv_display_set_flush_cb(d, flush_cb);
                  lv_display_set_buffers(d, g_frame_buf, nullptr, sizeof(g_frame_buf),
                                         LV_DISPLAY_RENDER_MODE_DIRECT);
                  Widget* root = reinterpret_cast<Widget*>(lv_display_get_screen_active(d));
                  AnimPlayer* front = anim_player_alloc(root);
                  AnimPlayer* back = anim_player_alloc(root);
                  AnimPlayer* bad = anim_player_alloc(root);
                  // The players keep pointers to these locals, so they are freed before the body
                  // returns.
                  Count fc, bc;
                  anim_player_set_frame_callback(front, on_frame, &fc);
                  anim_player_set_frame_callback(back, on_frame, &bc);
                  EXPECT_TRUE(anim_player_set_source(front, kFront));
                  EXPECT_TRUE(anim_player_set_source(back, kBack));
                  // The call reports failure, yet the player still has a canvas, now holding the
                  // load-error picture read below.
                  EXPECT_FALSE(anim_player_set_source(bad, kGarbage));
                  lv_obj_t* bad_canvas = lv_obj_get_child(&anim_player_get_base(bad)->base, 0);
                  const uint8_t* px = static_cast<const uint8_t*>(lv_canvas_get_buf(bad_canvas));
                  EXPECT_EQ(px[0], 255);  // magenta frame of the load-error cross
                  EXPECT_EQ(px[1], 0);
                  EXPECT_EQ(px[2], 255);
                  // Released before the loop because lv_timer_handler takes the LVGL lock itself.
                  lv_unlock();
                  // One virtual second of the GUI's 8 ms timer passes.
                  uint32_t start = toka_get_tick();
                  // Unsigned subtraction keeps the elapsed time right even if the tick wraps.
                  while (toka_get_tick() - start < 1000) {
                      lv_timer_handler();
                      toka_delay_ms(8);
                  }
                  // 8 and 12 frames per second, the first frame at once.
                  EXPECT_NEAR(fc.frames, 9, 1);
                  // 12 frames in the second plus the immediate one make 13; the tolerance of 1
                  // covers changes that fall on 8 ms steps.
                  EXPECT_NEAR(bc.frames, 13, 1);
                  EXPECT_EQ(fc.errors + bc.errors, 0);
                  lv_lock();
                  anim_player_free(front);
                  anim_player_free(back);
                  anim_player_free(bad);
                  lv_unlock();
              }});
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
    // The garbage file must also leave its error line on the console.
    EXPECT_NE(r.console.find("Error! Enable ANIM_FILE_DETAILED_ERRORS for detail"),
              std::string::npos);
}
