#include <ll/core_regs.h>
#include <ll/flash.h>
#include <ll/pwr.h>
#include <ll/rcc_bits.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>
#include <toka_hal/toka_hal_deadline.h>

#define TAG "TokaHalClock"

namespace {

constexpr uint32_t kResetCoreClockHz = 4000000U;
constexpr uint32_t kCoreClockHz = 160000000U;
constexpr uint32_t kFlashLatency = 4;  // wait states at 160 MHz, range 1
constexpr uint32_t kFlashAcrLatencyMask = 0xFU;
constexpr uint32_t kSwitchPause = 80;  // loop passes after the system clock switch
constexpr uint32_t kMsiTrim = 16;
constexpr uint32_t kMsiRange100kHz = 15;

// PLL1: HSE / M 1 x N 10 = 160 MHz at P and R (each / 1).
constexpr uint32_t kPllM = 1;
constexpr uint32_t kPllN = 10;
constexpr uint32_t kPllP = 1;
constexpr uint32_t kPllR = 1;

uint32_t core_clock_hz;

void systick_program(bool interrupt) {
    SysTick->CTRL.write(0);
    SysTick->LOAD.write(core_clock_hz / 1000U - 1U);
    SysTick->VAL.write(0);
    SysTick->CTRL.write(ll::SYSTICK_CTRL_CLKSOURCE | ll::SYSTICK_CTRL_ENABLE |
                        (interrupt ? ll::SYSTICK_CTRL_TICKINT : 0U));
}

// Oscillator and regulator start-up limits. Each wait that runs out is a
// fatal check naming what never came up: a crash record instead of a board
// that hangs in start-up. The crystal oscillators get the longest limits.
constexpr uint32_t kReadyMs = 10;
constexpr uint32_t kHseReadyMs = 100;
constexpr uint32_t kLseReadyMs = 5000;

void wait_set(ll::Reg32& reg, uint32_t bits, uint32_t ms, const char* what) {
    TokaHalDeadline deadline(ms);
    if (!deadline.poll(reg, [bits](uint32_t v) { return (v & bits) == bits; })) {
        toka_crash(what);
    }
}

uint32_t field(uint32_t value, uint32_t mask, uint32_t pos) { return (value & mask) >> pos; }

// PLL1 as set up here: HSE source, M 1, N 10, P 1.
void check_pll1(void) {
    const uint32_t cfgr = RCC->PLL1CFGR.read();
    const uint32_t divr = RCC->PLL1DIVR.read();
    toka_check((cfgr & ll::RCC_PLLCFGR_SRC_MASK) == ll::RCC_PLLCFGR_SRC_HSE);
    toka_check(field(cfgr, ll::RCC_PLLCFGR_M_MASK, ll::RCC_PLLCFGR_M_POS) + 1 == kPllM);
    toka_check(field(divr, ll::RCC_PLLDIVR_N_MASK, ll::RCC_PLLDIVR_N_POS) + 1 == kPllN);
    toka_check(field(divr, ll::RCC_PLLDIVR_P_MASK, ll::RCC_PLLDIVR_P_POS) + 1 == kPllP);
}

}  // namespace

void toka_hal_clock_init_early(void) {
    core_clock_hz = kResetCoreClockHz;
    systick_program(false);
}

void toka_hal_clock_deinit_early(void) {}

void toka_hal_clock_init(void) {
    // 1. Tick interrupt off while the clock changes; SYSCFG and PWR clocked;
    // the independent I/O supply declared valid.
    SysTick->CTRL.clear(ll::SYSTICK_CTRL_TICKINT);
    toka_hal_bus_enable(TokaHalBusSYSCFG);
    toka_hal_bus_enable(TokaHalBusPWR);
    PWR->SVMCR.set(ll::PWR_SVMCR_IO2SV);

    // 2. Flash wait states first, read back before the clock rises.
    FLASH->ACR.modify(kFlashAcrLatencyMask, kFlashLatency);
    TokaHalDeadline latency_deadline(kReadyMs);
    if (!latency_deadline.poll(
            FLASH->ACR, [](uint32_t v) { return (v & kFlashAcrLatencyMask) == kFlashLatency; })) {
        toka_crash("Flash latency not set");
    }

    // 3. Core voltage range 1.
    PWR->VOSR.modify(ll::PWR_VOSR_VOS_MASK, ll::PWR_VOSR_VOS_RANGE1);
    wait_set(PWR->VOSR, ll::PWR_VOSR_VOSRDY, kReadyMs, "Voltage range not ready");

    // 4. 16 MHz crystal.
    RCC->CR.set(ll::RCC_CR_HSEON);
    wait_set(RCC->CR, ll::RCC_CR_HSERDY, kHseReadyMs, "HSE not ready");

    // 5. 32.768 kHz crystal: lowest drive, propagated to the system (the
    // backup domain opened for writing first).
    PWR->DBPR.set(ll::PWR_DBPR_DBP);
    RCC->BDCR.modify(ll::RCC_BDCR_LSEDRV_MASK, ll::RCC_BDCR_LSESYSEN);
    RCC->BDCR.set(ll::RCC_BDCR_LSEON);
    wait_set(RCC->BDCR, ll::RCC_BDCR_LSERDY, kLseReadyMs, "LSE not ready");
    wait_set(RCC->BDCR, ll::RCC_BDCR_LSESYSRDY, kReadyMs, "LSE system clock not ready");

    // 6. PLL1 from the crystal, 8..16 MHz input, P and R outputs, no boost
    // divider.
    RCC->PLL1CFGR.write(ll::RCC_PLLCFGR_SRC_HSE | ll::RCC_PLLCFGR_RGE_8_16 |
                        ((kPllM - 1) << ll::RCC_PLLCFGR_M_POS) | ll::RCC_PLLCFGR_PEN |
                        ll::RCC_PLLCFGR_REN);
    RCC->PLL1DIVR.write(((kPllN - 1) << ll::RCC_PLLDIVR_N_POS) |
                        ((kPllP - 1) << ll::RCC_PLLDIVR_P_POS) |
                        ((kPllR - 1) << ll::RCC_PLLDIVR_R_POS));
    RCC->CR.set(ll::RCC_CR_PLL1ON);
    wait_set(RCC->CR, ll::RCC_CR_PLL1RDY, kReadyMs, "PLL1 not ready");

    // 7. Half speed on AHB across the switch, then full speed everywhere.
    RCC->CFGR2.modify(ll::RCC_CFGR2_HPRE_MASK, ll::RCC_CFGR2_HPRE_DIV2);
    RCC->CFGR1.modify(ll::RCC_CFGR1_SW_MASK, ll::RCC_SYSCLK_PLL1R);
    TokaHalDeadline switch_deadline(kReadyMs);
    if (!switch_deadline.poll(RCC->CFGR1, [](uint32_t v) {
            return field(v, ll::RCC_CFGR1_SWS_MASK, ll::RCC_CFGR1_SWS_POS) == ll::RCC_SYSCLK_PLL1R;
        })) {
        toka_crash("System clock switch failed");
    }
    for (uint32_t pass = 0; pass < kSwitchPause; ++pass) {
        __asm__ volatile("" ::: "memory");
    }
    RCC->CFGR2.clear(ll::RCC_CFGR2_HPRE_MASK | ll::RCC_CFGR2_PPRE1_MASK | ll::RCC_CFGR2_PPRE2_MASK);
    RCC->CFGR3.clear(ll::RCC_CFGR3_PPRE3_MASK);

    // 8. 160 MHz core clock, tick with its interrupt.
    core_clock_hz = kCoreClockHz;
    systick_program(true);

    // 9. 16 MHz internal oscillator.
    RCC->CR.set(ll::RCC_CR_HSION);
    wait_set(RCC->CR, ll::RCC_CR_HSIRDY, kReadyMs, "HSI16 not ready");

    // 10. Kernel oscillator MSIK at 100 kHz, range taken from ICSCR1.
    RCC->ICSCR1.set(ll::RCC_ICSCR1_MSIRGSEL);
    RCC->ICSCR2.modify(ll::RCC_ICSCR2_MSITRIM3_MASK, kMsiTrim);
    RCC->ICSCR1.modify(ll::RCC_ICSCR1_MSIKRANGE_MASK,
                       kMsiRange100kHz << ll::RCC_ICSCR1_MSIKRANGE_POS);
    RCC->CR.set(ll::RCC_CR_MSIKON);
    wait_set(RCC->CR, ll::RCC_CR_MSIKRDY, kReadyMs, "MSIK not ready");

    TOKA_LOG_I(TAG, "Init OK");
}

uint32_t toka_hal_clock_get_freq(TokaHalClockHW hw) {
    const uint32_t ccipr2 = RCC->CCIPR2.read();
    switch (hw) {
        case TokaHalClockHwSdMmc12:
            toka_check((ccipr2 & ll::RCC_CCIPR2_SDMMCSEL) != 0);
            break;
        case TokaHalClockHwSAI1:
            toka_check((ccipr2 & ll::RCC_CCIPR2_SAI1SEL_MASK) == ll::RCC_CCIPR2_SAI1SEL_PLL1P);
            break;
        default:
            toka_crash("Unknown hardware");
    }
    check_pll1();
    return kCoreClockHz;
}

uint32_t toka_hal_clock_get_core_freq(void) { return core_clock_hz; }
