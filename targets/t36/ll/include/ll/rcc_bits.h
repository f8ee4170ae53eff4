// Reset and clock control: the clock-tree bits the platform bring-up uses
// (oscillators, PLL1, system clock switch, prescalers, kernel clock
// selections). The register block is in ll/rcc.h.
#pragma once

#include <ll/rcc.h>

namespace ll {

// CR
inline constexpr uint32_t RCC_CR_MSISON = 1u << 0;
inline constexpr uint32_t RCC_CR_MSISRDY = 1u << 2;
inline constexpr uint32_t RCC_CR_MSIKON = 1u << 4;
inline constexpr uint32_t RCC_CR_MSIKRDY = 1u << 5;
inline constexpr uint32_t RCC_CR_HSION = 1u << 8;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
inline constexpr uint32_t RCC_CR_HSI48ON = 1u << 12;
inline constexpr uint32_t RCC_CR_HSI48RDY = 1u << 13;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t RCC_CR_PLL1ON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLL1RDY = 1u << 25;
inline constexpr uint32_t RCC_CR_PLL2ON = 1u << 26;
inline constexpr uint32_t RCC_CR_PLL2RDY = 1u << 27;
inline constexpr uint32_t RCC_CR_PLL3ON = 1u << 28;
inline constexpr uint32_t RCC_CR_PLL3RDY = 1u << 29;
// ICSCR1: MSI calibration and ranges
inline constexpr uint32_t RCC_ICSCR1_MSIRGSEL = 1u << 23;
inline constexpr uint32_t RCC_ICSCR1_MSIKRANGE_POS = 24;
inline constexpr uint32_t RCC_ICSCR1_MSIKRANGE_MASK = 0xFu << 24;
inline constexpr uint32_t RCC_ICSCR1_MSISRANGE_MASK = 0xFu << 28;
// ICSCR2: MSI trims; MSITRIM3 trims the oscillator of ranges 12..15
inline constexpr uint32_t RCC_ICSCR2_MSITRIM3_MASK = 0x1Fu << 0;
// ICSCR3: HSI16 trim
inline constexpr uint32_t RCC_ICSCR3_HSITRIM_MASK = 0x1Fu << 16;
// CFGR1: system clock switch
inline constexpr uint32_t RCC_CFGR1_SW_MASK = 3u << 0;
inline constexpr uint32_t RCC_CFGR1_SWS_POS = 2;
inline constexpr uint32_t RCC_CFGR1_SWS_MASK = 3u << 2;
inline constexpr uint32_t RCC_SYSCLK_MSIS = 0;
inline constexpr uint32_t RCC_SYSCLK_HSI16 = 1;
inline constexpr uint32_t RCC_SYSCLK_HSE = 2;
inline constexpr uint32_t RCC_SYSCLK_PLL1R = 3;
// CFGR2: AHB (HPRE), APB1 (PPRE1), APB2 (PPRE2) prescalers; CFGR3: APB3
inline constexpr uint32_t RCC_CFGR2_HPRE_MASK = 0xFu << 0;
inline constexpr uint32_t RCC_CFGR2_HPRE_DIV2 = 0x8u << 0;
inline constexpr uint32_t RCC_CFGR2_PPRE1_MASK = 0x7u << 4;
inline constexpr uint32_t RCC_CFGR2_PPRE2_MASK = 0x7u << 8;
inline constexpr uint32_t RCC_CFGR3_PPRE3_MASK = 0x7u << 4;
// PLL1CFGR
inline constexpr uint32_t RCC_PLLCFGR_SRC_MASK = 3u << 0;
inline constexpr uint32_t RCC_PLLCFGR_SRC_NONE = 0;
inline constexpr uint32_t RCC_PLLCFGR_SRC_MSIS = 1;
inline constexpr uint32_t RCC_PLLCFGR_SRC_HSI16 = 2;
inline constexpr uint32_t RCC_PLLCFGR_SRC_HSE = 3;
inline constexpr uint32_t RCC_PLLCFGR_RGE_MASK = 3u << 2;
inline constexpr uint32_t RCC_PLLCFGR_RGE_8_16 = 3u << 2;
inline constexpr uint32_t RCC_PLLCFGR_FRACEN = 1u << 4;
inline constexpr uint32_t RCC_PLLCFGR_M_POS = 8;  // M = field + 1
inline constexpr uint32_t RCC_PLLCFGR_M_MASK = 0xFu << 8;
inline constexpr uint32_t RCC_PLLCFGR_MBOOST_MASK = 0xFu << 12;
inline constexpr uint32_t RCC_PLLCFGR_PEN = 1u << 16;
inline constexpr uint32_t RCC_PLLCFGR_QEN = 1u << 17;
inline constexpr uint32_t RCC_PLLCFGR_REN = 1u << 18;
// PLL1DIVR: every factor is field + 1
inline constexpr uint32_t RCC_PLLDIVR_N_POS = 0;
inline constexpr uint32_t RCC_PLLDIVR_N_MASK = 0x1FFu << 0;
inline constexpr uint32_t RCC_PLLDIVR_P_POS = 9;
inline constexpr uint32_t RCC_PLLDIVR_P_MASK = 0x7Fu << 9;
inline constexpr uint32_t RCC_PLLDIVR_Q_POS = 16;
inline constexpr uint32_t RCC_PLLDIVR_Q_MASK = 0x7Fu << 16;
inline constexpr uint32_t RCC_PLLDIVR_R_POS = 24;
inline constexpr uint32_t RCC_PLLDIVR_R_MASK = 0x7Fu << 24;
// CCIPR1: I2C1 kernel clock (0 = APB1 clock); the kernel clocks of USART1,
// USART2, USART3, UART4 and UART5 (two bits each from bit 0; 1 = SYSCLK)
inline constexpr uint32_t RCC_CCIPR1_I2C1SEL_MASK = 3u << 10;
inline constexpr uint32_t RCC_CCIPR1_USART1SEL_POS = 0;
inline constexpr uint32_t RCC_CCIPR1_USART2SEL_POS = 2;
inline constexpr uint32_t RCC_CCIPR1_USART3SEL_POS = 4;
inline constexpr uint32_t RCC_CCIPR1_UART4SEL_POS = 6;
inline constexpr uint32_t RCC_CCIPR1_UART5SEL_POS = 8;
// CCIPR2: USART6 kernel clock (two bits; 1 = SYSCLK)
inline constexpr uint32_t RCC_CCIPR2_USART6SEL_POS = 16;
inline constexpr uint32_t RCC_UARTSEL_MASK = 3u;  // at a port's position
inline constexpr uint32_t RCC_UARTSEL_SYSCLK = 1u;
// SRDAMR: the RTC's bus clock in autonomous mode
inline constexpr uint32_t RCC_SRDAMR_RTCAPBAMEN = 1u << 21;
// CCIPR2: SAI1 kernel clock (2 = PLL1 P), RNG kernel clock (0 = HSI48),
// USB PHY clock (0 = HSE)
inline constexpr uint32_t RCC_CCIPR2_SAI1SEL_POS = 5;
inline constexpr uint32_t RCC_CCIPR2_SAI1SEL_MASK = 7u << 5;
inline constexpr uint32_t RCC_CCIPR2_SAI1SEL_PLL1P = 2u << 5;
inline constexpr uint32_t RCC_CCIPR2_RNGSEL_MASK = 3u << 12;
inline constexpr uint32_t RCC_CCIPR2_OTGHSSEL_MASK = 3u << 30;
inline constexpr uint32_t RCC_CCIPR2_OTGHSSEL_HSE = 0u << 30;
// BDCR (LSEON, LSERDY in ll/rcc.h)
inline constexpr uint32_t RCC_BDCR_LSEDRV_MASK = 3u << 3;
inline constexpr uint32_t RCC_BDCR_LSESYSEN = 1u << 7;
inline constexpr uint32_t RCC_BDCR_LSESYSRDY = 1u << 11;

// Enable and reset registers, by bus register pair. The enable bit of a
// peripheral and its reset bit sit at the same position of the pair.
enum RccBusRegister : uint8_t {
    RCC_BUS_AHB1 = 0,
    RCC_BUS_AHB2_1 = 1,
    RCC_BUS_AHB2_2 = 2,
    RCC_BUS_AHB3 = 3,
    RCC_BUS_APB1_1 = 4,
    RCC_BUS_APB1_2 = 5,
    RCC_BUS_APB2 = 6,
    RCC_BUS_APB3 = 7,
    RCC_BUS_COUNT = 8,
};

inline Reg32& rcc_enable_register(RccRegs* rcc, RccBusRegister bus) {
    Reg32* table[RCC_BUS_COUNT] = {&rcc->AHB1ENR,  &rcc->AHB2ENR1, &rcc->AHB2ENR2, &rcc->AHB3ENR,
                                   &rcc->APB1ENR1, &rcc->APB1ENR2, &rcc->APB2ENR,  &rcc->APB3ENR};
    return *table[bus];
}

inline Reg32& rcc_reset_register(RccRegs* rcc, RccBusRegister bus) {
    Reg32* table[RCC_BUS_COUNT] = {&rcc->AHB1RSTR, &rcc->AHB2RSTR1, &rcc->AHB2RSTR2,
                                   &rcc->AHB3RSTR, &rcc->APB1RSTR1, &rcc->APB1RSTR2,
                                   &rcc->APB2RSTR, &rcc->APB3RSTR};
    return *table[bus];
}

}  // namespace ll
