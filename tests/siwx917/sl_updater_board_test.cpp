// The SiWx917 boot ROM dialogue on the virtual board: SlUpdater on USART2
// against the module model, with the image on the card.
#include <gtest/gtest.h>
#include <sl_updater.h>
#include <toka/core/kernel.h>

#include <algorithm>

#include "wifi_board.h"

using namespace wifi_test;
using sim::siwx917::ImageType;
using sim::siwx917::Scenario;
using sim::siwx917::Siwx917Attachment;

namespace {

// Nanoseconds in one second; the cases give install times in seconds, so 12 becomes
// 12'000'000'000.
constexpr uint64_t kS = 1'000'000'000ULL;

std::vector<uint8_t> image_of(size_t size, uint32_t seed) {
    return updater_test::pattern(size, seed);
}

// The defaults read as a run that never finished. A failing case therefore checks the state as
// well: an Outcome nobody wrote already holds SlUpdaterStatusFailure, but its state is still Init.
struct Outcome {
    SlUpdaterStatus status = SlUpdaterStatusFailure;
    Si917BootloaderState state = Si917BootloaderStateInit;
    uint32_t ticks = 0;  // duration of the run
};

// One run of the dialogue for `path`; the outcome goes to `out`.
std::function<void()> dialogue(const char* path, bool stack, uint8_t install_timeout_s,
                               uint8_t throttle, Outcome* out) {
    // The closure copies its arguments, so `path` and `out` are kept as bare pointers and must
    // outlive the board run. The body runs in the forked child, so the result lands in the child's
    // copy of the Outcome: the `after` callback sees it, while the parent's copy keeps its
    // defaults.
    return [=] {
        SlUpdater* updater = sl_updater_alloc();
        const uint32_t start = toka_get_tick();
        out->status = sl_updater_run(updater, path, stack, install_timeout_s, throttle);
        // Unsigned subtraction keeps the duration right even if the tick counter wraps between the
        // two reads.
        out->ticks = toka_get_tick() - start;
        // The state is asked of the updater object, so it has to be read before the object is
        // freed.
        out->state = sl_updater_get_state(updater);
        sl_updater_free(updater);
    };
}

// By the rule in the test's name the windows are 15 + 3 = 18 s and 30 + 3 = 33 s. An install of 12
// s fits the first and one of 20 s does not, while the same 20 s fits the second, so the limit has
// to follow the timeout passed in.
TEST(SlUpdaterBoard, InstallWaitAllowsThreeSecondsPlusTheInstallTimeout) {
    struct Case {
        const char* name;
        bool stack;
        uint8_t timeout_s;
        uint64_t install_s;
        SlUpdaterStatus status;
    };
    const Case cases[] = {
        {"application, 12 s install", false, 15, 12, SlUpdaterStatusOk},
        {"application, 20 s install", false, 15, 20, SlUpdaterStatusFailure},
        {"radio, 20 s install", true, 30, 20, SlUpdaterStatusOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updater_test::TempDir store;
        const std::vector<uint8_t> image = image_of(20000, 7);
        WifiRun run;
        run.module.install_duration_ns = c.install_s * kS;
        run.module.store_dir = store.path();
        run.ext_files["/fw.rps"] = image;
        Outcome out;
        run.body = dialogue("/ext/fw.rps", c.stack, c.timeout_s, 0, &out);
        run.after = [&](Siwx917Attachment& module, sim::uart::Uart&) -> std::string {
            EXPECT_EQ(out.status, c.status);
            const auto images = module.images();
            EXPECT_EQ(images.size(), 1u);
            // EXPECT does not stop the callback, so the indexing below needs this guard. ASSERT
            // cannot be used here because it only works in functions that return void.
            if (images.size() != 1u) return {};
            // Checked in the failing case too: there the whole image has arrived and only the wait
            // for the install runs out.
            EXPECT_TRUE(images[0].data == image);
            EXPECT_EQ(images[0].type, c.stack ? ImageType::Wireless : ImageType::M4);
            EXPECT_EQ(images[0].slot, c.stack ? '0' : '1');
            if (c.status == SlUpdaterStatusOk) {
                EXPECT_EQ(out.state, Si917BootloaderStateInstallSuccess);
                EXPECT_TRUE(updater_test::read_file(images[0].path) == image);
            } else {
                // The updater stays in the state where it gave up, so the state shows which step
                // timed out.
                EXPECT_EQ(out.state, Si917BootloaderStateWaitInstall);
            }
            return {};
        };
        const WifiResult r = run_wifi_board(run);
        // Works in both directions: the message must appear in the failing case and be absent from
        // the two that succeed.
        EXPECT_EQ(has_message(r, "SlUpdater", "Watchdog expired"), c.status != SlUpdaterStatusOk);
        EXPECT_TRUE(has_message(r, "SlUpdater", "Kermit upload complete"));
        EXPECT_TRUE(
            has_message(r, "SlUpdater",
                        "Setting install timeout to " + std::to_string(c.timeout_s) + " seconds"));
        EXPECT_TRUE(has_message(r, "SlUpdater", "BL baud rate set to 921600"));
        // The rate in this message is 2060 below the 921600 asked for, about 0.2 %. It has to
        // match to the digit, since has_message compares whole messages.
        EXPECT_TRUE(has_message(r, "SlUpdater", "Baud rate auto set 919540"));
    }
}

TEST(SlUpdaterBoard, WireCarriesTheEncodingsAndTheEmptyFilesPackets) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<char> types;
        std::vector<uint8_t> data;  // of the one data packet
    };
    // The five file bytes become nine on the wire. '#' announces a quoted byte: 0x00, 0x7F and
    // 0x85 follow it with bit 6 flipped, as 0x40, 0x3F and 0xC5, and '#' itself (0x23) is doubled.
    // 0xFF is expected to travel without a prefix. The empty file must produce no 'D' packet, so
    // its `data` is never compared.
    const Case cases[] = {
        {"encodings",
         {0x00, 0x23, 0x7F, 0x85, 0xFF},
         {'S', 'F', 'D', 'Z', 'B'},
         {'#', 0x40, '#', '#', '#', 0x3F, '#', 0xC5, 0xFF}},
        {"zero bytes", {}, {'S', 'F', 'Z', 'B'}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WifiRun run;
        run.ext_files["/fw.rps"] = c.file;
        Outcome out;
        run.body = dialogue("/ext/fw.rps", true, 30, 0, &out);
        run.after = [&](Siwx917Attachment& module, sim::uart::Uart&) -> std::string {
            EXPECT_EQ(out.status, SlUpdaterStatusOk);
            const std::vector<WirePacket> packets = wire_packets(module.from_controller());
            std::vector<char> types;
            for (const WirePacket& p : packets) types.push_back(p.type);
            // The whole sequence is compared, so a packet sent twice fails here just as a missing
            // one does.
            EXPECT_EQ(types, c.types);
            for (const WirePacket& p : packets) {
                if (p.type == 'D') {
                    // Even nine bytes of data are expected behind the extended length header.
                    EXPECT_TRUE(p.extended);
                    EXPECT_EQ(p.data, c.data);
                }
                if (p.type == 'F') {
                    // The file on the card is fw.rps, so the name in this packet does not come
                    // from the path.
                    EXPECT_EQ(std::string(p.data.begin(), p.data.end()), "FIRMWA.RPS");
                }
            }
            // Holds for the empty file as well: it has to arrive as one image without bytes, not
            // as no image.
            EXPECT_EQ(module.images().size(), 1u);
            if (module.images().size() != 1u) return {};
            EXPECT_EQ(module.images()[0].data, c.file);
            return {};
        };
        run_wifi_board(run);
    }
}

TEST(SlUpdaterBoard, ConfirmationAndMenuInOneReceptionFailTheAttemptAtThatRateOnly) {
    WifiRun run;
    run.module.burst_confirmation_baud = 921600;
    run.ext_files["/fw.rps"] = image_of(3000, 3);
    Outcome first, second;
    // Both dialogues run in one boot, so the second meets the module as the failed first one left
    // it. Throttle 0 gives 921600, the rate at which the burst is set up; throttle 1 is expected
    // to give half of that, 460800, where the dialogue goes through.
    run.body = [&] {
        dialogue("/ext/fw.rps", false, 15, 0, &first)();
        dialogue("/ext/fw.rps", false, 15, 1, &second)();
    };
    run.after = [&](Siwx917Attachment& module, sim::uart::Uart&) -> std::string {
        EXPECT_EQ(first.status, SlUpdaterStatusFailure);
        EXPECT_EQ(first.state, Si917BootloaderStateSetImageType);
        EXPECT_EQ(second.status, SlUpdaterStatusOk);
        // One image over both attempts: the failed one must not leave an image behind.
        EXPECT_EQ(module.images().size(), 1u);
        if (module.images().size() != 1u) return {};
        EXPECT_TRUE(module.images()[0].installed);
        return {};
    };
    const WifiResult r = run_wifi_board(run);
    EXPECT_TRUE(has_message(r, "SlUpdater", "Watchdog expired"));
    EXPECT_TRUE(has_message(r, "SlUpdater", "BL baud rate set to 921600"));
    EXPECT_TRUE(has_message(r, "SlUpdater", "BL baud rate set to 460800"));
}

TEST(SlUpdaterBoard, FolderOrMissingFileIsReportedWithoutTouchingTheModule) {
    for (const char* path : {"/ext/folder", "/ext/missing.rps"}) {
        SCOPED_TRACE(path);
        WifiRun run;
        // Entries are relative to /ext, so this creates /ext/folder; nothing creates
        // /ext/missing.rps.
        run.ext_dirs = {"/folder"};
        Outcome out;
        run.body = dialogue(path, true, 30, 0, &out);
        run.after = [&](Siwx917Attachment& module, sim::uart::Uart&) -> std::string {
            EXPECT_EQ(out.status, SlUpdaterStatusFileNotFound);
            // No boot and no byte sent: the file has to be opened before the module is reset, so
            // that a bad path does not interrupt it.
            EXPECT_EQ(module.model().boots(), 0u);
            EXPECT_TRUE(module.from_controller().empty());
            return {};
        };
        const WifiResult r = run_wifi_board(run);
        EXPECT_TRUE(has_message(r, "SlUpdater", "Failed to open firmware file"));
    }
}

// Whatever the module does wrong, the run ends (success or failure) within
// the attempt's deadline, with the module released into normal mode.
TEST(SlUpdaterBoard, MisbehavingModuleEndsInSuccessOrTheFailurePath) {
    // The expected state tells how far the dialogue got. A null message means that no particular
    // log line is required.
    struct Case {
        const char* name;
        std::function<void(Scenario&)> setup;
        SlUpdaterStatus status;
        Si917BootloaderState state;
        const char* message;  // logged by SlUpdater
    };
    // A dropped ACK and a burst of noise after the menu must be survived. Two other cases differ
    // in what ends them: silence runs into the watchdog, while noise repeated every second is
    // expected to last until the deadline of the whole attempt.
    const Case cases[] = {
        {"NAK storm", [](Scenario& s) { s.receiver_faults.nak_storm_from = 2; },
         SlUpdaterStatusFailure, Si917BootloaderStateKermitSend, "Kermit error"},
        {"garbled answers", [](Scenario& s) { s.garble_every_nth_kermit_byte = 3; },
         SlUpdaterStatusFailure, Si917BootloaderStateKermitSend, nullptr},
        {"dropped ACK", [](Scenario& s) { s.receiver_faults.drop_answer_to = 3; },
         SlUpdaterStatusOk, Si917BootloaderStateInstallSuccess, nullptr},
        {"silence after the last ACK", [](Scenario& s) { s.silent_after_last_ack = true; },
         SlUpdaterStatusFailure, Si917BootloaderStateKermitSend, "Watchdog expired"},
        {"install failed", [](Scenario& s) { s.install_fails = true; }, SlUpdaterStatusFailure,
         Si917BootloaderStateInstallFail, "Install failed"},
        {"no answer at 921600", [](Scenario& s) { s.unanswered_baud = 921600; },
         SlUpdaterStatusFailure, Si917BootloaderStateChangeBaudRateNewLeader, "Watchdog expired"},
        {"2000 bytes of noise after the menu", [](Scenario& s) { s.noise_after_menu = 2000; },
         SlUpdaterStatusOk, Si917BootloaderStateInstallSuccess, nullptr},
        {"steady noise instead of answers", [](Scenario& s) { s.babble_period_ns = kS; },
         SlUpdaterStatusFailure, Si917BootloaderStateKermitSend, "Attempt deadline expired"},
    };
    const std::vector<uint8_t> image = image_of(30000, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WifiRun run;
        run.module.install_duration_ns = 2 * kS;
        // Applied after the install time is set, so a case can replace that value too.
        c.setup(run.module);
        run.ext_files["/fw.rps"] = image;
        Outcome out;
        run.body = dialogue("/ext/fw.rps", false, 15, 0, &out);
        run.after = [&](Siwx917Attachment& module, sim::uart::Uart&) -> std::string {
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.state, c.state);
            // The bound uses the run's own image size, rate and install timeout, with 200 ms of
            // tolerance on top because the ticks span the whole sl_updater_run call.
            EXPECT_LE(out.ticks, sl_updater_attempt_deadline_ms(image.size(), 921600, 15) + 200);
            // Released into its application whatever happened.
            EXPECT_EQ(module.model().phase(), sim::siwx917::Siwx917::Phase::Application);
            return {};
        };
        const WifiResult r = run_wifi_board(run);
        // Building a std::string from a null pointer is undefined, so cases without a message must
        // skip this check.
        if (c.message) {
            EXPECT_TRUE(has_message(r, "SlUpdater", c.message)) << r.console;
        }
    }
}

TEST(Siwx917Settings, ScenarioKeysSetTheirFieldsAndRejectBadValues) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
        std::function<bool(const Scenario&)> holds;
    };
    // A time needs its unit, so "12" is refused where "12s" is taken. install_fails has two forms:
    // "true" sets the flag, while "2" sets the count in failing_installs. Rejected values carry no
    // `holds`, which is therefore called only when `ok` is set.
    const Case cases[] = {
        {"install_time", "12s", true,
         [](const Scenario& s) { return s.install_duration_ns == 12 * kS; }},
        {"install_time", "250ms", true,
         [](const Scenario& s) { return s.install_duration_ns == 250'000'000ULL; }},
        {"install_time", "12", false, nullptr},
        {"install_fails", "true", true, [](const Scenario& s) { return s.install_fails; }},
        {"install_fails", "2", true, [](const Scenario& s) { return s.failing_installs == 2; }},
        {"burst_baud", "921600", true,
         [](const Scenario& s) { return s.burst_confirmation_baud == 921600; }},
        {"nak_storm_from", "3", true,
         [](const Scenario& s) { return s.receiver_faults.nak_storm_from == 3; }},
        {"faults_for", "m4", true,
         [](const Scenario& s) { return s.faults_only_for == ImageType::M4; }},
        {"faults_for", "radio", false, nullptr},
        {"silent_after_last_ack", "yes", false, nullptr},
        {"unanswered_baud", "fast", false, nullptr},
        {"no_such_key", "1", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        // Fresh for each case, so a field set by an earlier key cannot make a later check pass.
        Scenario s;
        std::string error;
        EXPECT_EQ(sim::siwx917::parse_siwx917_setting(c.key, c.value, &s, &error), c.ok);
        if (c.ok) {
            EXPECT_TRUE(c.holds(s));
        } else {
            // A refusal has to come with a text that explains it.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
