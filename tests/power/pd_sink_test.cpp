// The USB-PD sink against the source peer on the virtual board. The peer
// checks every header, message ID and request object independently; each
// test also expects it to have seen no violation.
#include <gtest/gtest.h>

#include <algorithm>

#include "pd_harness.h"

namespace power_test {
namespace {

using namespace sim::usbpd;

constexpr uint8_t kRequest = 2, kSinkCaps = 4;                             // data
constexpr uint8_t kGoodCrc = 1, kReject = 4, kNotSupported = 16;           // control
constexpr uint32_t kRdo5V = 0x1304B12C;                                    // pos 1, 3 A
constexpr uint32_t kRdo9V = 0x2304B12C;                                    // pos 2, 3 A
constexpr uint32_t kRdoPps9V = (2U << 28) | (3U << 24) | (450 << 9) | 60;  // 9 V, 3 A

size_t count_in(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::vector<uint32_t> request_objects(const PdOutcome& o) {
    std::vector<uint32_t> rdos;
    for (const auto& r : o.sink_messages(kRequest, true)) rdos.push_back(r.data[0]);
    return rdos;
}

void expect_clean(const PdOutcome& o) {
    EXPECT_FINISHED(o.run);
    EXPECT_TRUE(o.source->violations().empty()) << o.explain();
    EXPECT_EQ(o.source->duplicates(), 0u) << o.explain();
}

// ---- Negotiation with each kind of source ------------------------------------------

TEST(PdSink, NegotiatesWithEachSource) {
    SourceProfile five_amps{"5A objects", {pdo_fixed(5000, 5000), pdo_fixed(9000, 5000)}};
    SourceProfile on_cc2 = profile_9v();
    on_cc2.cc_pin = 2;
    SourceProfile rp_1500 = profile_5v();
    rp_1500.rp_level = 2;
    struct Case {
        SourceProfile profile;
        int32_t plug_at_ms;  // after the 50 ms the UCPD start-up waits for a cable
        std::vector<uint32_t> requests;
        Report last;  // at_ms unused
        uint8_t line;
        uint32_t attach_current;
    };
    const Case cases[] = {
        // A single capability: no 9 V request.
        {profile_5v(), 60, {kRdo5V}, {0, 5000, 3000}, 1, 3000},
        {profile_9v(), 60, {kRdo5V, kRdo9V}, {0, 9000, 3000}, 1, 3000},
        // 9 V from the programmable range: 450 x 20 mV, 60 x 50 mA.
        {profile_pps(), 60, {kRdo5V, kRdoPps9V}, {0, 9000, 3000}, 1, 3000},
        {profile_pd20(), 60, {kRdo5V, 0x230320C8}, {0, 9000, 2000}, 1, 3000},
        // 5 A objects are taken as 3 A.
        {five_amps, 60, {kRdo5V, kRdo9V}, {0, 9000, 3000}, 1, 3000},
        {on_cc2, 60, {kRdo5V, kRdo9V}, {0, 9000, 3000}, 2, 3000},
        {rp_1500, 60, {kRdo5V}, {0, 5000, 3000}, 1, 1500},
        // Already attached at start: the sink hard-resets the source first.
        {profile_9v(), -1, {kRdo5V, kRdo9V}, {0, 9000, 3000}, 1, 3000},
    };
    for (const auto phy : {PdRun::Phy::TestPort, PdRun::Phy::Ucpd})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.profile.name + " plugged at " + std::to_string(c.plug_at_ms) +
                         (phy == PdRun::Phy::Ucpd ? " through UCPD1" : " through the test PHY"));
            PdRun run;
            run.phy = phy;
            run.profile = c.profile;
            run.plug_at_ms = c.plug_at_ms;
            run.run_ms = c.plug_at_ms < 0 ? 3000 : 1500;
            auto o = run_pd(run);
            expect_clean(*o);
            EXPECT_EQ(request_objects(*o), c.requests) << o->explain();
            ASSERT_FALSE(o->reports.empty());
            // Attach at the Type-C level, then the contracts.
            EXPECT_EQ(o->reports.front().millivolts, 5000u);
            ASSERT_GE(o->reports.size(), 2u);
            EXPECT_EQ(o->reports[o->reports.size() - c.requests.size() - 1].milliamps,
                      c.attach_current)
                << o->explain();
            EXPECT_EQ(o->reports.back().millivolts, c.last.millivolts) << o->explain();
            EXPECT_EQ(o->reports.back().milliamps, c.last.milliamps);
            EXPECT_EQ(o->source->contract().millivolts, c.last.millivolts);
            EXPECT_EQ(o->source->contract().milliamps, c.last.milliamps);
            EXPECT_EQ(o->caps.cc_line, c.line);
            EXPECT_EQ(o->caps.cap_id_current, c.requests.back() >> 28);
            EXPECT_EQ(o->caps.cap_number, c.profile.pdos.size());
            for (uint8_t i = 0; i < o->caps.cap_number; i++) {
                EXPECT_LE(o->caps.cap[i].current_max, 3000u);
            }
            EXPECT_EQ(o->source->hard_resets_received(), c.plug_at_ms < 0 ? 1u : 0u);
        }
}

TEST(PdSink, ProgrammableContractIsRefreshedEveryTenSecondsWithoutReports) {
    PdRun run;
    run.profile = profile_pps();
    run.run_ms = 36000;
    auto o = run_pd(run);
    expect_clean(*o);
    const auto requests = o->sink_messages(kRequest, true);
    ASSERT_EQ(requests.size(), 5u) << o->explain();  // 5 V, 9 V, then at +10, +20, +30 s
    for (size_t i = 2; i < requests.size(); i++) {
        EXPECT_EQ(requests[i].data[0], kRdoPps9V);
        const uint64_t gap_ms = (requests[i].at - requests[i - 1].at) / SIM_CYCLES_PER_MS;
        EXPECT_NEAR(static_cast<double>(gap_ms), 10000.0, 5.0);
    }
    // The refreshes complete without a new report.
    ASSERT_FALSE(o->reports.empty());
    EXPECT_EQ(o->reports.back().millivolts, 9000u);
    EXPECT_LT(o->reports.back().at_ms, 1000u);
    EXPECT_EQ(o->source->contracts().size(), 5u);
    EXPECT_TRUE(o->source->contract().pps);
}

// ---- Answers ----------------------------------------------------------------------

TEST(PdSink, AnswersWhatASinkMustAnswer) {
    struct Case {
        const char* name;
        uint8_t revision;
        std::function<void(PdSource&)> send;
        uint8_t answer;  // 0: none
        bool answer_is_data;
        const char* log;
    };
    const Case cases[] = {
        {"Get_Status to PD 3.0", 2, [](PdSource& s) { s.send_control(18); }, kNotSupported, false,
         "Unsupported control msg 18"},
        {"Get_Status to PD 2.0", 1, [](PdSource& s) { s.send_control(18); }, kReject, false,
         "Unsupported control msg 18"},
        {"Get_Source_Cap", 2, [](PdSource& s) { s.send_control(7); }, kNotSupported, false,
         "Unsupported control msg 7"},
        {"Alert", 2, [](PdSource& s) { s.send_message(6, {0x02000000}); }, kNotSupported, false,
         "Unsupported data msg 6"},
        // Extended Status: extended header (data size 1, chunked) and one byte.
        {"extended", 2, [](PdSource& s) { s.send_message(2, {0x00018001}, true); }, kNotSupported,
         false, "Unsupported ext msg 2"},
        {"Ping", 2, [](PdSource& s) { s.send_control(5); }, 0, false, nullptr},
        {"Get_Sink_Cap", 2, [](PdSource& s) { s.send_control(8); }, kSinkCaps, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdRun run;
        run.profile = c.revision == 1 ? profile_pd20() : profile_9v();
        run.actions.emplace_back(1000, [&c](PdOutcome& o) { c.send(*o.source); });
        auto o = run_pd(run);
        expect_clean(*o);
        std::vector<Received> after;
        for (const Received& r : o->source->received()) {
            if (r.at >= sim_ms_to_cycles(1000)) after.push_back(r);
        }
        if (c.answer == 0) {
            EXPECT_TRUE(after.empty()) << o->explain();
        } else {
            ASSERT_EQ(after.size(), 1u) << o->explain();
            EXPECT_EQ(after[0].type, c.answer);
            EXPECT_EQ(after[0].objects > 0, c.answer_is_data);
            if (c.answer_is_data) {
                EXPECT_EQ(after[0].data, (std::vector<uint32_t>{0x0401912C, 0x0402D12C}));
            }
        }
        if (c.log) {
            EXPECT_NE(o->run.console.find(c.log), std::string::npos) << o->explain();
        }
        // The contract is untouched.
        EXPECT_EQ(o->source->contract().millivolts, 9000u);
    }
}

TEST(PdSink, WaitRepeatsTheRequestAndRejectMarksTheVoltageRefused) {
    PdRun run;
    run.profile = profile_refusing();  // the 9 V request: Wait, Wait, Reject
    // New capabilities later: 5 V again, but no second try at 9 V.
    run.actions.emplace_back(2000, [](PdOutcome& o) { o.source->send_control(13); });
    run.run_ms = 3000;
    auto o = run_pd(run);
    expect_clean(*o);
    const auto requests = o->sink_messages(kRequest, true);
    ASSERT_EQ(requests.size(), 5u) << o->explain();
    EXPECT_EQ(requests[0].data[0], kRdo5V);
    for (size_t i = 1; i < 4; i++) EXPECT_EQ(requests[i].data[0], kRdo9V);
    for (size_t i = 2; i < 4; i++) {
        EXPECT_GE((requests[i].at - requests[i - 1].at) / SIM_CYCLES_PER_MS, 100u);
    }
    EXPECT_EQ(requests[4].data[0], kRdo5V);  // after the Soft_Reset
    EXPECT_NE(o->run.console.find("Request 9000mV rejected"), std::string::npos);
    for (const Report& r : o->reports) EXPECT_NE(r.millivolts, 9000u);
    EXPECT_EQ(o->source->contract().millivolts, 5000u);
    EXPECT_EQ(o->caps.cap_id_current, 1);
}

TEST(PdSink, WaitIsRepeatedAtMostThreeTimes) {
    PdRun run;
    run.profile = profile_9v();
    run.profile.answers = {Answer::Accept, Answer::Wait, Answer::Wait, Answer::Wait, Answer::Wait};
    auto o = run_pd(run);
    expect_clean(*o);
    EXPECT_EQ(request_objects(*o), (std::vector<uint32_t>{kRdo5V, kRdo9V, kRdo9V, kRdo9V, kRdo9V}))
        << o->explain();
    EXPECT_NE(o->run.console.find("Request 9000mV given up after Wait"), std::string::npos);
    EXPECT_EQ(o->source->contract().millivolts, 5000u);
    EXPECT_EQ(o->reports.back().millivolts, 5000u);
}

TEST(PdSink, SoftResetIsAcceptedAndStartsOver) {
    PdRun run;
    run.profile = profile_soft_reset();  // a Soft_Reset instead of the first answer
    auto o = run_pd(run);
    expect_clean(*o);  // the peer checks that both sides' IDs restart at 0
    EXPECT_EQ(request_objects(*o), (std::vector<uint32_t>{kRdo5V, kRdo5V, kRdo9V})) << o->explain();
    EXPECT_EQ(o->source->contract().millivolts, 9000u);
}

TEST(PdSink, SoftResetIsTakenEvenWithTheIdOfTheMessageBefore) {
    // Soft_Reset resets the IDs: it is no retry even when its ID repeats the
    // last message's.
    PdRun run;
    run.actions.emplace_back(1000, [](PdOutcome& o) {
        o.port.inject_rx(0, source_frame(8, 6, {}));  // Get_Sink_Cap, ID 6
    });
    run.actions.emplace_back(1010, [](PdOutcome& o) {
        o.port.inject_rx(0, source_frame(13, 6, {}));  // Soft_Reset, ID 6
    });
    auto o = run_pd(run);
    EXPECT_FINISHED(o->run);
    std::vector<uint8_t> answers;  // control types the sink sent after 1010 ms
    for (const auto& s : o->port.sent) {
        if (s.at_ms >= 1010 && (s.bytes[0] & 0x1F) != kGoodCrc)
            answers.push_back(s.bytes[0] & 0x1F);
    }
    ASSERT_EQ(answers.size(), 1u) << o->explain();
    EXPECT_EQ(answers[0], 3);                               // Accept
    EXPECT_EQ((o->port.sent.back().bytes[1] >> 1) & 7, 0);  // with ID 0
}

TEST(PdSink, ThreeHardResetsFallBackToTypeCCurrent) {
    PdRun run;
    run.profile = profile_hard_resetting();
    run.profile.rp_level = 2;
    run.run_ms = 6000;
    auto o = run_pd(run);
    EXPECT_FINISHED(o->run);
    EXPECT_EQ(o->source->hard_resets_sent(), 3u) << o->explain();
    EXPECT_EQ(count_in(o->run.console, "HRST"), 3u);
    EXPECT_EQ(count_in(o->run.console, "Fallback to passive mode"), 1u);
    ASSERT_FALSE(o->reports.empty());
    EXPECT_EQ(o->reports.back().millivolts, 5000u);
    EXPECT_EQ(o->reports.back().milliamps, 1500u);
    // PD stays off: the source's later capabilities go unanswered.
    EXPECT_EQ(o->port.line(), 0);
    EXPECT_EQ(o->caps.cc_line, 1);
    EXPECT_EQ(o->caps.cap_number, 0);
    const uint32_t fallback_ms = o->reports.back().at_ms;
    for (const auto& s : o->port.sent) EXPECT_LE(s.at_ms, fallback_ms);
}

TEST(PdSink, RetriedMessagesAreAcknowledgedButTakenOnce) {
    PdRun run;
    run.profile = profile_retrying();  // does not hear the first two GoodCRCs
    auto o = run_pd(run);
    expect_clean(*o);
    EXPECT_EQ(request_objects(*o), (std::vector<uint32_t>{kRdo5V, kRdo9V})) << o->explain();
    // Three copies of the capabilities, each acknowledged with their ID.
    std::vector<uint8_t> goodcrc_ids;
    for (const auto& s : o->port.sent) {
        if ((s.bytes[0] & 0x1F) == kGoodCrc) goodcrc_ids.push_back((s.bytes[1] >> 1) & 7);
    }
    ASSERT_GE(goodcrc_ids.size(), 3u);
    EXPECT_EQ(std::count(goodcrc_ids.begin(), goodcrc_ids.end(), goodcrc_ids[0]), 3);
    EXPECT_EQ(o->source->contract().millivolts, 9000u);
}

// ---- Cable and line faults -------------------------------------------------------------

TEST(PdSink, DetachStopsTheKeepAliveAndReattachNegotiatesAgain) {
    PdRun run;
    run.profile = profile_pps();
    run.run_ms = 14000;
    run.actions.emplace_back(2000, [](PdOutcome& o) { o.source->unplug(); });
    run.actions.emplace_back(12000, [](PdOutcome& o) { o.source->plug(); });
    auto o = run_pd(run);
    expect_clean(*o);
    // Nothing goes out while detached (the keep-alive would at ~10.6 s).
    for (const auto& s : o->port.sent) {
        EXPECT_FALSE(s.at_ms > 2500 && s.at_ms < 12000) << s.at_ms << "\n" << o->explain();
    }
    bool detached = false;
    for (const Report& r : o->reports) {
        if (r.at_ms >= 2000 && r.at_ms < 12000 && r.milliamps == 500) detached = true;
    }
    EXPECT_TRUE(detached) << o->explain();
    EXPECT_EQ(o->reports.back().millivolts, 9000u) << o->explain();
    EXPECT_EQ(o->source->contract().millivolts, 9000u);
}

TEST(PdSink, BothCcLinesActiveCountAsDetached) {
    PdRun run;
    run.actions.emplace_back(1000, [](PdOutcome& o) { o.port.cc_levels(3, 3); });
    auto o = run_pd(run);
    EXPECT_FINISHED(o->run);
    EXPECT_EQ(o->reports.back().millivolts, 5000u) << o->explain();
    EXPECT_EQ(o->reports.back().milliamps, 500u);
    EXPECT_EQ(o->caps.cc_line, 0);
    EXPECT_EQ(o->port.line(), 0);
}

TEST(PdSink, MessagesWhoseSizeDisagreesWithTheHeaderAreDroppedUnacknowledged) {
    auto padded = source_frame(8, 5, {});  // Get_Sink_Cap with 4 stray bytes
    padded.insert(padded.end(), {1, 2, 3, 4});
    auto short_caps = source_frame(1, 5, {pdo_fixed(5000, 3000), pdo_fixed(9000, 3000)});
    short_caps.resize(short_caps.size() - 4);
    // Extended: 4 data bytes declared, one object (room for 2).
    auto extended = source_frame(2, 5, {0x00008004}, 2, true);
    for (const auto& frame : {padded, short_caps, extended, std::vector<uint8_t>{0x61}}) {
        PdRun run;
        run.actions.emplace_back(1000, [frame](PdOutcome& o) { o.port.inject_rx(0, frame); });
        auto o = run_pd(run);
        expect_clean(*o);
        for (const auto& s : o->port.sent) EXPECT_LT(s.at_ms, 1000u) << o->explain();
        EXPECT_NE(o->run.console.find("Rx error"), std::string::npos);
        EXPECT_EQ(o->source->contract().millivolts, 9000u);
    }
}

TEST(PdSink, OnlyAGoodCrcWithTheSentIdCounts) {
    PdRun run;
    // A stray GoodCRC with another ID, then a message the sink must answer:
    // the answer carries the next ID in sequence (the peer checks it).
    run.actions.emplace_back(
        1000, [](PdOutcome& o) { o.port.inject_rx(0, source_frame(kGoodCrc, 5, {})); });
    run.actions.emplace_back(1100, [](PdOutcome& o) { o.source->send_control(8); });
    auto o = run_pd(run);
    expect_clean(*o);
    EXPECT_EQ(o->sink_messages(kSinkCaps, true).size(), 1u) << o->explain();
}

TEST(PdSink, DiscardedTransmissionFreesTheTransmitter) {
    PdRun run;
    // The 9 V request is discarded; later the sink must still answer.
    run.actions.emplace_back(540, [](PdOutcome& o) { o.port.discard = {kRequest, true, 1}; });
    run.actions.emplace_back(1000, [](PdOutcome& o) { o.source->send_control(8); });
    auto o = run_pd(run);
    expect_clean(*o);
    EXPECT_EQ(request_objects(*o), (std::vector<uint32_t>{kRdo5V})) << o->explain();
    EXPECT_EQ(o->sink_messages(kSinkCaps, true).size(), 1u) << o->explain();
    EXPECT_EQ(o->source->contract().millivolts, 5000u);
}

TEST(PdSink, LostTransmitEndRecoversThroughHardReset) {
    PdRun run;
    // The end of the 9 V request is never reported: the transmitter stays
    // taken, the sink cannot acknowledge Accept, the source hard-resets, and
    // the hard reset gives the transmitter back.
    run.actions.emplace_back(540, [](PdOutcome& o) { o.port.lose_tx_done = {kRequest, true, 1}; });
    run.run_ms = 3000;
    auto o = run_pd(run);
    EXPECT_FINISHED(o->run);
    EXPECT_GE(o->source->hard_resets_sent(), 1u) << o->explain();
    EXPECT_NE(o->run.console.find("HRST"), std::string::npos);
    EXPECT_EQ(o->source->contract().millivolts, 9000u) << o->explain();
    EXPECT_EQ(o->reports.back().millivolts, 9000u);
}

}  // namespace
}  // namespace power_test
