// Broken packages end in the error text of the stage that failed, never in a
// crash; after a failure everything stays on the card for the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sim_harness.h"

namespace fs = std::filesystem;
using namespace updater_test;

namespace {

// A valid OTP block 1 for a board of hardware target 99.
std::vector<uint8_t> otp1_for_target(uint8_t target) {
    // The block comes out as 14 fixed bytes, 8 name bytes and 4 trailing bytes, 26 in all, with
    // the target at index 23. The order of the pushes is the layout, so a byte added or dropped
    // before the target moves it.
    std::vector<uint8_t> block = {0x13, 0x37, 0x01, 0x01, 0, 0, 0, 0, 0x02, 0x54, 0x36, 1, 2, 3};
    const char* model = "T36-TEST";
    block.insert(block.end(), model, model + 8);
    block.push_back(1);       // hardware version
    block.push_back(target);  // hardware target
    block.push_back(0);
    block.push_back(0);
    return block;
}

// One row of the table. A null hook means that step is skipped. Rows are brace-initialized in
// member order, so a new member in the middle shifts the values of the existing rows.
struct Case {
    const char* name;
    std::string payload;  // t36-pack payload arguments ("FW" and "RES" are filled in)
    // Runs on the package folder before it goes on the card.
    std::function<void(const TempDir&, const std::string& pkg)> break_package;
    // Runs on the finished card (t36-card commands).
    std::function<void(const std::string& card)> break_card;
    // Changes the scenario just before the run, after the time limit is set, so it can override
    // anything set up before it.
    std::function<void(sim::board::Scenario&)> board;
    std::string status;      // exact, or the text before the percentage when `min` is set
    // A negative `min` selects the exact comparison, and `max` is then not read. Rows that leave
    // both out therefore compare the whole text, stage and percentage included.
    int min = -1, max = -1;  // stage percentage range when not exact
};

// FW and RES must stand as whole words after a space, because prepare() searches for them in that
// form and puts the quoted paths in their place.
const std::string kFw = "--firmware FW";
const std::string kRes = "--resources RES";

// A failed ASSERT here returns from this helper only. The test is marked as failed, but the
// calling hook and prepare() carry on.
void rm_on_card(const std::string& card, const std::string& path) {
    Shell r = sh(bin("t36-card") + " rm " + quote(card + ":" + path));
    ASSERT_EQ(r.status, 0) << r.out;
}

void put_on_card(const std::string& card, const std::string& local, const std::string& dir) {
    Shell r = sh(bin("t36-card") + " put " + quote(local) + " " + quote(card + ":" + dir));
    ASSERT_EQ(r.status, 0) << r.out;
}

void replace_manifest(const std::string& pkg, const std::string& json) {
    write_text(pkg + "/update.json", json);
}

std::vector<Case> cases() {
    // The lambdas below capture this by value because they are stored in the returned vector and
    // run after this function has ended.
    const std::string hs_only_magic = "HSDS";
    return {
        {"target of the board", kFw, nullptr, nullptr,
         [](sim::board::Scenario& s) { s.otp[0] = otp1_for_target(99); },
         "HW version mismatch\n#[1-5]"},
        {"no pointer file", kFw, nullptr,
         [](const std::string& card) { rm_on_card(card, "/ext/.sys_update.txt"); }, nullptr,
         "Manifest pointer error\n#[1-15]"},
        {"empty pointer file", kFw,
         [](const TempDir&, const std::string& pkg) { write_text(pkg + "/.sys_update.txt", ""); },
         nullptr, nullptr, "Manifest pointer error\n#[1-15]"},
        {"pointer with a line break", kFw,
         [](const TempDir&, const std::string& pkg) {
             // The path is the right one apart from the line break, which is taken as part of it.
             // The pointer itself is accepted, so the failure moves on from the pointer error to
             // the manifest load.
             write_text(pkg + "/.sys_update.txt", "/ext/update/pkg/update.json\n");
         },
         nullptr, nullptr, "Manifest load error\n#[1-25]"},
        {"package for another target", kFw + " TARGET35", nullptr, nullptr, nullptr,
         "Manifest load error\n#[1-25]"},
        {"manifest version 2", kFw,
         [](const TempDir&, const std::string& pkg) {
             // The target stays at 36, the one prepare() packs for by default, so this row does
             // not repeat the target mismatch of the row above.
             replace_manifest(pkg,
                              "{\"version\": 2, \"target\": 36, \"updater_stage\": "
                              "\"updater_stage.bin\", \"updater_dfu\": \"firmware.dfu\"}");
         },
         nullptr, nullptr, "Manifest load error\n#[1-25]"},
        {"manifest that is not JSON", kFw,
         [](const TempDir&, const std::string& pkg) { replace_manifest(pkg, "{\"version\": 1,"); },
         nullptr, nullptr, "Manifest load error\n#[1-25]"},
        {"manifest too large", kFw,
         [](const TempDir&, const std::string& pkg) {
             // Well-formed JSON with version 1: 23 characters before the padding, 10240 of padding
             // and 2 after it make 10265 bytes, so neither syntax nor version explains the
             // refusal.
             replace_manifest(pkg,
                              "{\"version\": 1, \"pad\": \"" + std::string(10240, 'x') + "\"}");
         },
         nullptr, nullptr, "Manifest load error\n#[1-25]"},
        {"stage file changed", kFw,
         [](const TempDir&, const std::string& pkg) {
             // Done after packing, so the manifest still describes the former contents of a file
             // that is present under its right name.
             write_file(pkg + "/updater_stage.bin", pattern(1024, 78));
         },
         nullptr, nullptr, "Manifest load error\n#[1-25]"},
        {"no DFU file", kFw, nullptr,
         [](const std::string& card) { rm_on_card(card, "/ext/update/pkg/firmware.dfu"); }, nullptr,
         "No DFU file\n#[1-55]"},
        {"no SiWx917 application image", kFw + " --wifi-app FW", nullptr,
         [](const std::string& card) { rm_on_card(card, "/ext/update/pkg/wifi_app.rps"); }, nullptr,
         "No 917 FW file\n#[1-65]"},
        {"no SiWx917 network-processor image", kFw + " --wifi-nwp FW", nullptr,
         [](const std::string& card) { rm_on_card(card, "/ext/update/pkg/wifi_nwp.rps"); }, nullptr,
         "No NWP FW file\n#[1-75]"},
        {"no resource archive", kFw + " " + kRes, nullptr,
         [](const std::string& card) { rm_on_card(card, "/ext/update/pkg/resources.tar"); },
         nullptr, "No Resources file\n#[1-90]"},
        {"small DFU file with a flipped byte", kFw,
         [](const TempDir&, const std::string& pkg) {
             // With a 5000-byte element the damage is reported as a read error at 1 to 97 percent.
             // The larger files further down get through to 98 percent or more and end in the CRC
             // text instead.
             auto dfu = make_dfu({{0x08000000, pattern(5000, 5)}});
             dfu[400] ^= 0x40;
             write_file(pkg + "/firmware.dfu", dfu);
         },
         nullptr, nullptr, "DFU file read error", 1, 97},
        {"small DFU file for another product", kFw,
         [](const TempDir&, const std::string& pkg) {
             DfuOptions options;
             options.product = 0xDF12;
             write_file(pkg + "/firmware.dfu", make_dfu({{0x08000000, pattern(5000, 5)}}, options));
         },
         nullptr, nullptr, "DFU file read error", 1, 97},
        {"large DFU file of another vendor", kFw,
         [](const TempDir&, const std::string& pkg) {
             DfuOptions options;
             options.vendor = 0x1234;
             write_file(pkg + "/firmware.dfu",
                        make_dfu({{0x08000000, pattern(25600, 6)}}, options));
         },
         nullptr, nullptr, "DFU file CRC mismatch", 98, 100},
        {"large DFU file with a wrong CRC", kFw,
         [](const TempDir&, const std::string& pkg) {
             DfuOptions options;
             options.corrupt_crc = true;
             write_file(pkg + "/firmware.dfu",
                        make_dfu({{0x08000000, pattern(40000, 6)}}, options));
         },
         nullptr, nullptr, "DFU file CRC mismatch", 98, 100},
        {"element not on a page boundary", kFw,
         [](const TempDir&, const std::string& pkg) {
             // The address is 4096 bytes past the start of flash, and a page is 8192 bytes, so the
             // element begins in the middle of page 0. The write is refused at 0 percent.
             write_file(pkg + "/firmware.dfu", make_dfu({{0x08001000, pattern(100, 7)}}));
         },
         nullptr, nullptr, "Flash write error\n#[3-0]"},
        {"two elements on one page", kFw,
         [](const TempDir&, const std::string& pkg) {
             // Both elements are written without an error from stage 3. Their contents differ and
             // share one address, so the comparison in stage 4 cannot find both of them there.
             write_file(pkg + "/firmware.dfu",
                        make_dfu({{0x08000000, pattern(100, 8)}, {0x08000000, pattern(100, 9)}}));
         },
         nullptr, nullptr, "Flash compare error\n#[4-", 0, 100},
        {"truncated resource archive", kRes,
         [](const TempDir&, const std::string& pkg) {
             auto tar = read_file(pkg + "/resources.tar");
             tar.resize(tar.size() / 2);
             write_file(pkg + "/resources.tar", tar);
         },
         nullptr, nullptr, "SD unpack error", 0, 99},
        {"corrupt gzip archive", kRes + " --compress gzip",
         [](const TempDir&, const std::string& pkg) {
             auto gz = read_file(pkg + "/resources.tar.gz");
             // Starting at byte 20 spares gzip's fixed 10-byte header, so the archive still opens
             // and the error comes from unpacking. The size check keeps the loop inside a short
             // file.
             for (size_t i = 20; i < gz.size() && i < 400; i++) gz[i] ^= 0x5A;
             write_file(pkg + "/resources.tar.gz", gz);
         },
         nullptr, nullptr, "SD unpack error", 0, 99},
        // An archive that cannot be opened fails before stage 9: the text is
        // that of the stage that ran last.
        {"unopenable archive, resources only", kRes + " --compress heatshrink",
         [hs_only_magic](const TempDir&, const std::string& pkg) {
             write_text(pkg + "/resources.tar.hs", hs_only_magic);
         },
         nullptr, nullptr, "No Resources file\n#[1-100]"},
        {"unopenable archive after the firmware", kFw + " " + kRes + " --compress heatshrink",
         [hs_only_magic](const TempDir&, const std::string& pkg) {
             // The comparison itself reached 100 percent without a mismatch. Its error text
             // appears only because stage 4 was the last to run, whereas the row above, without
             // firmware, is still at stage 1.
             write_text(pkg + "/resources.tar.hs", hs_only_magic);
         },
         nullptr, nullptr, "Flash compare error\n#[4-100]"},
    };
}

// Builds the case's package and card; returns the card.
std::string prepare(const TempDir& dir, const Case& c) {
    // The sources must exist before the package is built from them. They are written for each
    // case, even where the payload uses only one of them.
    write_file(dir / "fw.bin", pattern(30000, 3));
    write_text(dir / "res/apps_assets/a.txt", "resource a");
    write_file(dir / "res/apps_assets/b.bin", pattern(40000, 4));
    std::string args = c.payload;
    int target = 36;
    if (args.find(" TARGET35") != std::string::npos) {
        // Cuts from the marker to the end of the string, so TARGET35 must be the last word of a
        // payload: "--firmware FW TARGET35" becomes "--firmware FW". The marker is for this
        // function and must not reach the packer.
        args.erase(args.find(" TARGET35"));
        target = 35;
    }
    // The first element spells out the pair type so that the second one, a bare brace list, can be
    // converted to it.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"FW", dir / "fw.bin"}, {"RES", dir / "res"}}) {
        for (size_t at = args.find(" " + key); at != std::string::npos;
             at = args.find(" " + key, at + 1)) {
            // Accepts the key only as a whole word. In "--firmware FW" the space is at 10, and 10
            // + 1 + 2 equals the length 13, so FW is replaced; a longer word that merely begins
            // with FW is left alone.
            if (at + 1 + key.size() == args.size() || args[at + 1 + key.size()] == ' ') {
                args.replace(at + 1, key.size(), quote(value));
            }
        }
    }
    std::string pkg = make_package(dir, "pkg", args, target);
    // The package must be damaged before the card image is made from it, and the card after that.
    // Calling an empty std::function would throw, hence the checks.
    if (c.break_package) c.break_package(dir, pkg);
    std::string card = make_card(dir, "card.img", {pkg});
    if (c.break_card) c.break_card(card);
    return card;
}

void expect_status(const Case& c, const std::string& status) {
    if (c.min < 0) {
        EXPECT_EQ(status, c.status);
        return;
    }
    // With a start position of 0, rfind only tests whether the text begins with the expected one.
    ASSERT_EQ(status.rfind(c.status, 0), 0u) << status;
    // The percentage follows the last hyphen: for "Flash compare error\n#[4-61]" atoi reads 61 and
    // stops at the bracket. The stage number is checked only where the expected prefix contains
    // it.
    size_t open = status.rfind('-');
    ASSERT_NE(open, std::string::npos) << status;
    int progress = std::atoi(status.c_str() + open + 1);
    EXPECT_GE(progress, c.min) << status;
    EXPECT_LE(progress, c.max) << status;
}

constexpr uint64_t kFailedRunLimitMs = 20000;

// Each case gets its own folder, card and flash file, so no damage carries over to the next one.
// The trace names the row in a failure message.
TEST(UpdateErrors, EveryBrokenPackageEndsInItsText) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string card = prepare(dir, c);
        auto s = scenario(card, dir / "flash.bin");
        // Every case fails within seconds; the displays keep the board busy
        // after that, so the run ends at a limit well past the failure.
        s.limit_ms = kFailedRunLimitMs;
        if (c.board) c.board(s);
        BoardRun run = run_board(s);
        // Without a finished child there is no report to judge. This ends the whole test, so the
        // remaining rows do not run.
        ASSERT_TRUE(run.child_ok);
        EXPECT_FALSE(run.report.crashed) << run.console();
        // The failure stays on screen: nothing more happens and the device
        // is not restarted.
        EXPECT_NE(run.report.outcome, SimOutcome::Reset) << run.console();
        expect_status(c, error_status(run.console()));
    }
}

TEST(UpdateErrors, AFailedUpdateLeavesEverythingAndRunsAgain) {
    Case c{"no DFU file",
           kFw + " " + kRes,
           nullptr,
           [](const std::string& card) { rm_on_card(card, "/ext/update/pkg/firmware.dfu"); },
           nullptr,
           "No DFU file\n#[1-55]"};
    TempDir dir;
    std::string card = prepare(dir, c);
    // Both starts use the same card and flash file with no new preparation, so the second one
    // works on exactly what the first failure left behind.
    for (int boot = 0; boot < 2; boot++) {
        SCOPED_TRACE(boot);
        auto s = scenario(card, dir / "flash.bin");
        s.limit_ms = kFailedRunLimitMs;
        BoardRun run = run_board(s);
        ASSERT_TRUE(run.child_ok);
        EXPECT_EQ(run.exit_status(), 2) << "the update failed";
        EXPECT_EQ(error_status(run.console()), c.status);
        // The report holds the text and the code separately; joined by a line break they must
        // equal what the console showed.
        EXPECT_EQ(run.report.failure_text + "\n" + run.report.failure_code, c.status);
        auto worker = log_messages(run.console(), "UpdExecWorker");
        // front() on an empty vector is undefined, so this has to stop the test first.
        ASSERT_FALSE(worker.empty());
        // Holds for the second start too: the update begins again from stage 1 and does not resume
        // at the point of failure.
        EXPECT_EQ(worker.front(), "Stage 1, progress 0");
        EXPECT_TRUE(card_exists(card, "/ext/.update_session.json"));
        EXPECT_TRUE(card_exists(card, "/ext/.sys_update.txt"));
        EXPECT_TRUE(card_exists(card, "/ext/update/pkg/update.json"));
        EXPECT_TRUE(card_exists(card, "/ext/update/pkg/resources.tar"));
    }
    // With the file back, the next start installs.
    write_file(dir / "again.dfu", make_dfu({{0x08000000, pattern(100, 1)}}));
    // put_on_card() names only a target folder, so the local file must already carry the name the
    // package expects. Its 100-byte image differs from the one packed, and the install still has
    // to succeed.
    fs::rename(dir / "again.dfu", dir / "firmware.dfu");
    put_on_card(card, dir / "firmware.dfu", "/ext/update/pkg");
    BoardRun run = run_board(scenario(card, dir / "flash.bin"));
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();
    // The session file outlived both failures; its absence now shows that a successful install
    // removes it.
    EXPECT_FALSE(card_exists(card, "/ext/.update_session.json"));
}

}  // namespace
