// The sink on UCPD1 (hardware layer, register model, GPDMA1) against the
// misbehaving sources and cable faults: it reaches the same requests and
// contracts as on the tests' own PHY, and the source peer sees no protocol
// violation. The board's cable scenario keys.
#include <gtest/gtest.h>
#include <sim/usbpd/cable.h>

#include "pd_harness.h"

namespace power_test {
namespace {

using namespace sim::usbpd;

std::vector<uint32_t> requests(const PdOutcome& o) {
    std::vector<uint32_t> rdos;
    for (const auto& r : o.sink_messages(2, true)) rdos.push_back(r.data[0]);
    return rdos;
}

TEST(Ucpd, FaultySourcesEndAsOnTheTestPhy) {
    struct Case {
        const char* name;
        SourceProfile profile;
        std::vector<std::pair<uint32_t, Action>> actions;
        uint32_t run_ms;
        uint32_t last_mv;  // the sink's last report
    };
    const Case cases[] = {
        {"Wait, Wait, Reject", profile_refusing(), {}, 2000, 5000},
        {"Soft_Reset", profile_soft_reset(), {}, 2000, 9000},
        {"three hard resets", profile_hard_resetting(), {}, 6000, 5000},
        {"GoodCRC not heard", profile_retrying(), {}, 2000, 9000},
        {"cable pulled and plugged again",
         profile_pps(),
         {{1500, [](PdOutcome& o) { o.source->unplug(); }},
          {2500, [](PdOutcome& o) { o.source->plug(); }}},
         5000,
         9000},
        // Frames whose size disagrees with their header and a GoodCRC from a
        // UFP: dropped unanswered, the contract stays.
        {"garbage frames",
         profile_9v(),
         {{1000,
           [](PdOutcome& o) {
               o.source->send_raw({0xA1});
               o.source->send_raw({0xA1, 0x11, 0x2C, 0x91});
               o.source->send_raw(std::vector<uint8_t>(31, 0x5A));
               o.source->send_raw({0x41, 0x01});
           }}},
         2000,
         9000},
        // Three hard resets in a row: passive Type-C current from then on.
        {"hard-reset flood",
         profile_9v(),
         {{1000, [](PdOutcome& o) { o.source->send_hard_reset(); }},
          {1001, [](PdOutcome& o) { o.source->send_hard_reset(); }},
          {1002, [](PdOutcome& o) { o.source->send_hard_reset(); }}},
         3000,
         5000},
        {"cable pulled during the 9 V round",
         profile_9v(),
         {{612, [](PdOutcome& o) { o.source->unplug(); }}},
         1500,
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PdOutcome> outcomes[2];
        for (int i = 0; i < 2; i++) {
            PdRun run;
            run.phy = i == 0 ? PdRun::Phy::TestPort : PdRun::Phy::Ucpd;
            run.profile = c.profile;
            run.plug_at_ms = 60;
            run.run_ms = c.run_ms;
            run.actions = c.actions;
            outcomes[i] = run_pd(run);
        }
        const PdOutcome& ucpd = *outcomes[1];
        EXPECT_FINISHED(ucpd.run);
        EXPECT_TRUE(ucpd.source->violations().empty()) << ucpd.explain();
        EXPECT_EQ(ucpd.source->duplicates(), outcomes[0]->source->duplicates());
        EXPECT_EQ(requests(ucpd), requests(*outcomes[0])) << ucpd.explain();
        ASSERT_FALSE(ucpd.reports.empty());
        EXPECT_EQ(ucpd.reports.back().millivolts, c.last_mv) << ucpd.explain();
        EXPECT_EQ(ucpd.reports.back().milliamps, outcomes[0]->reports.back().milliamps);
        EXPECT_EQ(ucpd.source->hard_resets_sent(), outcomes[0]->source->hard_resets_sent());
        EXPECT_EQ(ucpd.caps.cap_id_current, outcomes[0]->caps.cap_id_current);
        EXPECT_EQ(ucpd.ucpd->counters().overruns, 0u);
    }
}

TEST(Ucpd, CableScenarioKeys) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"source", "pps", true}, {"source", "12v", false}, {"cc", "2", true},
        {"cc", "3", false},      {"rp", "1.5a", true},     {"rp", "2a", false},
        {"plug", "200ms", true}, {"plug", "2", false},     {"unplug", "100ms", false},
        {"unplug", "3s", true},  {"volts", "9", false},
    };
    CableScenario scenario;
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(parse_usbpd_setting(c.key, c.value, &scenario, &error), c.ok)
            << c.key << " = " << c.value << ": " << error;
        EXPECT_EQ(error.empty(), c.ok) << c.key;
    }
    // What the accepted lines set; a later source keeps orientation and Rp.
    EXPECT_EQ(scenario.profile.pdos, profile_pps().pdos);
    EXPECT_EQ(scenario.profile.cc_pin, 2);
    EXPECT_EQ(scenario.profile.rp_level, 2);
    EXPECT_EQ(scenario.plug_ms, 200u);
    EXPECT_EQ(scenario.unplug_ms, 3000u);
}

}  // namespace
}  // namespace power_test
