// Sequential multi-block reads and writes through the SD host driver on the
// virtual board. The figures that matter are in virtual time: bytes per
// virtual second, and how far that is from the 4-bit bus limit at the card
// clock the driver chose (bus_ratio = transfer time / bus-limit time; 1.0 is
// the wire itself). Card model counters show the commands it took.
#include <benchmark/benchmark.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_sdmmc.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "board_fixture.h"

namespace {

using sdhost_test::Board;

struct Figures {
    uint64_t cycles = 0;
    uint64_t card_clock_hz = 0;
    uint64_t commands = 0;
    bool ddr = false;
    bool ok = false;
};

Figures transfer(sim::sdcard::CardKind kind, bool write, uint32_t blocks) {
    Board board;
    sim::sdcard::CardConfig config;
    config.kind = kind;
    config.capacity_blocks = 1u << 20;  // 512 MiB, sparse
    sim::sdcard::Card& card = board.insert(config);
    std::vector<uint8_t> buffer(size_t{blocks} * 512, 0x5A);
    Figures f;
    const SimOutcome outcome = sim_run_in_task([&] {
        sim_set_vector(SIM_EXC_IRQ0 + SDMMC1_IRQ_LINE, SDMMC1_IRQHandler);
        sdhost_test::start_console(TokaLogLevelNone);
        sdhost_test::start_clock_tree();
        toka_hal_sdmmc_init(false);
        toka_hal_sdmmc_init(true);
        if (toka_hal_sdmmc_init_card() != TokaHalSdErrorNone) return;
        card.reset_counters();
        const uint64_t start = sim_now();
        const TokaHalSdError result =
            write ? toka_hal_sdmmc_write_blocks(buffer.data(), 4096, blocks, 10000)
                  : toka_hal_sdmmc_read_blocks(buffer.data(), 4096, blocks, 10000);
        f.cycles = sim_now() - start;
        f.ok = result == TokaHalSdErrorNone;
    });
    f.ok = f.ok && outcome == SimOutcome::Stopped;
    f.card_clock_hz = board.controller.card_clock_hz();
    f.ddr = board.controller.ddr();
    f.commands = card.counters().commands;
    return f;
}

void report(benchmark::State& state, const Figures& f, uint32_t blocks) {
    const double seconds = static_cast<double>(f.cycles) / SIM_CPU_HZ;
    const double bytes = blocks * 512.0;
    // Four data lines: two clocks per byte, one with both edges (DDR).
    const double bus_seconds = bytes * (f.ddr ? 1.0 : 2.0) / static_cast<double>(f.card_clock_hz);
    state.counters["virtual_MBps"] = bytes / seconds / 1e6;
    state.counters["bus_limit_MBps"] = bytes / bus_seconds / 1e6;
    state.counters["bus_ratio"] = seconds / bus_seconds;
    state.counters["card_MHz"] = static_cast<double>(f.card_clock_hz) / 1e6;
    state.counters["commands"] = static_cast<double>(f.commands);
}

template <sim::sdcard::CardKind kKind, bool kWrite>
void BM_Sequential(benchmark::State& state) {
    const auto blocks = static_cast<uint32_t>(state.range(0));
    Figures f;
    for (auto _ : state) {
        f = transfer(kKind, kWrite, blocks);
        if (!f.ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    report(state, f, blocks);
}

using sim::sdcard::CardKind;
BENCHMARK(BM_Sequential<CardKind::Sdhc, false>)->Name("SDHC_read")->Arg(8)->Arg(128)->Arg(2048);
BENCHMARK(BM_Sequential<CardKind::Sdhc, true>)->Name("SDHC_write")->Arg(8)->Arg(128)->Arg(2048);
BENCHMARK(BM_Sequential<CardKind::Sdsc, false>)->Name("SDSC_read")->Arg(2048);
BENCHMARK(BM_Sequential<CardKind::Emmc, false>)->Name("eMMC_read")->Arg(2048);
BENCHMARK(BM_Sequential<CardKind::Emmc, true>)->Name("eMMC_write")->Arg(2048);

// The host's side of the read path: 2 MiB read in 8 KiB commands (as the
// DFU check and the flash comparison read the firmware file), virtual time
// over one core's wall time. The first pass maps the card image's pages as
// it goes (the check's case), the second finds them mapped (the comparison's).
void BM_ReadPathSpeed(benchmark::State& state) {
    constexpr uint32_t kChunkBlocks = 16;
    constexpr uint32_t kChunks = 256;
    constexpr uint32_t kFirst = 4096;
    const std::string image = sdhost_test::temp_path("read_path.img");
    {
        std::vector<uint8_t> data(size_t{kChunks} * kChunkBlocks * 512);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.seekp(std::streamoff{kFirst} * 512);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    double virtual_s[2] = {}, wall_s[2] = {};
    for (auto _ : state) {
        Board board;
        sim::sdcard::CardConfig config;
        config.image_path = image;
        config.capacity_blocks = 65536;
        board.insert(config);
        std::vector<uint32_t> buffer(kChunkBlocks * 128);
        bool ok = false;
        const SimOutcome outcome = sim_run_in_task([&] {
            sim_set_vector(SIM_EXC_IRQ0 + SDMMC1_IRQ_LINE, SDMMC1_IRQHandler);
            sdhost_test::start_console(TokaLogLevelNone);
            sdhost_test::start_clock_tree();
            toka_hal_sdmmc_init(true);
            if (toka_hal_sdmmc_init_card() != TokaHalSdErrorNone) return;
            ok = true;
            for (int pass = 0; pass < 2 && ok; pass++) {
                const uint64_t start = sim_now();
                const auto wall_start = std::chrono::steady_clock::now();
                for (uint32_t c = 0; c < kChunks && ok; c++) {
                    ok = toka_hal_sdmmc_read_blocks(reinterpret_cast<uint8_t*>(buffer.data()),
                                                    kFirst + c * kChunkBlocks, kChunkBlocks,
                                                    1000) == TokaHalSdErrorNone;
                }
                wall_s[pass] =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start)
                        .count();
                virtual_s[pass] = static_cast<double>(sim_now() - start) / SIM_CPU_HZ;
            }
        });
        if (!ok || outcome != SimOutcome::Stopped) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.counters["virtual_s"] = virtual_s[0];
    state.counters["first_wall_ms"] = wall_s[0] * 1e3;
    state.counters["first_ratio"] = virtual_s[0] / wall_s[0];
    state.counters["again_wall_ms"] = wall_s[1] * 1e3;
    state.counters["again_ratio"] = virtual_s[1] / wall_s[1];
}
BENCHMARK(BM_ReadPathSpeed)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
