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

void BM_ReferencePackage(benchmark::State& state) {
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
    std::string pkg = make_package(dir, "ref",
                                   "--firmware " + quote(dir / "fw.bin") + " --resources " +
                                       quote(dir / "res") + " --compress heatshrink");
    std::string card = make_card(dir, "card.img", {pkg});
    const uint64_t archive_bytes = fs::file_size(pkg + "/resources.tar.hs");
    for (auto _ : state) {
        BoardRun run = run_board(scenario(card, dir / "flash.bin"));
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
    }
}
BENCHMARK(BM_ReferencePackage)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
