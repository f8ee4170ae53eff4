// The storage service on the virtual board, measured in virtual time:
//  - a 16 MiB file written and read back through storage_file_write /
//    storage_file_read in 64 KiB chunks: virtual MB/s, card commands, blocks
//    written per block of file data, and the read's time against the 4-bit
//    bus limit at the clock the SD host set (bus_ratio, 1.0 is the wire);
//  - 2000 files of 1 to 4 KiB created, written and closed in one folder:
//    virtual files/s, commands per file, and how often one sector was
//    written during one file (max_writes_per_sector_per_file, goal 1).
// Each run boots the board in a child process; the figures come back as text.
#include <benchmark/benchmark.h>
#include <fat/fat_disk.h>
#include <sim/cpu.h>

#include <map>
#include <sstream>

#include "storage_board.h"

using namespace storage_test;

// Every sector the filesystem writes, per file of the small-files run.
namespace {
// Index of the small file being written, or -1 outside one. While it is -1, __wrap_disk_write
// counts nothing, so mounting, mkdir and the big-file run stay out of the figures.
int current_file = -1;
// Write count per sector for the current file only. end_file folds it into the totals below and
// clears it.
std::map<uint32_t, uint32_t> writes_this_file;
uint32_t max_writes_per_sector = 0;
uint32_t worst_sector = 0;  // the first sector written that often, and in which file
int worst_file = -1;
int files_over_goal = 0;  // files that wrote some sector more than once
uint64_t sectors_written_in_files = 0;

// Folds one file's sector counts into the run's totals. The strict comparison keeps the first
// occurrence of a maximum: if file 3 writes sector 40 twice and file 9 writes sector 50 twice,
// sector 40 and file 3 stay recorded.
void end_file() {
    bool over = false;
    for (const auto& [sector, count] : writes_this_file) {
        over = over || count > 1;
        if (count > max_writes_per_sector) {
            max_writes_per_sector = count;
            worst_sector = sector;
            worst_file = current_file;
        }
    }
    // Adds at most 1 per file, however many of its sectors were rewritten.
    files_over_goal += over;
    writes_this_file.clear();
}
}  // namespace

// The __real_/__wrap_ pair follows the linker's --wrap=disk_write convention: calls to disk_write
// from other objects arrive at the wrapper, and __real_disk_write names the original driver
// function.
extern "C" DRESULT __real_disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
extern "C" DRESULT __wrap_disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    if (current_file >= 0) {
        // A multi-sector write counts once for each sector it covers: sector 100 with count 3
        // raises 100, 101 and 102.
        for (UINT i = 0; i < count; i++) writes_this_file[sector + i]++;
        sectors_written_in_files += count;
    }
    return __real_disk_write(pdrv, buff, sector, count);
}

namespace {

constexpr size_t kBigFile = 16u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr int kSmallFiles = 2000;

// One run's figures by name. Looking up a missing name with [] yields 0, which the benchmarks rely
// on to reject incomplete runs.
struct Figures {
    std::map<std::string, double> values;
    std::string parse_error;
};

// Reads alternating names and numbers until the text ends or breaks that pattern. A body that
// returned before printing leaves no values, and that becomes the parse error.
Figures parse(const std::string& text) {
    Figures f;
    std::istringstream in(text);
    std::string key;
    double value;
    while (in >> key >> value) f.values[key] = value;
    if (f.values.empty()) f.parse_error = "no figures: " + text;
    return f;
}

// The filesystem under test is the second partition. small_files extracts index 1 for its check,
// so the order here and that index must change together.
CardImage bench_card(const TempDir& dir, Fs fs) {
    return make_card(dir / "card.img", 256, {{Fs::Fat16, 32768}, {fs, 0}});
}

Figures big_file(Fs fs) {
    TempDir dir;
    CardImage card = bench_card(dir, fs);
    sim::sdcard::Card* slot = nullptr;
    std::ostringstream out;
    BoardSpec spec;
    spec.image = card.path;
    // The hook hands over the card model before the body runs, since the body needs it to reset
    // and read the counters.
    spec.before = [&](sim::sdcard::Card* c) { slot = c; };
    spec.body = [&](Storage* storage) {
        std::vector<uint8_t> chunk = pattern(kChunk, 1);
        File* file = storage_file_alloc(storage);
        if (!storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS)) return;
        // Reset after the open, so that the commands for creating the file are left out of the
        // write figures.
        slot->reset_counters();
        uint64_t start = sim_now();
        size_t done = 0;
        // Stops at the first short write. done grows by whole chunks, so it equals kBigFile only
        // after 256 complete ones.
        while (done < kBigFile && storage_file_write(file, chunk.data(), kChunk) == kChunk)
            done += kChunk;
        // Closed before the clock and counters are read, so that whatever the close still writes
        // is part of the cost.
        storage_file_close(file);
        uint64_t cycles = sim_now() - start;
        out << "write_ok " << (done == kBigFile) << " write_cycles " << cycles << " write_commands "
            << slot->counters().commands << " write_blocks " << slot->counters().blocks_written
            << " ";

        // If this open fails, the write figures are already in the text but read_ok is missing,
        // and BM_BigFile then rejects the run.
        if (!storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING)) return;
        slot->reset_counters();
        start = sim_now();
        done = 0;
        while (done < kBigFile && storage_file_read(file, chunk.data(), kChunk) == kChunk)
            done += kChunk;
        // The time is taken before the close but the counters are read after it, so commands
        // issued by the close count while their time does not.
        cycles = sim_now() - start;
        storage_file_close(file);
        storage_file_free(file);
        out << "read_ok " << (done == kBigFile) << " read_cycles " << cycles << " read_commands "
            << slot->counters().commands << " read_blocks " << slot->counters().blocks_read << " ";
    };
    spec.after = [&](sim::sdcard::Card*) { return out.str(); };
    BoardResult r = boot(spec);
    Figures f = parse(r.after);
    // These two come from the board result, not the text. They are added after parse, whose check
    // for an empty map must see only what the body printed.
    f.values["card_hz"] = static_cast<double>(r.card_clock_hz);
    f.values["bus_width"] = r.bus_width;
    return f;
}

Figures small_files(Fs fs) {
    TempDir dir;
    CardImage card = bench_card(dir, fs);
    sim::sdcard::Card* slot = nullptr;
    std::ostringstream out;
    BoardSpec spec;
    spec.image = card.path;
    spec.before = [&](sim::sdcard::Card* c) { slot = c; };
    spec.body = [&](Storage* storage) {
        if (storage_common_mkdir(storage, "/ext/many") != FSE_OK) return;
        std::vector<uint8_t> data = pattern(4096, 2);
        File* file = storage_file_alloc(storage);
        slot->reset_counters();
        const uint64_t start = sim_now();
        int written = 0;
        for (int i = 0; i < kSmallFiles; i++) {
            // Sizes run 1024, 2567, 1037 and so on. The remainder is at most 3072, so no size
            // exceeds the 4096 bytes in data.
            const size_t size = 1024 + static_cast<size_t>(i * 1543) % 3073;  // 1 to 4 KiB
            const std::string path = "/ext/many/file_" + std::to_string(i) + ".bin";
            // Set before the open and cleared after the close, so that directory and allocation
            // updates are charged to the file that caused them.
            current_file = i;
            bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_NEW) &&
                      storage_file_write(file, data.data(), size) == size;
            // The close comes first in the expression, so it runs even when the open or write
            // failed.
            ok = storage_file_close(file) && ok;
            // Must run while current_file still holds this index, because it may store it in
            // worst_file.
            end_file();
            current_file = -1;
            if (!ok) break;
            written++;
        }
        const uint64_t cycles = sim_now() - start;
        storage_file_free(file);
        // The counters live in the process that ran the board, so they travel to the parent in
        // this text.
        out << "files " << written << " cycles " << cycles << " commands "
            << slot->counters().commands << " blocks_written " << slot->counters().blocks_written
            << " max_writes " << max_writes_per_sector << " worst_sector " << worst_sector
            << " worst_file " << worst_file << " files_over_goal " << files_over_goal
            << " sectors_in_files " << sectors_written_in_files << " ";
    };
    spec.after = [&](sim::sdcard::Card*) { return out.str(); };
    BoardResult r = boot(spec);
    Figures f = parse(r.after);
    // The check runs on the host once the board has finished with the image. With -n the tools
    // only report and repair nothing, and exit status 0 counts as clean.
    if (f.parse_error.empty()) {
        const std::string part = extract_partition(card, 1, dir / "p.img");
        RunResult fsck =
            fs == Fs::Exfat ? sh("fsck.exfat -n " + quote(part)) : sh("fsck.fat -n " + quote(part));
        f.values["fsck_clean"] = fsck.status == 0;
    }
    return f;
}

// Converts CPU cycles to virtual seconds first; a megabyte here is 10^6 bytes.
double mb_per_s(double bytes, double cycles) { return bytes / (cycles / SIM_CPU_HZ) / 1e6; }

template <Fs kFs>
void BM_BigFile(benchmark::State& state) {
    Figures f;
    for (auto _ : state) f = big_file(kFs);
    // A figure that was never printed reads as 0 here and fails the test like a reported failure.
    if (!f.parse_error.empty() || f.values["write_ok"] != 1 || f.values["read_ok"] != 1) {
        state.SkipWithError(("the run failed " + f.parse_error).c_str());
        return;
    }
    auto& v = f.values;
    // 16 MiB is 32768 blocks, so the 1.02 goal below leaves room for 655 blocks beyond the file's
    // data.
    const double data_blocks = kBigFile / 512.0;
    // Four data lines: a byte takes two bus clocks.
    const double bus_cycles = kBigFile * 2.0 / v["card_hz"] * SIM_CPU_HZ;
    state.counters["write_MBps"] = mb_per_s(kBigFile, v["write_cycles"]);
    state.counters["write_commands"] = v["write_commands"];
    state.counters["write_blocks_per_data_block"] = v["write_blocks"] / data_blocks;
    state.counters["read_MBps"] = mb_per_s(kBigFile, v["read_cycles"]);
    state.counters["read_commands"] = v["read_commands"];
    state.counters["read_bus_ratio"] = v["read_cycles"] / bus_cycles;
    // Half a byte moves per clock, so a 50 MHz card clock would give 25 MB/s.
    state.counters["bus_limit_MBps"] = v["card_hz"] / 2.0 / 1e6;
    state.counters["bus_width"] = v["bus_width"];
    // Only a counter: a missed goal shows as 0 and does not fail the benchmark.
    state.counters["goals_met"] = v["bus_width"] == 4 && v["read_cycles"] / bus_cycles <= 1.25 &&
                                  v["write_blocks"] / data_blocks <= 1.02;
}

template <Fs kFs>
void BM_SmallFiles(benchmark::State& state) {
    Figures f;
    for (auto _ : state) f = small_files(kFs);
    auto& v = f.values;
    // A run that broke off early still prints its figures, but with fewer than kSmallFiles files,
    // so it is rejected here.
    if (!f.parse_error.empty() || v["files"] != kSmallFiles) {
        state.SkipWithError(("the run failed " + f.parse_error).c_str());
        return;
    }
    state.counters["files_per_s"] = kSmallFiles / (v["cycles"] / SIM_CPU_HZ);
    state.counters["commands_per_file"] = v["commands"] / kSmallFiles;
    state.counters["blocks_written_per_file"] = v["blocks_written"] / kSmallFiles;
    state.counters["max_writes_per_sector_per_file"] = v["max_writes"];
    // The location is worth showing only when a sector was rewritten; with a maximum of 1 it would
    // merely name the first sector written.
    if (v["max_writes"] > 1) {
        state.counters["worst_sector"] = v["worst_sector"];
        state.counters["worst_file"] = v["worst_file"];
        state.counters["files_over_goal"] = v["files_over_goal"];
    }
    state.counters["fsck_clean"] = v["fsck_clean"];
    state.counters["goals_met"] = v["max_writes"] <= 1 && v["fsck_clean"] == 1;
}

}  // namespace

// No manual time is set, so the time column shows host time for boot and run together. The
// virtual-time results are in the counters.
BENCHMARK(BM_BigFile<Fs::Exfat>)
    ->Name("exFAT_16MiB_file")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFile<Fs::Fat32>)
    ->Name("FAT32_16MiB_file")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFiles<Fs::Fat32>)
    ->Name("FAT32_2000_small_files")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFiles<Fs::Exfat>)
    ->Name("exFAT_2000_small_files")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
