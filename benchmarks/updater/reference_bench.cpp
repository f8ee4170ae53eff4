// The reference package on the virtual board. Reported per stage group, in
// virtual seconds: the stage time, the flash's own busy time (erase and
// programming), the card's data-bus time and the card's whole time during it
// (commands, access time, data, programming busy), and the ratios the goals
// name: firmware within 1.2x of flash + card time; the DFU check (stage 2)
// and the flash comparison (stage 4) each within 1.5x of the card's time
// for reading the DFU file in 8 KiB commands; resources within 1.3x of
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
// resources stage uses.
double archive_read_seconds(const sim::board::RunReport& r, uint64_t bytes) {
    return card_read_seconds(r, bytes, 16384);
}

// The figures of the reference runs as the engine gave them when last
// measured (see run_fingerprint): an engine change must leave them as they are.
const char* const kReferenceFingerprint[2] = {
    // firmware and resources
    R"(outcome Reset at 1557805624
stage 1 at 33638400 bus 321908 card 2097476 read 381700 write 0 flash 0
stage 1 at 34512840 bus 321908 card 2097476 read 381700 write 0 flash 0
stage 2 at 40044512 bus 382344 card 2235320 read 515848 write 0 flash 0
stage 3 at 53479856 bus 8924660 card 13795588 read 11939364 write 0 flash 0
stage 4 at 1022151240 bus 17462808 card 28050120 read 25923032 write 0 flash 947486720
stage 11 at 1038237592 bus 26005124 card 42330132 read 39931124 write 0 flash 947486720
stage 12 at 1552441904 bus 175965596 card 504746920 read 116527552 write 375908072 flash 947486720
totals bus 175988520 card 504842780 read 116567316 write 375961336 flash 947486720
card commands 4183 read (34505 blocks) 9932 write (49825 blocks), clock 80000000 width 4
heap 236912
console 3536 870c49782b2c619d
card file 134217728 ef3787b1e80eb015
flash file 4194304 9823ba3792a5d424
)",
    // with the two SiWx917 images
    R"(outcome Reset at 7586125624
stage 1 at 33638400 bus 321908 card 2097476 read 381700 write 0 flash 0
stage 1 at 34512840 bus 321908 card 2097476 read 381700 write 0 flash 0
stage 2 at 40044512 bus 382344 card 2235320 read 515848 write 0 flash 0
stage 3 at 53479856 bus 8924660 card 13795588 read 11939364 write 0 flash 0
stage 4 at 1021783944 bus 17462808 card 28050120 read 25923032 write 0 flash 947486720
stage 5 at 1037662096 bus 26000956 card 42304652 read 39906700 write 0 flash 947486720
stage 6 at 2244951770 bus 28134972 card 53262172 read 50428092 write 0 flash 947486720
stage 6 at 2889254296 bus 28134972 card 53262172 read 50428092 write 0 flash 947486720
stage 7 at 2890808856 bus 28134972 card 53262172 read 50428092 write 0 flash 947486720
stage 8 at 6421708206 bus 34537020 card 86092764 read 81952412 write 0 flash 947486720
stage 8 at 7066047400 bus 34537020 card 86092764 read 81952412 write 0 flash 947486720
stage 11 at 7067310480 bus 34541188 card 86118244 read 81976836 write 0 flash 947486720
stage 12 at 7580769152 bus 184512080 card 548627132 read 158609900 write 375961336 flash 947486720
totals bus 184535004 card 548722992 read 158649664 write 376014600 flash 947486720
card commands 7486 read (38604 blocks) 9934 write (49827 blocks), clock 80000000 width 4
heap 237000
console 7344 e749883b4c96d7e3
card file 134217728 b9c3c8744ec9869f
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
    const uint64_t dfu_bytes = fs::file_size(pkg + "/firmware.dfu");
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
        // Stages 2 (the file's CRC) and 4 (the comparison) each read the DFU
        // file once: their card-read limit is that read in 8 KiB commands.
        const double dfu_read = card_read_seconds(r, dfu_bytes, 8192);
        state.counters["dfu_card_read_limit_s"] = dfu_read;
        state.counters["dfu_check_s"] = stage_time(r, 2).total_s;
        state.counters["dfu_check_ratio"] = stage_time(r, 2).total_s / dfu_read;
        state.counters["flash_compare_s"] = stage_time(r, 4).total_s;
        state.counters["flash_compare_ratio"] = stage_time(r, 4).total_s / dfu_read;
        const double necessary = archive_read_seconds(r, archive_bytes) + seconds(res.card_write);
        state.counters["resources_s"] = seconds(res.cycles);
        state.counters["resources_card_bus_s"] = seconds(res.card);
        state.counters["resources_card_time_s"] = seconds(res.card_time);
        state.counters["resources_necessary_card_s"] = necessary;
        state.counters["resources_ratio"] = seconds(res.cycles) / necessary;
        state.counters["resources_bus_ratio"] =
            static_cast<double>(res.cycles) / static_cast<double>(res.card);
        state.counters["total_s"] = seconds(r.end_cycle);
        // Virtual time over the board run's wall time (goal: 50x in total).
        state.counters["total_ratio"] = seconds(r.end_cycle) / r.wall_s;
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
