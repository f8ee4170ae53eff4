// Power controller (PWR): core voltage scaling, the EPOD boosters, supply
// monitors, backup-domain access, the USB-PD dead-battery pull-downs and the
// standby pull-up/pull-down registers of every port.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct PwrPortPull {
    Reg32 PUCR;  // standby pull-up, one bit per pin
    Reg32 PDCR;  // standby pull-down
};

struct PwrRegs {
    Reg32 CR1;             // 0x00
    Reg32 CR2;             // 0x04
    Reg32 CR3;             // 0x08
    Reg32 VOSR;            // 0x0C voltage scaling and boosters
    Reg32 SVMCR;           // 0x10 supply monitors
    Reg32 WUCR1;           // 0x14
    Reg32 WUCR2;           // 0x18
    Reg32 WUCR3;           // 0x1C
    Reg32 BDCR1;           // 0x20
    Reg32 BDCR2;           // 0x24
    Reg32 DBPR;            // 0x28 backup-domain write access
    Reg32 UCPDR;           // 0x2C
    Reg32 SECCFGR;         // 0x30
    Reg32 PRIVCFGR;        // 0x34
    Reg32 SR;              // 0x38
    Reg32 SVMSR;           // 0x3C
    Reg32 BDSR;            // 0x40
    Reg32 WUSR;            // 0x44
    Reg32 WUSCR;           // 0x48
    Reg32 APCR;            // 0x4C
    PwrPortPull PORT[10];  // 0x50 ports A..J
};
static_assert(offsetof(PwrRegs, VOSR) == 0x0C);
static_assert(offsetof(PwrRegs, UCPDR) == 0x2C);
static_assert(offsetof(PwrRegs, PORT) == 0x50);
static_assert(sizeof(PwrRegs) == 0xA0);

inline constexpr uint32_t PWR_BASE = 0x46020800u;

// VOSR
inline constexpr uint32_t PWR_VOSR_USBBOOSTRDY = 1u << 13;
inline constexpr uint32_t PWR_VOSR_BOOSTRDY = 1u << 14;
inline constexpr uint32_t PWR_VOSR_VOSRDY = 1u << 15;
inline constexpr uint32_t PWR_VOSR_VOS_MASK = 3u << 16;
inline constexpr uint32_t PWR_VOSR_VOS_RANGE1 = 3u << 16;
inline constexpr uint32_t PWR_VOSR_BOOSTEN = 1u << 18;
inline constexpr uint32_t PWR_VOSR_USBPWREN = 1u << 19;
inline constexpr uint32_t PWR_VOSR_USBBOOSTEN = 1u << 20;
// SVMCR: supplies declared valid
inline constexpr uint32_t PWR_SVMCR_USV = 1u << 28;
inline constexpr uint32_t PWR_SVMCR_IO2SV = 1u << 29;
// DBPR
inline constexpr uint32_t PWR_DBPR_DBP = 1u << 0;
// UCPDR: dead-battery pull-downs disabled when set
inline constexpr uint32_t PWR_UCPDR_DBDIS = 1u << 0;

}  // namespace ll

#define PWR LL_PERIPH(::ll::PwrRegs, ::ll::PWR_BASE)
