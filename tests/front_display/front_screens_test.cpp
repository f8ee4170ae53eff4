// The install screen on the front glass, end to end: the update executor's
// scene under the GUI lock, the GUI's flush, the front display service, the
// LED driver's stream and the scan, the chips rebuilt from the wire. Checked
// at 0, 37 and 100 %: every LED's PWM is the gamma table's value of the GUI's
// front frame, and every frame handed over is in the chips' memory within
// 3.3 ms of the first pass of the scan that begins after the service armed
// its transfer, and the scan model reports it as a change of the glass.
#include <front_display/front_display.h>
#include <front_display/led_driver_encoding.h>
#include <front_panel/front_glass.h>
#include <gui/gui.h>
#include <sim/cpu.h>
#include <toka/core/kernel.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display_board.h"
#include "screens.h"

using namespace display_test;

// Every front frame the GUI hands over, with its virtual time: the test
// program is linked with --wrap for front_display_draw (its C++ name).
struct Flush {
    uint64_t ns;
    std::vector<uint8_t> frame;
};
static std::vector<Flush> g_flushes;
// When the service armed each frame's transfer (the driver's send, also
// wrapped).
static std::vector<uint64_t> g_arms;
extern "C" void __real__Z31front_display_driver_send_framePKh(const uint8_t* frame);
extern "C" void __wrap__Z31front_display_driver_send_framePKh(const uint8_t* frame) {
    __real__Z31front_display_driver_send_framePKh(frame);
    g_arms.push_back(sim_now_ns());
}
extern "C" void __real__Z18front_display_drawP15FrontDisplaySrvPKh(FrontDisplaySrv* instance,
                                                                   const uint8_t* frame);
extern "C" void __wrap__Z18front_display_drawP15FrontDisplaySrvPKh(FrontDisplaySrv* instance,
                                                                   const uint8_t* frame) {
    g_flushes.push_back({sim_now_ns(), std::vector<uint8_t>(frame, frame + 3456)});
    __real__Z18front_display_drawP15FrontDisplaySrvPKh(instance, frame);
}

namespace {

constexpr uint64_t kWithinNs = 3300000;  // of the pass start: 2.7648 ms on the wire and slack

struct Step {
    uint8_t percent;
    uint64_t shown_ns, taken_ns;
    sim::front_panel::GlassDuty duty;
};

TEST(FrontDisplayScreens, InstallScreenIsTheGuiFrameOnTheGlass) {
    static DisplayModels* models;
    static std::vector<Step> steps;
    static std::vector<uint64_t> passes, filled, changes;
    Spec spec;
    // The card the screens read their pictures and fonts from.
    spec.card_image = ui_asset_card(T36_FRONT_OUT_DIR, "front_screens_card.img");
    spec.before = [](DisplayModels& m) {
        models = &m;
        m.front_scan.on_pass_start(
            [](uint64_t cycle) { passes.push_back(cycle * 1000 / SIM_CYCLES_PER_US); });
        m.front_chain.add_memory_filled_listener([](uint64_t cycle) {
            // Reported when the board reaches the instant, never ahead.
            EXPECT_LE(cycle, sim_now());
            filled.push_back(cycle * 1000 / SIM_CYCLES_PER_US);
        });
        m.front_scan.on_glass_change([](uint64_t cycle) {
            EXPECT_LE(cycle, sim_now());
            changes.push_back(cycle * 1000 / SIM_CYCLES_PER_US);
        });
    };
    spec.body = [](Gui* gui) {
        toka_delay_ms(100);  // the panel's start-up is over
        for (uint8_t percent : {0, 37, 100}) {
            Step step{percent, 0, 0, {}};
            screen_show(gui, SceneId::Install, percent);
            step.shown_ns = sim_now_ns();
            toka_delay_ms(100);
            step.taken_ns = sim_now_ns();
            step.duty = sim::front_panel::glass_duty(models->front_scan);
            steps.push_back(step);
        }
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        for (const std::string& v : m.front_chain.violations()) ADD_FAILURE() << v;
        for (const std::string& v : m.front_scan.violations()) ADD_FAILURE() << v;
        for (const std::string& v : m.front_port.faults()) ADD_FAILURE() << v;
        ASSERT_EQ(steps.size(), 3u);
        // The first change the scan reports is its start: the glass lights.
        // The changes come in time order.
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.front(), m.front_scan.first_lit_ns());
        EXPECT_TRUE(std::is_sorted(changes.begin(), changes.end()));
        uint16_t gamma[FRONT_DISPLAY_GAMMA_ENTRIES];
        front_display_gamma_lut_generate(gamma, 100);
        for (const Step& s : steps) {
            SCOPED_TRACE(static_cast<int>(s.percent));
            // The newest frame of this screen is on the glass, LED for LED.
            auto last = std::find_if(g_flushes.rbegin(), g_flushes.rend(),
                                     [&](const Flush& f) { return f.ns < s.taken_ns; });
            ASSERT_NE(last, g_flushes.rend());
            ASSERT_GE(last->ns, s.shown_ns) << "no flush after the screen was shown";
            size_t differ = 0, lit = 0;
            for (size_t i = 0; i < s.duty.size(); i++) {
                differ += s.duty[i] != gamma[last->frame[i]];
                lit += s.duty[i] != 0;
            }
            EXPECT_EQ(differ, 0u) << "PWM values that are not gamma_lut of the GUI's frame";
            EXPECT_GT(lit, 0u);
        }
        // Every flush after the start-up: in the chips' memory within 3.3 ms
        // of the first pass start after it is armed.
        size_t checked = 0;
        for (const Flush& f : g_flushes) {
            if (f.ns < steps.front().shown_ns) continue;
            // The service encodes and arms the frame when it gets the CPU
            // (the GUI's drawing of the back frame may come first); the
            // transfer starts at the first pass after that.
            auto arm = std::lower_bound(g_arms.begin(), g_arms.end(), f.ns);
            ASSERT_NE(arm, g_arms.end()) << "flush at " << f.ns << " never armed";
            auto pass = std::upper_bound(passes.begin(), passes.end(), *arm);
            ASSERT_NE(pass, passes.end());
            auto done = std::upper_bound(filled.begin(), filled.end(), *pass);
            ASSERT_NE(done, filled.end());
            EXPECT_LE(*done - *pass, kWithinNs)
                << "flush at " << f.ns << " ns, pass at " << *pass << ", in memory at " << *done;
            // The scan reports it as a change of the glass at the same instant.
            EXPECT_TRUE(std::binary_search(changes.begin(), changes.end(), *done)) << *done;
            checked++;
        }
        EXPECT_GE(checked, 3u);
    };
    boot(spec);
}

}  // namespace
