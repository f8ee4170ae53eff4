// Real-time clock (calendar, sub-seconds, shift, write protection) and the
// tamper block holding the backup registers.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct RtcRegs {
    Reg32 TR;        // 0x00 time (BCD)
    Reg32 DR;        // 0x04 date (BCD)
    Reg32 SSR;       // 0x08 sub-second down-counter
    Reg32 ICSR;      // 0x0C initialisation and status
    Reg32 PRER;      // 0x10 prescalers
    Reg32 WUTR;      // 0x14
    Reg32 CR;        // 0x18
    Reg32 PRIVCFGR;  // 0x1C
    Reg32 SECCFGR;   // 0x20
    Reg32 WPR;       // 0x24 write protection
    Reg32 CALR;      // 0x28
    Reg32 SHIFTR;    // 0x2C
};
static_assert(offsetof(RtcRegs, ICSR) == 0x0C);
static_assert(offsetof(RtcRegs, WPR) == 0x24);
static_assert(offsetof(RtcRegs, SHIFTR) == 0x2C);

struct TampRegs {
    Reg32 CR1;    // 0x00
    Reg32 CR2;    // 0x04
    Reg32 CR3;    // 0x08
    Reg32 FLTCR;  // 0x0C
    uint32_t reserved0[4];
    Reg32 SECCFGR;   // 0x20
    Reg32 PRIVCFGR;  // 0x24
    uint32_t reserved1[54];
    Reg32 BKPR[32];  // 0x100 backup registers
};
static_assert(offsetof(TampRegs, PRIVCFGR) == 0x24);
static_assert(offsetof(TampRegs, BKPR) == 0x100);

inline constexpr uint32_t RTC_BASE = 0x46007800u;
inline constexpr uint32_t TAMP_BASE = 0x46007C00u;

// TR
inline constexpr uint32_t RTC_TR_PM = 1u << 22;
// ICSR
inline constexpr uint32_t RTC_ICSR_SHPF = 1u << 3;
inline constexpr uint32_t RTC_ICSR_INITS = 1u << 4;
inline constexpr uint32_t RTC_ICSR_RSF = 1u << 5;
inline constexpr uint32_t RTC_ICSR_INITF = 1u << 6;
inline constexpr uint32_t RTC_ICSR_INIT = 1u << 7;
// PRER
inline constexpr uint32_t RTC_PRER_PREDIV_A_POS = 16;
inline constexpr uint32_t RTC_PRER_PREDIV_A_MASK = 0x7Fu << 16;
inline constexpr uint32_t RTC_PRER_PREDIV_S_MASK = 0x7FFFu;
// CR
inline constexpr uint32_t RTC_CR_FMT = 1u << 6;  // 1: AM/PM, 0: 24 hours
// WPR keys
inline constexpr uint32_t RTC_WPR_KEY1 = 0xCAu;
inline constexpr uint32_t RTC_WPR_KEY2 = 0x53u;
inline constexpr uint32_t RTC_WPR_LOCK = 0xFFu;
// SHIFTR
inline constexpr uint32_t RTC_SHIFTR_ADD1S = 1u << 31;
inline constexpr uint32_t RTC_SHIFTR_SUBFS_MASK = 0x7FFFu;
// TAMP PRIVCFGR: backup registers privileged-only read/write and write.
inline constexpr uint32_t TAMP_PRIVCFGR_BKPRWPRIV = 1u << 29;
inline constexpr uint32_t TAMP_PRIVCFGR_BKPWPRIV = 1u << 30;
// TAMP SECCFGR: backup register zones (secure read/write, secure write).
inline constexpr uint32_t TAMP_SECCFGR_BKPRWSEC_MASK = 0xFFu;
inline constexpr uint32_t TAMP_SECCFGR_BKPWSEC_MASK = 0xFFu << 16;

}  // namespace ll

#define RTC LL_PERIPH(::ll::RtcRegs, ::ll::RTC_BASE)
#define TAMP LL_PERIPH(::ll::TampRegs, ::ll::TAMP_BASE)
