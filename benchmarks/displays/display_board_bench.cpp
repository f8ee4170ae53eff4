// Ten virtual seconds of the install screen on the board with the percentage
// changing every 100 ms, through the GUI, the back display service and the
// SSD1320 model. Every change must reach the glass (the glass is the GUI's
// frame, upper four bits, and differs from the step before), and
// "BackDisplaySrv" must be busy under 2 % of each virtual second. Reported:
// host time per virtual second and the board's speed against real time
// (goal: at least 20x, 50 ms of host time per virtual second or less), and the
// busy share per second, and every thread's share of the ten seconds (the
// GUI's and the displays' together: goal under 20 %). Busy time on this
// board is register accesses, polls and the charged routines (copies,
// animation decoding, LED frame encoding, the renderer's draw tasks on the
// "swdraw" thread). The rest of the firmware's own code costs nothing.
#include <gtest/gtest.h>
#include <sim/cpu.h>
#include <toka/core/kernel.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display_board.h"
#include "screens.h"

using namespace display_test;

namespace {

constexpr int kSeconds = 10;
constexpr int kStepsPerSecond = 10;  // a new percentage every 100 ms

// Threads of the GUI and of the two displays' services.
bool is_gui_or_display(const char* name) {
    for (const char* n : {"Gui", "swdraw", "BackDisplaySrv", "FrontDisplaySrv"})
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

uint64_t busy_cycles(const char* name) {
    for (const SimBusyLine& line : sim_busy_lines())
        if (line.exception == 0 && std::strcmp(line.name, name) == 0) return line.cycles;
    return 0;
}

TEST(DisplayBoardBench, TenVirtualSecondsOfProgress) {
    static sim::ssd1320::Ssd1320* panel;
    Spec spec;
    spec.limit_ms = (kSeconds + 5) * 1000;
    spec.before = [](DisplayModels& m) { panel = &m.panel; };
    spec.body = [](Gui* gui) {
        screen_show(gui, SceneId::Install, 0);
        toka_delay_ms(200);  // the screen is up
        std::vector<uint8_t> previous = panel->picture();
        std::vector<double> busy_share;
        int missed = 0, stale = 0;
        const auto wall0 = std::chrono::steady_clock::now();
        const uint64_t start = sim_now();
        const std::vector<SimBusyLine> lines0 = sim_busy_lines();
        for (int s = 0; s < kSeconds; s++) {
            const uint64_t busy0 = busy_cycles("BackDisplaySrv"), t0 = sim_now();
            for (int i = 0; i < kStepsPerSecond; i++) {
                screen_show(gui, SceneId::Install,
                            static_cast<uint8_t>(1 + s * kStepsPerSecond + i));
                toka_delay_ms(100);
                gui_lock(gui);
                const uint8_t* frame = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
                const std::vector<uint8_t> glass = panel->picture();
                for (size_t p = 0; p < glass.size(); p++) {
                    if (glass[p] != frame[p] >> 4) {
                        missed++;
                        break;
                    }
                }
                gui_unlock(gui);
                stale += glass == previous;
                previous = glass;
            }
            busy_share.push_back(static_cast<double>(busy_cycles("BackDisplaySrv") - busy0) /
                                 static_cast<double>(sim_now() - t0));
        }
        const double host_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double sim_s = static_cast<double>(sim_now() - start) / SIM_CPU_HZ;
        EXPECT_EQ(missed, 0) << "steps whose glass is not the GUI's frame";
        EXPECT_EQ(stale, 0) << "steps whose change did not reach the glass";
        double worst = 0;
        for (double b : busy_share) worst = std::max(worst, b);
        EXPECT_LT(worst, 0.02) << "BackDisplaySrv's busy share of a virtual second";
        std::printf(
            "display board: %.1f virtual s in %.3f host s: %.1f ms host per virtual s, "
            "%.1fx real time (goal 20x: %s)\n",
            sim_s, host_s, host_s * 1000 / sim_s, sim_s / host_s,
            sim_s / host_s >= 20 ? "met" : "NOT MET");
        std::printf("BackDisplaySrv busy per virtual second:");
        for (double b : busy_share) std::printf(" %.3f%%", b * 100);
        std::printf("\n");
        // Each line's share of the ten seconds (lines are only ever added).
        const std::vector<SimBusyLine> lines1 = sim_busy_lines();
        const double span = static_cast<double>(sim_now() - start);
        double gui_share = 0;
        std::printf("virtual CPU share over %d s of the install screen:", kSeconds);
        for (size_t k = 0; k < lines1.size(); k++) {
            const uint64_t before = k < lines0.size() ? lines0[k].cycles : 0;
            const double share = static_cast<double>(lines1[k].cycles - before) / span;
            if (share < 0.0001 && !is_gui_or_display(lines1[k].name)) continue;
            if (lines1[k].exception != 0) {
                std::printf(" exception %u %.2f%%", lines1[k].exception, share * 100);
            } else {
                std::printf(" %s %.2f%%", lines1[k].name, share * 100);
                if (is_gui_or_display(lines1[k].name)) gui_share += share;
            }
        }
        std::printf(
            "\nGUI and display threads: %.2f%% of virtual CPU (goal under 20%%: %s; "
            "rendering charged)\n",
            gui_share * 100, gui_share < 0.2 ? "met" : "NOT MET");
        std::fflush(stdout);
    };
    spec.after = [](DisplayModels& m, SimOutcome outcome, const std::string& console) {
        EXPECT_EQ(outcome, SimOutcome::Stopped) << console;
        for (const std::string& v : m.panel.violations()) ADD_FAILURE() << v;
    };
    boot(spec);
}

}  // namespace
