// Serial audio interface (SAI1): global configuration, the two audio blocks
// and the PDM interface.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct SaiBlockRegs {
    Reg32 CR1;    // 0x00
    Reg32 CR2;    // 0x04
    Reg32 FRCR;   // 0x08
    Reg32 SLOTR;  // 0x0C
    Reg32 IM;     // 0x10
    Reg32 SR;     // 0x14
    Reg32 CLRFR;  // 0x18
    Reg32 DR;     // 0x1C
};

struct SaiRegs {
    Reg32 GCR;       // 0x00
    SaiBlockRegs A;  // 0x04
    SaiBlockRegs B;  // 0x24
    Reg32 PDMCR;     // 0x44
    Reg32 PDMDLY;    // 0x48
};
static_assert(offsetof(SaiRegs, A) == 0x04);
static_assert(offsetof(SaiRegs, B) == 0x24);
static_assert(offsetof(SaiRegs, PDMCR) == 0x44);

inline constexpr uint32_t SAI1_BASE = 0x40015400u;

// CR1
inline constexpr uint32_t SAI_CR1_MODE_MASTER_TX = 0u << 0;
inline constexpr uint32_t SAI_CR1_PRTCFG_FREE = 0u << 2;
inline constexpr uint32_t SAI_CR1_DS_16BIT = 4u << 5;
inline constexpr uint32_t SAI_CR1_CKSTR = 1u << 9;
inline constexpr uint32_t SAI_CR1_MONO = 1u << 12;
inline constexpr uint32_t SAI_CR1_SAIEN = 1u << 16;
inline constexpr uint32_t SAI_CR1_DMAEN = 1u << 17;
inline constexpr uint32_t SAI_CR1_MCKDIV_POS = 20;
inline constexpr uint32_t SAI_CR1_MCKDIV_MASK = 0x3Fu << 20;
// CR2
inline constexpr uint32_t SAI_CR2_FTH_EMPTY = 0u << 0;
inline constexpr uint32_t SAI_CR2_COMP_NONE = 0u << 14;
// FRCR (lengths are field + 1)
inline constexpr uint32_t SAI_FRCR_FRL_POS = 0;
inline constexpr uint32_t SAI_FRCR_FSALL_POS = 8;
inline constexpr uint32_t SAI_FRCR_FSDEF = 1u << 16;
inline constexpr uint32_t SAI_FRCR_FSPOL = 1u << 17;  // set: active high
inline constexpr uint32_t SAI_FRCR_FSOFF = 1u << 18;
// SLOTR
inline constexpr uint32_t SAI_SLOTR_FBOFF_POS = 0;
inline constexpr uint32_t SAI_SLOTR_SLOTSZ_16BIT = 1u << 6;
inline constexpr uint32_t SAI_SLOTR_NBSLOT_POS = 8;
inline constexpr uint32_t SAI_SLOTR_SLOTEN_ALL = 0xFFFFu << 16;
// PDMCR
inline constexpr uint32_t SAI_PDMCR_PDMEN = 1u << 0;

}  // namespace ll

#define SAI1 LL_PERIPH(::ll::SaiRegs, ::ll::SAI1_BASE)
