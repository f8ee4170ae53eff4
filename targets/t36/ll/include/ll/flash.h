// Embedded flash: the non-secure flash controller, the instruction cache the
// flash driver invalidates after programming, and the flash-mapped factory
// areas (one-time-programmable blocks, unique device ID, flash size).
#pragma once

#include <ll/mmio.h>

namespace ll {

struct FlashRegs {
    Reg32 ACR;  // 0x00 access control (latency, prefetch)
    uint32_t reserved0;
    Reg32 NSKEYR;   // 0x08
    Reg32 SECKEYR;  // 0x0C
    Reg32 OPTKEYR;  // 0x10
    uint32_t reserved1;
    Reg32 PDKEY1R;  // 0x18
    Reg32 PDKEY2R;  // 0x1C
    Reg32 NSSR;     // 0x20 status
    Reg32 SECSR;    // 0x24
    Reg32 NSCR;     // 0x28 control
    Reg32 SECCR;    // 0x2C
    Reg32 ECCR;     // 0x30
    Reg32 OPSR;     // 0x34
    uint32_t reserved2[2];
    Reg32 OPTR;  // 0x40 option bytes
};
static_assert(offsetof(FlashRegs, NSSR) == 0x20);
static_assert(offsetof(FlashRegs, NSCR) == 0x28);
static_assert(offsetof(FlashRegs, OPTR) == 0x40);

struct IcacheRegs {
    Reg32 CR;   // 0x00
    Reg32 SR;   // 0x04
    Reg32 IER;  // 0x08
    Reg32 FCR;  // 0x0C
};
static_assert(offsetof(IcacheRegs, FCR) == 0x0C);

inline constexpr uint32_t FLASH_R_BASE = 0x40022000u;  // controller registers
inline constexpr uint32_t ICACHE_BASE = 0x40030400u;

// Flash memory and the factory areas.
inline constexpr uint32_t FLASH_MEM_BASE = 0x08000000u;
inline constexpr uint32_t FLASH_MEM_MAX_SIZE = 4u * 1024u * 1024u;
inline constexpr uint32_t FLASH_BANK_SIZE = FLASH_MEM_MAX_SIZE / 2;
inline constexpr uint32_t FLASH_PAGE_SIZE = 8192u;
inline constexpr uint32_t FLASH_INFO_BASE = 0x0BFA0000u;  // OTP, UID, size: one window
inline constexpr uint32_t FLASH_INFO_SIZE = 0x800u;
inline constexpr uint32_t FLASH_OTP_BASE = 0x0BFA0000u;  // 512 bytes
inline constexpr uint32_t FLASH_OTP_SIZE = 512u;
inline constexpr uint32_t UID_BASE = 0x0BFA0700u;        // 96-bit unique ID, three words
inline constexpr uint32_t FLASHSIZE_BASE = 0x0BFA07A0u;  // 16 bits, size in KiB

// Key sequences
inline constexpr uint32_t FLASH_KEY1 = 0x45670123u;
inline constexpr uint32_t FLASH_KEY2 = 0xCDEF89ABu;
inline constexpr uint32_t FLASH_OPTKEY1 = 0x08192A3Bu;
inline constexpr uint32_t FLASH_OPTKEY2 = 0x4C5D6E7Fu;

// ACR
inline constexpr uint32_t FLASH_ACR_LATENCY_MASK = 0xFu << 0;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1u << 8;

// NSSR
inline constexpr uint32_t FLASH_NSSR_EOP = 1u << 0;
inline constexpr uint32_t FLASH_NSSR_OPERR = 1u << 1;
inline constexpr uint32_t FLASH_NSSR_PROGERR = 1u << 3;
inline constexpr uint32_t FLASH_NSSR_WRPERR = 1u << 4;
inline constexpr uint32_t FLASH_NSSR_PGAERR = 1u << 5;
inline constexpr uint32_t FLASH_NSSR_SIZERR = 1u << 6;
inline constexpr uint32_t FLASH_NSSR_PGSERR = 1u << 7;
inline constexpr uint32_t FLASH_NSSR_OPTWERR = 1u << 13;
inline constexpr uint32_t FLASH_NSSR_BSY = 1u << 16;
inline constexpr uint32_t FLASH_NSSR_WDW = 1u << 17;
inline constexpr uint32_t FLASH_NSSR_ERRORS = 0xFAu;        // every programming error bit
inline constexpr uint32_t FLASH_NSSR_ERASE_ERRORS = 0x92u;  // OPERR, WRPERR, PGSERR

// ECCR: the double-error flag (an NMI while set, cleared by writing 1), the
// bank and the failing quad-word's index within it.
inline constexpr uint32_t FLASH_ECCR_ADDR_ECC_MASK = 0xFFFFFu;
inline constexpr uint32_t FLASH_ECCR_BK_ECC = 1u << 21;
inline constexpr uint32_t FLASH_ECCR_ECCD = 1u << 31;

// NSCR
inline constexpr uint32_t FLASH_NSCR_PG = 1u << 0;
inline constexpr uint32_t FLASH_NSCR_PER = 1u << 1;
inline constexpr uint32_t FLASH_NSCR_PNB_POS = 3;
inline constexpr uint32_t FLASH_NSCR_PNB_MASK = 0xFFu << FLASH_NSCR_PNB_POS;
inline constexpr uint32_t FLASH_NSCR_BKER = 1u << 11;
inline constexpr uint32_t FLASH_NSCR_BWR = 1u << 14;
inline constexpr uint32_t FLASH_NSCR_STRT = 1u << 16;
inline constexpr uint32_t FLASH_NSCR_OPTSTRT = 1u << 17;
inline constexpr uint32_t FLASH_NSCR_OBL_LAUNCH = 1u << 27;
inline constexpr uint32_t FLASH_NSCR_OPTLOCK = 1u << 30;
inline constexpr uint32_t FLASH_NSCR_LOCK = 1u << 31;

// OPTR: the bit the start-up correction clears.
inline constexpr uint32_t FLASH_OPTR_BIT28 = 1u << 28;

// ICACHE
inline constexpr uint32_t ICACHE_CR_EN = 1u << 0;
inline constexpr uint32_t ICACHE_CR_CACHEINV = 1u << 1;
inline constexpr uint32_t ICACHE_CR_WAYSEL = 1u << 2;  // set: 2-way (reset), clear: direct-mapped
inline constexpr uint32_t ICACHE_SR_BUSYF = 1u << 0;
inline constexpr uint32_t ICACHE_SR_BSYENDF = 1u << 1;

}  // namespace ll

#define FLASH LL_PERIPH(::ll::FlashRegs, ::ll::FLASH_R_BASE)
#define ICACHE LL_PERIPH(::ll::IcacheRegs, ::ll::ICACHE_BASE)
