// Peripheral clocks and the clock tree on the virtual board.
#include <gtest/gtest.h>
#include <ll/rcc_bits.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>

#include "bringup_board.h"

using namespace bringup_test;

namespace {

constexpr uint32_t kApb1Enr1 = 0x9C;
constexpr uint32_t kApb1Rstr1 = 0x74;
constexpr uint32_t kAhb2Enr1 = 0x8C;
constexpr uint32_t kUsart2Bit = 17;
constexpr uint32_t kRngBit = 18;

// One rule to try. With `crashes` set, the run has to end in a reset with a failed check in the
// log; otherwise the body has to return normally.
struct BusCase {
    const char* name;
    void (*body)();
    bool crashes;
};

TEST(Bus, EnableDisableRules) {
    const BusCase cases[] = {
        {"APB enabled twice",
         [] {
             toka_hal_bus_enable(TokaHalBusUSART2);
             toka_hal_bus_enable(TokaHalBusUSART2);
         },
         true},
        {"AHB enabled twice",
         [] {
             toka_hal_bus_enable(TokaHalBusRNG);
             toka_hal_bus_enable(TokaHalBusRNG);
         },
         false},
        {"APB disabled while off", [] { toka_hal_bus_disable(TokaHalBusUSART2); }, true},
        {"APB reset while off", [] { toka_hal_bus_reset(TokaHalBusUSART2); }, true},
        {"APB enable, reset, disable, enable",
         [] {
             toka_hal_bus_enable(TokaHalBusUSART2);
             toka_hal_bus_reset(TokaHalBusUSART2);
             toka_hal_bus_disable(TokaHalBusUSART2);
             toka_hal_bus_enable(TokaHalBusUSART2);
         },
         false},
        {"AHB disabled twice",
         [] {
             toka_hal_bus_disable(TokaHalBusRNG);
             toka_hal_bus_disable(TokaHalBusRNG);
         },
         false},
        {"value out of range", [] { toka_hal_bus_enable(TokaHalBusMAX); }, true},
        {"no bit on this chip", [] { toka_hal_bus_enable(TokaHalBusPKA); }, false},
    };
    for (const BusCase& c : cases) {
        // Models are built anew for each case, and the early bus set-up runs before its body, so
        // the "while off" cases do not depend on clocks an earlier case turned on.
        Models models;
        TaskRun run = run_task([&] {
            toka_hal_bus_init_early();
            c.body();
        });
        if (c.crashes) {
            EXPECT_EQ(run.outcome, SimOutcome::Reset) << c.name;
            EXPECT_NE(run.log.find("toka_check failed"), std::string::npos) << c.name << run.log;
        } else {
            EXPECT_EQ(run.outcome, SimOutcome::Stopped) << c.name << run.log;
        }
    }
}

TEST(Bus, BitsReachTheClockController) {
    Models models;
    uint32_t apb_in_reset_after_init = 0;
    TaskRun run = run_task([&] {
        toka_hal_bus_init_early();
        // Sampled between the set-up and the first enable, because enabling USART2 takes its reset
        // bit away again and the final register value could not show it.
        apb_in_reset_after_init = models.platform.rcc.reg(kApb1Rstr1);
        toka_hal_bus_enable(TokaHalBusUSART2);
        toka_hal_bus_enable(TokaHalBusRNG);
        toka_hal_bus_enable(TokaHalBusPKA);  // no bit: nothing changes
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    const auto& rcc = models.platform.rcc;
    EXPECT_TRUE((apb_in_reset_after_init >> kUsart2Bit) & 1u);
    EXPECT_TRUE(rcc.enabled(kApb1Enr1, kUsart2Bit));
    // Enabling has two effects to check: the clock gate opens and the peripheral leaves reset.
    EXPECT_FALSE((rcc.reg(kApb1Rstr1) >> kUsart2Bit) & 1u);
    // Compares the whole register with 1 << 18 = 0x40000, so a stray clock bit set by either of
    // the other two enables would show here as well.
    EXPECT_EQ(rcc.reg(kAhb2Enr1), 1u << kRngBit);
}

TEST(Clock, TreeRunsAt160MHzAndAnswersKernelClocks) {
    Models models;
    uint32_t sdmmc_hz = 0;
    uint32_t core_before = 0;
    uint32_t tick_before = 0, tick_after = 0;
    TaskRun run = run_task([&] {
        toka_hal_clock_init_early();
        // Read before toka_hal_clock_init switches the tree, so this is the 4 MHz the chip starts
        // with; the same query afterwards would answer for the new clock.
        core_before = toka_hal_clock_get_core_freq();
        toka_hal_bus_init_early();
        toka_hal_clock_init();
        // The SD host selects PLL1 P for its kernel clock before asking.
        RCC->CCIPR2.set(ll::RCC_CCIPR2_SDMMCSEL);
        sdmmc_hz = toka_hal_clock_get_freq(TokaHalClockHwSdMmc12);
        tick_before = toka_get_tick();
        toka_delay_ms(10);
        tick_after = toka_get_tick();
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_EQ(core_before, 4000000u);
    EXPECT_EQ(sdmmc_hz, 160000000u);
    EXPECT_EQ(models.platform.rcc.sysclk_hz(), 160000000u);
    EXPECT_EQ(models.platform.rcc.pll1_p_hz(), 160000000u);
    // The tick runs again with its interrupt after the switch.
    EXPECT_GE(tick_after - tick_before, 10u);
    // The escape sequence sits between the tag and the message in the log, so the search text has
    // to contain it too.
    EXPECT_NE(run.log.find("[TokaHalClock] \x1b[0mInit OK"), std::string::npos) << run.log;
}

TEST(Clock, FrequencyQueriesCheckTheTree) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    } cases[] = {
        {"third hardware id", [] { toka_hal_clock_get_freq(static_cast<TokaHalClockHW>(2)); },
         "Unknown hardware"},
        {"SAI1 not on PLL1 P", [] { toka_hal_clock_get_freq(TokaHalClockHwSAI1); },
         "toka_check failed"},
        {"PLL1 multiplier changed",
         [] {
             // Selects PLL1 P first, as the passing test above does. That leaves the changed
             // multiplier as the only difference from a tree the query accepts, so the failed
             // check is about the multiplier.
             RCC->CCIPR2.set(ll::RCC_CCIPR2_SDMMCSEL);
             RCC->PLL1DIVR.modify(ll::RCC_PLLDIVR_N_MASK, 11);
             toka_hal_clock_get_freq(TokaHalClockHwSdMmc12);
         },
         "toka_check failed"},
    };
    // Each query runs after a complete clock set-up, so a crash during set-up would also end in a
    // reset; the message in the log ties the reset to the case.
    for (const Case& c : cases) {
        Models models;
        TaskRun run = run_task([&] {
            toka_hal_bus_init_early();
            toka_hal_clock_init();
            c.body();
        });
        EXPECT_EQ(run.outcome, SimOutcome::Reset) << c.name;
        EXPECT_NE(run.log.find(c.message), std::string::npos) << c.name << run.log;
    }
}

// A crystal that never starts ends start-up in a crash naming it, within the
// wait's limit, not in a board hanging on the reset oscillator.
TEST(Clock, ACrystalThatNeverStartsIsFatal) {
    Models models;
    // The fault is set before the task starts, so toka_hal_clock_init meets it on its first wait
    // for the crystal.
    models.platform.rcc.set_hse_fault(true);
    // Runs with 200 ms instead of the default 5000 ms. The wait has to give up and crash within
    // that time; a wait without an end would use up the limit and not finish as a reset.
    TaskRun run = run_task(
        [&] {
            toka_hal_bus_init_early();
            toka_hal_clock_init();
        },
        200);
    EXPECT_EQ(run.outcome, SimOutcome::Reset) << run.log;
    EXPECT_NE(run.log.find("HSE not ready"), std::string::npos) << run.log;
    // The set-up logs this text when it succeeds, so its absence shows that the crash came before
    // the end of the set-up.
    EXPECT_EQ(run.log.find("Init OK"), std::string::npos);
    EXPECT_EQ(models.platform.rcc.sysclk_hz(), 4000000u);  // still on the reset oscillator
}

}  // namespace
