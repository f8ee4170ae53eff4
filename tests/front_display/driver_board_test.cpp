// The LED driver's initialisation on the virtual board: the register writes
// and the black frame go out through OCTOSPI1 by DMA, and the chip chain
// model rebuilds them from the wire.
#include <front_display/front_display_driver.h>
#include <front_panel/led_chain.h>
#include <front_panel/octospi_port.h>
#include <gtest/gtest.h>
#include <ll/octospi.h>
#include <sim/cpu.h>
#include <toka_hal/toka_hal_dma.h>

#include "bringup_board.h"

using namespace bringup_test;

namespace {

constexpr unsigned kRequestOctospi1 = 40;

struct PanelModels {
    Models base;
    sim::LedChain chain;
    sim::front_panel::OctospiPort port{chain, ll::OCTOSPI1_BASE};
    PanelModels() {
        port.set_dma_request(
            [this](bool active) { base.platform.gpdma1.set_request(kRequestOctospi1, active); });
    }
};

TEST(FrontDisplayDriver, InitWritesRegistersAndOneBlackFrame) {
    PanelModels m;
    uint64_t start_ns = 0, end_ns = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        start_ns = sim_now_ns();
        front_display_driver_init(100);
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

}  // namespace
