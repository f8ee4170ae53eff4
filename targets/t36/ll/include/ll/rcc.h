// Reset and clock control (RCC) and the system configuration controller
// (SYSCFG): register blocks and the bits the hardware layer uses.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct RccRegs {
    Reg32 CR;  // 0x00
    uint32_t reserved0;
    Reg32 ICSCR1;  // 0x08
    Reg32 ICSCR2;  // 0x0C
    Reg32 ICSCR3;  // 0x10
    Reg32 CRRCR;   // 0x14
    uint32_t reserved1;
    Reg32 CFGR1;      // 0x1C
    Reg32 CFGR2;      // 0x20
    Reg32 CFGR3;      // 0x24
    Reg32 PLL1CFGR;   // 0x28
    Reg32 PLL2CFGR;   // 0x2C
    Reg32 PLL3CFGR;   // 0x30
    Reg32 PLL1DIVR;   // 0x34
    Reg32 PLL1FRACR;  // 0x38
    Reg32 PLL2DIVR;   // 0x3C
    Reg32 PLL2FRACR;  // 0x40
    Reg32 PLL3DIVR;   // 0x44
    Reg32 PLL3FRACR;  // 0x48
    uint32_t reserved2;
    Reg32 CIER;  // 0x50
    Reg32 CIFR;  // 0x54
    Reg32 CICR;  // 0x58
    uint32_t reserved3;
    Reg32 AHB1RSTR;   // 0x60
    Reg32 AHB2RSTR1;  // 0x64
    Reg32 AHB2RSTR2;  // 0x68
    Reg32 AHB3RSTR;   // 0x6C
    uint32_t reserved4;
    Reg32 APB1RSTR1;  // 0x74
    Reg32 APB1RSTR2;  // 0x78
    Reg32 APB2RSTR;   // 0x7C
    Reg32 APB3RSTR;   // 0x80
    uint32_t reserved5;
    Reg32 AHB1ENR;   // 0x88
    Reg32 AHB2ENR1;  // 0x8C
    Reg32 AHB2ENR2;  // 0x90
    Reg32 AHB3ENR;   // 0x94
    uint32_t reserved6;
    Reg32 APB1ENR1;  // 0x9C
    Reg32 APB1ENR2;  // 0xA0
    Reg32 APB2ENR;   // 0xA4
    Reg32 APB3ENR;   // 0xA8
    uint32_t reserved7[11];
    Reg32 SRDAMR;  // 0xD8 SmartRun domain clocks in autonomous mode
    uint32_t reserved7b;
    Reg32 CCIPR1;  // 0xE0
    Reg32 CCIPR2;  // 0xE4
    Reg32 CCIPR3;  // 0xE8
    uint32_t reserved8;
    Reg32 BDCR;  // 0xF0
    Reg32 CSR;   // 0xF4
};
static_assert(offsetof(RccRegs, CIFR) == 0x54);
static_assert(offsetof(RccRegs, AHB1ENR) == 0x88);
static_assert(offsetof(RccRegs, SRDAMR) == 0xD8);
static_assert(offsetof(RccRegs, CCIPR1) == 0xE0);
static_assert(offsetof(RccRegs, CCIPR2) == 0xE4);
static_assert(offsetof(RccRegs, BDCR) == 0xF0);

struct SyscfgRegs {
    Reg32 SECCFGR;  // 0x00
    Reg32 CFGR1;    // 0x04
    Reg32 FPUIMR;   // 0x08
};
static_assert(offsetof(SyscfgRegs, FPUIMR) == 0x08);

inline constexpr uint32_t RCC_BASE = 0x46020C00u;
inline constexpr uint32_t SYSCFG_BASE = 0x46000400u;

// CIFR / CICR: HSE clock security
inline constexpr uint32_t RCC_CIFR_HSECSSF = 1u << 10;
inline constexpr uint32_t RCC_CICR_HSECSSC = 1u << 10;
// AHB1ENR / AHB2ENR2 / AHB3ENR
inline constexpr uint32_t RCC_AHB1ENR_GPDMA1EN = 1u << 0;
inline constexpr uint32_t RCC_AHB2ENR2_SDMMC1EN = 1u << 27;
inline constexpr uint32_t RCC_AHB3ENR_LPDMA1EN = 1u << 0;
// CCIPR2: SDMMC kernel clock from PLL1 P (set) or the 48 MHz clock (clear)
inline constexpr uint32_t RCC_CCIPR2_SDMMCSEL = 1u << 14;
// BDCR: low-speed crystal and its clock security
inline constexpr uint32_t RCC_BDCR_LSEON = 1u << 0;
inline constexpr uint32_t RCC_BDCR_LSERDY = 1u << 1;
inline constexpr uint32_t RCC_BDCR_LSECSSON = 1u << 5;
inline constexpr uint32_t RCC_BDCR_LSECSSD = 1u << 6;
// FPUIMR: the six floating-point exception interrupt enables
inline constexpr uint32_t SYSCFG_FPUIMR_FPU_IE_ALL = 0x3Fu;

}  // namespace ll

#define RCC LL_PERIPH(::ll::RccRegs, ::ll::RCC_BASE)
#define SYSCFG LL_PERIPH(::ll::SyscfgRegs, ::ll::SYSCFG_BASE)
