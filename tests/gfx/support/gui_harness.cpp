/*
 * Runs two LVGL displays that draw into memory, drives them with a virtual clock, and turns their
 * frames into pictures that can be checked against PNG files. The constructor gives each display
 * its buffer, theme, flush callback and creation hook, and keeps the layer roots under which tests
 * create widgets. render() or advance() then makes LVGL draw, and flush_cb counts what was drawn.
 * picture() converts the frame buffer to RGBA, which golden_compare writes out and compares.
 * render() and the constructor take the LVGL lock themselves.
 */
#include "gui_harness.h"

#include <font_registry/font_registry.h>
#include <gui/modules/widget.h>
#include <lvgl_addons/fs/lv_storage_fs.h>
#include <lvgl_addons/themes/lv_themes.h>
#include <png.h>
#include <storage/storage.h>
#include <toka/core/log.h>
#include <toka/core/record.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toka_stand_in.h"

// Moves only through harness_tick_advance, so timers and animations depend on the test's calls and
// not on real time.
static uint32_t g_tick = 0;
uint32_t harness_tick() { return g_tick; }
void harness_tick_advance(uint32_t ms) { g_tick += ms; }

static int g_storage_stand_in;  // the stand-in storage needs no state

// Library log lines are logged under "Gui" without their line end.
static void log_cb(lv_log_level_t level, const char* buf) {
    // The last character is dropped whatever it is, so this relies on the library ending its lines
    // with a newline. An empty buffer is left alone.
    std::string line(buf);
    if (!line.empty()) line.pop_back();
    TokaLogLevel l = level == LV_LOG_LEVEL_INFO    ? TokaLogLevelInfo
                     : level == LV_LOG_LEVEL_WARN  ? TokaLogLevelWarn
                     : level == LV_LOG_LEVEL_ERROR ? TokaLogLevelError
                                                   : TokaLogLevelDebug;
    toka_log_print_format(l, "Gui", "%s", line.c_str());
}

std::string asset_root() { return T36_GFX_ASSET_ROOT; }

GuiHarness& GuiHarness::get() {
    // Kept on the heap and not deleted, so the buffers stay valid for LVGL until the process ends.
    // flush_cb calls get() too, so nothing may render before the constructor returns, or this
    // initialization would be entered a second time.
    static GuiHarness* h = new GuiHarness();
    return *h;
}

void GuiHarness::flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    GuiHarness& h = get();
    // The user data is the display index itself stored as a pointer value: 0 is the front, 1 the
    // back.
    uintptr_t id = (uintptr_t)lv_display_get_user_data(disp);
    // The pixel map is the display's own whole-frame buffer.
    if (px_map != (id == 0 ? h.front_buf_ : h.back_buf_)) abort();
    // Counts the area given, not the whole frame; a front redraw in one area adds 72 * 16 = 1152.
    h.flushed_pixels_[id] += lv_area_get_size(area);
    h.flush_count_[id]++;
    // The pixels are already in place, so the flush ends at once; without this call LVGL would go
    // on waiting for it.
    lv_display_flush_ready(disp);
}

void GuiHarness::create_cb(lv_event_t* e) {
    lv_obj_t* obj = static_cast<lv_obj_t*>(lv_event_get_param(e));
    // Classes derived from the widget class match too. Plain LVGL objects, such as the main root
    // below, are skipped because the cast would not hold for them.
    if (lv_obj_has_class(obj, &widget_lvgl_class))
        widget_style(nullptr, reinterpret_cast<Widget*>(obj));
}

GuiHarness::GuiHarness() {
    stand_in::storage_set_root(asset_root());
    lv_init();
    // The record has to exist before anything opens it, because toka_record_open aborts on an
    // unknown name.
    toka_record_create(RECORD_STORAGE, &g_storage_stand_in);
    lv_storage_driver_init();
    lv_tick_set_cb(harness_tick);
    lv_log_register_print_cb(log_cb);
    font_registry_startup();

    // The row number is the display id, so the order must match front_buf_ and back_buf_ in
    // flush_cb. The sizes come to 72 * 16 * 3 = 3456 and 160 * 80 = 12800 bytes.
    struct Setup {
        int32_t w, h;
        lv_color_format_t cf;
        uint8_t* buf;
        uint32_t size;
        lv_theme_t* (*theme)(lv_display_t*);
    } setups[2] = {
        {72, 16, LV_COLOR_FORMAT_RGB888, front_buf_, sizeof(front_buf_), lv_theme_front_alloc},
        {160, 80, LV_COLOR_FORMAT_L8, back_buf_, sizeof(back_buf_), lv_theme_back_alloc},
    };
    lv_lock();
    for (uintptr_t id = 0; id < 2; id++) {
        const Setup& s = setups[id];
        lv_display_t* d = lv_display_create(s.w, s.h);
        lv_display_set_driver_data(d, this);
        lv_display_set_user_data(d, (void*)id);
        lv_display_set_flush_cb(d, flush_cb);
        lv_display_set_color_format(d, s.cf);
        // Direct mode with one buffer for the whole screen keeps the complete last frame in that
        // buffer, which is what lets picture() and frame() read it at any time after a render.
        lv_display_set_buffers(d, s.buf, nullptr, s.size, LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_theme(d, s.theme(d));
        lv_display_add_event_cb(d, create_cb, LV_EVENT_CREATE, nullptr);
        displays_[id] = d;
        roots_[LayerSystem][id] = lv_display_get_layer_sys(d);
        roots_[LayerTop][id] = lv_display_get_layer_top(d);
        roots_[LayerBottom][id] = lv_display_get_layer_bottom(d);
        lv_obj_t* scr = lv_display_get_screen_active(d);
        if (id == GuiDisplayIdFront) {
            roots_[LayerMain][id] = scr;
        } else {
            // LVGL calls that name no display act on the back one.
            lv_display_set_default(d);
            // The back main layer is a child of the screen and 12 px narrower: 160 - 12 = 148.
            // Tests depend on that width.
            lv_obj_t* main_root = lv_obj_create(scr);
            lv_obj_set_size(main_root, lv_display_get_horizontal_resolution(d) - 12,
                            lv_display_get_vertical_resolution(d));
            roots_[LayerMain][id] = main_root;
        }
        // A scrollable root could shift its whole layer when a child reaches past the edge.
        for (int l = 0; l < 4; l++) lv_obj_remove_flag(roots_[l][id], LV_OBJ_FLAG_SCROLLABLE);
    }
    lv_unlock();
}

Widget* GuiHarness::root(HarnessLayer layer, GuiDisplayId display) {
    return reinterpret_cast<Widget*>(roots_[layer][display]);
}

void GuiHarness::render() {
    lv_lock();
    // Draws at once without moving the virtual tick. With nothing invalid, no flush happens.
    lv_refr_now(displays_[0]);
    lv_refr_now(displays_[1]);
    lv_unlock();
}

void GuiHarness::advance(uint32_t ms) {
    // In steps of the refresh period, as the GUI's 8 ms tick would.
    while (ms > 0) {
        // advance(20) runs the timers three times, after steps of 8, 8 and 4 ms; advance(0) does
        // not run them.
        uint32_t step = ms < 8 ? ms : 8;
        harness_tick_advance(step);
        lv_timer_handler();
        ms -= step;
    }
}

void GuiHarness::reset_flush_stats() {
    memset(flushed_pixels_, 0, sizeof(flushed_pixels_));
    memset(flush_count_, 0, sizeof(flush_count_));
}

Picture GuiHarness::picture(GuiDisplayId display) const {
    Picture p;
    p.w = display == GuiDisplayIdFront ? 72 : 160;
    p.h = display == GuiDisplayIdFront ? 16 : 80;
    p.rgba.resize(p.w * p.h * 4);
    for (uint32_t i = 0; i < p.w * p.h; i++) {
        uint8_t* o = &p.rgba[i * 4];
        if (display == GuiDisplayIdFront) {
            // LVGL stores RGB888 with blue first, so the bytes are swapped. Pixel (3, 2) is i = 2
            // * 72 + 3 = 147 and starts at byte 441.
            o[0] = front_buf_[i * 3 + 2];
            o[1] = front_buf_[i * 3 + 1];
            o[2] = front_buf_[i * 3];
        } else {
            o[0] = o[1] = o[2] = back_buf_[i];
        }
        o[3] = 255;
    }
    return p;
}

bool picture_write_png(const std::string& path, const Picture& pic, uint32_t scale) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = pic.w * scale;
    image.height = pic.h * scale;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> big(image.width * image.height * 4);
    for (uint32_t y = 0; y < image.height; y++)
        for (uint32_t x = 0; x < image.width; x++)
            memcpy(&big[(y * image.width + x) * 4],
                   &pic.rgba[((y / scale) * pic.w + x / scale) * 4], 4);
    return png_image_write_to_file(&image, path.c_str(), 0, big.data(), 0, nullptr) != 0;
}

bool picture_read_png(const std::string& path, Picture* pic) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Set after the header is read, so libpng converts whatever the file holds to RGBA. If the
    // header cannot be read, *pic stays unchanged.
    image.format = PNG_FORMAT_RGBA;
    pic->w = image.width;
    pic->h = image.height;
    pic->rgba.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, pic->rgba.data(), 0, nullptr) != 0;
}

std::string golden_compare(const std::string& name, const Picture& pic) {
    std::string golden = std::string(T36_GFX_GOLDEN_DIR) + "/" + name + ".png";
    std::string out = std::string(T36_GFX_OUT_DIR) + "/" + name;
    // Written before any comparison, so a missing or differing golden picture still leaves the
    // rendering to look at.
    picture_write_png(out + ".png", pic);
    picture_write_png(out + "_x8.png", pic, 8);
    const char* update = getenv("T36_UPDATE_GOLDEN");
    // Only the first character counts. Updating returns success without comparing.
    if (update && update[0] == '1') {
        if (!picture_write_png(golden, pic)) return "cannot write " + golden;
        return "";
    }
    Picture ref;
    if (!picture_read_png(golden, &ref)) return "no golden picture " + golden;
    if (ref.w != pic.w || ref.h != pic.h) return "golden picture has another size";
    uint32_t diff = 0, first = 0;
    for (uint32_t i = 0; i < pic.w * pic.h; i++) {
        // Three of the four bytes are compared, so alpha does not matter.
        if (memcmp(&ref.rgba[i * 4], &pic.rgba[i * 4], 3) != 0) {
            if (diff == 0) first = i;
            diff++;
        }
    }
    if (diff == 0) return "";
    char msg[200];
    // The index is turned back into a position: on a picture 72 wide, 147 becomes (3, 2).
    snprintf(msg, sizeof(msg), "%u pixels differ from %s, first at (%u, %u); see %s.png", diff,
             golden.c_str(), first % pic.w, first / pic.w, out.c_str());
    return msg;
}
