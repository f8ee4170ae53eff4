// The whole update on the virtual board: packages from t36-pack on cards
// from t36-card, one child process per boot.
#include <gtest/gtest.h>
#include <sim/board/models.h>

#include <cinttypes>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "sim_harness.h"

namespace fs = std::filesystem;
using namespace updater_test;

namespace {

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint32_t kFlashSize = 4u * 1024 * 1024;

std::vector<uint8_t> filled_flash(uint8_t value) { return std::vector<uint8_t>(kFlashSize, value); }

// The erase and program operations of the run, one "kind address" per line.
std::string flash_operations(sim::board::Board& board) {
    std::ostringstream out;
    for (const auto& op : board.models().flash.operations()) {
        out << static_cast<int>(op.kind) << ' ' << op.address << '\n';
    }
    return out.str();
}

struct Operation {
    int kind;
    uint32_t address;
};

std::vector<Operation> parse_operations(const std::string& text) {
    std::vector<Operation> ops;
    std::istringstream in(text);
    Operation op{};
    while (in >> op.kind >> op.address) ops.push_back(op);
    return ops;
}

// Resources: two folders of files, as the new package carries them.
std::map<std::string, std::vector<uint8_t>> new_resources(const TempDir& dir,
                                                          const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> files = {
        {"apps_assets/new/a.bin", pattern(70000, 1)},
        {"apps_assets/new/b.txt", std::vector<uint8_t>(300, 'b')},
        {"apps_assets/fonts/f.font", pattern(5000, 2)},
        {"empty.txt", {}},
    };
    for (const auto& [name, data] : files) write_file(dir / (root + "/" + name), data);
    return files;
}

void expect_flash_equals(const std::vector<uint8_t>& flash, uint32_t address,
                         const std::vector<uint8_t>& data) {
    ASSERT_LE(address - kFlashBase + data.size(), flash.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + (address - kFlashBase)))
        << "flash at 0x" << std::hex << address;
}

// Every byte of [from, to) holds `value`.
bool flash_holds(const std::vector<uint8_t>& flash, uint32_t from, uint32_t to, uint8_t value) {
    return std::all_of(flash.begin() + (from - kFlashBase), flash.begin() + (to - kFlashBase),
                       [value](uint8_t b) { return b == value; });
}

TEST(UpdateSystem, FirmwareOnlyWritesTheElementsAndNothingElse) {
    TempDir dir;
    const auto a = pattern(20000, 11);  // pages 0..2, the last one partly
    const auto c = pattern(200, 12);    // one burst and five quad-words
    const auto b = pattern(9000, 13);   // bank 2, page 0 and part of page 1
    write_file(dir / "a.bin", a);
    write_file(dir / "b.bin", b);
    write_file(dir / "c.bin", c);
    std::string pkg = make_package(dir, "fw",
                                   "--element 0x08000000:" + dir / "a.bin" +
                                       " --element 0x08006000:" + dir / "c.bin" +
                                       " --element 0x08200000:" + dir / "b.bin");
    std::string card = make_card(dir, "card.img", {pkg});
    std::string flash = dir / "flash.bin";
    write_file(flash, filled_flash(0xA5));

    BoardRun run = run_board(scenario(card, flash), flash_operations);
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();
    EXPECT_EQ(run.report.outcome, SimOutcome::Reset);
    EXPECT_EQ(error_status(run.console()), "");

    const auto image = read_file(flash);
    ASSERT_EQ(image.size(), kFlashSize);
    expect_flash_equals(image, 0x08000000, a);
    EXPECT_TRUE(flash_holds(image, 0x08000000 + 20000, 0x08006000, 0xFF));  // page 2's tail erased
    expect_flash_equals(image, 0x08006000, c);
    EXPECT_TRUE(flash_holds(image, 0x08006000 + 200, 0x08008000, 0xFF));
    EXPECT_TRUE(flash_holds(image, 0x08008000, 0x08200000, 0xA5));  // untouched
    expect_flash_equals(image, 0x08200000, b);
    EXPECT_TRUE(flash_holds(image, 0x08200000 + 9000, 0x08204000, 0xFF));
    EXPECT_TRUE(flash_holds(image, 0x08204000, kFlashBase + kFlashSize, 0xA5));

    // Page erases exactly of the written pages; the 200-byte element is
    // one burst and five quad-words.
    auto ops = parse_operations(run.after);
    std::vector<uint32_t> erased;
    for (const auto& op : ops) {
        if (op.kind == sim::flash::FlashOperation::PageErase) erased.push_back(op.address);
    }
    EXPECT_EQ(erased, (std::vector<uint32_t>{0x08000000, 0x08002000, 0x08004000, 0x08006000,
                                             0x08200000, 0x08202000}));
    int bursts = 0, quad_words = 0;
    for (const auto& op : ops) {
        if (op.address < 0x08006000 || op.address >= 0x08008000) continue;
        if (op.kind == sim::flash::FlashOperation::Burst) bursts++;
        if (op.kind == sim::flash::FlashOperation::QuadWord) quad_words++;
    }
    EXPECT_EQ(bursts, 1);
    EXPECT_EQ(quad_words, 5);

    // Stage 3 runs from 0 to 100 once per element.
    auto messages = log_messages(run.console(), "UpdExecWorker");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stage 3, progress 0"), 1);
    EXPECT_FALSE(card_exists(card, "/ext/.update_session.json"));
    EXPECT_TRUE(card_exists(card, "/ext/.sys_update.txt"));
}

TEST(UpdateSystem, ElementOutsideUsableFlashIsSkippedWithItsWarning) {
    TempDir dir;
    const auto inside = pattern(8192, 21);
    write_file(dir / "in.bin", inside);
    write_file(dir / "end.bin", pattern(8192, 22));   // ends exactly at the end of flash
    write_file(dir / "high.bin", pattern(8192, 23));  // beyond a 2 MiB part's usable flash
    std::vector<uint8_t> dfu = make_dfu(
        {{0x08002000, inside}, {0x083FE000, pattern(8192, 22)}, {0x08200000, pattern(8192, 23)}});
    std::string pkg = make_package(dir, "fw", "--element 0x08002000:" + dir / "in.bin");
    write_file(pkg + "/firmware.dfu", dfu);
    std::string card = make_card(dir, "card.img", {pkg});
    std::string flash = dir / "flash.bin";
    auto s = scenario(card, flash);
    s.flash_size_kib = 2048;
    BoardRun run = run_board(s);
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();
    auto warnings = log_messages(run.console(), "DfuFile");
    // Both passes skip both elements.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Update task address callback failed for element at 0x083FE000, size "
                         "8192, skipping"),
              2);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Update task address callback failed for element at 0x08200000, size "
                         "8192, skipping"),
              2);
    const auto image = read_file(flash);
    ASSERT_EQ(image.size(), kFlashSize);
    expect_flash_equals(image, 0x08002000, inside);
    EXPECT_TRUE(flash_holds(image, 0x08004000, kFlashBase + kFlashSize, 0xFF));
}

TEST(UpdateSystem, ResourcesReplaceWhatTheOldManifestLists) {
    TempDir dir;
    // The previous resources with their Manifest.
    write_text(dir / "old/apps_assets/old/stale.txt", "stale");
    write_text(dir / "old/apps_assets/old/sub/x.txt", "x");
    write_text(dir / "old/keep.txt", "keep");
    const std::string hash(32, '0');
    write_text(dir / "old/Manifest",
               "V:1\nT:1700000000\nD:apps_assets\nD:apps_assets/old\n"
               "D:apps_assets/old/sub\nF:" +
                   hash +
                   ":5:apps_assets/old/stale.txt\n"
                   "F:" +
                   hash +
                   ":1:apps_assets/old/sub/x.txt\n"
                   "F:" +
                   hash +
                   ":1:apps_assets/old/missing.txt\n"
                   "F:" +
                   hash + ":4:apps/../keep.txt\n");
    auto files = new_resources(dir, "res");
    std::string pkg = make_package(dir, "pkg", "--resources " + quote(dir / "res"));
    std::string card = make_card(
        dir, "card.img",
        {pkg, true, {dir / "old/apps_assets", dir / "old/keep.txt", dir / "old/Manifest"}});

    auto s = scenario(card, dir / "flash.bin");
    s.debug_flag = true;  // the removal lines are debug lines
    BoardRun run = run_board(s);
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();

    auto task = log_messages(run.console(), "UpdExecTask");
    auto position = [&](const std::string& text) {
        return std::find(task.begin(), task.end(), text) - task.begin();
    };
    const std::vector<std::string> removals = {
        "Removing /ext/apps_assets/old/stale.txt", "Removing /ext/apps_assets/old/sub/x.txt",
        "Removing /ext/apps_assets/old/missing.txt", "Removing /ext/apps/../keep.txt",
        // Folders from the end of the manifest backwards.
        "Removing folder /ext/apps_assets/old/sub", "Removing folder /ext/apps_assets/old",
        "Removing folder /ext/apps_assets"};
    for (size_t i = 0; i < removals.size(); i++) {
        ASSERT_LT(position(removals[i]), static_cast<long>(task.size())) << removals[i];
        if (i > 0) {
            EXPECT_LT(position(removals[i - 1]), position(removals[i]));
        }
    }
    EXPECT_LT(position("/ext/apps_assets/old/missing.txt remove failed, cause file/dir not exist"),
              static_cast<long>(task.size()));
    EXPECT_LT(position("/ext/apps/../keep.txt remove failed, cause invalid name/path"),
              static_cast<long>(task.size()));
    // All removals happen before the archive is unpacked.
    auto worker = log_messages(run.console(), "UpdExecWorker");
    EXPECT_NE(std::find(worker.begin(), worker.end(), "Stage 11, progress 0"), worker.end());
    size_t unpack_at = run.console().find("Stage 11, progress 0");
    EXPECT_GT(unpack_at, run.console().find("Removing folder /ext/apps_assets\r\n"));

    auto on_card = card_files(dir, card, "/ext");
    EXPECT_EQ(on_card.count("apps_assets/old/stale.txt"), 0u);
    EXPECT_EQ(on_card.count("apps_assets/old/sub/x.txt"), 0u);
    EXPECT_EQ(on_card.count("keep.txt"), 1u);
    for (const auto& [name, data] : files) {
        ASSERT_EQ(on_card.count(name), 1u) << name;
        EXPECT_EQ(on_card[name], data) << name;
    }
    ASSERT_EQ(on_card.count("Manifest"), 1u);
    std::string manifest(on_card["Manifest"].begin(), on_card["Manifest"].end());
    EXPECT_NE(manifest.find("apps_assets/new/a.bin"), std::string::npos);
    EXPECT_EQ(manifest.find("stale.txt"), std::string::npos);
    EXPECT_FALSE(card_exists(card, "/ext/apps_assets/old"));
}

TEST(UpdateSystem, FirmwareAndResourcesInEveryArchiveFormat) {
    for (const std::string compress : {"none", "heatshrink", "gzip"}) {
        SCOPED_TRACE(compress);
        TempDir dir;
        const auto fw = pattern(30000, 31);
        write_file(dir / "fw.bin", fw);
        auto files = new_resources(dir, "res");
        std::string pkg = make_package(dir, "both",
                                       "--firmware " + quote(dir / "fw.bin") + " --resources " +
                                           quote(dir / "res") + " --compress " + compress);
        std::string card = make_card(dir, "card.img", {pkg});
        std::string flash = dir / "flash.bin";
        BoardRun run = run_board(scenario(card, flash));
        ASSERT_TRUE(run.child_ok);
        EXPECT_EQ(run.exit_status(), 0) << run.console();
        auto image = read_file(flash);
        ASSERT_EQ(image.size(), kFlashSize);
        expect_flash_equals(image, kFlashBase, fw);
        auto on_card = card_files(dir, card, "/ext");
        for (const auto& [name, data] : files) {
            ASSERT_EQ(on_card.count(name), 1u) << name;
            EXPECT_EQ(on_card[name], data) << name;
        }
        // Stages in their order, each entered once.
        std::vector<int> entered;
        for (const auto& mark : run.report.stages) {
            if (entered.empty() || entered.back() != mark.stage) entered.push_back(mark.stage);
        }
        // Without an old Manifest, stages 9 and 10 are not reported.
        EXPECT_EQ(entered, (std::vector<int>{1, 2, 3, 4, 11, 12}));
    }
}

TEST(UpdateSystem, UnpackPercentageOfALargePlainArchiveStaysBelowAHundred) {
    // A plain archive past 21,474,836 bytes: the consumed byte count times
    // 100 no longer fits 32 bits.
    TempDir dir;
    for (int i = 0; i < 3; i++) {
        write_file(dir / ("res/big" + std::to_string(i) + ".bin"), pattern(7500000, 70 + i));
    }
    // Entries behind the 21,474,836th byte report progress.
    for (int i = 0; i < 4; i++) write_text(dir / ("res/zz/after" + std::to_string(i)), "after");
    std::string pkg = make_package(dir, "big", "--resources " + quote(dir / "res"));
    ASSERT_GT(fs::file_size(pkg + "/resources.tar"), 21474836u);
    std::string card = make_card(dir, "card.img", {pkg});
    BoardRun run = run_board(scenario(card, dir / "flash.bin"));
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();
    unsigned last = 0;
    int seen = 0;
    for (const Report& report : reports(run.console())) {
        if (report.stage != 11) continue;
        seen++;
        EXPECT_LT(report.percent, 100u);
        EXPECT_GE(report.percent, last);
        last = report.percent;
    }
    EXPECT_GT(seen, 2);
}

TEST(UpdateSystem, MissingSessionFileIsCreatedThenDeletedAndTheDeviceResets) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(8192, 41));
    std::string pkg = make_package(dir, "fw", "--firmware " + quote(dir / "fw.bin"));
    std::string card = make_card(dir, "card.img", {pkg, false});
    ASSERT_FALSE(card_exists(card, "/ext/.update_session.json"));

    // Stopped once the manifest stage is over: the file is there, complete.
    auto s = scenario(card, dir / "flash.bin");
    s.until.kind = sim::board::Until::LogText;
    s.until.text = "Stage 2, progress 0";
    BoardRun first = run_board(s);
    ASSERT_TRUE(first.child_ok);
    EXPECT_EQ(first.exit_status(), 0) << first.console();
    std::string session = card_cat(card, "/ext/.update_session.json");
    for (const char* key : {"do_update_u5_firmware", "do_update_917_firmware",
                            "do_update_917_radio_stack", "do_update_resources"}) {
        EXPECT_TRUE(
            std::regex_search(session, std::regex(std::string("\"") + key + "\"\\s*:\\s*true")))
            << key << " in " << session;
    }

    // The whole update: the file goes, and the reset follows the worker's
    // end by 10 ms (the worker ends once the SiWx917 reset line is released).
    BoardRun second = run_board(scenario(card, dir / "flash.bin"), [](sim::board::Board& board) {
        const auto& history = board.models().gpio.history(sim::gpio::A, 4);
        return history.empty() ? std::string("0") : std::to_string(history.back().cycle);
    });
    ASSERT_TRUE(second.child_ok);
    EXPECT_EQ(second.exit_status(), 0) << second.console();
    EXPECT_EQ(second.report.outcome, SimOutcome::Reset);
    EXPECT_FALSE(card_exists(card, "/ext/.update_session.json"));
    const uint64_t released = std::stoull(second.after);
    ASSERT_GT(released, 0u);
    const uint64_t after_worker = second.report.end_cycle - released;
    EXPECT_GE(after_worker, sim_ms_to_cycles(10));
    EXPECT_LT(after_worker, sim_ms_to_cycles(15));
}

TEST(UpdateSystem, SessionSwitchesTurnStagesOff) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(8192, 51));
    auto files = new_resources(dir, "res");
    std::string pkg = make_package(
        dir, "both", "--firmware " + quote(dir / "fw.bin") + " --resources " + quote(dir / "res"));
    // A member that is 0 instead of false counts as true: the firmware runs.
    write_text(pkg + "/.update_session.json",
               "{\"do_update_u5_firmware\": 0, \"do_update_resources\": false}");
    std::string card = make_card(dir, "card.img", {pkg});
    BoardRun run = run_board(scenario(card, dir / "flash.bin"));
    ASSERT_TRUE(run.child_ok);
    EXPECT_EQ(run.exit_status(), 0) << run.console();
    auto worker = log_messages(run.console(), "UpdExecWorker");
    EXPECT_NE(std::find(worker.begin(), worker.end(), "Stage 3, progress 0"), worker.end());
    EXPECT_EQ(std::find(worker.begin(), worker.end(), "Stage 11, progress 0"), worker.end());
    auto on_card = card_files(dir, card, "/ext");
    EXPECT_EQ(on_card.count("apps_assets/new/a.bin"), 0u);
}

TEST(UpdateSystem, TwoRunsPrintTheSameConsole) {
    std::string consoles[2];
    for (auto& console : consoles) {
        TempDir dir;
        write_file(dir / "fw.bin", pattern(20000, 61));
        new_resources(dir, "res");
        std::string pkg = make_package(dir, "both",
                                       "--firmware " + quote(dir / "fw.bin") + " --resources " +
                                           quote(dir / "res") + " --compress heatshrink");
        std::string card = make_card(dir, "card.img", {pkg});
        BoardRun run = run_board(scenario(card, dir / "flash.bin"));
        ASSERT_TRUE(run.child_ok);
        EXPECT_EQ(run.exit_status(), 0);
        console = run.console();
    }
    EXPECT_FALSE(consoles[0].empty());
    EXPECT_EQ(consoles[0], consoles[1]);
}

}  // namespace

namespace {

// The tick at the start of the first console line holding `text`, or -1.
long tick_of(const std::string& console, const std::string& text) {
    size_t at = console.find(text);
    if (at == std::string::npos) return -1;
    size_t line = console.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return std::stol(console.substr(line, console.find(' ', line) - line));
}

TEST(UpdateSystem, CompletedUpdateResetsAfterTheSuccessAndRebootPauses) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(8192, 81));
    std::string pkg = make_package(dir, "fw", "--firmware " + quote(dir / "fw.bin"));
    std::string card = make_card(dir, "card.img", {pkg});
    // The worker's end: it drives the SiWx917's reset line (PA4) right after
    // the completed report's callback returns.
    BoardRun run = run_board(scenario(card, dir / "flash.bin"), [](sim::board::Board& board) {
        const auto& history = board.models().gpio.history(sim::gpio::A, 4);
        if (history.empty()) return std::string();
        return std::to_string(history.front().cycle) + " " + std::to_string(history.back().cycle);
    });
    ASSERT_TRUE(run.child_ok);
    ASSERT_EQ(run.exit_status(), 0) << run.console();
    EXPECT_EQ(run.report.outcome, SimOutcome::Reset);
    const long completed = tick_of(run.console(), "Stage 12, progress");
    ASSERT_GE(completed, 0);
    uint64_t worker_end = 0, line_released = 0;
    ASSERT_EQ(std::sscanf(run.after.c_str(), "%" SCNu64 " %" SCNu64, &worker_end, &line_released),
              2);
    const double ms = static_cast<double>(sim_ms_to_cycles(1));
    // The callback: 2500 ms of the success scene and 3000 ms of the reboot
    // scene, each delay one tick longer than asked (it ends at the tick
    // boundary after its time), plus building the two scenes (images and
    // animations looked up on the card).
    const double in_callback =
        static_cast<double>(worker_end) / ms - static_cast<double>(completed);
    EXPECT_GE(in_callback, 2500 + 3000 + 2);
    EXPECT_LE(in_callback, 2500 + 3000 + 2 + 60);
    // Then the worker's 10 ms before the reset.
    const double after_worker = static_cast<double>(run.report.end_cycle - line_released) / ms;
    EXPECT_GE(after_worker, 10);
    EXPECT_LT(after_worker, 12);
}

TEST(UpdateSystem, StartUpLogIsInOrderWithTheServicesLinesBetween) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(8192, 82));
    std::string pkg = make_package(dir, "fw", "--firmware " + quote(dir / "fw.bin"));
    std::string card = make_card(dir, "card.img", {pkg});
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "info");
        auto s = scenario(card, dir / "flash.bin");
        s.debug_flag = debug;
        s.until.kind = sim::board::Until::LogText;
        s.until.text = "Startup complete";
        BoardRun run = run_board(s);
        ASSERT_TRUE(run.child_ok);
        const std::string& console = run.console();
        std::vector<std::string> expected = {"Starting 6 services"};
        if (debug) {
            for (const char* name : {"StorageSrv", "PowerSrv", "BackDisplaySrv", "FrontDisplaySrv",
                                     "Gui", "UpdateExecutorSvc"}) {
                expected.push_back(std::string("Starting service ") + name);
            }
        }
        expected.push_back("Running 1 startup hooks");
        EXPECT_EQ(log_messages(console, "SvcStartup"), expected);
        // Banner, boot mode, the services, the hooks, the end, in this order.
        std::vector<size_t> at;
        for (const char* text :
             {"\tFirmware version:", "[Vornel] \x1b[0mBoot mode 0", "Starting 6 services",
              "Running 1 startup hooks", "[Vornel] \x1b[0mStartup complete"}) {
            at.push_back(console.find(text));
            ASSERT_NE(at.back(), std::string::npos) << text;
        }
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
        // Each service runs until it first blocks before the next starts:
        // the power service's own lines come before the start hooks.
        size_t power = console.find("[Power] \x1b[0m");
        EXPECT_GT(power, at[2]);
        EXPECT_LT(power, at[3]);
        if (debug) {
            EXPECT_LT(console.find("Starting service PowerSrv"), power);
            EXPECT_GT(console.find("Starting service BackDisplaySrv"), power);
        }
    }
}

}  // namespace

namespace {

// Little-endian fields of a card image.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Cards the update cannot use, and an empty card slot, end in the failure
// scene with a text soon after start-up, never in a crash or a hang.
TEST(UpdateSystem, UnusableCardsEndInTheFailureScene) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(8192, 91));
    std::string pkg = make_package(dir, "fw", "--firmware " + quote(dir / "fw.bin"));
    struct Case {
        const char* name;
        std::function<std::string()> card;  // "": the slot is empty
        const char* text;
    } cases[] = {
        // The card's bring-up gets no answer to its commands; both mount
        // points stay not ready, so the pointer file cannot be opened.
        {"no card in the slot", [] { return std::string(); }, "Manifest pointer error\n#[1-15]"},
        {"an empty card (no partitions)",
         [&] {
             write_file(dir / "empty.img", std::vector<uint8_t>(32u << 20, 0));
             return dir / "empty.img";
         },
         "Manifest pointer error\n#[1-15]"},
        {"a FAT32 card whose allocation tables are garbage",
         [&] {
             std::string card = make_card(dir, "fat.img",
                                          {pkg, true, {}, "--size 128M --bkp-size 33M --fs fat32"});
             std::vector<uint8_t> image = read_file(card);
             // Partition 2's boot sector: reserved sectors, FAT count and size.
             const size_t start = static_cast<size_t>(le32(image, 0x1CE + 8)) * 512;
             const size_t reserved = image[start + 14] | image[start + 15] << 8;
             const size_t fats = image[start + 16];
             const size_t fat_sectors = le32(image, start + 36);
             const size_t fat = start + reserved * 512;
             for (size_t i = 0; i < fats * fat_sectors * 512; i++) {
                 image[fat + i] = static_cast<uint8_t>(0x5A ^ (i * 7));
             }
             write_file(card, image);
             return card;
         },
         // The root folder's chain is lost, so the pointer file is not found.
         "Manifest pointer error\n#[1-15]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string card = c.card();
        auto s = scenario(card, dir / "flash.bin");
        s.card_inserted = !card.empty();
        // The failure scene is final: the run goes on to this limit.
        s.limit_ms = 60'000;
        BoardRun run = run_board(s);
        ASSERT_TRUE(run.child_ok);
        EXPECT_EQ(run.exit_status(), 2) << run.console();
        EXPECT_FALSE(run.report.crashed);
        EXPECT_EQ(run.report.end_reason, "virtual-time limit reached");
        EXPECT_EQ(error_status(run.console()), c.text);
        // The error report within two seconds of the power-on.
        const long failed = tick_of(run.console(), "Stage 13, progress");
        EXPECT_GE(failed, 0);
        EXPECT_LT(failed, 2000) << run.console();
    }
}

}  // namespace
