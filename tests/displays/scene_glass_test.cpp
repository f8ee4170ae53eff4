// The update's screens on the board, end to end: a client builds each screen
// (its scenes under the GUI lock); the GUI renders it and flushes the back frame; the back
// display service writes it at the next frame-sync edge; the SSD1320 model
// shows it. Checked per screen: the glass is the upper four bits of the GUI's
// back frame, it changed one frame-sync edge plus the frame's write time
// after the last flush (or after an edge that came while the flush was being
// handed over), and it matches its golden picture.
#include <back_display/back_display.h>
#include <gui/gui.h>
#include <sim/cpu.h>
#include <toka/core/kernel.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display_board.h"
#include "glass_golden.h"
#include "screens.h"

using namespace display_test;

// Every back frame the GUI hands over, with its virtual time: the test
// program is linked with --wrap for back_display_draw (its C++ name).
static std::vector<uint64_t> g_flushes;
extern "C" void __real__Z17back_display_drawP14BackDisplaySrvPKh(BackDisplaySrv* instance,
                                                                 const uint8_t* data);
extern "C" void __wrap__Z17back_display_drawP14BackDisplaySrvPKh(BackDisplaySrv* instance,
                                                                 const uint8_t* data) {
    g_flushes.push_back(sim_now());
    __real__Z17back_display_drawP14BackDisplaySrvPKh(instance, data);
}

namespace {

// SPI1 at 80 MHz: 100 ns a byte; a frame is 6400 bytes of display memory.
constexpr uint64_t kByteNs = 100;
constexpr uint64_t kFrameBytes = 6400;
// From the edge to the first byte: the interrupt, the service's thread, the
// window commands.
constexpr uint64_t kWriteSlackNs = 20000;

struct Step {
    uint64_t shown;              // cycle the client released the lock
    uint64_t taken;              // cycle the pictures were taken
    std::vector<uint8_t> frame;  // the GUI's back frame (L8)
    std::vector<uint8_t> glass;  // the model's picture (4 bits)
    std::vector<GlassPicture> pictures;
};

TEST(DisplayScreens, EachScreenReachesTheGlassAsGolden) {
    static DisplayModels* models;
    static std::vector<Step> steps;
    static std::vector<uint64_t> edges, changes;
    Spec spec;
    // The card the screens read their pictures from.
    spec.card_image = ui_asset_card(T36_DISPLAY_OUT_DIR, "screens_card.img");
    spec.before = [](DisplayModels& m) {
        models = &m;
        m.base.gpio.add_listener(
            sim::gpio::Port::C, 5,
            [](uint64_t cycle, bool level, bool) {
                if (level) edges.push_back(cycle);
            },
            &edges);
        m.panel.on_change([](uint64_t cycle) { changes.push_back(cycle); });
    };
    spec.body = [](Gui* gui) {
        toka_delay_ms(100);  // the first frames of the start-up are out
        for (const NamedScreen& s : kGoldenScreens) {
            Step step;
            screen_show(gui, s.scene, s.percent);
            step.shown = sim_now();
            toka_delay_ms(100);  // refresh, flush, the next edge, the write
            gui_lock(gui);
            const uint8_t* f = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
            step.frame.assign(f, f + 160 * 80);
            gui_unlock(gui);
            step.taken = sim_now();
            step.glass = models->panel.picture();
            step.pictures = glass_pictures(*models);
            steps.push_back(std::move(step));
        }
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        for (const std::string& v : m.panel.violations()) ADD_FAILURE() << v;
        ASSERT_EQ(steps.size(), std::size(kGoldenScreens));
        const uint64_t byte = sim_ns_to_cycles(kByteNs);
        for (size_t i = 0; i < steps.size(); i++) {
            const Step& s = steps[i];
            SCOPED_TRACE(kGoldenScreens[i].name);
            ASSERT_EQ(s.glass.size(), s.frame.size());
            size_t differ = 0;
            for (size_t p = 0; p < s.frame.size(); p++) differ += s.glass[p] != s.frame[p] >> 4;
            EXPECT_EQ(differ, 0u) << "pixels of the glass that are not the frame's upper bits";

            // The last flush of this screen and the glass change it gave.
            auto flush = std::find_if(g_flushes.rbegin(), g_flushes.rend(),
                                      [&](uint64_t c) { return c >= s.shown && c < s.taken; });
            ASSERT_NE(flush, g_flushes.rend()) << "no flush after the screen was shown";
            auto change = std::upper_bound(changes.begin(), changes.end(), *flush);
            ASSERT_NE(change, changes.end());
            // The edge the write started from: the last one a frame's write
            // before the change. It is the first edge after the flush, or an
            // edge that came just before the hand-over, while the GUI thread
            // still had the CPU and the service had not yet taken its event
            // (it then writes the frame at once).
            const uint64_t write = kFrameBytes * byte;
            ASSERT_GE(*change, write);
            auto edge = std::upper_bound(edges.begin(), edges.end(), *change - write);
            ASSERT_NE(edge, edges.begin()) << "on the glass before any edge";
            --edge;
            auto next = std::upper_bound(edges.begin(), edges.end(), *flush);
            EXPECT_GE(*edge + sim_ns_to_cycles(kWriteSlackNs), *flush)
                << "written from an edge before the hand-over (flush at cycle " << *flush
                << ", edge " << *edge << ")";
            EXPECT_TRUE(next == edges.end() || *edge <= *next)
                << "the write missed the first edge after the flush";
            EXPECT_LE(*change, *edge + write + sim_ns_to_cycles(kWriteSlackNs))
                << "flush at cycle " << *flush << ", edge " << *edge << ", on the glass "
                << *change - *edge << " cycles after the edge";
            EXPECT_LT(*change, s.taken);
            if (std::next(change) != changes.end()) {
                EXPECT_GE(*std::next(change), s.taken) << "a second change from one flush";
            }

            for (const GlassPicture& p : s.pictures)
                EXPECT_EQ(golden_compare(kGoldenScreens[i].name, p), "");
        }
    };
    boot(spec);
}

}  // namespace
