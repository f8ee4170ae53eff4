// The software renderer: image colour formats, opacity, recolour, blending,
// rounded corners, gradients, outlines, clipping, and the refresh that
// redraws only what was invalidated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gui_harness.h"
#include "lv_draw_sw_exec.h"

namespace {

// Draws small scenes through the GUI harness and checks pixels of the resulting frames. The front
// frame is 72 pixels wide with three bytes a pixel, blue first, which front_px turns into
// 0xRRGGBB; the back frame is 160 wide with one luminance byte a pixel. Tests on the fixture hold
// the LVGL lock while they change objects, and draw() gives it up for the time of a render. The
// row test instead calls the rectangle renderer directly on its own buffer.
uint32_t front_px(int x, int y) {
    const uint8_t* f = GuiHarness::get().frame(GuiDisplayIdFront) + (y * 72 + x) * 3;
    return (uint32_t)f[2] << 16 | f[1] << 8 | f[0];
}
uint8_t back_px(int x, int y) { return GuiHarness::get().frame(GuiDisplayIdBack)[y * 160 + x]; }

class Render : public ::testing::Test {
  protected:
    // Pending changes are rendered before the lock is taken. The test body starts with the lock
    // held and must end with it held for TearDown.
    void SetUp() override {
        GuiHarness::get().render();
        lv_lock();
    }
    void TearDown() override {
        // Children go with their parent, so an object made inside a box must not be listed here as
        // well. The render that follows takes the deleted objects off the screen before the next
        // test.
        for (lv_obj_t* o : owned_) lv_obj_delete(o);
        lv_unlock();
        GuiHarness::get().render();
    }
    // A plain object on the top layer with no theme styles.
    lv_obj_t* box(GuiDisplayId d, int x, int y, int w, int h) {
        lv_obj_t* o = lv_obj_create(&GuiHarness::get().root(LayerTop, d)->base);
        lv_obj_remove_style_all(o);
        lv_obj_set_pos(o, x, y);
        lv_obj_set_size(o, w, h);
        owned_.push_back(o);
        return o;
    }
    void draw() {
        lv_unlock();
        GuiHarness::get().render();
        lv_lock();
    }
    std::vector<lv_obj_t*> owned_;
};

struct FormatCase {
    const char* name;
    lv_color_format_t cf;
    std::vector<uint8_t> data;  // palette first for indexed formats
    uint32_t px0, px1;          // expected on black, recolour red where used
};

TEST_F(Render, EveryImageColourFormat) {
    // Each case is a 2x1 image. Indexed pixels are read from the high bits down: in I1 the last
    // byte 0x40 gives index 0, a transparent entry, then index 1, green; in I2 0xE4 is 11 10 01
    // 00, so the pixels take entries 3 and 2, red and green. Palette entries are blue, green, red,
    // alpha. The alpha-only A formats take their colour from the recolour style: A8 with 0x80
    // gives 0x800000. RGB565 is stored low byte first, so 0x00, 0xF8 is 0xF800, pure red.
    const FormatCase cases[] = {
        {"I1", LV_COLOR_FORMAT_I1, {0, 0, 0, 0, 0x00, 0xFF, 0x00, 0xFF, 0x40}, 0x000000, 0x00FF00},
        {"I2",
         LV_COLOR_FORMAT_I2,
         {0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xE4},
         0xFF0000,
         0x00FF00},
        {"I4", LV_COLOR_FORMAT_I4,
         [] {
             // 16 entries of 4 bytes make 64. The pixel byte 0x59 holds index 5 in its high half
             // for the left pixel and 9 in its low half for the right.
             std::vector<uint8_t> v(64, 0);
             v[4 * 5 + 2] = 0xFF, v[4 * 5 + 3] = 0xFF;  // 5: red
             v[4 * 9 + 1] = 0x80, v[4 * 9 + 3] = 0xFF;  // 9: half green
             v.push_back(0x59);
             return v;
         }(),
         0xFF0000, 0x008000},
        {"I8", LV_COLOR_FORMAT_I8,
         [] {
             // 256 entries of 4 bytes make 1024. Entry 200 starts at byte 800, and its bytes 0x11,
             // 0x22, 0x33 read as 0x332211; entry 0 has zero alpha, so black shows through.
             std::vector<uint8_t> v(1024, 0);
             v[4 * 200] = 0x11, v[4 * 200 + 1] = 0x22, v[4 * 200 + 2] = 0x33, v[4 * 200 + 3] = 0xFF;
             v.push_back(200);
             v.push_back(0);
             return v;
         }(),
         0x332211, 0x000000},
        {"A1", LV_COLOR_FORMAT_A1, {0x80}, 0xFF0000, 0x000000},
        {"A2", LV_COLOR_FORMAT_A2, {0xF0}, 0xFF0000, 0xFF0000},
        {"A4", LV_COLOR_FORMAT_A4, {0x0F}, 0x000000, 0xFF0000},
        {"A8", LV_COLOR_FORMAT_A8, {0xFF, 0x80}, 0xFF0000, 0x800000},
        {"L8", LV_COLOR_FORMAT_L8, {0x40, 0xFF}, 0x404040, 0xFFFFFF},
        {"RGB565", LV_COLOR_FORMAT_RGB565, {0x00, 0xF8, 0x1F, 0x00}, 0xFF0000, 0x0000FF},
        {"RGB888", LV_COLOR_FORMAT_RGB888, {1, 2, 3, 4, 5, 6}, 0x030201, 0x060504},
        {"ARGB8888",
         LV_COLOR_FORMAT_ARGB8888,
         {0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0x80},
         0xFF0000,
         0x000080},
        {"XRGB8888",
         LV_COLOR_FORMAT_XRGB8888,
         {0, 0xFF, 0, 0x00, 9, 9, 9, 0x00},
         0x00FF00,
         0x090909},
    };
    for (const FormatCase& c : cases) {
        lv_image_dsc_t dsc{};
        dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
        dsc.header.cf = c.cf;
        dsc.header.w = 2;
        dsc.header.h = 1;
        dsc.data = c.data.data();
        dsc.data_size = (uint32_t)c.data.size();
        lv_obj_t* img = lv_image_create(&GuiHarness::get().root(LayerTop, GuiDisplayIdFront)->base);
        lv_obj_remove_style_all(img);
        // Colours just the alpha-only formats: no recolour opacity is set, so the others keep
        // their own colours.
        lv_obj_set_style_image_recolor(img, lv_color_hex(0xFF0000), 0);
        lv_image_set_src(img, &dsc);
        draw();
        EXPECT_EQ(c.px0, front_px(0, 0)) << c.name;
        EXPECT_EQ(c.px1, front_px(1, 0)) << c.name;
        // The image must go before dsc, which it was given by address, leaves scope.
        lv_obj_delete(img);
    }
}

TEST_F(Render, CanvasShowsItsArgbBuffer) {
    static uint8_t buf[3 * 2 * 4];
    // A static buffer keeps its bytes if the test is run again, so it is cleared to transparent
    // here.
    memset(buf, 0, sizeof(buf));
    lv_obj_t* canvas = lv_canvas_create(&GuiHarness::get().root(LayerTop, GuiDisplayIdFront)->base);
    owned_.push_back(canvas);
    lv_canvas_set_buffer(canvas, buf, 3, 2, LV_COLOR_FORMAT_ARGB8888);
    lv_obj_set_pos(canvas, 10, 10);
    lv_canvas_set_px(canvas, 0, 0, lv_color_hex(0x0000FF), LV_OPA_COVER);
    // White at opacity 128 over black gives 255 * 128 / 255 = 128, the 0x808080 expected below.
    lv_canvas_set_px(canvas, 2, 1, lv_color_hex(0xFFFFFF), 128);
    draw();
    EXPECT_EQ(0x0000FFu, front_px(10, 10));
    EXPECT_EQ(0x808080u, front_px(12, 11));
    EXPECT_EQ(0x000000u, front_px(11, 10));  // transparent
    // Changing the buffer shows after the canvas is invalidated.
    buf[4 * 1 + 1] = 0xFF, buf[4 * 1 + 3] = 0xFF;
    lv_obj_invalidate(canvas);
    draw();
    EXPECT_EQ(0x00FF00u, front_px(11, 10));
}

TEST_F(Render, OpacityRecolourAndAdditiveBlending) {
    static const uint8_t white[] = {0xFF, 0xFF, 0xFF, 0xFF};
    lv_image_dsc_t dsc{
        {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 1, 1, 4, 0}, 4, white, nullptr};
    lv_obj_t* parent = box(GuiDisplayIdFront, 0, 0, 10, 10);
    lv_obj_t* half = lv_image_create(parent);
    lv_image_set_src(half, &dsc);
    lv_obj_set_style_image_opa(half, 128, 0);
    lv_obj_t* blue = lv_image_create(parent);
    lv_image_set_src(blue, &dsc);
    lv_obj_set_pos(blue, 2, 0);
    lv_obj_set_style_image_recolor(blue, lv_color_hex(0x0000FF), 0);
    lv_obj_set_style_image_recolor_opa(blue, LV_OPA_COVER, 0);
    lv_obj_t* red = box(GuiDisplayIdFront, 4, 0, 2, 2);
    lv_obj_set_style_bg_opa(red, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(red, lv_color_hex(0xFF0000), 0);
    // Overlaps the red box in column 5 and lies on black in column 6, so the sum shows in one,
    // 0xFF0000 + 0x00FF00 = 0xFFFF00, and plain green in the other.
    lv_obj_t* green = box(GuiDisplayIdFront, 5, 0, 2, 2);
    lv_obj_set_style_bg_opa(green, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(green, lv_color_hex(0x00FF00), 0);
    lv_obj_set_style_blend_mode(green, LV_BLEND_MODE_ADDITIVE, 0);
    lv_obj_t* dim = box(GuiDisplayIdFront, 8, 0, 1, 1);
    lv_obj_set_style_bg_opa(dim, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(dim, lv_color_white(), 0);
    lv_obj_set_style_opa(parent, LV_OPA_COVER, 0);
    draw();
    EXPECT_EQ(0x808080u, front_px(0, 0));
    EXPECT_EQ(0x0000FFu, front_px(2, 0));
    EXPECT_EQ(0xFF0000u, front_px(4, 0));
    EXPECT_EQ(0xFFFF00u, front_px(5, 0));  // red plus green
    EXPECT_EQ(0x00FF00u, front_px(6, 0));
    EXPECT_EQ(0xFFFFFFu, front_px(8, 0));
}

TEST_F(Render, RoundedCornersGradientsAndOutlines) {
    // Covers columns 10 to 29 and rows 10 to 15. With radius 3 the left corner takes columns 10 to
    // 12, so column 13 must be fully white even in the top row.
    lv_obj_t* r = box(GuiDisplayIdBack, 10, 10, 20, 6);
    lv_obj_set_style_bg_opa(r, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(r, lv_color_white(), 0);
    lv_obj_set_style_radius(r, 3, 0);
    lv_obj_t* g = box(GuiDisplayIdFront, 0, 4, 72, 2);
    lv_obj_set_style_bg_opa(g, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(g, lv_color_black(), 0);
    lv_obj_set_style_bg_grad_color(g, lv_color_hex(0x00FF00), 0);
    lv_obj_set_style_bg_grad_dir(g, LV_GRAD_DIR_HOR, 0);
    // Has no background, so the outline stands alone: a one-pixel ring with corners at (49, 9) and
    // (54, 14) around the 4x4 object.
    lv_obj_t* o = box(GuiDisplayIdBack, 50, 10, 4, 4);
    lv_obj_set_style_outline_width(o, 1, 0);
    lv_obj_set_style_outline_color(o, lv_color_white(), 0);
    draw();
    EXPECT_EQ(0, back_px(10, 10));  // outside the rounded corner
    EXPECT_GT(back_px(11, 10), 0);  // anti-aliased edge
    EXPECT_LT(back_px(11, 10), 255);
    EXPECT_EQ(255, back_px(13, 10));  // past the corner
    EXPECT_EQ(255, back_px(20, 13));
    EXPECT_EQ(0x000000u, front_px(0, 4));
    EXPECT_EQ(0x00FF00u, front_px(71, 4));
    // Takes the green channel. Column 36 of 0 to 71 is near 255 * 36 / 71 = 129, and the tolerance
    // leaves room for rounding.
    uint32_t mid = front_px(36, 4) >> 8 & 0xFF;
    EXPECT_NEAR(128, (int)mid, 3);
    EXPECT_EQ(255, back_px(49, 9));  // outline outside the object
    EXPECT_EQ(255, back_px(54, 14));
    EXPECT_EQ(0, back_px(51, 11));  // no background inside
}

// A half-transparent rounded shape with border and outline over a grey
// ground, cut by its parent in windows through its corners, its edges and
// its middle: inside each window the pixels are those of the whole shape
// (each blended once), outside it the ground stays.
TEST_F(Render, ClippingCutsARoundedShapeWithoutChangingItsPixels) {
    struct Window {
        int x, y, w, h;
    };
    // The shape is 24x12 at (12, 2); its outline reaches rows 0..15.
    const Window windows[] = {{12, 2, 5, 5},   {30, 8, 6, 3},  {14, 6, 20, 2},
                              {20, 0, 2, 16},  {11, 1, 26, 1}, {33, 2, 4, 12},
                              {10, 0, 30, 16}, {25, 7, 1, 1},  {10, 10, 6, 6}};
    for (GuiDisplayId d : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        const int fw = d == GuiDisplayIdBack ? 160 : 72, fh = d == GuiDisplayIdBack ? 80 : 16;
        const size_t bpp = d == GuiDisplayIdBack ? 1 : 3;
        lv_obj_t* ground = box(d, 0, 0, fw, fh);
        lv_obj_set_style_bg_opa(ground, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(ground, lv_color_hex(0x606060), 0);
        lv_obj_t* parent = box(d, 0, 0, fw, fh);
        lv_obj_t* shape = lv_obj_create(parent);
        lv_obj_remove_style_all(shape);
        lv_obj_set_size(shape, 24, 12);
        lv_obj_set_style_radius(shape, 5, 0);
        lv_obj_set_style_bg_opa(shape, LV_OPA_50, 0);
        lv_obj_set_style_bg_color(shape, lv_color_hex(0xE0C020), 0);
        lv_obj_set_style_border_width(shape, 2, 0);
        lv_obj_set_style_border_opa(shape, 200, 0);
        lv_obj_set_style_border_color(shape, lv_color_hex(0x2040F0), 0);
        lv_obj_set_style_outline_width(shape, 1, 0);
        lv_obj_set_style_outline_pad(shape, 1, 0);
        lv_obj_set_style_outline_opa(shape, LV_OPA_70, 0);
        lv_obj_set_style_outline_color(shape, lv_color_white(), 0);
        // Puts the parent on the window and moves the shape back by the same amount, so that it
        // stays at (12, 2) on the display: for the window at (30, 8) the shape's position is (-18,
        // -6), and 30 - 18 = 12. The result is a copy, since later draws change the frame.
        auto place = [&](const Window& w) {
            lv_obj_set_pos(parent, w.x, w.y);
            lv_obj_set_size(parent, w.w, w.h);
            lv_obj_set_pos(shape, 12 - w.x, 2 - w.y);
            draw();
            const uint8_t* f = GuiHarness::get().frame(d);
            return std::vector<uint8_t>(f, f + fw * fh * bpp);
        };
        const std::vector<uint8_t> whole = place({0, 0, fw, fh});
        // The same scene with the shape hidden, leaving the ground alone; the flag is cleared
        // again before the windows are drawn.
        const std::vector<uint8_t> bare = [&] {
            lv_obj_add_flag(shape, LV_OBJ_FLAG_HIDDEN);
            std::vector<uint8_t> v = place({0, 0, fw, fh});
            lv_obj_remove_flag(shape, LV_OBJ_FLAG_HIDDEN);
            return v;
        }();
        // If the shape did not show at all, the comparisons below would pass without testing
        // anything.
        ASSERT_NE(whole, bare);
        for (const Window& w : windows) {
            const std::vector<uint8_t> cut = place(w);
            // Counted instead of asserted per pixel, so a bad window gives one message with its
            // place and size.
            int wrong = 0;
            for (int y = 0; y < fh; y++) {
                for (int x = 0; x < fw; x++) {
                    const bool inside = x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h;
                    const size_t i = (static_cast<size_t>(y) * fw + x) * bpp;
                    const std::vector<uint8_t>& want = inside ? whole : bare;
                    if (std::memcmp(&cut[i], &want[i], bpp) != 0) wrong++;
                }
            }
            EXPECT_EQ(0, wrong) << "display " << d << ", window at " << w.x << "," << w.y << " "
                                << w.w << "x" << w.h;
        }
    }
}

TEST_F(Render, ChildrenAreClippedToTheirParentAndLuminanceOnTheBack) {
    lv_obj_t* p = box(GuiDisplayIdBack, 0, 0, 5, 5);
    lv_obj_t* c = lv_obj_create(p);
    lv_obj_remove_style_all(c);
    lv_obj_set_size(c, 20, 20);
    lv_obj_set_style_bg_opa(c, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(c, lv_color_hex(0x16A34A), 0);
    draw();
    // The weights add up to 256, so the shift keeps the result within a byte: 22 * 77 + 163 * 151
    // + 74 * 28 = 28379, and 28379 >> 8 = 110.
    EXPECT_EQ((0x16 * 77 + 0xA3 * 151 + 0x4A * 28) >> 8, back_px(4, 4));
    EXPECT_EQ(0, back_px(5, 5));
}

// A filled row is written as a fill when opaque and mixed with the colour's
// share taken once when translucent: each pixel must be what the blend
// formula gives it over every ground value, in each format and mode.
TEST(RenderRows, FilledRowsGiveEachPixelItsBlend) {
    const lv_color_t c = lv_color_make(200, 120, 40);
    for (lv_color_format_t cf : {LV_COLOR_FORMAT_L8, LV_COLOR_FORMAT_RGB888}) {
        for (uint32_t opa : {255u, 128u, 7u}) {
            for (lv_blend_mode_t mode : {LV_BLEND_MODE_NORMAL, LV_BLEND_MODE_ADDITIVE}) {
                SCOPED_TRACE(std::to_string(cf) + " opa " + std::to_string(opa) + " mode " +
                             std::to_string(mode));
                const uint32_t bpp = cf == LV_COLOR_FORMAT_L8 ? 1 : 3;
                // 256 pixels a row, the ground running through every value.
                std::vector<uint8_t> buf(256 * 2 * bpp);
                // Byte i belongs to pixel i / bpp, so the channels of a pixel share one value; the
                // cast makes the second row start at 0 again.
                for (size_t i = 0; i < buf.size(); i++) buf[i] = (uint8_t)(i / bpp);
                const std::vector<uint8_t> ground = buf;
                // Areas include their last coordinates: {0, 0, 255, 1} is 256 pixels by 2 rows.
                lv_draw_sw_target_t t{buf.data(), cf, 256 * bpp, {0, 0, 255, 1}};
                lv_draw_task_t task{};
                task.type = LV_DRAW_TASK_TYPE_RECT;
                task.area = {0, 0, 255, 1};
                task.clip_area = task.area;
                task.dsc.rect.bg_color = c;
                task.dsc.rect.bg_opa = (lv_opa_t)opa;
                task.dsc.rect.blend_mode = mode;
                lv_draw_sw_exec_rect(t, &task);
                const uint8_t l = lv_color_luminance(c);
                // Blue first, as in memory. An RGB888 row is 768 bytes, a multiple of 3, so i % 3
                // finds the channel in both rows.
                const uint8_t fg_rgb[3] = {c.blue, c.green, c.red};
                for (size_t i = 0; i < buf.size(); i++) {
                    const uint32_t fg = bpp == 1 ? l : fg_rgb[i % 3];
                    const uint32_t bg = ground[i];
                    // Normal mode adds 127 to round to nearest: colour 200 at opacity 128 over 10
                    // gives (25600 + 1270 + 127) / 255 = 105. Additive mode rounds the colour's
                    // share down and stops at 255: 25600 / 255 = 100, so ground 10 becomes 110 and
                    // ground 200 becomes 255.
                    const uint32_t want = mode == LV_BLEND_MODE_NORMAL
                                              ? (fg * opa + bg * (255 - opa) + 127) / 255
                                              : std::min<uint32_t>(255, bg + (fg * opa) / 255);
                    ASSERT_EQ(want, buf[i]) << "byte " << i;
                }
            }
        }
    }
}

TEST_F(Render, RefreshRedrawsOnlyInvalidatedAreasEvery16ms) {
    lv_obj_t* b = box(GuiDisplayIdBack, 100, 50, 10, 4);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
    // Gets the new box onto the screen first, so that its creation is not counted below.
    draw();
    GuiHarness& h = GuiHarness::get();
    lv_unlock();
    h.advance(40);  // nothing pending
    h.reset_flush_stats();
    lv_lock();
    lv_obj_set_style_bg_color(b, lv_color_hex(0x808080), 0);
    lv_unlock();
    // The refresh may come within these 8 ms or after them, depending on where its period stands.
    // The 24 ms in all hold at least one full 16 ms period, and a further refresh has nothing left
    // to flush.
    h.advance(8);
    uint32_t flushes_early = h.flush_count(GuiDisplayIdBack);
    h.advance(16);
    lv_lock();
    EXPECT_LE(flushes_early, 1u);
    EXPECT_EQ(1u, h.flush_count(GuiDisplayIdBack));
    // 10 by 4 pixels: the box's own area and nothing around it.
    EXPECT_EQ(40u, h.flushed_pixels(GuiDisplayIdBack));
    EXPECT_EQ(0u, h.flush_count(GuiDisplayIdFront));
    EXPECT_EQ(0x80, back_px(105, 51));
}

}  // namespace
