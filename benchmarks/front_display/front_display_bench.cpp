// Front LED matrix: encoding a frame on the host (goal: under 10 us), and ten
// virtual seconds on the board with the scan on and a new frame every 20 ms
// (goal: 50 ms of host time or less per virtual second, and at most 100
// register accesses per frame sent).
#include <benchmark/benchmark.h>
#include <front_display/front_display_driver.h>
#include <front_display/front_display_scan.h>
#include <front_display/led_driver_encoding.h>
#include <front_panel/led_chain.h>
#include <front_panel/octospi_port.h>
#include <front_panel/panel_scan.h>
#include <ll/octospi.h>
#include <sim/cpu.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_dma.h>

#include <chrono>
#include <vector>

#include "bringup_board.h"

using namespace bringup_test;

namespace {

// Both lookup tables are generated before the loop, so only the encoding is timed.
void BM_EncodeFrame(benchmark::State& state) {
    static uint16_t index_lut[FRONT_DISPLAY_PIXELS];
    static uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES];
    static uint8_t out[LED_DRIVER_FRAME_BYTES];
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_BYTES);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 37 + 1);
    front_display_index_lut_generate(index_lut);
    front_display_gamma_lut_generate(gamma_lut, 80);
    for (auto _ : state) {
        led_driver_encode_frame(out, frame.data(), index_lut, gamma_lut);
        // The encoded bytes are never read, so these two calls keep the compiler from dropping the
        // work.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeFrame);

// The board models wired together. The port and the scan hold the chain by reference, so it is
// declared before them, and the callbacks capture this, so a Panel must not be moved or copied
// once built.
struct Panel {
    Models base;
    sim::LedChain chain;
    sim::front_panel::OctospiPort port{chain, ll::OCTOSPI1_BASE};
    sim::front_panel::PanelScan scan{chain};
    Panel() {
        // The port's request level is passed on to GPDMA1, which lets the modelled peripheral pace
        // its own transfers.
        port.set_dma_request([this](bool on) {
            base.platform.gpdma1.set_request(sim::front_panel::kRequestOctospi1, on);
        });
        scan.set_trigger_output([this] { base.platform.gpdma1.trigger(46); });
        scan.set_spi_request([this](bool on) {
            base.platform.gpdma1.set_request(sim::front_panel::kRequestSpi2Tx, on);
        });
    }
};

constexpr uint64_t kVirtualMs = 10000;
constexpr uint32_t kFramePeriodMs = 20;

void BM_ScanOnTenVirtualSeconds(benchmark::State& state) {
    Panel p;
    static uint8_t frame[FRONT_DISPLAY_FRAME_BYTES];
    double host_s = 0, sim_s = 0, accesses = 0, frames = 0;
    bool ok = true;
    for (auto _ : state) {
        uint64_t cycles = 0, access_count = 0, sent = 0;
        const auto t0 = std::chrono::steady_clock::now();
        // The limit is 12000 ms: the 10000 measured plus 2000 for start-up and the last frame.
        TaskRun run = run_task(
            [&] {
                platform_start();
                toka_hal_dma_init_early();
                front_display_scan_init();
                // An early return leaves cycles at 0, which the sim_s check after the loop turns
                // into an error.
                if (!front_display_driver_init(100)) return;
                front_display_scan_start();
                if (!front_display_driver_start()) return;
                toka_delay_ms(5);
                // The time and access baselines are taken after start-up and the 5 ms settling, so
                // initialisation does not count towards the accesses per frame.
                const uint64_t start = sim_now();
                const uint64_t a0 = sim_stats().accesses;
                while (sim_now() - start < sim_ms_to_cycles(kVirtualMs)) {
                    // One byte changes per frame, moving along the buffer and wrapping at its end,
                    // so successive frames differ: the first send sets byte 0 to 0x55, the second
                    // byte 1.
                    frame[sent % sizeof frame] ^= 0x55;
                    front_display_driver_send_frame(frame);
                    sent++;
                    // The delay starts after the send, so at most about 500 frames fit into the
                    // 10000 ms.
                    toka_delay_ms(kFramePeriodMs);
                }
                access_count = sim_stats().accesses - a0;
                cycles = sim_now() - start;
            },
            kVirtualMs + 2000);
        // Host time spans the whole run including start-up, while cycles cover the frame loop
        // alone, so the reported speed leans slightly to the slow side.
        host_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A run counts only if the task finished and neither the scan nor the chain recorded a
        // violation; one bad pass spoils the result.
        ok = ok && run.outcome == SimOutcome::Stopped && p.scan.violations().empty() &&
             p.chain.violations().empty();
        sim_s += static_cast<double>(cycles) / static_cast<double>(SIM_CPU_HZ);
        accesses += static_cast<double>(access_count);
        frames += static_cast<double>(sent);
    }
    // This also guards the divisions below, as sim_s and frames stay 0 when the driver did not
    // start.
    if (!ok || sim_s == 0) {
        state.SkipWithError("the board run failed or a model reported a fault");
        return;
    }
    state.counters["host_ms_per_sim_s"] = host_s * 1000.0 / sim_s;
    state.counters["x_real_time"] = sim_s / host_s;
    // The count takes in all register accesses during the loop, those of the running scan as well
    // as those of sending.
    state.counters["accesses_per_frame"] = accesses / frames;
    state.counters["scan_lines"] = static_cast<double>(p.scan.lines());
}
BENCHMARK(BM_ScanOnTenVirtualSeconds)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
