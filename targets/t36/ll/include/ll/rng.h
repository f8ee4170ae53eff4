// True random number generator (RNG).
#pragma once

#include <ll/mmio.h>

namespace ll {

struct RngRegs {
    Reg32 CR;  // 0x00
    Reg32 SR;  // 0x04
    Reg32 DR;  // 0x08
    uint32_t reserved0;
    Reg32 HTCR;  // 0x10
};
static_assert(offsetof(RngRegs, DR) == 0x08);

inline constexpr uint32_t RNG_BASE = 0x420C0800u;

// CR
inline constexpr uint32_t RNG_CR_RNGEN = 1u << 2;
inline constexpr uint32_t RNG_CR_IE = 1u << 3;
inline constexpr uint32_t RNG_CR_CED = 1u << 5;
// SR: data ready, current clock and seed error states, and their sticky
// interrupt flags (cleared by writing 0)
inline constexpr uint32_t RNG_SR_DRDY = 1u << 0;
inline constexpr uint32_t RNG_SR_CECS = 1u << 1;
inline constexpr uint32_t RNG_SR_SECS = 1u << 2;
inline constexpr uint32_t RNG_SR_CEIS = 1u << 5;
inline constexpr uint32_t RNG_SR_SEIS = 1u << 6;

}  // namespace ll

#define RNG LL_PERIPH(::ll::RngRegs, ::ll::RNG_BASE)
