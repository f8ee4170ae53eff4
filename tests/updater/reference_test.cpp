// The reference update on a small package with all four payloads, on an
// image with a fixed build record (tests/common/fixed_build_record.cpp): its
// virtual times, card and flash figures, console and the files it leaves
// must be what they were when the board's engine was last measured (the
// figures below). A change of the engine that moves any of them changes the
// instrument; one that changes timing on purpose updates them. (Last: the Kermit
// packets' framing and block checks are charged, so the SiWx917 upload stages
// 5 and 7 take longer and the stages after them poll the card at other instants.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "sim_harness.h"

using namespace updater_test;
namespace fs = std::filesystem;

namespace {

// The 40 resource files: text-like data that compresses as real assets do.
void write_resources(const TempDir& dir) {
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "frame ", "pixel ", "glyph "};
    for (int i = 0; i < 40; i++) {
        std::string data;
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
        while (data.size() < 5000) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data += words[x % 7];
            data.push_back(static_cast<char>('0' + (x >> 8) % 10));
        }
        char name[64];
        std::snprintf(name, sizeof(name), "res/d%d/f%02d.txt", i % 4, i);
        fs::create_directories(fs::path(dir / name).parent_path());
        write_text(dir / name, data);
    }
}

constexpr const char* kReference = R"(outcome Reset at 1507251831
stage 1 at 38192436 bus 338580 card 2125556 read 409252 write 0 flash 0
stage 1 at 39238481 bus 353168 card 2173828 read 456468 write 0 flash 0
stage 2 at 40324053 bus 382344 card 2235320 read 515848 write 0 flash 0
stage 3 at 46144718 bus 1188852 card 3353732 read 1620004 write 0 flash 0
stage 4 at 137699088 bus 1991192 card 4701640 read 2942040 write 0 flash 88826880
stage 5 at 140659032 bus 2793532 card 6049548 read 4264076 write 0 flash 88826880
stage 6 at 211534491 bus 2843548 card 6281468 read 4487020 write 0 flash 88826880
stage 6 at 375800170 bus 2843548 card 6281468 read 4487020 write 0 flash 88826880
stage 7 at 377333909 bus 2843548 card 6281468 read 4487020 write 0 flash 88826880
stage 8 at 435839968 bus 2872724 card 6385988 read 4587844 write 0 flash 88826880
stage 8 at 600113234 bus 2872724 card 6385988 read 4587844 write 0 flash 88826880
stage 11 at 601358460 bus 2876892 card 6411468 read 4612268 write 0 flash 88826880
stage 12 at 618572637 bus 4204400 card 11722644 read 4899252 write 4901848 flash 88826880
totals bus 4208568 card 11777684 read 4899252 write 4955112 flash 88826880
card commands 194 read (1369 blocks) 145 write (533 blocks), clock 80000000 width 4
card commands in all 6454, status 5951
heap 247504
console 6979 ed24fd0aa1070fce
card file 134217728 6ab5ebc3063fde62
flash file 4194304 db392edc0aaca571
)";

TEST(ReferenceUpdate, VirtualTimesFiguresConsoleAndFilesAreTheReferenceOnesInEveryRun) {
    TempDir dir;
    write_file(dir / "fw.bin", pattern(192 * 1024, 3));
    write_file(dir / "nwp.rps", pattern(12000, 917));
    write_file(dir / "app.rps", pattern(7000, 4));
    write_resources(dir);
    const std::string package =
        make_package(dir, "ref",
                     "--firmware " + quote(dir / "fw.bin") + " --wifi-nwp " +
                         quote(dir / "nwp.rps") + " --wifi-app " + quote(dir / "app.rps") +
                         " --resources " + quote(dir / "res") + " --compress heatshrink");
    const std::string card = make_card(dir, "card.img", CardLayout{package});
    fs::copy_file(card, dir / "card-first.img");

    std::string prints[2];
    for (int i = 0; i < 2; i++) {
        const std::string run_card = dir / ("card-run" + std::to_string(i) + ".img");
        const std::string run_flash = dir / ("flash-run" + std::to_string(i) + ".bin");
        fs::copy_file(dir / "card-first.img", run_card);
        sim::board::Scenario s = scenario(run_card, run_flash);
        s.siwx917.emplace();
        s.siwx917->install_duration_ns = 1'000'000'000;
        const BoardRun run = run_board(s);
        ASSERT_TRUE(run.child_ok);
        ASSERT_EQ(run.exit_status(), 0) << run.console();
        prints[i] = run_fingerprint(run.report, run_card, run_flash);
        if (const char* keep = std::getenv("REFERENCE_CONSOLE")) write_text(keep, run.console());
    }
    EXPECT_EQ(prints[0], prints[1]) << "two runs of one scenario differ";
    EXPECT_EQ(prints[0], kReference);
}

}  // namespace
