// Extended interrupt and event controller (EXTI): the sixteen GPIO lines.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct ExtiRegs {
    Reg32 RTSR1;      // 0x00 rising trigger
    Reg32 FTSR1;      // 0x04 falling trigger
    Reg32 SWIER1;     // 0x08 software trigger
    Reg32 RPR1;       // 0x0C rising-edge pending, write 1 to clear
    Reg32 FPR1;       // 0x10 falling-edge pending, write 1 to clear
    Reg32 SECCFGR1;   // 0x14
    Reg32 PRIVCFGR1;  // 0x18
    uint32_t reserved0[17];
    Reg32 EXTICR[4];  // 0x60 port of each line, 8 bits per line
    Reg32 LOCKR;      // 0x70
    uint32_t reserved1[3];
    Reg32 IMR1;  // 0x80 interrupt mask (1 = unmasked)
    Reg32 EMR1;  // 0x84 event mask
};
static_assert(offsetof(ExtiRegs, EXTICR) == 0x60);
static_assert(offsetof(ExtiRegs, IMR1) == 0x80);
static_assert(offsetof(ExtiRegs, EMR1) == 0x84);

inline constexpr uint32_t EXTI_BASE = 0x46022000u;
inline constexpr uint32_t EXTI_GPIO_LINES = 16;
// NVIC line of EXTI line n is EXTI_IRQ_FIRST + n.
inline constexpr uint32_t EXTI_IRQ_FIRST = 11;

// EXTICR field of a line: register index and shift.
inline constexpr uint32_t exti_cr_index(uint32_t line) { return line / 4; }
inline constexpr uint32_t exti_cr_shift(uint32_t line) { return (line % 4) * 8; }

}  // namespace ll

#define EXTI LL_PERIPH(::ll::ExtiRegs, ::ll::EXTI_BASE)
