// The two displays and their layer roots, set up the way the GUI service does
// it, plus pictures of the frames and golden-image comparison.
#pragma once

#include <gui/modules/widget.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lvgl.h"

enum HarnessLayer : uint8_t { LayerSystem = 0, LayerTop = 1, LayerMain = 2, LayerBottom = 3 };

struct Picture {
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<uint8_t> rgba;
};

class GuiHarness {
  public:
    // The one harness of the test program (displays and themes live for good).
    static GuiHarness& get();

    Widget* root(HarnessLayer layer, GuiDisplayId display);
    lv_display_t* display(GuiDisplayId display) { return displays_[display]; }
    // Redraws what is invalid on both displays, as the refresh timer would.
    void render();
    // Runs the library's timers after moving the virtual tick forward.
    void advance(uint32_t ms);
    Picture picture(GuiDisplayId display) const;
    const uint8_t* frame(GuiDisplayId display) const {
        return display == GuiDisplayIdFront ? front_buf_ : back_buf_;
    }
    uint64_t flushed_pixels(GuiDisplayId d) const { return flushed_pixels_[d]; }
    uint32_t flush_count(GuiDisplayId d) const { return flush_count_[d]; }
    void reset_flush_stats();

  private:
    GuiHarness();
    static void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);
    static void create_cb(lv_event_t* e);

    lv_display_t* displays_[2] = {};
    lv_obj_t* roots_[4][2] = {};
    uint8_t front_buf_[72 * 16 * 3] = {};
    uint8_t back_buf_[160 * 80] = {};
    uint64_t flushed_pixels_[2] = {};
    uint32_t flush_count_[2] = {};
};

// The virtual millisecond tick the library reads.
uint32_t harness_tick();
void harness_tick_advance(uint32_t ms);

bool picture_write_png(const std::string& path, const Picture& pic, uint32_t scale = 1);
bool picture_read_png(const std::string& path, Picture* pic);
// Compares with tests/gfx/golden/<name>.png (T36_UPDATE_GOLDEN=1 rewrites it);
// the rendering and an 8x view are written to the build directory. Empty
// string when equal, otherwise what differs.
std::string golden_compare(const std::string& name, const Picture& pic);
// Where test assets (the card's "/ext" tree) are generated.
std::string asset_root();
