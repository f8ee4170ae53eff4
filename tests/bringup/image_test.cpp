// The whole image (board start-up and the generated service table) boots on
// the virtual board through the full early and thread start-up.
#include <gtest/gtest.h>
#include <ll/core_regs.h>
#include <ll/flash.h>
#include <ll/rcc_bits.h>
#include <sim/board/board.h>
#include <sim/board/models.h>
#include <sim/misc/board_models.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>
#include <toka_hal/toka_hal_cortex.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"

namespace {

std::string temp_card() {
    auto dir = std::filesystem::temp_directory_path() / ("bringup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "card.img";
    std::filesystem::remove(path);
    // A blank 32 MiB card: start-up does not need a filesystem.
    std::filesystem::resize_file(
        [&] {
            std::ofstream(path).flush();
            return path;
        }(),
        32u << 20);
    return path.string();
}

TEST(Image, BootsThroughTheWholeStartUp) {
    sim::board::Scenario scenario;
    scenario.card_path = temp_card();
    scenario.until.kind = sim::board::Until::LogText;
    scenario.until.text = "Startup complete";
    scenario.limit_ms = 20000;
    sim::board::Board board(scenario);
    sim::board::RunReport report = board.run();
    const std::string& console = report.console;
    ASSERT_TRUE(report.until_met) << sim_outcome_name(report.outcome) << " " << report.end_reason
                                  << "\n"
                                  << console;
    EXPECT_FALSE(report.crashed) << console;

    // The console on USART6 starts with the first line after serial control
    // put it there. What the early start-up and the clock tree logged before
    // went to no sink, as on the device.
    EXPECT_EQ(console.rfind("0 \x1b[0;32m[I][TokaHalNvm] \x1b[0mInit OK\r\n", 0), 0u) << console;
    for (const char* early : {"[MPU]", "[TokaHalOs]", "[TokaHalVersion]", "[TokaHalClock]"}) {
        EXPECT_EQ(console.find(early), std::string::npos) << early;
    }
    // The start-up lines of the hardware layer, in the order of its sequence.
    const std::vector<std::string> in_order = {
        "[TokaHalNvm] \x1b[0mInit OK",
        "[TokaHalSDMMC] \x1b[0mInit OK",
        "[TokaHalRtc] \x1b[0mInit OK",
        "[TokaHalSpiConfig] \x1b[0mInit OK",
        "[TokaHalI2c] \x1b[0mInit OK",
        "[TokaHalUsb] \x1b[0mInit OK",
        "[TokaHalSAI] \x1b[0mmckdiv: 14, real_freq: 44642",
        "[TokaHalSAI] \x1b[0merror: 1.23%",
        "[TokaHalSAI] \x1b[0mtoka_hal_sai_init done",
        "[Vornel] \x1b[0mBoot mode 0",
        "[Vornel] \x1b[0mStartup complete",
    };
    size_t at = 0;
    for (const std::string& line : in_order) {
        const size_t found = console.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                            << console;
        at = found;
    }

    // The clock tree the board runs on.
    auto& models = board.models();
    EXPECT_EQ(models.rcc.sysclk_hz(), 160000000u);
    // The RTC on the crystal in a fresh backup domain (whose register takes
    // writes only once the domain is opened), with its bus clock also in
    // autonomous mode; the console port clocked from SYSCLK.
    constexpr uint32_t kBdcr = 0xF0, kSrdamr = 0xD8, kCcipr2 = 0xE4;
    constexpr uint32_t kRtcSelLse = 1u << 8, kRtcEn = 1u << 15;
    EXPECT_EQ(models.rcc.reg(kBdcr) & (3u << 8 | kRtcEn), kRtcSelLse | kRtcEn);
    EXPECT_NE(models.rcc.reg(kSrdamr) & ll::RCC_SRDAMR_RTCAPBAMEN, 0u);
    EXPECT_EQ((models.rcc.reg(kCcipr2) >> ll::RCC_CCIPR2_USART6SEL_POS) & ll::RCC_UARTSEL_MASK,
              ll::RCC_UARTSEL_SYSCLK);
    // The SD card bus on alternate function 12: D0..D3 and CK on PC8..PC12,
    // CMD on PD2.
    using sim::gpio::Port;
    const std::pair<Port, unsigned> sd_pins[] = {{Port::C, 8},  {Port::C, 9},  {Port::C, 10},
                                                 {Port::C, 11}, {Port::C, 12}, {Port::D, 2}};
    for (const auto& [port, pin] : sd_pins) {
        EXPECT_EQ(models.gpio.mode(port, pin), 2u) << pin;
        EXPECT_EQ(models.gpio.alternate_function(port, pin), 12u) << pin;
    }
}

// The processor and clock state the reset path leaves, on the models a
// booting image touches: what a jump from another image or a reset of the
// core alone would otherwise leave behind.
TEST(Image, ResetPathLeavesClockTreeCachesAndDebugAsStated) {
    sim::misc::BoardModels models;
    static uint64_t sysclk_after;
    static uint32_t cr_after, cfgr2_after, pll1cfgr_after, acr, icache_cr, dbg_on, dbg_off;
    static const sim::rcc::Rcc* rcc;
    rcc = &models.platform.rcc;
    const SimOutcome outcome = sim_run_in_task([] {
        toka_log_init();
        // A tree at full speed, as the last image left it.
        toka_hal_clock_init_early();
        toka_hal_bus_init_early();
        toka_hal_clock_init();
        SystemInit();
        sysclk_after = rcc->sysclk_hz();
        ll::RccRegs* regs = LL_PERIPH(ll::RccRegs, ll::RCC_BASE);
        cr_after = regs->CR.read();
        cfgr2_after = regs->CFGR2.read();
        pll1cfgr_after = regs->PLL1CFGR.read();
        toka_hal_cortex_init_early();
        acr = FLASH->ACR.read();
        icache_cr = ICACHE->CR.read();
        toka_hal_debug_enable();
        dbg_on = DBGMCU->CR.read();
        toka_hal_debug_disable();
        dbg_off = DBGMCU->CR.read();
    });
    ASSERT_EQ(outcome, SimOutcome::Stopped) << sim_board_end_reason();
    EXPECT_EQ(sysclk_after, 4000000u);
    EXPECT_EQ(cr_after & (ll::RCC_CR_HSEON | ll::RCC_CR_PLL1ON | ll::RCC_CR_HSION), 0u);
    EXPECT_EQ(cr_after & (ll::RCC_CR_MSISON | ll::RCC_CR_MSIKON),
              ll::RCC_CR_MSISON | ll::RCC_CR_MSIKON);
    EXPECT_EQ(cfgr2_after, 0u);
    EXPECT_EQ(pll1cfgr_after, 0u);
    EXPECT_NE(acr & ll::FLASH_ACR_PRFTEN, 0u);
    EXPECT_EQ(icache_cr & (ll::ICACHE_CR_EN | ll::ICACHE_CR_WAYSEL), ll::ICACHE_CR_EN);
    const uint32_t low_power = ll::DBGMCU_CR_DBG_STOP | ll::DBGMCU_CR_DBG_STANDBY;
    EXPECT_EQ(dbg_on & low_power, low_power);
    EXPECT_EQ(dbg_off & low_power, 0u);
}

}  // namespace

namespace {

// A device model that fails inside its callback (here the console's, which
// runs in the USART model's register write or event): the run ends at that
// instant instead of going on or spinning. A C++ exception is the model's own
// failure (t36-sim's exit status 1, its message on stderr). A failed check of
// firmware code reached from the callback is a crash of the firmware, whose
// report cannot leave through the port whose model is inside its callback:
// the run ends as a board fault (exit status 4).
TEST(Image, AFailureInsideADeviceModelsCallbackEndsTheRunAtOnce) {
    struct Case {
        const char* what;
        void (*fail)();
        int exit_status;
        const char* model_error;
        const char* end_reason;
    };
    const Case cases[] = {
        {"an exception", [] { throw std::runtime_error("console model failed"); }, 1,
         "console model failed", "device model failed: console model failed"},
        {"a failed check", [] { toka_check(1 + 1 == 3); }, 4, "",
         "firmware waits inside a device model's callback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::board::Scenario scenario;
        scenario.card_path = temp_card();
        scenario.limit_ms = 20000;
        sim::board::Board board(scenario);
        static uint64_t failed_at;
        static void (*fail)();
        failed_at = 0;
        fail = c.fail;
        board.on_console([](const std::string&) {
            if (failed_at != 0) return;
            failed_at = sim_now();
            fail();
        });
        const sim::board::RunReport report = board.run();
        ASSERT_NE(failed_at, 0u);
        EXPECT_EQ(report.outcome, SimOutcome::Halt);
        EXPECT_EQ(report.end_reason, c.end_reason);
        EXPECT_EQ(report.end_cycle, failed_at);
        EXPECT_EQ(report.model_error, c.model_error);
        EXPECT_EQ(report.exit_status(), c.exit_status);
    }
}

}  // namespace
