// The LED driver's initialisation on the virtual board: the register writes
// and the black frame go out through OCTOSPI1 by DMA, and the chip chain
// model rebuilds them from the wire.
#include <front_display/front_display_driver.h>
#include <front_display/front_display_scan.h>
#include <front_display/led_driver_encoding.h>
#include <front_panel/led_chain.h>
#include <front_panel/octospi_port.h>
#include <front_panel/panel_scan.h>
#include <gtest/gtest.h>
#include <ll/octospi.h>
#include <ll/spi.h>
#include <ll/tim.h>
#include <sim/cost_table.h>
#include <sim/cpu.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_dma.h>

#include "bringup_board.h"

using namespace bringup_test;

namespace {

constexpr unsigned kRequestOctospi1 = 40;
constexpr unsigned kRequestSpi2Tx = 9;
constexpr unsigned kTriggerTim5Update = 46;

struct PanelModels {
    Models base;
    sim::LedChain chain;
    sim::front_panel::OctospiPort port{chain, ll::OCTOSPI1_BASE};
    sim::front_panel::PanelScan scan{chain};
    PanelModels() {
        port.set_dma_request(
            [this](bool active) { base.platform.gpdma1.set_request(kRequestOctospi1, active); });
        scan.set_trigger_output([this] { base.platform.gpdma1.trigger(kTriggerTim5Update); });
        scan.set_spi_request(
            [this](bool active) { base.platform.gpdma1.set_request(kRequestSpi2Tx, active); });
    }
};

// A port whose DMA request never comes: the wait ends after 20 ms, and a
// second initialisation starts from a clean channel.
TEST(FrontDisplayDriver, StuckTransferEndsTheWait) {
    Models base;
    sim::LedChain chain;
    sim::front_panel::OctospiPort port{chain, ll::OCTOSPI1_BASE};  // request not wired
    bool first = true, second = true;
    uint64_t took_ns = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        const uint64_t t0 = sim_now_ns();
        first = front_display_driver_init(100);
        took_ns = sim_now_ns() - t0;
        front_display_driver_deinit();
        second = front_display_driver_init(100);
        front_display_driver_deinit();
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_GE(took_ns, 20000000u);
    EXPECT_LT(took_ns, 25000000u);
    EXPECT_EQ(port.bytes_sent(), 0u);
}

TEST(FrontDisplayDriver, InitWritesRegistersAndOneBlackFrame) {
    PanelModels m;
    uint64_t start_ns = 0, end_ns = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        start_ns = sim_now_ns();
        EXPECT_TRUE(front_display_driver_init(100));
        end_ns = sim_now_ns();
        front_display_driver_deinit();
        front_display_driver_deinit();  // a second one does nothing
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_TRUE(m.port.faults().empty()) << m.port.faults().front();
    EXPECT_TRUE(m.chain.violations().empty()) << m.chain.violations().front();
    for (int k = 0; k < 9; k++) {
        for (int n = 1; n <= 4; n++) {
            ASSERT_TRUE(m.chain.cfg_written(k, n)) << k << "/" << n;
        }
    }
    EXPECT_TRUE(m.chain.outputs_enabled());
    // Five register writes of 40 bytes and one frame, 200 ns a byte.
    EXPECT_EQ(m.port.bytes_sent(), 5u * 40 + 13824);
    EXPECT_EQ(m.chain.latch_count(), 384u);
    EXPECT_EQ(m.chain.vsync_count(), 0u);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) ASSERT_EQ(m.chain.pwm(x, y, 2), 0);
    }
    // The frame alone is 2.7648 ms on the wire; init waits for the DMA, which
    // ends before the last bytes have left the port.
    const uint64_t wire_ns = (5u * 40 + 13824) * 200;
    EXPECT_GE(m.port.wire_end_ns() - start_ns, wire_ns);
    EXPECT_LE(end_ns - start_ns, wire_ns + 200000);
    EXPECT_GE(end_ns - start_ns, wire_ns - 128 * 200);
}

struct Callbacks {
    int count = 0;
    uint64_t first_ns = 0;
};

void on_transfer_done(void* context) {
    auto* c = static_cast<Callbacks*>(context);
    if (c->count++ == 0) c->first_ns = sim_now_ns();
}

// The panel start as the service does it, then one real frame.
TEST(FrontDisplayDriver, StartUpAndScanOnTheBoard) {
    PanelModels m;
    Callbacks callbacks;
    static uint8_t frame[FRONT_DISPLAY_FRAME_BYTES];
    for (size_t i = 0; i < sizeof frame; i++) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    uint64_t sent_ns = 0, after_start_lines = 0;
    uint32_t refresh_after_start = 0, vsyncs_after_start = 0, gclks_per_line = 0;
    uint64_t start_returned_ns = 0;
    bool lit_before_frame = true;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        front_display_scan_init();
        EXPECT_TRUE(front_display_driver_init(100));
        front_display_driver_set_update_callback(on_transfer_done, &callbacks);
        front_display_scan_start();
        EXPECT_TRUE(front_display_driver_start());
        refresh_after_start = front_display_driver_refresh_count();
        start_returned_ns = sim_now_ns();
        toka_delay_ms(5);
        after_start_lines = m.scan.lines();
        lit_before_frame = m.scan.first_lit_ns() != 0;
        vsyncs_after_start = front_display_driver_vsync_count();
        sent_ns = sim_now_ns();
        front_display_driver_send_frame(frame);
        toka_delay_ms(10);
        gclks_per_line = m.scan.gclks_per_start();
        front_display_scan_deinit();
        front_display_driver_deinit();
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_TRUE(m.port.faults().empty()) << m.port.faults().front();
    EXPECT_TRUE(m.chain.violations().empty()) << m.chain.violations().front();
    EXPECT_TRUE(m.scan.violations().empty()) << m.scan.violations().front();

    // Timing: 18.0 us a line, 432 us a pass, 138 grayscale clocks a line.
    EXPECT_EQ(m.scan.line_period_cycles(), sim_us_to_cycles(18));
    EXPECT_EQ(24 * m.scan.line_period_cycles(), sim_us_to_cycles(432));
    EXPECT_EQ(gclks_per_line, 138u);
    EXPECT_EQ(m.scan.gclk_pulse_cycles(), 20u);  // 8 MHz
    EXPECT_EQ(m.scan.gclk_pulses(), 138u * m.scan.lines());
    EXPECT_GT(after_start_lines, 24u * 10);

    // Start-up: ten synchronised black frames with a VSYNC each; the eleventh
    // turns the output on and reaches no callback.
    EXPECT_EQ(refresh_after_start, 10u);
    EXPECT_EQ(vsyncs_after_start, 10u);
    EXPECT_EQ(m.chain.vsync_count(), 10u);
    // The glass stays dark (scan code 0x20) until the eleventh transfer.
    EXPECT_TRUE(lit_before_frame);
    EXPECT_GT(m.scan.first_lit_ns(), start_returned_ns);
    EXPECT_EQ(callbacks.count, 1);
    // The frame went out within its encoding, a pass and its 2.7648 ms on
    // the wire.
    const uint64_t encode_ns =
        sim_routine_cycles(SimRoutine::LedEncodeFrame,
                           sim_led_frame_units(frame, FRONT_DISPLAY_PIXELS)) *
        1000 / SIM_CYCLES_PER_US;
    EXPECT_GT(callbacks.first_ns, sent_ns);
    EXPECT_LE(callbacks.first_ns - sent_ns, encode_ns + 432000u + 2764800u + 20000u);

    uint16_t gamma[FRONT_DISPLAY_GAMMA_ENTRIES];
    front_display_gamma_lut_generate(gamma, 100);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) {
            for (int c = 0; c < 3; c++) {
                ASSERT_EQ(m.chain.pwm(x, y, c), gamma[frame[3 * (y * 72 + x) + c]])
                    << x << "," << y << "," << c;
            }
        }
    }
}

}  // namespace

namespace {

// The scan latch is worked out when its period ends; a frame that fills the
// chips' memory between the latch and that end must not be reported before
// the latch. Here the scan goes off at the second period's latch and the
// frame lands after it: the glass changes are the scan going on and going
// off, one period apart, and nothing of the frame (the scan is off by then).
TEST(FrontPanelScan, AFrameAfterALatchInTheSamePeriodComesAfterIt) {
    sim::LedChain chain;
    sim::front_panel::PanelScan scan{chain};
    std::vector<uint64_t> changes;
    scan.on_glass_change([&](uint64_t cycle) { changes.push_back(cycle); });
    constexpr uint32_t kPsc = 15, kArr = 179, kCcr2 = 176;  // the service's line timing
    constexpr uint64_t kPeriod = (kPsc + 1) * (kArr + 1);
    const SimOutcome outcome = sim_run_in_task([&] {
        sim_mmio_write(ll::SPI2_BASE + 0x00, ll::SPI_CR1_SPE, 4);
        sim_mmio_write(ll::SPI2_BASE + 0x20, sim::front_panel::PanelScan::kCodes[0], 4);
        sim_mmio_write(ll::TIM5_BASE + 0x28, kPsc, 4);
        sim_mmio_write(ll::TIM5_BASE + 0x2C, kArr, 4);
        sim_mmio_write(ll::TIM5_BASE + 0x38, kCcr2, 4);
        sim_mmio_write(ll::TIM5_BASE + 0x00, ll::TIM_CR1_CEN, 4);
        const uint64_t start = sim_now();
        sim_advance(kPeriod + 40);  // into the second period: the scan is on
        sim_mmio_write(ll::SPI2_BASE + 0x20, sim::front_panel::PanelScan::kCodeOff, 4);
        // 384 data latches, the last one between the latch and the period's end.
        const uint64_t fill_cycle = start + 2 * kPeriod - 20;
        const std::vector<uint8_t> latches(sim::LedChain::kSlots, 0x80);
        const uint64_t last_latch_ns = fill_cycle * 1000 / SIM_CYCLES_PER_US;
        chain.feed(latches.data(), latches.size(), last_latch_ns - 50 - 383 * 200, 200);
        sim_advance(2 * kPeriod);
    });
    ASSERT_EQ(outcome, SimOutcome::Stopped) << sim_board_end_reason();
    EXPECT_EQ(chain.latch_count(), static_cast<uint32_t>(sim::LedChain::kSlots));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1] - changes[0], kPeriod);
    EXPECT_FALSE(scan.scan_on());
}

}  // namespace
