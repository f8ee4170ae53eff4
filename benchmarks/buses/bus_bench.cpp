// Serial buses on the virtual board: host time per simulated second of
// back-to-back 6406-byte SPI1 frames and of back-to-back 300-byte I2C1 reads,
// driven through the hardware layer as the display and charger drivers do.
// The goal is 20 times faster than real time: 50 ms of host time or less
// per simulated second ("host_ms_per_sim_s").
#include <benchmark/benchmark.h>
#include <toka_hal/toka_hal_i2c.h>
#include <toka_hal/toka_hal_spi_config.h>

#include <chrono>
#include <functional>
#include <vector>

#include "bus_board.h"

using namespace bringup_test;

namespace {

constexpr uint64_t kSimulatedMs = 200;  // of bus traffic per iteration

void report(benchmark::State& state, double host_s, uint64_t sim_cycles) {
    const double sim_s = static_cast<double>(sim_cycles) / static_cast<double>(SIM_CPU_HZ);
    state.counters["host_ms_per_sim_s"] = host_s * 1000.0 / sim_s;
    state.counters["x_real_time"] = sim_s / host_s;
}

// Runs `traffic` until kSimulatedMs of virtual time have passed; returns the
// virtual time it took.
uint64_t run_for(const std::function<void()>& setup, const std::function<void()>& traffic) {
    uint64_t cycles = 0;
    TaskRun run = run_task(
        [&] {
            setup();
            const uint64_t start = sim_now();
            while (sim_now() - start < sim_ms_to_cycles(kSimulatedMs)) traffic();
            cycles = sim_now() - start;
        },
        2 * kSimulatedMs + 100);
    return run.outcome == SimOutcome::Stopped ? cycles : 0;
}

void BM_SpiFrames(benchmark::State& state) {
    BusModels m;
    uint64_t frames = 0;
    m.spi.add_run_listener([&](const sim::spi::SpiRun& run) { frames += run.size; });
    std::vector<uint8_t> frame(6406, 0x5A);
    double host_s = 0;
    uint64_t sim_cycles = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t cycles = run_for(
            [] {
                platform_start();
                toka_hal_spi_config_init_early();
                toka_hal_spi_acquire(&toka_hal_spi_bus_handle_back_display);
            },
            [&] {
                toka_hal_spi_bus_tx(&toka_hal_spi_bus_handle_back_display, frame.data(),
                                    frame.size(), 100);
            });
        host_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (cycles == 0) state.SkipWithError("run failed");
        sim_cycles += cycles;
    }
    report(state, host_s, sim_cycles);
    state.counters["bytes"] = static_cast<double>(frames);
}
BENCHMARK(BM_SpiFrames)->Unit(benchmark::kMillisecond);

void BM_I2cReads(benchmark::State& state) {
    BusModels m;
    RegisterDevice charger;
    m.i2c.attach(0x6B, &charger);
    static uint8_t data[300];
    double host_s = 0;
    uint64_t sim_cycles = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t cycles = run_for(
            [] {
                platform_start();
                toka_hal_i2c_init_early();
                toka_hal_i2c_acquire(&toka_hal_i2c_handle_1);
            },
            [] {
                toka_hal_i2c_read_mem(&toka_hal_i2c_handle_1, 0x6B << 1, 0, data, sizeof data, 100);
            });
        host_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (cycles == 0) state.SkipWithError("run failed");
        sim_cycles += cycles;
    }
    report(state, host_s, sim_cycles);
}
BENCHMARK(BM_I2cReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
