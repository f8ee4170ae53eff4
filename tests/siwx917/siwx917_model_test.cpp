// The SiWx917 model: its boot ROM dialogue, rate change, upload through the
// Kermit sender, install result and the faults a scenario can ask for.
#include <gtest/gtest.h>

#include <algorithm>

#include "kermit_harness.h"
#include "model_bench.h"
#include "pty_peer.h"

using namespace t36_test;
using namespace sim::siwx917;

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;

void to_upload_prompt(ModelBench& b, char rate_key, uint32_t rate, bool wireless) {
    // A failed ASSERT returns from this helper only, so the calling test goes on; the transcript
    // shows how far the dialogue came.
    ASSERT_TRUE(walk_to_upload_prompt(b, rate_key, rate, wireless)) << b.model.transcript();
}

TEST(Siwx917Model, InstallsAnUploadedImageAfterItsInstallTime) {
    TempDir dir;
    Scenario scenario;
    scenario.install_duration_ns = 12 * kS;
    scenario.store_dir = dir.path();
    ModelBench b(scenario);
    to_upload_prompt(b, '4', 921600, false);
    EXPECT_EQ(b.model.baud(), 921600u);
    const std::vector<uint8_t> image = random_image(200000, 1);
    Upload up(b, image);
    ASSERT_TRUE(kermit_start(up.kermit, 2));
    ASSERT_TRUE(up.run(30 * kS));
    const uint64_t done_at = b.now;
    // Both sides have to agree on 9024, the most the sender offers.
    EXPECT_EQ(b.model.receiver()->negotiated_maxlx(), 9024u);
    EXPECT_TRUE(b.model.receiver()->stats().protocol_errors.empty());

    // Its own line comes first, on its own; the result after the install time.
    ASSERT_TRUE(b.wait_for("installing\r\n", 1 * kS));
    const uint64_t line_at = b.now;
    EXPECT_GT(line_at, done_at);
    // wait_for takes the text up to and including the line end, so an empty rx shows that the
    // result did not come along with it.
    EXPECT_EQ(b.rx, "");
    ASSERT_TRUE(b.wait_for("Upgradation Successful", 20 * kS));
    EXPECT_GE(b.now - line_at, 12 * kS);
    // The 22 characters of the result take about 0.24 ms at 921600 baud, so 10 ms leaves ample
    // room for the wire while still pinning the install time.
    EXPECT_LT(b.now - line_at, 12 * kS + 10 * kMs);

    ASSERT_EQ(b.model.images().size(), 1u);
    const StoredImage& stored = b.model.images()[0];
    EXPECT_EQ(stored.type, ImageType::M4);
    // The walk answers the M4 image prompt with '1', and that key is the slot.
    EXPECT_EQ(stored.slot, '1');
    EXPECT_EQ(stored.file_name, "FIRMWA.RPS");
    EXPECT_TRUE(stored.installed);
    EXPECT_TRUE(read_file(stored.path) == image);
}

TEST(Siwx917Model, LinesDecideWhatRuns) {
    ModelBench b;
    b.reset_into(false);  // boot-select high: the application, silent
    b.run_for(1 * kS);
    EXPECT_EQ(b.model.phase(), Siwx917::Phase::Application);
    EXPECT_TRUE(b.log.empty());

    b.reset_into(true);
    EXPECT_TRUE(b.wait_for("Enter 'U'", 1 * kS));
    b.send("U");
    // 1 ms is about eleven bytes at the boot rate of 115200, so the reset falls while the menu is
    // still being sent.
    b.run_for(1 * kMs);  // mid-menu
    b.model.set_reset_line(false, b.now);
    // Counted after the line went low, so bytes that had already arrived are left out.
    const size_t before = b.log.size();
    b.run_for(1 * kS);
    EXPECT_EQ(b.log.size(), before);  // held in reset: nothing more arrives
    EXPECT_EQ(b.model.phase(), Siwx917::Phase::InReset);
    // The two calls of reset_into make two boots; pulling reset low without releasing it adds
    // none.
    EXPECT_EQ(b.model.boots(), 2u);
}

TEST(Siwx917Model, KeysAtAnotherRateAreLost) {
    ModelBench b;
    b.reset_into(true);
    ASSERT_TRUE(b.wait_for("Enter 'U'", 1 * kS));
    b.baud = 230400;
    b.send("U");
    b.run_for(1 * kS);
    // The 'U' was lost, so the boot ROM is still waiting for it, and the same key at 115200 must
    // then work without another reset.
    EXPECT_EQ(b.model.phase(), Siwx917::Phase::AwaitLeader);
    b.baud = 115200;
    b.send("U");
    EXPECT_TRUE(b.wait_for("Enter Next Command", 1 * kS));
}

TEST(Siwx917Model, RateChangeFaults) {
    {
        SCOPED_TRACE("no answer at 921600");
        Scenario s;
        s.unanswered_baud = 921600;
        ModelBench b(s);
        b.reset_into(true);
        ASSERT_TRUE(b.wait_for("Enter 'U'", 1 * kS));
        b.send("U");
        b.send("b");
        ASSERT_TRUE(b.wait_for("5 115200\r\n", 1 * kS));
        b.send("4");
        // The key for the new rate is already queued at the old one; from here on the bench sends
        // and listens at 921600.
        b.baud = 921600;
        b.send("U");
        // log also keeps bytes that come at another rate, so an unchanged size means silence and
        // not just unreadable output.
        const size_t before = b.log.size();
        b.run_for(20 * kS);
        EXPECT_EQ(b.log.size(), before);
    }
    for (bool burst : {false, true}) {
        SCOPED_TRACE(burst ? "burst" : "apart");
        Scenario s;
        s.burst_confirmation = burst;
        ModelBench b(s);
        b.reset_into(true);
        ASSERT_TRUE(b.wait_for("Enter 'U'", 1 * kS));
        b.send("U");
        b.send("b");
        ASSERT_TRUE(b.wait_for("5 115200\r\n", 1 * kS));
        b.send("3");
        b.baud = 460800;
        b.send("U");
        ASSERT_TRUE(b.wait_for("Enter Next Command", 1 * kS));
        // Instant of the confirmation's last byte and of the menu's first.
        const std::string& t = b.model.transcript();
        // Adding 12 to the start of "successfully!" gives the index of its '!', the last byte of
        // the confirmation.
        const size_t confirm_end = t.find("successfully!") + 12;
        const size_t menu_start = t.find("== Boot menu ==", confirm_end);
        ASSERT_NE(menu_start, std::string::npos);
        // Transcript and log are lined up by their ends, which requires both to end with the same
        // byte. With 500 characters in the transcript, 480 log entries and confirm_end at 400, the
        // entry is 480 - (500 - 400) = 380.
        const size_t offset = b.log.size() - (t.size() - confirm_end);
        const uint64_t gap = b.log[offset + (menu_start - confirm_end)].at_ns - b.log[offset].at_ns;
        if (burst) {
            // In a burst both bytes carry the same instant, so a controller gets the confirmation
            // and the menu in one delivery.
            EXPECT_EQ(gap, 0u);
        } else {
            EXPECT_GE(gap, 20 * kMs);
        }
    }
}

TEST(Siwx917Model, UploadFaultsEndInCompletionOrFailure) {
    struct Case {
        const char* name;
        std::function<void(Scenario&)> setup;
        bool completes;
        const char* receiver_note;
    };
    const Case cases[] = {
        {"NAK storm", [](Scenario& s) { s.receiver_faults.nak_storm_from = 3; }, false, "naks"},
        {"dropped answer is resent on the receiver's timeout",
         [](Scenario& s) { s.receiver_faults.drop_answer_to = 4; }, true, "timeouts"},
        {"garbled answers", [](Scenario& s) { s.garble_every_nth_kermit_byte = 5; }, false, ""},
        {"small extended maximum", [](Scenario& s) { s.receiver.maxlx = 500; }, true, ""},
        {"receiver answers with 22 fields", [](Scenario& s) { s.receiver.init_ack_size = 22; },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        // The scenario has to be changed before the bench is built, because the bench takes its
        // own copy.
        c.setup(s);
        ModelBench b(s);
        to_upload_prompt(b, '2', 230400, true);
        const std::vector<uint8_t> image = random_image(50000, 2);
        Upload up(b, image);
        EXPECT_TRUE(kermit_start(up.kermit, 2));
        const bool completed = up.run(60 * kS);
        EXPECT_EQ(completed, c.completes);
        if (completed) {
            EXPECT_TRUE(b.model.receiver()->data() == image);
            EXPECT_TRUE(b.model.receiver()->stats().protocol_errors.empty());
        } else {
            // Without this check, a transfer that merely hung for 60 s would pass as the expected
            // failure.
            EXPECT_TRUE(up.failed);  // ended by the sender, not by the time limit
        }
        const auto& stats = b.model.receiver()->stats();
        if (std::string(c.receiver_note) == "naks") {
            // Equality shows that the sender gave up on exactly the last NAK it allows, neither
            // earlier nor later.
            EXPECT_EQ(stats.naks_sent, KERMIT_MAX_NAKS_IN_A_ROW);
        }
        if (std::string(c.receiver_note) == "timeouts") {
            // One lost answer costs one receiver timeout; a second would mean that the repeated
            // answer did not get the transfer going again.
            EXPECT_EQ(stats.timeouts, 1u);
        }
    }
}

TEST(Siwx917Model, ResultTextsAndSilence) {
    struct Case {
        const char* name;
        std::function<void(Scenario&)> setup;
        const char* result;  // nullptr: nothing after the transfer
    };
    const Case cases[] = {
        {"success", [](Scenario&) {}, "Upgradation Successful"},
        {"failure", [](Scenario& s) { s.install_fails = true; }, "Upgradation Failed"},
        {"silence", [](Scenario& s) { s.silent_after_last_ack = true; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        // Two seconds fit well inside the 5 s wait below.
        s.install_duration_ns = 2 * kS;
        c.setup(s);
        ModelBench b(s);
        to_upload_prompt(b, '5', 115200, true);
        Upload up(b, {1, 2, 3});
        ASSERT_TRUE(kermit_start(up.kermit, 2));
        ASSERT_TRUE(up.run(10 * kS));
        // Drops what came in during the upload, so the checks below see only text that follows the
        // transfer.
        b.rx.clear();
        if (c.result) {
            EXPECT_TRUE(b.wait_for(c.result, 5 * kS));
            // s still holds what the case set up, so the expected flag comes from the same switch
            // as the text.
            EXPECT_EQ(b.model.images().back().installed, !s.install_fails);
        } else {
            // A full minute is thirty times the install time, so a result that is merely late
            // would show up.
            b.run_for(60 * kS);
            EXPECT_EQ(b.rx, "");
        }
    }
}

TEST(Siwx917Receiver, FlagsWhatASenderMustNotDo) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        const char* error;
    };
    // 9024 data bytes plus the check are 9025 = 95 * 95. The high digit becomes 95, sent as 95 +
    // 32 = 127, which is DEL; 9023 bytes are the most that avoid it.
    std::vector<uint8_t> lenx_del =
        KermitReceiver::make_packet(2, 'D', std::vector<uint8_t>(9024, 'a'), true);
    // The packets carry number 2 because the Send-Init and the file header fed first take 0 and 1.
    // A wrong number would raise a different complaint.
    const Case cases[] = {
        {"raw control byte", KermitReceiver::make_packet(2, 'D', {'a', 0x05, 'b'}, true),
         "raw control"},
        {"DEL in the length field", lenx_del, "not printable"},
        {"lone prefix", KermitReceiver::make_packet(2, 'D', {'a', '#'}, true), "lone prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KermitReceiver r;
        std::vector<uint8_t> in = KermitReceiver::make_packet(0, 'S', init_fields(94, 9024));
        const std::vector<uint8_t> f = KermitReceiver::make_packet(1, 'F', {'x'});
        in.insert(in.end(), f.begin(), f.end());
        in.insert(in.end(), c.packet.begin(), c.packet.end());
        for (uint8_t byte : in) r.feed(byte);
        ASSERT_FALSE(r.stats().protocol_errors.empty());
        // Only the first error is compared, so the opening two packets must not cause one
        // themselves.
        EXPECT_NE(r.stats().protocol_errors[0].find(c.error), std::string::npos)
            << r.stats().protocol_errors[0];
    }
}

TEST(Siwx917Receiver, AnswersDuplicatesAndBadChecks) {
    KermitReceiver r;
    // Collects the answer to one whole packet and parses it, so the checks below can look at type
    // and number.
    auto feed = [&r](const std::vector<uint8_t>& p) {
        std::vector<uint8_t> out;
        for (uint8_t byte : p) {
            auto a = r.feed(byte);
            out.insert(out.end(), a.begin(), a.end());
        }
        return parse_packet(out);
    };
    EXPECT_EQ(feed(KermitReceiver::make_packet(0, 'S', init_fields(94, 9024))).type, 'Y');
    const std::vector<uint8_t> header = KermitReceiver::make_packet(1, 'F', {'x'});
    EXPECT_EQ(feed(header).seq, 1);
    const SentPacket again = feed(header);  // its ACK was lost: ACK again, no new packet
    EXPECT_EQ(again.type, 'Y');
    EXPECT_EQ(again.seq, 1);
    // The repeated header has to be counted as a duplicate and acknowledged under its old number,
    // or a sender that lost the first ACK could not go on.
    EXPECT_EQ(r.stats().duplicates, 1u);
    std::vector<uint8_t> bad = KermitReceiver::make_packet(2, 'D', {'a'}, true);
    // Spoils the check, the last byte before the carriage return, and leaves the framing whole.
    bad[bad.size() - 2] ^= 1;
    const SentPacket n = feed(bad);
    EXPECT_EQ(n.type, 'N');
    // The NAK names the packet that is wanted again, which is the damaged one.
    EXPECT_EQ(n.seq, 2);
    EXPECT_TRUE(r.data().empty());
}

}  // namespace

namespace {

TEST(Siwx917Model, UploadTimeStaysCloseToTheWireTimeOfTheData) {
    // 1.5 MiB at 921600 baud, from the first byte of the Send-Init to the
    // ACK of the Break, against the wire time of the encoded file bytes.
    for (bool zeros : {false, true}) {
        SCOPED_TRACE(zeros ? "zero-filled" : "random");
        ModelBench b;
        to_upload_prompt(b, '4', 921600, true);
        std::vector<uint8_t> image =
            zeros ? std::vector<uint8_t>(1536 * 1024, 0) : random_image(1536 * 1024, 3);
        // The upload is created after the menu walk and its clock starts with the first packet, so
        // the dialogue is not part of the measured time.
        Upload up(b, image);
        ASSERT_TRUE(kermit_start(up.kermit, 2));
        ASSERT_TRUE(up.run(120 * kS));
        const double elapsed = static_cast<double>(b.now - up.first_byte_ns);
        // Ten bits per byte on the wire. The zero-filled image doubles to 3,145,728 encoded bytes,
        // which take about 34.1 s, so that run may last about 39.3 s.
        const double data_wire = static_cast<double>(up.encoded_data_bytes) * 10.0 * 1e9 / 921600.0;
        // The 15 percent has to cover packet framing, the ACKs, the receiver's reaction times and
        // the packets without file data.
        EXPECT_LE(elapsed, 1.15 * data_wire);
        EXPECT_TRUE(b.model.receiver()->data() == image);
    }
}

}  // namespace
