// General-purpose DMA controllers (GPDMA1, 16 channels; LPDMA1, 4 channels):
// register blocks, channel bits and the channel reset.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct DmaChannelRegs {
    Reg32 LBAR;  // 0x00 linked-list base address
    uint32_t reserved0[2];
    Reg32 FCR;  // 0x0C flag clear
    Reg32 SR;   // 0x10 status
    Reg32 CR;   // 0x14 control
    uint32_t reserved1[10];
    Reg32 TR1;  // 0x40 transfer 1
    Reg32 TR2;  // 0x44 transfer 2
    Reg32 BR1;  // 0x48 block 1
    Reg32 SAR;  // 0x4C source address
    Reg32 DAR;  // 0x50 destination address
    Reg32 TR3;  // 0x54 (2D channels)
    Reg32 BR2;  // 0x58 (2D channels)
    uint32_t reserved2[8];
    Reg32 LLR;  // 0x7C linked-list address
};
static_assert(sizeof(DmaChannelRegs) == 0x80);
static_assert(offsetof(DmaChannelRegs, TR1) == 0x40);
static_assert(offsetof(DmaChannelRegs, LLR) == 0x7C);

struct DmaRegs {
    Reg32 SECCFGR;    // 0x00
    Reg32 PRIVCFGR;   // 0x04
    Reg32 RCFGLOCKR;  // 0x08
    Reg32 MISR;       // 0x0C
    Reg32 SMISR;      // 0x10
    uint32_t reserved0[15];
    DmaChannelRegs CH[16];  // 0x50 + 0x80 * n
};
static_assert(offsetof(DmaRegs, CH) == 0x50);

inline constexpr uint32_t GPDMA1_BASE = 0x40020000u;
inline constexpr uint32_t LPDMA1_BASE = 0x46025000u;
inline constexpr uint32_t GPDMA1_CHANNELS = 16;
inline constexpr uint32_t LPDMA1_CHANNELS = 4;

// CR
inline constexpr uint32_t DMA_CCR_EN = 1u << 0;
inline constexpr uint32_t DMA_CCR_RESET = 1u << 1;
inline constexpr uint32_t DMA_CCR_SUSP = 1u << 2;
// SR
inline constexpr uint32_t DMA_CSR_IDLEF = 1u << 0;
// FCR: every event flag
inline constexpr uint32_t DMA_CFCR_ALL = 0x7F00u;

}  // namespace ll

#define GPDMA1 LL_PERIPH(::ll::DmaRegs, ::ll::GPDMA1_BASE)
#define LPDMA1 LL_PERIPH(::ll::DmaRegs, ::ll::LPDMA1_BASE)

namespace ll {

// Returns a channel to its reset configuration: stopped, flags cleared,
// transfer and linked-list registers zero.
inline void LL_DMA_DeInit(DmaRegs* dma, uint32_t channel) {
    DmaChannelRegs& ch = dma->CH[channel];
    if (ch.CR.read() & DMA_CCR_EN) {
        // An enabled channel is suspended before the reset takes.
        ch.CR.set(DMA_CCR_SUSP);
    }
    ch.CR.write(DMA_CCR_RESET);
    ch.CR.write(0);
    ch.LBAR.write(0);
    ch.TR1.write(0);
    ch.TR2.write(0);
    ch.BR1.write(0);
    ch.SAR.write(0);
    ch.DAR.write(0);
    if (channel >= 12) {
        ch.TR3.write(0);
        ch.BR2.write(0);
    }
    ch.LLR.write(0);
    ch.FCR.write(DMA_CFCR_ALL);
}

}  // namespace ll
