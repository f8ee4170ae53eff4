// Octo-SPI interface (OCTOSPI1): register block and the bits the front panel's
// synchronous port uses (indirect write, data phase only, DMA requests).
#pragma once

#include <ll/mmio.h>

namespace ll {

struct OctospiRegs {
    Reg32 CR;  // 0x00 control
    uint32_t reserved0;
    Reg32 DCR1;  // 0x08 device configuration 1
    Reg32 DCR2;  // 0x0C device configuration 2: clock prescaler
    Reg32 DCR3;  // 0x10
    Reg32 DCR4;  // 0x14
    uint32_t reserved1[2];
    Reg32 SR;   // 0x20 status
    Reg32 FCR;  // 0x24 flag clear
    uint32_t reserved2[6];
    Reg32 DLR;  // 0x40 data length - 1
    uint32_t reserved3;
    Reg32 AR;  // 0x48 address
    uint32_t reserved4;
    Reg32 DR;  // 0x50 data (8, 16 or 32-bit access)
    uint32_t reserved5[11];
    Reg32 PSMKR;  // 0x80
    uint32_t reserved6;
    Reg32 PSMAR;  // 0x88
    uint32_t reserved7;
    Reg32 PIR;  // 0x90
    uint32_t reserved8[27];
    Reg32 CCR;  // 0x100 communication configuration
    uint32_t reserved9;
    Reg32 TCR;  // 0x108 timing configuration
    uint32_t reserved10;
    Reg32 IR;  // 0x110 instruction
};
static_assert(offsetof(OctospiRegs, CR) == 0x00);
static_assert(offsetof(OctospiRegs, DCR1) == 0x08);
static_assert(offsetof(OctospiRegs, DCR2) == 0x0C);
static_assert(offsetof(OctospiRegs, SR) == 0x20);
static_assert(offsetof(OctospiRegs, FCR) == 0x24);
static_assert(offsetof(OctospiRegs, DLR) == 0x40);
static_assert(offsetof(OctospiRegs, AR) == 0x48);
static_assert(offsetof(OctospiRegs, DR) == 0x50);
static_assert(offsetof(OctospiRegs, CCR) == 0x100);
static_assert(offsetof(OctospiRegs, TCR) == 0x108);
static_assert(offsetof(OctospiRegs, IR) == 0x110);

inline constexpr uint32_t OCTOSPI1_BASE = 0x420D1400u;
inline constexpr uint32_t OCTOSPI_BLOCK_SIZE = 0x400;
inline constexpr uint32_t OCTOSPI1_IRQ = 76;

// CR
inline constexpr uint32_t OCTOSPI_CR_EN = 1u << 0;
inline constexpr uint32_t OCTOSPI_CR_ABORT = 1u << 1;
inline constexpr uint32_t OCTOSPI_CR_DMAEN = 1u << 2;
inline constexpr uint32_t OCTOSPI_CR_FTHRES_POS = 8;  // FIFO threshold - 1
inline constexpr uint32_t OCTOSPI_CR_FTHRES_MASK = 0x1Fu << 8;
inline constexpr uint32_t OCTOSPI_CR_TCIE = 1u << 17;
inline constexpr uint32_t OCTOSPI_CR_FMODE_POS = 28;
inline constexpr uint32_t OCTOSPI_CR_FMODE_MASK = 3u << 28;  // 0: indirect write
// DCR1
inline constexpr uint32_t OCTOSPI_DCR1_DEVSIZE_POS = 16;
inline constexpr uint32_t OCTOSPI_DCR1_MTYP_POS = 24;
// DCR2
inline constexpr uint32_t OCTOSPI_DCR2_PRESCALER_MASK = 0xFFu;  // kernel clock / (value + 1)
// SR
inline constexpr uint32_t OCTOSPI_SR_TEF = 1u << 0;
inline constexpr uint32_t OCTOSPI_SR_TCF = 1u << 1;
inline constexpr uint32_t OCTOSPI_SR_FTF = 1u << 2;
inline constexpr uint32_t OCTOSPI_SR_BUSY = 1u << 5;
// FCR
inline constexpr uint32_t OCTOSPI_FCR_CTEF = 1u << 0;
inline constexpr uint32_t OCTOSPI_FCR_CTCF = 1u << 1;
// CCR: phase modes (0 none, 1 one line, 2 two lines, 3 four, 4 eight)
inline constexpr uint32_t OCTOSPI_CCR_IMODE_POS = 0;
inline constexpr uint32_t OCTOSPI_CCR_ADMODE_POS = 8;
inline constexpr uint32_t OCTOSPI_CCR_ABMODE_POS = 16;
inline constexpr uint32_t OCTOSPI_CCR_DMODE_POS = 24;
inline constexpr uint32_t OCTOSPI_CCR_DMODE_MASK = 7u << 24;
inline constexpr uint32_t OCTOSPI_CCR_PHASES_MASK = (7u << 0) | (7u << 8) | (7u << 16);
inline constexpr uint32_t OCTOSPI_DMODE_TWO_LINES = 2;
// TCR
inline constexpr uint32_t OCTOSPI_TCR_DCYC_MASK = 0x1Fu;

}  // namespace ll

#define OCTOSPI1 LL_PERIPH(::ll::OctospiRegs, ::ll::OCTOSPI1_BASE)

// The data register as one byte: a wider access would queue several.
#define OCTOSPI1_DR8 LL_PERIPH(::ll::Reg8, ::ll::OCTOSPI1_BASE + offsetof(::ll::OctospiRegs, DR))
