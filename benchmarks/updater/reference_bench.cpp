// The reference package on the virtual board. Reported per stage group, in
// virtual seconds: the stage time, the flash's own busy time (erase and
// programming), the card's data-bus time and the card's whole time during it
// (commands, access time, data, programming busy), and the ratios the goals
// name: firmware within 1.2x of flash + card time; the DFU check (stage 2)
// and the flash comparison (stage 4) each within 1.5x of the card's time
// for reading the DFU file in 8 KiB commands (the check's CRC added); resources within 1.3x of
// the card time of the necessary work: reading the archive and the stage's
// writes (each file's data, and its metadata sectors once per file), with
// the CPU's computation as a term: the larger of that card time and the
// stage's charged computation (decompression, CRC, copies, parsing), where
// the two could overlap; the sum of both is reported as well.
#include <benchmark/benchmark.h>
#include <sim/board/models.h>
#include <storage/storage.h>
#include <toka/core/event_loop.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <update_executor/worker/update_executor_task.h>
#include <vornel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "sim_harness.h"

using namespace updater_test;
namespace fs = std::filesystem;

// Services of the image that the headless table below takes.
int32_t storage_srv(void* context);
int32_t power_srv_app(void* context);

namespace {

struct Span {
    uint64_t cycles = 0, card = 0, card_time = 0, card_write = 0, flash = 0, compute = 0;
    double wall_s = 0;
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
    s.compute = to.compute_cycles - from.compute_cycles;
    s.wall_s = to.wall_s - from.wall_s;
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
    R"(outcome Reset at 3306771831
stage 1 at 38192436 bus 338580 card 2125556 read 409252 write 0 flash 0
stage 1 at 39238481 bus 353168 card 2173828 read 456468 write 0 flash 0
stage 2 at 40320687 bus 382344 card 2235320 read 515848 write 0 flash 0
stage 3 at 83521602 bus 8924660 card 13795588 read 11939364 write 0 flash 0
stage 4 at 1052935827 bus 17462808 card 28050120 read 25923032 write 0 flash 947486720
stage 11 at 1069812441 bus 26005124 card 42330132 read 39931124 write 0 flash 947486720
stage 12 at 2418019547 bus 175965596 card 504729950 read 116527552 write 375908072 flash 947486720
totals bus 175988520 card 504825810 read 116567316 write 375961336 flash 947486720
card commands 4183 read (34505 blocks) 9932 write (49825 blocks), clock 80000000 width 4
card commands in all 429701, status 409941
heap 247440
console 4251 738495d36e8a6e96
card file 134217728 ef3787b1e80eb015
flash file 4194304 9823ba3792a5d424
)",
    // with the two SiWx917 images
    R"(outcome Reset at 9391411831
stage 1 at 38192436 bus 338580 card 2125556 read 409252 write 0 flash 0
stage 1 at 39238481 bus 353168 card 2173828 read 456468 write 0 flash 0
stage 2 at 40324053 bus 382344 card 2235320 read 515848 write 0 flash 0
stage 3 at 83280280 bus 8924660 card 13795588 read 11939364 write 0 flash 0
stage 4 at 1051859504 bus 17462808 card 28050120 read 25923032 write 0 flash 947486720
stage 5 at 1068155952 bus 26000956 card 42304652 read 39906700 write 0 flash 947486720
stage 6 at 2295271323 bus 28134972 card 53262172 read 50428092 write 0 flash 947486720
stage 6 at 2939660994 bus 28134972 card 53262172 read 50428092 write 0 flash 947486720
stage 7 at 2941215556 bus 28134972 card 53262172 read 50428092 write 0 flash 947486720
stage 8 at 6517135845 bus 34537020 card 86092764 read 81952412 write 0 flash 947486720
stage 8 at 7161414050 bus 34537020 card 86092764 read 81952412 write 0 flash 947486720
stage 11 at 7162680100 bus 34541188 card 86118244 read 81976836 write 0 flash 947486720
stage 12 at 8502623918 bus 184512080 card 548622377 read 158609900 write 375961336 flash 947486720
totals bus 184535004 card 548718237 read 158649664 write 376014600 flash 947486720
card commands 7486 read (38604 blocks) 9934 write (49827 blocks), clock 80000000 width 4
card commands in all 437414, status 414232
heap 247552
console 7925 d5b6fb8d1fa42472
card file 134217728 b9c3c8744ec9869f
flash file 4194304 9823ba3792a5d424
)",
};

// The engine's work per second of the board run's wall time.
void add_engine_rates(benchmark::State& state, const sim::board::RunReport& r) {
    const double wall = r.wall_s > 0 ? r.wall_s : 1e-9;
    state.counters["accesses_per_wall_s"] = static_cast<double>(r.engine.accesses) / wall;
    state.counters["events_per_wall_s"] = static_cast<double>(r.engine.events) / wall;
    state.counters["switches_per_wall_s"] = static_cast<double>(r.engine.switches) / wall;
    state.counters["exceptions_per_wall_s"] = static_cast<double>(r.engine.exceptions) / wall;
}

// state.range(0): 0 firmware and resources (headless), 1 with the SiWx917
// images (1.5 MiB application, 0.5 MiB network processor) as well.
void BM_ReferencePackage(benchmark::State& state) {
    const bool with_wifi = state.range(0) != 0;
    TempDir dir;
    std::string pkg = make_reference_package(dir, with_wifi);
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
        state.counters["firmware_cpu_s"] = seconds(fw.compute);
        // Stages 2 (the file's CRC) and 4 (the comparison) each read the DFU
        // file once: their card-read limit is that read in 8 KiB commands.
        const double dfu_read = card_read_seconds(r, dfu_bytes, 8192);
        state.counters["dfu_card_read_limit_s"] = dfu_read;
        state.counters["dfu_check_s"] = stage_time(r, 2).total_s;
        // The check also runs the CRC over what it read (one after the other).
        const double dfu_cpu = seconds(span(r, 2, 2).compute);
        state.counters["dfu_check_cpu_s"] = dfu_cpu;
        state.counters["dfu_check_ratio"] = stage_time(r, 2).total_s / (dfu_read + dfu_cpu);
        state.counters["flash_compare_s"] = stage_time(r, 4).total_s;
        state.counters["flash_compare_ratio"] = stage_time(r, 4).total_s / dfu_read;
        const double necessary = archive_read_seconds(r, archive_bytes) + seconds(res.card_write);
        state.counters["resources_s"] = seconds(res.cycles);
        state.counters["resources_card_bus_s"] = seconds(res.card);
        state.counters["resources_card_time_s"] = seconds(res.card_time);
        state.counters["resources_necessary_card_s"] = necessary;
        state.counters["resources_cpu_s"] = seconds(res.compute);
        const double limit = std::max(necessary, seconds(res.compute));
        state.counters["resources_limit_s"] = limit;
        state.counters["resources_ratio"] = seconds(res.cycles) / limit;
        state.counters["resources_sum_ratio"] =
            seconds(res.cycles) / (necessary + seconds(res.compute));
        state.counters["resources_bus_ratio"] =
            static_cast<double>(res.cycles) / static_cast<double>(res.card);
        state.counters["total_s"] = seconds(r.end_cycle);
        // Virtual time over the board run's wall time (goal: 50x in total).
        state.counters["total_ratio"] = seconds(r.end_cycle) / r.wall_s;
        state.counters["heap_high_water"] = static_cast<double>(r.heap_high_water);
        add_engine_rates(state, r);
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

// ---- The whole image against a headless one --------------------------------------------

// The headless image: a test board's table with the storage and power
// services and an executor without screens, which runs the update task and
// keeps the whole image's console trace of its reports (so both consoles
// cost the worker the same).
struct HeadlessTrace {
    bool printed;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};
HeadlessTrace headless_trace;

void headless_on_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t percent,
                          void* context) {
    (void)context;
    HeadlessTrace& t = headless_trace;
    if (t.printed && t.stage == stage && t.percent / 10 == percent / 10) return;
    t = HeadlessTrace{true, stage, percent};
    TOKA_LOG_I("UpdExecutor", "[%u%%] stage %u: %s", static_cast<unsigned>(percent),
               static_cast<unsigned>(stage), status);
}

int32_t headless_executor_srv(void* context) {
    (void)context;
    toka_record_open(RECORD_STORAGE);
    UpdateExecutorTask* task = update_executor_task_alloc();
    update_executor_task_set_progress_callback(task, headless_on_progress, nullptr);
    TokaEventLoop* loop = toka_event_loop_alloc();
    update_executor_task_start(task);
    toka_event_loop_run(loop);
    for (;;) toka_delay_ms(TokaWaitForever);
}

const VornelInternalApplication kHeadlessServices[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VornelInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, VornelInternalApplicationFlagDefault},
    {headless_executor_srv, "UpdateExecutorSvc", "update_executor", 2048,
     VornelInternalApplicationFlagDefault},
};

void use_headless_table() {
    static const VornelTables tables = {kHeadlessServices, std::size(kHeadlessServices), nullptr,
                                        0};
    headless_trace = HeadlessTrace{};
    vornel_set_tables(&tables);
}

// Busy cycles of the named threads at a mark (or at the end).
uint64_t busy_of(const std::vector<SimBusyLine>& lines, std::initializer_list<const char*> names) {
    uint64_t cycles = 0;
    for (const auto& line : lines) {
        for (const char* name : names) {
            if (line.exception == 0 && std::strcmp(line.name, name) == 0) cycles += line.cycles;
        }
    }
    return cycles;
}

// Per stage group, in virtual seconds: the whole image (both displays
// running the scenes), the headless image, and their ratio (goal: each
// group at most 1.1x its headless time); the firmware and resources goals
// of the reference on the whole image; and the GUI's and display services'
// share of the CPU's busy time over the install scene (board's busy time
// per thread: register accesses, polls and the board's charged costs).
void BM_WholeImageAgainstHeadless(benchmark::State& state) {
    const bool with_wifi = state.range(0) != 0;
    TempDir dir;
    const std::string pkg = make_reference_package(dir, with_wifi);
    const std::string card = make_card(dir, "card.img", {pkg});
    fs::copy_file(card, dir / "card-first.img");
    const uint64_t archive_bytes = fs::file_size(pkg + "/resources.tar.hs");
    for (auto _ : state) {
        sim::board::RunReport reports[2];
        for (int headless = 0; headless < 2; headless++) {
            fs::copy_file(dir / "card-first.img", card, fs::copy_options::overwrite_existing);
            fs::remove(dir / "flash.bin");
            sim::board::Scenario s = scenario(card, dir / "flash.bin");
            if (with_wifi) s.siwx917.emplace();
            BoardRun run =
                run_board(s, {}, headless ? std::function<void()>(use_headless_table) : nullptr);
            if (!run.child_ok || run.exit_status() != 0) {
                state.SkipWithError(headless ? "the headless update did not complete"
                                             : "the whole image's update did not complete");
                std::fputs(run.console().c_str(), stderr);
                return;
            }
            reports[headless] = run.report;
        }
        const struct {
            const char* name;
            int first, last;
        } groups[] = {
            {"manifest", 1, 1}, {"firmware", 2, 4}, {"siwx917", 5, 8}, {"resources", 9, 11}};
        for (const auto& g : groups) {
            const Span whole = span(reports[0], g.first, g.last);
            const Span headless = span(reports[1], g.first, g.last);
            if (headless.cycles == 0) continue;
            const std::string name = g.name;
            state.counters[name + "_s"] = seconds(whole.cycles);
            state.counters[name + "_headless_s"] = seconds(headless.cycles);
            state.counters[name + "_ratio"] =
                static_cast<double>(whole.cycles) / static_cast<double>(headless.cycles);
        }
        const sim::board::RunReport& r = reports[0];
        const Span fw = span(r, 2, 4);
        state.counters["firmware_goal_ratio"] =
            static_cast<double>(fw.cycles) / static_cast<double>(fw.flash + fw.card);
        const Span res = span(r, 9, 11);
        state.counters["resources_goal_ratio"] =
            seconds(res.cycles) /
            (archive_read_seconds(r, archive_bytes) + seconds(res.card_write));
        // The install scene: from the first report to the completed one.
        const sim::board::StageMark& from = r.stages.front();
        sim::board::StageMark to = from;
        for (const auto& mark : r.stages) {
            if (mark.stage == 12) {
                to = mark;
                break;
            }
        }
        const double cycles = static_cast<double>(to.cycle - from.cycle);
        const auto share = [&](std::initializer_list<const char*> names) {
            return static_cast<double>(busy_of(to.busy, names) - busy_of(from.busy, names)) /
                   cycles;
        };
        state.counters["install_gui_share"] = share({"Gui", "swdraw"});
        state.counters["install_displays_share"] = share({"BackDisplaySrv", "FrontDisplaySrv"});
        state.counters["install_worker_share"] = share({"UpdateWorker"});
        std::fputs(sim::board::format_summary(r).c_str(), stderr);
    }
}
BENCHMARK(BM_WholeImageAgainstHeadless)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// A card whose package holds `files` files of 2 KiB of text-like data under
// /ext/update, on FAT32, 100 to a folder (so a file's directory search costs
// the same at every count).
std::string make_files_card(const TempDir& dir, int files) {
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "frame ", "pixel "};
    for (int i = 0; i < files; i++) {
        std::vector<uint8_t> data;
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 11;
        while (data.size() < 2000) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::string& w = words[x % 6];
            data.insert(data.end(), w.begin(), w.end());
        }
        char name[64];
        std::snprintf(name, sizeof(name), "res/d%03d/f%05d.bin", i / 100, i);
        write_file(dir / name, data);
    }
    std::string pkg =
        make_package(dir, "pkg", "--resources " + quote(dir / "res") + " --compress heatshrink");
    CardLayout layout;
    layout.package = pkg;
    // FAT32: 4 KiB clusters at this size, so 30000 files fit.
    layout.create_options = "--size 512M --bkp-size 33M --fs fat32";
    return make_card(dir, "card.img", layout);
}

// The resources stage with 300, 3000 and 30000 files: its wall time must grow
// no faster than the file count. Each count runs kRepetitions times and keeps
// its fastest run (a loaded machine only ever adds time). The benchmark fails
// when 30000 files cost more than kGrowthLimit times the wall time per file
// of 300: the best of five gave 0.6x to 2.05x in runs from an idle machine to
// one with a parallel build, while a cost that grows with the count (a search
// over every file written so far, say) gives 10x and more at 100 times the
// files.
void BM_ResourcesFilesGrowth(benchmark::State& state) {
    constexpr int kCounts[] = {300, 3000, 30000};
    constexpr int kRepetitions = 5;
    constexpr double kGrowthLimit = 3.0;
    for (auto _ : state) {
        double wall_us[std::size(kCounts)] = {};
        for (size_t c = 0; c < std::size(kCounts); c++) {
            const int files = kCounts[c];
            TempDir dir;
            const std::string card = make_files_card(dir, files);
            fs::copy_file(card, dir / "card-first.img");
            Span best;
            best.wall_s = 1e30;
            for (int rep = 0; rep < kRepetitions; rep++) {
                fs::copy_file(dir / "card-first.img", card, fs::copy_options::overwrite_existing);
                fs::remove(dir / "flash.bin");
                BoardRun run = run_board(scenario(card, dir / "flash.bin"));
                if (!run.child_ok || run.exit_status() != 0) {
                    state.SkipWithError("the update did not complete");
                    std::fputs(run.console().c_str(), stderr);
                    return;
                }
                const Span res = span(run.report, 9, 11);
                if (rep > 0 && res.cycles != best.cycles) {
                    state.SkipWithError("two runs of one card gave different virtual times");
                    return;
                }
                if (res.wall_s < best.wall_s) best = res;
            }
            wall_us[c] = best.wall_s * 1e6 / files;
            const std::string name = "files_" + std::to_string(files);
            state.counters[name + "_resources_s"] = seconds(best.cycles);
            state.counters[name + "_wall_s"] = best.wall_s;
            state.counters[name + "_wall_us_per_file"] = wall_us[c];
            state.counters[name + "_virtual_us_per_file"] = seconds(best.cycles) * 1e6 / files;
            state.counters[name + "_ratio"] = seconds(best.cycles) / best.wall_s;
        }
        const double growth_3000 = wall_us[1] / wall_us[0];
        const double growth_30000 = wall_us[2] / wall_us[0];
        state.counters["wall_per_file_3000_over_300"] = growth_3000;
        state.counters["wall_per_file_30000_over_300"] = growth_30000;
        std::fprintf(stderr,
                     "resources stage, wall time per file (best of %d): 300 files %.1f us, "
                     "3000 files %.1f us (%.2fx), 30000 files %.1f us (%.2fx); limit %.1fx\n",
                     kRepetitions, wall_us[0], wall_us[1], growth_3000, wall_us[2], growth_30000,
                     kGrowthLimit);
        if (growth_30000 > kGrowthLimit) {
            state.SkipWithError(
                "30000 files cost more wall time per file than 300 (over the limit)");
            return;
        }
    }
}
BENCHMARK(BM_ResourcesFilesGrowth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
