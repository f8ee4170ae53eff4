// Sequential multi-block reads and writes through the SD host driver on the
// virtual board. The figures that matter are in virtual time: bytes per
// virtual second, and how far that is from the 4-bit bus limit at the card
// clock the driver chose (bus_ratio = transfer time / bus-limit time; 1.0 is
// the wire itself). Card model counters show the commands it took.
#include <benchmark/benchmark.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_sdmmc.h>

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

}  // namespace

BENCHMARK_MAIN();
