// The SiWx917 stages through the update task on the whole virtual board:
// packages from t36-pack on cards from t36-card, the module model on USART2.
#include <gtest/gtest.h>
#include <sim/board/models.h>
#include <sim/siwx917/board_attach.h>
#include <sim_harness.h>
#include <wifi_board.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace updater_test;
using sim::siwx917::ImageType;

namespace {

constexpr uint64_t kS = 1'000'000'000ULL;

struct WifiSystemRun {
    std::string console;
    bool reset = false;
    bool nwp_installed = false;  // the module's stored image equals the package's file
    bool app_installed = false;
    bool child_ok = false;
};

// Boots the image with its own service table and the module attached.
WifiSystemRun boot(const sim::board::Scenario& board_scenario,
                   const sim::siwx917::Scenario& module_scenario, const std::vector<uint8_t>& nwp,
                   const std::vector<uint8_t>& app) {
    // Every flag starts out false, so a child that did not run or sent too little reads as nothing
    // installed and no reset.
    WifiSystemRun run;
    std::string text;
    run.child_ok = wifi_test::in_child(
        [&]() -> std::string {
            sim::board::Board board(board_scenario);
            auto module = sim::siwx917::siwx917_board_attach(*board.models().uarts[1],
                                                             board.models().gpio, module_scenario);
            // No service table is set before this call, unlike in run_wifi_board, so the
            // firmware's own services carry out the update.
            const sim::board::RunReport report = board.run();
            EXPECT_FALSE(report.crashed) << report.console;
            if (std::getenv("WIFI_TEST_CONSOLE")) std::fputs(report.console.c_str(), stderr);
            bool nwp_ok = false, app_ok = false;
            for (const sim::siwx917::StoredImage& image : module->images()) {
                // A record that was not installed, or that has no file behind it, proves nothing
                // about the result and must not touch the flags.
                if (!image.installed || image.path.empty()) continue;
                if (image.type == ImageType::Wireless && image.slot == '0') {
                    // The data the module received and the file it stored must both equal the
                    // package's image. The flag is assigned, not accumulated, so the last
                    // installed record for the slot decides.
                    nwp_ok = image.data == nwp && read_file(image.path) == nwp;
                }
                if (image.type == ImageType::M4 && image.slot == '1') {
                    app_ok = image.data == app && read_file(image.path) == app;
                }
            }
            // Three flag characters come first and the console follows: "110" means reset, radio
            // image installed, application image not installed. The fixed width lets the parent
            // cut the text without a separator.
            std::string message;
            message.push_back(report.outcome == SimOutcome::Reset ? '1' : '0');
            message.push_back(nwp_ok ? '1' : '0');
            message.push_back(app_ok ? '1' : '0');
            return message + report.console;
        },
        &text);
    if (!run.child_ok || text.size() < 3) return run;
    run.reset = text[0] == '1';
    run.nwp_installed = text[1] == '1';
    run.app_installed = text[2] == '1';
    run.console = text.substr(3);
    return run;
}

class WifiSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The two images differ in size and seed, so one stored in the other's place would fail
        // the comparison in boot().
        nwp = pattern(12000, 917);
        app = pattern(7000, 4);
        write_file(dir / "nwp.rps", nwp);
        write_file(dir / "app.rps", app);
        const std::string package = make_package(
            dir, "wifi",
            "--wifi-nwp " + quote(dir / "nwp.rps") + " --wifi-app " + quote(dir / "app.rps"));
        card = make_card(dir, "card.img", CardLayout{package});
    }
    WifiSystemRun run(sim::siwx917::Scenario module, bool expect_success) {
        // These two settings replace whatever the caller put into its scenario, which is passed by
        // value and so remains unchanged on the caller's side.
        module.store_dir = store.path();
        module.install_duration_ns = 1 * kS;
        sim::board::Scenario s = scenario(card, dir / "flash.bin");
        if (!expect_success) {
            // The failure screen stays: run long enough for every attempt.
            s.until.kind = sim::board::Until::Time;
            // Three minutes of board time. A successful run is not given this limit, because it is
            // expected to end by itself with a reset.
            s.until.time_ms = 180'000;
        }
        return boot(s, module, nwp, app);
    }
    TempDir dir;
    // Holds the images the module stores, apart from the package sources and the card in `dir`. It
    // has to exist until boot() returns, since the child reads the files back.
    TempDir store;
    std::vector<uint8_t> nwp, app;
    std::string card;
};

TEST_F(WifiSystem, PackageWithBothImagesInstallsThemWithTheirStagesAndPercentages) {
    const WifiSystemRun r = run({}, true);
    ASSERT_TRUE(r.child_ok);
    EXPECT_TRUE(r.reset) << r.console;
    EXPECT_TRUE(r.nwp_installed);
    EXPECT_TRUE(r.app_installed);
    // Stages 5..8 in order; each starts at the points of the stages before
    // it (149, 52, 54 and 19 of 274), and the percentage never goes back.
    std::vector<unsigned> starts;
    unsigned last_stage = 0, last_percent = 0;
    bool monotonic = true;
    for (const Report& report : reports(r.console)) {
        // Only the first report of a stage gets through, because last_stage is updated after every
        // report.
        if (report.stage != last_stage && report.stage >= 5 && report.stage <= 8) {
            starts.push_back(report.stage * 1000 + report.percent);
        }
        // (The manifest stage shows 1 % until the total is known: from stage 5 on.)
        if (report.stage >= 5) {
            // last_percent is still 0 when stage 5 begins, since earlier stages do not update it.
            // Their 1 % therefore does not count as a step back when stage 5 starts at 0.
            if (report.percent < last_percent) monotonic = false;
            last_percent = report.percent;
        }
        last_stage = report.stage;
    }
    // Each entry is stage * 1000 + percent. Stage 6 starts after 149 of 274 points, 54.4 %, hence
    // 6054; stage 7 after 201, 73.4 %, and stage 8 after 255, 93.1 %. Fractions are cut off, so a
    // change to any stage's points shifts the later entries.
    EXPECT_EQ(starts, (std::vector<unsigned>{5000, 6054, 7073, 8093}));
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(last_stage, 12u);
    // The four stages use up all 274 points, so the later ones can only stay at 100.
    EXPECT_EQ(last_percent, 100u);
    const std::vector<std::string> task = log_messages(r.console, "UpdExecTask");
    EXPECT_NE(std::find(task.begin(), task.end(), "917 NWP flashed"), task.end());
    EXPECT_NE(std::find(task.begin(), task.end(), "917 FW flashed"), task.end());
}

TEST_F(WifiSystem, EachFailureTextComesFromAScenario) {
    struct Case {
        const char* text;
        std::function<void(sim::siwx917::Scenario&)> setup;
    };
    // Each image is made to fail in two places: a NAK storm breaks the transfer and gives the
    // write error, while a failing install lets the transfer finish first and gives the install
    // error. faults_only_for keeps the other image free of faults, so the text names the right
    // one.
    const Case cases[] = {
        {"NWP write error",
         [](sim::siwx917::Scenario& s) {
             s.faults_only_for = ImageType::Wireless;
             s.receiver_faults.nak_storm_from = 2;
         }},
        {"NWP install error",
         [](sim::siwx917::Scenario& s) {
             s.faults_only_for = ImageType::Wireless;
             s.install_fails = true;
         }},
        {"917 FW write error",
         [](sim::siwx917::Scenario& s) {
             s.faults_only_for = ImageType::M4;
             s.receiver_faults.nak_storm_from = 2;
         }},
        {"917 FW install error",
         [](sim::siwx917::Scenario& s) {
             s.faults_only_for = ImageType::M4;
             s.install_fails = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::siwx917::Scenario module;
        c.setup(module);
        const WifiSystemRun r = run(module, false);
        ASSERT_TRUE(r.child_ok);
        // After a failure the device must stay on its error screen instead of restarting.
        EXPECT_FALSE(r.reset);
        // rfind with position 0 tests for a prefix: the text has to be followed by a new line and
        // "#[", while the code after that is left open.
        EXPECT_EQ(error_status(r.console).rfind(std::string(c.text) + "\n#[", 0), 0u)
            << error_status(r.console);
        const std::vector<std::string> task = log_messages(r.console, "UpdExecTask");
        // The log line names the image but not the step, so both NWP cases share one text and both
        // FW cases the other.
        const bool nwp_fault = std::string(c.text).rfind("NWP", 0) == 0;
        const std::string failed = nwp_fault ? "917 NWP update failed after all retries"
                                             : "917 FW update failed after all retries";
        EXPECT_NE(std::find(task.begin(), task.end(), failed), task.end());
    }
}

// A radio image path that names a folder: the update task's existence check
// stops it before the Wi-Fi stage, so the module is never put into its boot
// ROM (SlUpdater's own answer to a folder is checked on the board test).
TEST_F(WifiSystem, FolderInsteadOfTheImageStopsBeforeAnyAttempt) {
    // The image file has to go first, because the folder made next takes over its exact name.
    Shell r = sh(bin("t36-card") + " rm " + quote(card + ":/ext/update/wifi/wifi_nwp.rps"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(bin("t36-card") + " mkdir " + quote(card + ":/ext/update/wifi/wifi_nwp.rps"));
    ASSERT_EQ(r.status, 0) << r.out;
    // Asks for the failure timing, so the board runs for the full three minutes and a late attempt
    // would still show up in the log.
    const WifiSystemRun run_result = run({}, false);
    ASSERT_TRUE(run_result.child_ok);
    // Here the code is compared as well, unlike in the test above, which checks only the start of
    // the status.
    EXPECT_EQ(error_status(run_result.console), "No NWP FW file\n#[1-75]");
    for (const std::string& m : log_messages(run_result.console, "UpdExecTask")) {
        // A position of 0 would mean that the message starts with "Attempt ", so no attempt may
        // have been logged.
        EXPECT_NE(m.rfind("Attempt ", 0), 0u) << m;
    }
    EXPECT_TRUE(log_messages(run_result.console, "SlUpdater").empty());
}

}  // namespace
