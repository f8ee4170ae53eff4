// Timers TIM5 (general purpose, 32-bit) and TIM8 (advanced control): register
// block and the bits the front panel's scan and grayscale clock use.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct TimRegs {
    Reg32 CR1;    // 0x00 control 1
    Reg32 CR2;    // 0x04 control 2: trigger output
    Reg32 SMCR;   // 0x08 slave mode
    Reg32 DIER;   // 0x0C interrupt / DMA enable
    Reg32 SR;     // 0x10 status
    Reg32 EGR;    // 0x14 event generation
    Reg32 CCMR1;  // 0x18 capture/compare mode 1 (channels 1, 2)
    Reg32 CCMR2;  // 0x1C capture/compare mode 2 (channels 3, 4)
    Reg32 CCER;   // 0x20 capture/compare enable
    Reg32 CNT;    // 0x24 counter
    Reg32 PSC;    // 0x28 prescaler: counter clock = kernel clock / (PSC + 1)
    Reg32 ARR;    // 0x2C auto-reload: period = ARR + 1 counts
    Reg32 RCR;    // 0x30 repetition counter (TIM8)
    Reg32 CCR1;   // 0x34
    Reg32 CCR2;   // 0x38
    Reg32 CCR3;   // 0x3C
    Reg32 CCR4;   // 0x40
    Reg32 BDTR;   // 0x44 break and dead-time (TIM8)
};
static_assert(offsetof(TimRegs, SMCR) == 0x08);
static_assert(offsetof(TimRegs, CCER) == 0x20);
static_assert(offsetof(TimRegs, PSC) == 0x28);
static_assert(offsetof(TimRegs, RCR) == 0x30);
static_assert(offsetof(TimRegs, CCR4) == 0x40);
static_assert(offsetof(TimRegs, BDTR) == 0x44);

inline constexpr uint32_t TIM5_BASE = 0x40000C00u;
inline constexpr uint32_t TIM8_BASE = 0x40013400u;
inline constexpr uint32_t TIM_BLOCK_SIZE = 0x400;
inline constexpr uint32_t TIM5_IRQ = 48;

// CR1
inline constexpr uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr uint32_t TIM_CR1_OPM = 1u << 3;
inline constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
// CR2: master mode (trigger output) 2 = update event
inline constexpr uint32_t TIM_CR2_MMS_POS = 4;
inline constexpr uint32_t TIM_CR2_MMS_MASK = 7u << 4;
inline constexpr uint32_t TIM_CR2_MMS_UPDATE = 2u << 4;
// SMCR: slave mode 6 = trigger mode; TS = internal trigger input
inline constexpr uint32_t TIM_SMCR_SMS_MASK = 7u | (1u << 16);
inline constexpr uint32_t TIM_SMCR_SMS_TRIGGER = 6u;
inline constexpr uint32_t TIM_SMCR_TS_POS = 4;  // bits 4..6 and 20..21
inline constexpr uint32_t TIM_SMCR_TS_MASK = (7u << 4) | (3u << 20);
constexpr uint32_t tim_smcr_ts(uint32_t itr) { return ((itr & 7u) << 4) | ((itr >> 3) << 20); }
// DIER / SR
inline constexpr uint32_t TIM_DIER_UIE = 1u << 0;
inline constexpr uint32_t TIM_DIER_CC1IE = 1u << 1;
inline constexpr uint32_t TIM_DIER_CC2IE = 1u << 2;
inline constexpr uint32_t TIM_SR_UIF = 1u << 0;
inline constexpr uint32_t TIM_SR_CC1IF = 1u << 1;
inline constexpr uint32_t TIM_SR_CC2IF = 1u << 2;
// EGR
inline constexpr uint32_t TIM_EGR_UG = 1u << 0;
// CCMRx output compare mode of the channel at `pos` (0 or 8): OCxM bits 4..6
// and 16; preload OCxPE bit 3.
inline constexpr uint32_t TIM_OCMODE_TOGGLE = 3u;
inline constexpr uint32_t TIM_OCMODE_PWM1 = 6u;
constexpr uint32_t tim_ccmr_ocmode(uint32_t mode, uint32_t pos) {
    return (((mode & 7u) << 4) | ((mode >> 3) << 16)) << pos;
}
inline constexpr uint32_t TIM_CCMR_OCPE = 1u << 3;
// CCER: channel n (1..4) enable, polarity, complementary enable and polarity
constexpr uint32_t tim_ccer_cce(uint32_t n) { return 1u << (4 * (n - 1)); }
constexpr uint32_t tim_ccer_ccp(uint32_t n) { return 2u << (4 * (n - 1)); }
constexpr uint32_t tim_ccer_ccne(uint32_t n) { return 4u << (4 * (n - 1)); }
constexpr uint32_t tim_ccer_ccnp(uint32_t n) { return 8u << (4 * (n - 1)); }
// BDTR
inline constexpr uint32_t TIM_BDTR_MOE = 1u << 15;

// The internal trigger of TIM8 that carries TIM5's trigger output.
inline constexpr uint32_t TIM8_ITR_TIM5 = 8;

}  // namespace ll

#define TIM5 LL_PERIPH(::ll::TimRegs, ::ll::TIM5_BASE)
#define TIM8 LL_PERIPH(::ll::TimRegs, ::ll::TIM8_BASE)
