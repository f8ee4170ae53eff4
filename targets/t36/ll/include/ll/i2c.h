// Inter-integrated circuit controllers (I2C1): register block and the bits
// the hardware layer uses.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct I2cRegs {
    Reg32 CR1;       // 0x00 control 1
    Reg32 CR2;       // 0x04 control 2: address, count, start/stop
    Reg32 OAR1;      // 0x08 own address 1
    Reg32 OAR2;      // 0x0C own address 2
    Reg32 TIMINGR;   // 0x10 bus timing
    Reg32 TIMEOUTR;  // 0x14
    Reg32 ISR;       // 0x18 interrupt and status
    Reg32 ICR;       // 0x1C flag clear
    Reg32 PECR;      // 0x20
    Reg32 RXDR;      // 0x24 receive data
    Reg32 TXDR;      // 0x28 transmit data
    Reg32 AUTOCR;    // 0x2C
};
static_assert(offsetof(I2cRegs, CR1) == 0x00);
static_assert(offsetof(I2cRegs, CR2) == 0x04);
static_assert(offsetof(I2cRegs, OAR1) == 0x08);
static_assert(offsetof(I2cRegs, OAR2) == 0x0C);
static_assert(offsetof(I2cRegs, TIMINGR) == 0x10);
static_assert(offsetof(I2cRegs, TIMEOUTR) == 0x14);
static_assert(offsetof(I2cRegs, ISR) == 0x18);
static_assert(offsetof(I2cRegs, ICR) == 0x1C);
static_assert(offsetof(I2cRegs, PECR) == 0x20);
static_assert(offsetof(I2cRegs, RXDR) == 0x24);
static_assert(offsetof(I2cRegs, TXDR) == 0x28);
static_assert(offsetof(I2cRegs, AUTOCR) == 0x2C);

inline constexpr uint32_t I2C1_BASE = 0x40005400u;
inline constexpr uint32_t I2C_BLOCK_SIZE = 0x400;
// NVIC lines of I2C1: events and errors.
inline constexpr uint32_t I2C1_EV_IRQ = 55;
inline constexpr uint32_t I2C1_ER_IRQ = 56;

// CR1
inline constexpr uint32_t I2C_CR1_PE = 1u << 0;
inline constexpr uint32_t I2C_CR1_DNF_POS = 8;
inline constexpr uint32_t I2C_CR1_DNF_MASK = 0xFu << 8;
inline constexpr uint32_t I2C_CR1_ANFOFF = 1u << 12;
inline constexpr uint32_t I2C_CR1_NOSTRETCH = 1u << 17;
inline constexpr uint32_t I2C_CR1_GCEN = 1u << 19;
// CR2
inline constexpr uint32_t I2C_CR2_SADD_MASK = 0x3FFu << 0;
inline constexpr uint32_t I2C_CR2_RD_WRN = 1u << 10;
inline constexpr uint32_t I2C_CR2_ADD10 = 1u << 11;
inline constexpr uint32_t I2C_CR2_HEAD10R = 1u << 12;
inline constexpr uint32_t I2C_CR2_START = 1u << 13;
inline constexpr uint32_t I2C_CR2_STOP = 1u << 14;
inline constexpr uint32_t I2C_CR2_NACK = 1u << 15;
inline constexpr uint32_t I2C_CR2_NBYTES_POS = 16;
inline constexpr uint32_t I2C_CR2_NBYTES_MASK = 0xFFu << 16;
inline constexpr uint32_t I2C_CR2_RELOAD = 1u << 24;
inline constexpr uint32_t I2C_CR2_AUTOEND = 1u << 25;
// OAR1 / OAR2
inline constexpr uint32_t I2C_OAR1_OA1EN = 1u << 15;
inline constexpr uint32_t I2C_OAR2_OA2EN = 1u << 15;
// TIMINGR fields
inline constexpr uint32_t I2C_TIMINGR_SCLL_MASK = 0xFFu << 0;
inline constexpr uint32_t I2C_TIMINGR_SCLH_POS = 8;
inline constexpr uint32_t I2C_TIMINGR_PRESC_POS = 28;
// ISR (TXE can be written 1 to flush TXDR)
inline constexpr uint32_t I2C_ISR_TXE = 1u << 0;
inline constexpr uint32_t I2C_ISR_TXIS = 1u << 1;
inline constexpr uint32_t I2C_ISR_RXNE = 1u << 2;
inline constexpr uint32_t I2C_ISR_NACKF = 1u << 4;
inline constexpr uint32_t I2C_ISR_STOPF = 1u << 5;
inline constexpr uint32_t I2C_ISR_TC = 1u << 6;
inline constexpr uint32_t I2C_ISR_TCR = 1u << 7;
inline constexpr uint32_t I2C_ISR_BERR = 1u << 8;
inline constexpr uint32_t I2C_ISR_ARLO = 1u << 9;
inline constexpr uint32_t I2C_ISR_BUSY = 1u << 15;
// ICR
inline constexpr uint32_t I2C_ICR_NACKCF = 1u << 4;
inline constexpr uint32_t I2C_ICR_STOPCF = 1u << 5;
inline constexpr uint32_t I2C_ICR_BERRCF = 1u << 8;
inline constexpr uint32_t I2C_ICR_ARLOCF = 1u << 9;

// Bus timing of I2C1 at a 160 MHz kernel clock: about 400 kHz.
inline constexpr uint32_t I2C_TIMING_400KHZ_160MHZ = 0x10F02A89u;

}  // namespace ll

#define I2C1 LL_PERIPH(::ll::I2cRegs, ::ll::I2C1_BASE)
