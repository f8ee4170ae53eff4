#include <gtest/gtest.h>
#include <toka_hal/toka_hal_power.h>

#include "board.h"

using platform_test::Board;
using platform_test::run_on_board;
using sim::gpio::PinChange;

namespace {

constexpr uint64_t kMs = SIM_CYCLES_PER_MS;

}  // namespace

TEST(Reset917, NormalAndBootloaderResets) {
    for (bool to_dfu : {false, true}) {
        Board board;
        auto run = run_on_board([&] { toka_hal_power_reset_917(to_dfu); });
        EXPECT_FINISHED(run);
        const auto& rst = board.gpio.history(sim::gpio::A, 4);
        const auto& swo = board.gpio.history(sim::gpio::C, 7);
        // Reset: driven high, pulled low, released high, returned (pull-up).
        // Reset: driven high, pulled low, high again, released (pull-up).
        ASSERT_EQ(rst.size(), 4u) << to_dfu;
        EXPECT_TRUE(rst[0].driven && rst[0].level);
        EXPECT_TRUE(rst[1].driven && !rst[1].level);
        EXPECT_TRUE(rst[2].driven && rst[2].level);
        EXPECT_TRUE(!rst[3].driven && rst[3].level);
        const uint64_t pulse = rst[2].cycle - rst[1].cycle;
        EXPECT_GE(pulse, 20 * kMs) << to_dfu;
        EXPECT_LT(pulse, 22 * kMs) << to_dfu;
        // Boot-select driven high first; for the bootloader pulled low before
        // reset falls and held 150 ms past its rise; then released.
        ASSERT_EQ(swo.size(), to_dfu ? 3u : 2u) << to_dfu;
        EXPECT_TRUE(swo[0].driven && swo[0].level);
        if (to_dfu) {
            EXPECT_TRUE(swo[1].driven && !swo[1].level);
            EXPECT_LE(swo[1].cycle, rst[1].cycle);
        }
        const PinChange& released = swo.back();
        EXPECT_TRUE(!released.driven && released.level);
        const uint64_t hold = released.cycle - rst[2].cycle;
        if (to_dfu) {
            EXPECT_GE(hold, 150 * kMs);
            EXPECT_LT(hold, 152 * kMs);
        } else {
            EXPECT_LT(hold, kMs);
        }
    }
}
