// USB Type-C / Power Delivery interface (UCPD1): register block and the bits
// the hardware layer uses.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct UcpdRegs {
    Reg32 CFG1;        // 0x00 configuration 1: clocks, gaps, ordered sets, DMA, enable
    Reg32 CFG2;        // 0x04 configuration 2: receive filters
    Reg32 CFG3;        // 0x08 configuration 3: trims
    Reg32 CR;          // 0x0C control
    Reg32 IMR;         // 0x10 interrupt mask
    Reg32 SR;          // 0x14 status
    Reg32 ICR;         // 0x18 interrupt clear
    Reg32 TX_ORDSET;   // 0x1C transmit ordered set
    Reg32 TX_PAYSZ;    // 0x20 transmit payload size
    Reg32 TXDR;        // 0x24 transmit data
    Reg32 RX_ORDSET;   // 0x28 received ordered set
    Reg32 RX_PAYSZ;    // 0x2C received payload size
    Reg32 RXDR;        // 0x30 receive data
    Reg32 RX_ORDEXT1;  // 0x34
    Reg32 RX_ORDEXT2;  // 0x38
};
static_assert(offsetof(UcpdRegs, CR) == 0x0C);
static_assert(offsetof(UcpdRegs, SR) == 0x14);
static_assert(offsetof(UcpdRegs, TX_ORDSET) == 0x1C);
static_assert(offsetof(UcpdRegs, TXDR) == 0x24);
static_assert(offsetof(UcpdRegs, RX_ORDSET) == 0x28);
static_assert(offsetof(UcpdRegs, RXDR) == 0x30);
static_assert(offsetof(UcpdRegs, RX_ORDEXT2) == 0x38);

inline constexpr uint32_t UCPD1_BASE = 0x4000DC00u;
inline constexpr uint32_t UCPD_BLOCK_SIZE = 0x400;
inline constexpr uint32_t UCPD1_IRQ = 106;
// GPDMA1 request lines of UCPD1 on this board.
inline constexpr uint32_t UCPD1_RX_DMA_REQUEST = 110;
inline constexpr uint32_t UCPD1_TX_DMA_REQUEST = 111;

// CFG1
inline constexpr uint32_t UCPD_CFG1_HBITCLKDIV_POS = 0;    // 6 bits: half-bit clock divider - 1
inline constexpr uint32_t UCPD_CFG1_IFRGAP_POS = 6;        // 5 bits: inter-frame gap - 1
inline constexpr uint32_t UCPD_CFG1_TRANSWIN_POS = 11;     // 5 bits: transition window - 1
inline constexpr uint32_t UCPD_CFG1_PSC_UCPDCLK_POS = 17;  // 3 bits: kernel clock prescaler (2^n)
inline constexpr uint32_t UCPD_CFG1_RXORDSETEN_POS = 20;   // 9 bits: ordered sets received
inline constexpr uint32_t UCPD_CFG1_TXDMAEN = 1u << 29;
inline constexpr uint32_t UCPD_CFG1_RXDMAEN = 1u << 30;
inline constexpr uint32_t UCPD_CFG1_UCPDEN = 1u << 31;
// RXORDSETEN bits
inline constexpr uint32_t UCPD_ORDSETEN_SOP = 1u << 0;
inline constexpr uint32_t UCPD_ORDSETEN_SOP1 = 1u << 1;
inline constexpr uint32_t UCPD_ORDSETEN_SOP2 = 1u << 2;
inline constexpr uint32_t UCPD_ORDSETEN_HARD_RESET = 1u << 3;
inline constexpr uint32_t UCPD_ORDSETEN_CABLE_RESET = 1u << 4;

// CR
inline constexpr uint32_t UCPD_CR_TXMODE_MASK = 3u << 0;  // 0 SOP*, 1 cable reset, 2 BIST
inline constexpr uint32_t UCPD_CR_TXSEND = 1u << 2;
inline constexpr uint32_t UCPD_CR_TXHRST = 1u << 3;
inline constexpr uint32_t UCPD_CR_RXMODE = 1u << 4;
inline constexpr uint32_t UCPD_CR_PHYRXEN = 1u << 5;
inline constexpr uint32_t UCPD_CR_PHYCCSEL = 1u << 6;  // 0 CC1, 1 CC2
inline constexpr uint32_t UCPD_CR_ANASUBMODE_POS = 7;  // source current (source mode only)
inline constexpr uint32_t UCPD_CR_ANAMODE = 1u << 9;   // 1 sink (Rd), 0 source (Rp)
inline constexpr uint32_t UCPD_CR_CCENABLE_POS = 10;   // 2 bits: CC1, CC2
inline constexpr uint32_t UCPD_CR_CCENABLE_MASK = 3u << 10;
inline constexpr uint32_t UCPD_CR_DBATTEN = 1u << 15;  // dead-battery pull-downs
inline constexpr uint32_t UCPD_CR_FRSRXEN = 1u << 16;
inline constexpr uint32_t UCPD_CR_CC1TCDIS = 1u << 20;  // Type-C detector of CC1 off
inline constexpr uint32_t UCPD_CR_CC2TCDIS = 1u << 21;

// IMR, SR and ICR share these positions (ICR only for the event flags).
inline constexpr uint32_t UCPD_SR_TXIS = 1u << 0;
inline constexpr uint32_t UCPD_SR_TXMSGDISC = 1u << 1;
inline constexpr uint32_t UCPD_SR_TXMSGSENT = 1u << 2;
inline constexpr uint32_t UCPD_SR_TXMSGABT = 1u << 3;
inline constexpr uint32_t UCPD_SR_HRSTDISC = 1u << 4;
inline constexpr uint32_t UCPD_SR_HRSTSENT = 1u << 5;
inline constexpr uint32_t UCPD_SR_TXUND = 1u << 6;
inline constexpr uint32_t UCPD_SR_RXNE = 1u << 8;
inline constexpr uint32_t UCPD_SR_RXORDDET = 1u << 9;
inline constexpr uint32_t UCPD_SR_RXHRSTDET = 1u << 10;
inline constexpr uint32_t UCPD_SR_RXOVR = 1u << 11;
inline constexpr uint32_t UCPD_SR_RXMSGEND = 1u << 12;
inline constexpr uint32_t UCPD_SR_RXERR = 1u << 13;  // status of the message that ended
inline constexpr uint32_t UCPD_SR_TYPECEVT1 = 1u << 14;
inline constexpr uint32_t UCPD_SR_TYPECEVT2 = 1u << 15;
inline constexpr uint32_t UCPD_SR_VSTATE_CC1_POS = 16;  // 2 bits each: Type-C level
inline constexpr uint32_t UCPD_SR_VSTATE_CC2_POS = 18;
inline constexpr uint32_t UCPD_SR_FRSEVT = 1u << 20;

// TX_ORDSET: the SOP ordered set (Sync-1, Sync-1, Sync-1, Sync-2).
inline constexpr uint32_t UCPD_ORDSET_SOP = 0x8E318u;
// RX_ORDSET: the ordered set detected (3 bits; 0 SOP).
inline constexpr uint32_t UCPD_RX_ORDSET_MASK = 7u;

}  // namespace ll

#define UCPD1 LL_PERIPH(::ll::UcpdRegs, ::ll::UCPD1_BASE)
