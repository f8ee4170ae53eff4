// USB core and audio interface set-up on the virtual board.
#include <gtest/gtest.h>
#include <ll/otg.h>
#include <ll/sai.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_sai.h>
#include <toka_hal/toka_hal_usb.h>

#include "bringup_board.h"

using namespace bringup_test;
using sim::gpio::Port;

namespace {

// Matches the whole rest of the log line, from the colour reset after the tag to the line end:
// "mckdiv: 14" alone would not match a line that goes on with ", real_freq: 44642".
bool logged(const TaskRun& run, const std::string& tag, const std::string& message) {
    return run.log.find("[" + tag + "] \x1b[0m" + message + "\r\n") != std::string::npos;
}

TEST(Usb, CoreIsResetAndLeftDisconnected) {
    Models models;
    TaskRun run = run_task([] {
        platform_start();
        toka_hal_usb_init();
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_TRUE(logged(run, "TokaHalUsb", "Init OK")) << run.log;
    const auto& otg = models.platform.otg;
    // Soft disconnect is still set, so the host sees no device yet.
    EXPECT_EQ(otg.reg(ll::OTG_DEVICE_OFFSET + 4) & ll::OTG_DCTL_SDIS, ll::OTG_DCTL_SDIS);
    // The two override bits force the session-valid signal on, which goes with VBUS detection
    // being off in the check below.
    EXPECT_EQ(otg.reg(0x000) & (ll::OTG_GOTGCTL_BVALOEN | ll::OTG_GOTGCTL_BVALOVAL),
              ll::OTG_GOTGCTL_BVALOEN | ll::OTG_GOTGCTL_BVALOVAL);
    EXPECT_EQ(otg.reg(0x038) & ll::OTG_GCCFG_VBDEN, 0u);
    EXPECT_EQ(models.platform.syscfg.reg(0x74),
              ll::SYSCFG_OTGHSPHYCR_EN | ll::SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ);
    EXPECT_EQ(models.gpio.alternate_function(Port::A, 11), 10u);
    EXPECT_EQ(models.gpio.alternate_function(Port::A, 12), 10u);
}

TEST(Usb, FailuresAreLoggedAndStartUpGoesOn) {
    struct Case {
        const char* name;
        // Applied to fresh models before the board runs. A plain function pointer is enough
        // because the lambdas capture nothing.
        void (*fault)(Models&);
        const char* message;
    } cases[] = {
        {"EPOD", [](Models& m) { m.platform.pwr.set_booster_fault(true); },
         "Failed to enable EPOD booster"},
        {"USB EPOD", [](Models& m) { m.platform.pwr.set_usb_booster_fault(true); },
         "Failed to enable USBEPOD booster"},
        {"AHB hangs", [](Models& m) { m.platform.otg.set_ahb_hang(true); },
         "AHB is not idle before core reset"},
        {"reset hangs", [](Models& m) { m.platform.otg.set_reset_hang(true); },
         "Failed to reset USB core"},
    };
    for (const Case& c : cases) {
        Models models;
        c.fault(models);
        uint64_t took = 0;
        TaskRun run = run_task([&] {
            platform_start();
            // Taken after platform_start, so that only the USB set-up is timed.
            const uint64_t start = sim_now();
            toka_hal_usb_init();
            took = sim_now() - start;
            // This line reaches the log only if the failed set-up returns to its caller instead of
            // crashing or hanging.
            TOKA_LOG_I("Test", "after usb");
        });
        ASSERT_EQ(run.outcome, SimOutcome::Stopped) << c.name << run.log;
        EXPECT_TRUE(logged(run, "TokaHalUsb", c.message)) << c.name << run.log;
        EXPECT_FALSE(logged(run, "TokaHalUsb", "Init OK")) << c.name;
        EXPECT_TRUE(logged(run, "Test", "after usb")) << c.name;
        // Each wait gives up after 10 ms.
        EXPECT_GE(took, sim_ms_to_cycles(10)) << c.name;
        // The upper bound shows that a single wait ran out: a second one of 10 ms would bring the
        // time to at least 20 ms.
        EXPECT_LT(took, sim_ms_to_cycles(12)) << c.name;
    }
}

// The divider is the kernel clock over 11289600 (256 * 44100), rounded up only when the first
// decimal is 9. 160000000 gives 14.17, so 14. The largest accepted quotient is 63; 64 ends in a
// reset.
TEST(Sai, DividerFromKernelClock) {
    struct Case {
        uint32_t kernel_hz;
        uint32_t mckdiv;
    } cases[] = {
        {160000000, 14},  // 14.17
        {123621120, 11},  // 10.95: first decimal 9 rounds up
        {122492160, 10},  // 10.85: first decimal 8 does not
        {11289600 * 63U, 63},
    };
    Models models;
    uint32_t got[4] = {};
    TaskRun run = run_task([&] {
        for (int i = 0; i < 4; i++) got[i] = toka_hal_sai_mckdiv(cases[i].kernel_hz);
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[i], cases[i].mckdiv) << cases[i].kernel_hz;

    // Needs a run of its own, because the reset ends it before any result could be stored.
    TaskRun too_slow = run_task([] { toka_hal_sai_mckdiv(11289600U * 64U); });
    EXPECT_EQ(too_slow.outcome, SimOutcome::Reset);
}

TEST(Sai, InitConfiguresBlockAAndLogsTheRate) {
    Models models;
    bool ok = false;
    uint32_t channel = 0;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        ok = toka_hal_sai_init();
        channel = toka_hal_sai_get()->dma_channel;
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_TRUE(ok);
    // 160000000 / 14 / 256 is 44642 after cutting the fraction, and 542 Hz above 44100 is the
    // 1.23% of the next line.
    EXPECT_TRUE(logged(run, "TokaHalSAI", "mckdiv: 14, real_freq: 44642")) << run.log;
    EXPECT_TRUE(logged(run, "TokaHalSAI", "error: 1.23%")) << run.log;
    EXPECT_TRUE(logged(run, "TokaHalSAI", "toka_hal_sai_init done")) << run.log;
    const auto& sai = models.platform.sai;
    const uint32_t cr1 = sai.reg(0x04);
    EXPECT_EQ((cr1 & ll::SAI_CR1_MCKDIV_MASK) >> ll::SAI_CR1_MCKDIV_POS, 14u);
    // The mask also takes in the two mode bits, 0x3, which the expected value leaves at zero, so
    // any other mode fails here.
    EXPECT_EQ(cr1 & (ll::SAI_CR1_MONO | ll::SAI_CR1_CKSTR | ll::SAI_CR1_DMAEN | 0x3u),
              ll::SAI_CR1_MONO | ll::SAI_CR1_CKSTR | ll::SAI_CR1_DMAEN);  // master transmitter
    EXPECT_EQ(cr1 & ll::SAI_CR1_SAIEN, 0u);                               // prepared, not started
    // Both length fields hold the count minus one: 31 is a frame of 32 bits, and 15 a sync signal
    // active for 16 of them.
    EXPECT_EQ(sai.reg(0x0C), 31u | (15u << 8) | ll::SAI_FRCR_FSDEF | ll::SAI_FRCR_FSOFF);
    // The slot count is stored minus one as well: 1 means two slots, and two of 16 bits fill the
    // 32-bit frame.
    EXPECT_EQ(sai.reg(0x10), ll::SAI_SLOTR_SLOTSZ_16BIT | (1u << 8) | ll::SAI_SLOTR_SLOTEN_ALL);
    // Pins on AF13, the amplifier's enable pin driven low.
    for (unsigned pin : {8u, 9u, 10u}) {
        EXPECT_EQ(models.gpio.alternate_function(Port::A, pin), 13u) << pin;
    }
    // The level alone would not tell a pin driven low from one that is not driven.
    EXPECT_TRUE(models.gpio.driven(Port::H, 3));
    EXPECT_FALSE(models.gpio.level(Port::H, 3));
    // Its DMA channel with the six interrupt enables.
    const uint32_t ch_cr = models.platform.gpdma1.reg(0x50 + channel * 0x80 + 0x14);
    // 0x5F00 is bits 8 to 12 and bit 14; comparing with the full mask requires all six to be set.
    EXPECT_EQ(ch_cr & 0x5F00u, 0x5F00u);
}

TEST(Sai, BlockThatDoesNotStopLeavesAudioUnconfigured) {
    Models models;
    // Starts true, so the false expected below can only come from toka_hal_sai_init.
    bool ok = true;
    TaskRun run = run_task([&] {
        platform_start();
        toka_hal_dma_init_early();
        // The block is enabled before the hang is switched on, so the set-up finds it running,
        // tries to stop it and fails.
        SAI1->A.CR1.write(ll::SAI_CR1_SAIEN);
        models.platform.sai.set_block_a_hang(true);
        ok = toka_hal_sai_init();
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(run, "TokaHalSAI", "toka_hal_sai_disable failed")) << run.log;
    EXPECT_FALSE(logged(run, "TokaHalSAI", "toka_hal_sai_init done"));
}

}  // namespace
