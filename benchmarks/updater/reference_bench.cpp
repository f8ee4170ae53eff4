// The reference package on the virtual board. Reported per stage group, in
// virtual seconds: the stage time, the flash's own busy time (erase and
// programming), the card's data-bus time and the card's whole time during it
// (commands, access time, data, programming busy), and the ratios the goals
// name: firmware within 1.2x of flash + card time; resources within 1.3x of
// the card time of the necessary work: reading the archive and the stage's
// writes (each file's data, and its metadata sectors once per file).
#include <benchmark/benchmark.h>
#include <sim/board/models.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "sim_harness.h"

using namespace updater_test;
namespace fs = std::filesystem;

namespace {

struct Span {
    uint64_t cycles = 0, card = 0, card_time = 0, card_write = 0, flash = 0;
};

// From the first mark of a stage in [first, last] to the first mark after them.
Span span(const sim::board::RunReport& r, int first, int last) {
    Span s;
    size_t begin = r.stages.size();
    for (size_t i = 0; i < r.stages.size(); i++) {
        if (r.stages[i].stage >= first && r.stages[i].stage <= last) {
            begin = i;
            break;
        }
    }
    if (begin == r.stages.size()) return s;
    size_t end = begin;
    while (end < r.stages.size() && r.stages[end].stage >= first && r.stages[end].stage <= last)
        end++;
    const sim::board::StageMark& from = r.stages[begin];
    const sim::board::StageMark to = r.mark_or_end(end);
    s.cycles = to.cycle - from.cycle;
    s.card = to.card_bus_cycles - from.card_bus_cycles;
    s.card_time = to.card_cycles - from.card_cycles;
    s.card_write = to.card_write_cycles - from.card_write_cycles;
    s.flash = to.flash_busy_cycles - from.flash_busy_cycles;
    return s;
}

double seconds(uint64_t cycles) { return static_cast<double>(cycles) / SIM_CPU_HZ; }

// The card's time for reading `bytes` in the aligned 16 KiB commands the
// resources stage uses, as the card model times a read: command and
// response, access time, the blocks and the gaps between them, the stop.
double archive_read_seconds(const sim::board::RunReport& r, uint64_t bytes) {
    const sim::sdcard::CardTiming timing{};
    const double clock = static_cast<double>(r.card_clock_hz);
    const double command =
        (48 + 8 + 48) / clock + static_cast<double>(timing.command_latency_ns) * 1e-9;
    const double block = (512.0 * 8 / r.card_bus_width + 16 + 2) / clock;
    double total = 0;
    for (uint64_t at = 0; at < bytes; at += 16384) {
        const double blocks =
            static_cast<double>((std::min<uint64_t>(16384, bytes - at) + 511) / 512);
        total += command + static_cast<double>(timing.read_access_ns) * 1e-9 + blocks * block +
                 (blocks - 1) * static_cast<double>(timing.read_gap_ns) * 1e-9 +
                 (blocks > 1 ? command : 0);
    }
    return total;
}

// The figures of the reference runs as the engine gave them when last
// measured (see run_fingerprint): an engine change must leave them as they are.
const char* const kReferenceFingerprint[2] = {
    // firmware and resources
    R"(outcome Reset at 1630605072
stage 1 at 30729080 bus 305236 card 2069396 read 354148 write 0 flash 0
stage 1 at 31603520 bus 326076 card 2135168 read 418336 write 0 flash 0
stage 2 at 32686000 bus 365672 card 2217336 read 497864 write 0 flash 0
stage 3 at 87814664 bus 8907988 card 54438596 read 50554852 write 0 flash 0
stage 4 at 1095158352 bus 17446136 card 106634376 read 100587416 write 0 flash 947486720
stage 11 at 1149958288 bus 25988452 card 158855636 read 150644404 write 0 flash 947486720
stage 12 at 1625187464 bus 158191160 card 582215664 read 194276912 write 370768096 flash 947486720
totals bus 158197412 card 582283444 read 194289124 write 370821360 flash 947486720
card commands 13725 read (26161 blocks) 9739 write (49632 blocks), clock 80000000 width 4
heap 165088
console 2510 fce6d2733c3fbb38
card file 134217728 0c1e02a1b0bbbb9a
flash file 4194304 9823ba3792a5d424
)",
    // with the two SiWx917 images
    R"(outcome Reset at 7656845072
stage 1 at 30729080 bus 305236 card 2069396 read 354148 write 0 flash 0
stage 1 at 31603520 bus 326076 card 2135168 read 418336 write 0 flash 0
stage 2 at 32686000 bus 365672 card 2217336 read 497864 write 0 flash 0
stage 3 at 87814664 bus 8907988 card 54438596 read 50554852 write 0 flash 0
stage 4 at 1094790496 bus 17446136 card 106634376 read 100587416 write 0 flash 947486720
stage 5 at 1149382232 bus 25984284 card 158830156 read 150619980 write 0 flash 947486720
stage 6 at 2356598122 bus 28118300 card 169787676 read 161141372 write 0 flash 947486720
stage 6 at 3000933584 bus 28118300 card 169787676 read 161141372 write 0 flash 947486720
stage 7 at 3002488144 bus 28118300 card 169787676 read 161141372 write 0 flash 947486720
stage 8 at 6532122990 bus 34520348 card 202618268 read 192665692 write 0 flash 947486720
stage 8 at 7176446640 bus 34520348 card 202618268 read 192665692 write 0 flash 947486720
stage 11 at 7177709720 bus 34524516 card 202643748 read 192690116 write 0 flash 947486720
stage 12 at 7651351616 bus 166748064 card 626126292 read 236413924 write 370794728 flash 947486720
totals bus 166754316 card 626194072 read 236426136 write 370847992 flash 947486720
card commands 17032 read (30266 blocks) 9740 write (49633 blocks), clock 80000000 width 4
heap 165208
console 5778 368302cb1a0a4cae
card file 134217728 b6558bc2c68769c9
flash file 4194304 9823ba3792a5d424
)",
};

// state.range(0): 0 firmware and resources (headless), 1 with the SiWx917
// images (1.5 MiB application, 0.5 MiB network processor) as well.
void BM_ReferencePackage(benchmark::State& state) {
    const bool with_wifi = state.range(0) != 0;
    TempDir dir;
    write_file(dir / "fw.bin", pattern(2 * 1024 * 1024, 1));
    // 3000 files of about 7 KiB of text-like data (20 MiB), in 30 folders.
    std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "frame ", "pixel ", "glyph "};
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> data;
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
        while (data.size() < 6990) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::string& w = words[x % 7];
            data.insert(data.end(), w.begin(), w.end());
            data.push_back(static_cast<uint8_t>('0' + (x >> 8) % 10));
        }
        char name[64];
        std::snprintf(name, sizeof(name), "res/assets/d%02d/f%04d.bin", i % 30, i);
        write_file(dir / name, data);
    }
    std::string wifi;
    if (with_wifi) {
        write_file(dir / "app.rps", pattern(1536 * 1024, 2));
        write_file(dir / "nwp.rps", pattern(512 * 1024, 3));
        wifi = " --wifi-app " + quote(dir / "app.rps") + " --wifi-nwp " + quote(dir / "nwp.rps");
    }
    std::string pkg = make_package(dir, "ref",
                                   "--firmware " + quote(dir / "fw.bin") + " --resources " +
                                       quote(dir / "res") + " --compress heatshrink" + wifi);
    std::string card = make_card(dir, "card.img", {pkg});
    fs::copy_file(card, dir / "card-first.img");
    const uint64_t archive_bytes = fs::file_size(pkg + "/resources.tar.hs");
    for (auto _ : state) {
        fs::copy_file(dir / "card-first.img", card, fs::copy_options::overwrite_existing);
        fs::remove(dir / "flash.bin");
        sim::board::Scenario s = scenario(card, dir / "flash.bin");
        if (with_wifi) s.siwx917.emplace();
        BoardRun run = run_board(s);
        if (!run.child_ok || run.exit_status() != 0) {
            state.SkipWithError("the reference update did not complete");
            std::fputs(run.console().c_str(), stderr);
            return;
        }
        const auto& r = run.report;
        Span fw = span(r, 2, 4);
        Span res = span(r, 9, 11);
        state.counters["firmware_s"] = seconds(fw.cycles);
        state.counters["firmware_flash_s"] = seconds(fw.flash);
        state.counters["firmware_card_s"] = seconds(fw.card);
        state.counters["firmware_ratio"] =
            static_cast<double>(fw.cycles) / static_cast<double>(fw.flash + fw.card);
        const double necessary = archive_read_seconds(r, archive_bytes) + seconds(res.card_write);
        state.counters["resources_s"] = seconds(res.cycles);
        state.counters["resources_card_bus_s"] = seconds(res.card);
        state.counters["resources_card_time_s"] = seconds(res.card_time);
        state.counters["resources_necessary_card_s"] = necessary;
        state.counters["resources_ratio"] = seconds(res.cycles) / necessary;
        state.counters["resources_bus_ratio"] =
            static_cast<double>(res.cycles) / static_cast<double>(res.card);
        state.counters["total_s"] = seconds(r.end_cycle);
        state.counters["heap_high_water"] = static_cast<double>(r.heap_high_water);
        std::fputs(sim::board::format_summary(r).c_str(), stderr);
        const std::string print = run_fingerprint(r, card, dir / "flash.bin");
        if (print != kReferenceFingerprint[with_wifi ? 1 : 0]) {
            std::fprintf(stderr, "the reference figures changed; this run gives:\n%s",
                         print.c_str());
            state.SkipWithError("virtual times, figures or files differ from the reference");
            return;
        }
    }
}
BENCHMARK(BM_ReferencePackage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
