// The counts the virtual board charges a draw task for, against what the
// executor really does to the frame buffer: on a black buffer every pixel a
// task blends or fills with a white colour changes, so the pixels counted as
// filled, written or blended must be the pixels that changed, those of rows
// at a translucent opacity counted as blended; and a rounded rectangle's
// corners take 16 samples on exactly r x r pixels each.
#include "draw_units.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

extern const lv_font_t lv_font_tind_regular_7;

namespace {

using namespace sim_draw_units;

struct Frame {
    std::vector<uint8_t> pixels;
    lv_draw_sw_target_t target;

    Frame(lv_color_format_t cf, int32_t w, int32_t h)
        : pixels(static_cast<size_t>(w * h) * bytes_per_pixel(cf)) {
        const uint32_t stride = static_cast<uint32_t>(w) * bytes_per_pixel(cf);
        target = lv_draw_sw_target_t{pixels.data(), cf, stride, {0, 0, w - 1, h - 1}};
    }
    uint64_t changed() const {
        const uint64_t bpp = bytes_per_pixel(target.cf);
        uint64_t n = 0;
        for (size_t i = 0; i < pixels.size(); i += bpp) {
            bool any = false;
            for (uint64_t k = 0; k < bpp; k++) any |= pixels[i + k] != 0;
            n += any;
        }
        return n;
    }
};

lv_draw_task_t rect_task(lv_area_t area, lv_area_t clip) {
    lv_draw_task_t t{};
    t.type = LV_DRAW_TASK_TYPE_RECT;
    t.area = area;
    t.clip_area = clip;
    t.dsc.rect.bg_color = lv_color_white();
    t.dsc.rect.bg_opa = LV_OPA_COVER;
    t.dsc.rect.border_color = lv_color_white();
    t.dsc.rect.border_opa = LV_OPA_COVER;
    t.dsc.rect.outline_color = lv_color_white();
    t.dsc.rect.outline_opa = LV_OPA_COVER;
    return t;
}

TEST(DrawUnits, ARectanglesFilledAndBlendedPixelsAreThePixelsItChanges) {
    const lv_area_t all{0, 0, 39, 29};
    struct Case {
        const char* name;
        lv_color_format_t cf;
        lv_area_t area;
        lv_area_t clip;
        std::function<void(lv_draw_rect_dsc_t&)> style;
        uint64_t sampled;              // corner pixels that take 16 samples
        uint64_t blended_in_rows = 0;  // pixels of translucent rows
    };
    const Case cases[] = {
        {"plain fill, L8", LV_COLOR_FORMAT_L8, {2, 3, 21, 12}, all, [](lv_draw_rect_dsc_t&) {}, 0},
        {"plain fill, RGB888, clipped",
         LV_COLOR_FORMAT_RGB888,
         {-5, 3, 21, 40},
         {0, 0, 15, 20},
         [](lv_draw_rect_dsc_t&) {},
         0},
        {"rounded, radius 4",
         LV_COLOR_FORMAT_L8,
         {2, 3, 31, 22},
         all,
         [](lv_draw_rect_dsc_t& d) { d.radius = 4; },
         4 * 4 * 4},
        // Half the rectangle: its left two corners only.
        {"rounded, clipped in half",
         LV_COLOR_FORMAT_RGB888,
         {2, 3, 31, 22},
         {0, 0, 16, 29},
         [](lv_draw_rect_dsc_t& d) { d.radius = 5; },
         2 * 5 * 5},
        {"horizontal gradient",
         LV_COLOR_FORMAT_RGB888,
         {1, 1, 30, 10},
         all,
         [](lv_draw_rect_dsc_t& d) {
             d.bg_grad.dir = LV_GRAD_DIR_HOR;
             d.bg_grad.stops_count = 2;
             d.bg_grad.stops[0] = {lv_color_make(40, 40, 40), LV_OPA_COVER, 0};
             d.bg_grad.stops[1] = {lv_color_white(), LV_OPA_COVER, 255};
         },
         0},
        {"border ring alone, radius 3",
         LV_COLOR_FORMAT_L8,
         {4, 4, 33, 25},
         all,
         [](lv_draw_rect_dsc_t& d) {
             d.bg_opa = LV_OPA_TRANSP;
             d.radius = 3;
             d.border_width = 2;
         },
         // The outer corners' 3 x 3 pixels each, and the inner rectangle's
         // radius-1 corners, one pixel each.
         4 * 3 * 3 + 4},
        {"outline ring alone, partly outside the clip",
         LV_COLOR_FORMAT_RGB888,
         {4, 4, 33, 25},
         {0, 0, 20, 29},
         [](lv_draw_rect_dsc_t& d) {
             d.bg_opa = LV_OPA_TRANSP;
             d.outline_width = 2;
             d.outline_pad = 1;
         },
         0},
        {"translucent fill, L8",
         LV_COLOR_FORMAT_L8,
         {2, 3, 21, 12},
         all,
         [](lv_draw_rect_dsc_t& d) { d.bg_opa = LV_OPA_50; },
         0,
         20 * 10},
        // Row 0 clear, rows 1 to 8 translucent, row 9 opaque.
        {"vertical gradient from clear, RGB888",
         LV_COLOR_FORMAT_RGB888,
         {1, 1, 20, 10},
         all,
         [](lv_draw_rect_dsc_t& d) {
             d.bg_grad.dir = LV_GRAD_DIR_VER;
             d.bg_grad.stops_count = 2;
             d.bg_grad.stops[0] = {lv_color_white(), LV_OPA_TRANSP, 0};
             d.bg_grad.stops[1] = {lv_color_white(), LV_OPA_COVER, 255};
         },
         0,
         8 * 20},
        {"outside the clip",
         LV_COLOR_FORMAT_L8,
         {30, 20, 39, 29},
         {0, 0, 10, 10},
         [](lv_draw_rect_dsc_t& d) { d.radius = 3; },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f(c.cf, 40, 30);
        lv_draw_task_t task = rect_task(c.area, c.clip);
        c.style(task.dsc.rect);
        const SimCostUnits u = sim_draw_rect_units(f.target, &task);
        lv_draw_sw_exec_rect(f.target, &task);
        const uint64_t bpp = bytes_per_pixel(c.cf);
        EXPECT_EQ(u.n[kSpanBytes] % bpp, 0u);
        EXPECT_EQ(u.n[kBlendBytes], (u.n[kBlends] + c.blended_in_rows) * bpp);
        EXPECT_EQ((u.n[kSpanBytes] + u.n[kBlendBytes]) / bpp, f.changed());
        EXPECT_EQ(u.n[kCoverSampled], c.sampled);
        // A horizontal gradient is looked up at each pixel, a vertical one
        // once a row.
        const lv_grad_dir_t dir = task.dsc.rect.bg_grad.dir;
        EXPECT_EQ(u.n[kGradients], dir == LV_GRAD_DIR_HOR   ? f.changed()
                                   : dir == LV_GRAD_DIR_VER ? u.n[kRectRows]
                                                            : 0u);
    }
}

TEST(DrawUnits, ALabelsBlendedPixelsAreThePixelsItChangesAndItsGlyphsItsLetters) {
    struct Case {
        const char* name;
        const char* text;
        lv_text_align_t align;
        lv_area_t clip;
        uint64_t glyphs;
        // The line breaking's letters plus one per glyph drawn (its look-up,
        // which gives its advance too); 0 where the wrapping decides it.
        uint64_t lookups;
        lv_opa_t opa = LV_OPA_COVER;
    };
    const lv_area_t all{0, 0, 59, 39};
    const Case cases[] = {
        {"one line", "Hi 42", LV_TEXT_ALIGN_LEFT, all, 5, 5 + 5},
        {"one line, translucent", "Hi 42", LV_TEXT_ALIGN_LEFT, all, 5, 5 + 5, LV_OPA_50},
        {"wrapped and centred", "alpha beta gamma", LV_TEXT_ALIGN_CENTER, all, 16, 0},
        // The second line is broken (measured) before the clip ends the text.
        {"a line break, the second line clipped away",
         "top\nbottom",
         LV_TEXT_ALIGN_LEFT,
         {0, 0, 59, 8},
         3,
         3 + 3 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f(LV_COLOR_FORMAT_L8, 60, 40);
        lv_draw_task_t task{};
        task.type = LV_DRAW_TASK_TYPE_LABEL;
        task.area = lv_area_t{0, 0, 59, 39};
        task.clip_area = c.clip;
        lv_draw_label_dsc_t& d = task.dsc.label;
        d.text = c.text;
        d.font = &lv_font_tind_regular_7;
        d.color = lv_color_white();
        d.opa = c.opa;
        d.align = c.align;
        const SimCostUnits u = sim_draw_label_units(f.target, &task);
        lv_draw_sw_exec_label(f.target, &task);
        EXPECT_EQ(u.n[kGlyphs], c.glyphs);
        EXPECT_GT(u.n[kLabelBlends] + u.n[kLabelWrites], 0u);
        // An opaque label writes its font's whole pixels, a translucent one
        // blends them all.
        EXPECT_EQ(c.opa == LV_OPA_COVER, u.n[kLabelWrites] > 0);
        EXPECT_EQ(c.opa != LV_OPA_COVER, u.n[kLabelBlends] > 0);
        // Glyph boxes of this font do not overlap, so each blend or write is
        // one pixel.
        EXPECT_EQ(u.n[kLabelBlends] + u.n[kLabelWrites], f.changed());
        EXPECT_GE(u.n[kGlyphPixels], u.n[kLabelBlends] + u.n[kLabelWrites]);
        if (c.lookups != 0) {
            EXPECT_EQ(u.n[kLookups], c.lookups);
        } else {
            EXPECT_GT(u.n[kLookups], 2 * u.n[kGlyphs]);
        }
    }
}

TEST(DrawUnits, AnImagesPixelsAreReadByFormatAndTheOpaqueOnesBlended) {
    // 10 x 6 pixels, every other one transparent in the ARGB8888 image.
    std::vector<uint8_t> argb(10 * 6 * 4, 0xff);
    for (size_t i = 0; i < argb.size(); i += 8) argb[i + 3] = 0;
    std::vector<uint8_t> i1(2 * 6, 0xAA);  // 1-bit indexed, alternate columns
    const lv_color32_t palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 255}};
    struct Case {
        const char* name;
        lv_color_format_t cf;
        const uint8_t* data;
        uint32_t stride;
        lv_area_t clip;
        int read;
        uint64_t read_pixels;
    };
    const Case cases[] = {
        {"ARGB8888", LV_COLOR_FORMAT_ARGB8888, argb.data(), 40, {0, 0, 29, 19}, kBytePixels, 60},
        {"I1, clipped to 4 rows",
         LV_COLOR_FORMAT_I1,
         i1.data(),
         2,
         {0, 0, 29, 5},
         kPackedPixels,
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f(LV_COLOR_FORMAT_L8, 30, 20);
        lv_draw_task_t task{};
        task.type = LV_DRAW_TASK_TYPE_IMAGE;
        task.area = lv_area_t{3, 2, 12, 7};
        task.clip_area = c.clip;
        task.img_header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC,
                                            static_cast<uint8_t>(c.cf),
                                            0,
                                            10,
                                            6,
                                            static_cast<uint16_t>(c.stride),
                                            0};
        task.img_data = c.data;
        task.img_palette = palette;
        task.img_stride = c.stride;
        task.dsc.image.opa = LV_OPA_COVER;
        const SimCostUnits u = sim_draw_image_units(f.target, &task);
        lv_draw_sw_exec_image(f.target, &task);
        EXPECT_EQ(u.n[c.read], c.read_pixels);
        EXPECT_EQ(u.n[kImageBlends], c.read_pixels / 2);
        EXPECT_EQ(u.n[kImageBlends], f.changed());
    }
}

}  // namespace
