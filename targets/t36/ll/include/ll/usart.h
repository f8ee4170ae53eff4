// U(S)ART ports with FIFO: register block, instances and the bits the serial
// driver uses.
#pragma once

#include <ll/mmio.h>

namespace ll {

// Maps one serial port's registers as consecutive 32-bit words, so a pointer to any base address
// below reaches each register at its hardware offset. The constants are masks and positions within
// single registers, and their prefix names the register they belong to. Settings go through CR1 to
// CR3, one-shot requests through RQR, while ISR reports events and ICR clears them.
struct UsartRegs {
    Reg32 CR1;    // 0x00
    Reg32 CR2;    // 0x04
    Reg32 CR3;    // 0x08
    Reg32 BRR;    // 0x0C
    Reg32 GTPR;   // 0x10
    Reg32 RTOR;   // 0x14
    Reg32 RQR;    // 0x18
    Reg32 ISR;    // 0x1C
    Reg32 ICR;    // 0x20
    Reg32 RDR;    // 0x24
    Reg32 TDR;    // 0x28
    Reg32 PRESC;  // 0x2C
};
static_assert(offsetof(UsartRegs, ISR) == 0x1C);
// PRESC is the twelfth word, 11 * 4 = 0x2C, so adding, removing or resizing a field before it
// stops the build.
static_assert(offsetof(UsartRegs, PRESC) == 0x2C);

inline constexpr uint32_t USART1_BASE = 0x40013800u;
inline constexpr uint32_t USART2_BASE = 0x40004400u;
inline constexpr uint32_t USART3_BASE = 0x40004800u;
inline constexpr uint32_t UART4_BASE = 0x40004C00u;
inline constexpr uint32_t UART5_BASE = 0x40005000u;
inline constexpr uint32_t USART6_BASE = 0x40006400u;

// CR1 (FIFO mode)
inline constexpr uint32_t USART_CR1_UE = 1u << 0;
inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
// Enable bits 4 to 7 sit at the same positions as their ISR flags, so CR1 and ISR can be compared
// bit by bit there. PEIE breaks the pattern: bit 8 here, bit 0 in ISR.
inline constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
inline constexpr uint32_t USART_CR1_RXFNEIE = 1u << 5;
inline constexpr uint32_t USART_CR1_TCIE = 1u << 6;
inline constexpr uint32_t USART_CR1_TXFNFIE = 1u << 7;
inline constexpr uint32_t USART_CR1_PEIE = 1u << 8;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
// The parity bit takes the place of the frame's top bit, so 8 data bits with parity need the 9-bit
// frame (M0 set).
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
// The word length is split over M1 and M0: 00 is 8 bits, 01 is 9, 10 is 7. Change both together.
inline constexpr uint32_t USART_CR1_M1 = 1u << 28;
inline constexpr uint32_t USART_CR1_FIFOEN = 1u << 29;
// CR2
inline constexpr uint32_t USART_CR2_STOP_POS = 12;
inline constexpr uint32_t USART_CR2_STOP_MASK = 3u << 12;  // 0: 1, 1: 0.5, 2: 2, 3: 1.5
inline constexpr uint32_t USART_CR2_ABREN = 1u << 20;
inline constexpr uint32_t USART_CR2_ABRMOD_MASK = 3u << 21;
// CR3
inline constexpr uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr uint32_t USART_CR3_TXFTCFG_MASK = 7u << 29;
inline constexpr uint32_t USART_CR3_RXFTCFG_MASK = 7u << 25;
// RQR
inline constexpr uint32_t USART_RQR_ABRRQ = 1u << 0;
inline constexpr uint32_t USART_RQR_RXFRQ = 1u << 3;
inline constexpr uint32_t USART_RQR_TXFRQ = 1u << 4;
// ISR
inline constexpr uint32_t USART_ISR_PE = 1u << 0;
inline constexpr uint32_t USART_ISR_FE = 1u << 1;
inline constexpr uint32_t USART_ISR_NE = 1u << 2;
inline constexpr uint32_t USART_ISR_ORE = 1u << 3;
inline constexpr uint32_t USART_ISR_IDLE = 1u << 4;
inline constexpr uint32_t USART_ISR_RXFNE = 1u << 5;
inline constexpr uint32_t USART_ISR_TC = 1u << 6;
inline constexpr uint32_t USART_ISR_TXFNF = 1u << 7;
inline constexpr uint32_t USART_ISR_ABRE = 1u << 14;
inline constexpr uint32_t USART_ISR_ABRF = 1u << 15;
inline constexpr uint32_t USART_ISR_BUSY = 1u << 16;
inline constexpr uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t USART_ISR_REACK = 1u << 22;
// TXFE only says the FIFO is empty; the last frame may still be shifting out until TC is set.
inline constexpr uint32_t USART_ISR_TXFE = 1u << 23;
// ICR
inline constexpr uint32_t USART_ICR_PECF = 1u << 0;
inline constexpr uint32_t USART_ICR_FECF = 1u << 1;
inline constexpr uint32_t USART_ICR_NECF = 1u << 2;
inline constexpr uint32_t USART_ICR_ORECF = 1u << 3;
inline constexpr uint32_t USART_ICR_IDLECF = 1u << 4;
inline constexpr uint32_t USART_ICR_TCCF = 1u << 6;

// PRESC values 0..11 divide the kernel clock by these.
inline constexpr uint16_t USART_PRESCALERS[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

}  // namespace ll
