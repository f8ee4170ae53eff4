// Floating-point register checks (see fp_regs.cpp).
#pragma once

#include <cstdint>

// `spins` must be at least 1; zero wraps to 2^32 turns.
extern "C" uint32_t fp_spin_check(uint32_t base, uint32_t spins);
// Leaves s0-s15 unchecked, since `block` may clobber them.
extern "C" uint32_t fp_block_check(uint32_t base, void (*block)());
extern "C" uint32_t fp_irq_check(uint32_t base, volatile uint32_t* ispr, uint32_t bit);
