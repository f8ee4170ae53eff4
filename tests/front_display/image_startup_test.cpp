// The front panel in the whole image on the virtual board: dark until the
// battery is reported, then the start-up sequence and the first frame;
// and the scenario key that sets the battery's arrival.
#include <front_panel/led_chain.h>
#include <gtest/gtest.h>
#include <sim/board/board.h>
#include <sim/board/models.h>

#include <cstdio>
#include <string>

#include "sim_harness.h"

using namespace updater_test;

namespace {

TEST(FrontDisplayImage, DarkUntilTheBatteryThenTenVsyncs) {
    TempDir dir;
    // A blank card: the updater fails early and shows its failure screen.
    const std::string card = dir / "card.img";
    write_file(card, std::vector<uint8_t>(1 << 20));
    sim::board::Scenario s = scenario(card, dir / "flash.bin");
    std::string error;
    ASSERT_TRUE(sim::board::parse_scenario("battery_ready_at = 2s\nuntil = 3s\n", &s, &error))
        << error;
    const BoardRun run = run_board(s, [](sim::board::Board& board) {
        const auto& m = board.models();
        unsigned lit_leds = 0;
        for (int y = 0; y < 16; y++) {
            for (int x = 0; x < 72; x++) {
                for (int c = 0; c < 3; c++) lit_leds += m.front_scan.glass(x, y, c) != 0;
            }
        }
        char out[256];
        snprintf(out, sizeof out, "%llu %u %u %u %u %zu %zu %zu %u",
                 static_cast<unsigned long long>(m.front_scan.first_lit_ns()),
                 m.front_scan.first_lit_vsyncs(), m.front_scan.first_lit_data_latches(),
                 m.front_chain.vsync_count(), m.front_chain.latch_count(),
                 m.front_chain.violations().size(), m.front_scan.violations().size(),
                 m.front_port.faults().size(), lit_leds);
        return std::string(out);
    });
    ASSERT_TRUE(run.child_ok);
    ASSERT_TRUE(run.report.until_met) << run.console();
    unsigned long long first_lit_ns = 0;
    unsigned vsyncs_at_lit = 0, latches_at_lit = 0, vsyncs = 0, latches = 0;
    size_t chain_faults = 1, scan_faults = 1, port_faults = 1;
    unsigned lit_leds = 0;
    ASSERT_EQ(sscanf(run.after.c_str(), "%llu %u %u %u %u %zu %zu %zu %u", &first_lit_ns,
                     &vsyncs_at_lit, &latches_at_lit, &vsyncs, &latches, &chain_faults,
                     &scan_faults, &port_faults, &lit_leds),
              9)
        << run.after;
    EXPECT_EQ(chain_faults + scan_faults + port_faults, 0u);
    // Scan code 0x20 and a dark glass until the battery (at 2 s) and the
    // start-up: ten synchronised frames at least 5 ms apart.
    EXPECT_GE(first_lit_ns, 2050000000ull);
    EXPECT_LT(first_lit_ns, 2500000000ull);
    // It lights after the initial black frame and the eleven of the start,
    // ten of them with a VSYNC; no VSYNC comes after.
    EXPECT_EQ(vsyncs_at_lit, 10u);
    EXPECT_EQ(latches_at_lit, 12u * 384);
    EXPECT_EQ(vsyncs, 10u);
    // Then the frames of the GUI: the failure screen is on the glass.
    EXPECT_GE(latches, 13u * 384);
    EXPECT_GT(lit_leds, 0u);
}

TEST(FrontDisplayImage, BatteryReadyAtKey) {
    struct Case {
        const char* text;
        bool ok;
        const char* error;  // part of the message
    };
    const Case cases[] = {
        {"battery_ready_at = 1500ms\n", true, ""},
        {"battery_ready_at = soon\n", false, "battery_ready_at is a time"},
        {"charger_battery = 1\nbattery_ready_at = 1s\n", false, "both set the battery"},
        {"battery_ready_at = 1s\ncharger_battery = 1\n", false, "both set the battery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::board::Scenario s;
        std::string error;
        EXPECT_EQ(sim::board::parse_scenario(c.text, &s, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        // A charger without a battery from the start, with one from the time.
        ASSERT_TRUE(s.charger.has_value());
        ASSERT_EQ(s.charger->steps.size(), 2u);
        EXPECT_EQ(s.charger->steps[0].at_ms, 0u);
        EXPECT_EQ(s.charger->steps[0].battery, 0);
        EXPECT_EQ(s.charger->steps[1].at_ms, 1500u);
        EXPECT_EQ(s.charger->steps[1].battery, 1);
    }
}

}  // namespace
