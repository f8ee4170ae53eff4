// Serial peripheral interfaces (SPI1, SPI2): register block and the bits the
// hardware layer uses.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct SpiRegs {
    Reg32 CR1;     // 0x00 control 1
    Reg32 CR2;     // 0x04 control 2: transfer size
    Reg32 CFG1;    // 0x08 configuration 1
    Reg32 CFG2;    // 0x0C configuration 2
    Reg32 IER;     // 0x10 interrupt enable
    Reg32 SR;      // 0x14 status
    Reg32 IFCR;    // 0x18 flag clear
    Reg32 AUTOCR;  // 0x1C
    Reg32 TXDR;    // 0x20 transmit data (8, 16 or 32-bit access)
    uint32_t reserved0[3];
    Reg32 RXDR;  // 0x30 receive data
    uint32_t reserved1[3];
    Reg32 CRCPOLY;  // 0x40
    Reg32 TXCRC;    // 0x44
    Reg32 RXCRC;    // 0x48
    Reg32 UDRDR;    // 0x4C
};
static_assert(offsetof(SpiRegs, CR1) == 0x00);
static_assert(offsetof(SpiRegs, CR2) == 0x04);
static_assert(offsetof(SpiRegs, CFG1) == 0x08);
static_assert(offsetof(SpiRegs, CFG2) == 0x0C);
static_assert(offsetof(SpiRegs, IER) == 0x10);
static_assert(offsetof(SpiRegs, SR) == 0x14);
static_assert(offsetof(SpiRegs, IFCR) == 0x18);
static_assert(offsetof(SpiRegs, AUTOCR) == 0x1C);
static_assert(offsetof(SpiRegs, TXDR) == 0x20);
static_assert(offsetof(SpiRegs, RXDR) == 0x30);
static_assert(offsetof(SpiRegs, CRCPOLY) == 0x40);
static_assert(offsetof(SpiRegs, TXCRC) == 0x44);
static_assert(offsetof(SpiRegs, RXCRC) == 0x48);
static_assert(offsetof(SpiRegs, UDRDR) == 0x4C);

inline constexpr uint32_t SPI1_BASE = 0x40013000u;
// SPI2 drives the front panel's scan shift registers (transmit only).
inline constexpr uint32_t SPI2_BASE = 0x40003800u;
inline constexpr uint32_t SPI2_IRQ = 60;
inline constexpr uint32_t SPI_BLOCK_SIZE = 0x400;
inline constexpr uint32_t SPI1_IRQ = 59;
// Transmit FIFO of SPI1, in 8-bit frames.
inline constexpr uint32_t SPI1_FIFO_BYTES = 16;

// CR1
inline constexpr uint32_t SPI_CR1_SPE = 1u << 0;
inline constexpr uint32_t SPI_CR1_CSTART = 1u << 9;
inline constexpr uint32_t SPI_CR1_HDDIR = 1u << 11;
inline constexpr uint32_t SPI_CR1_SSI = 1u << 12;
// CFG1
inline constexpr uint32_t SPI_CFG1_DSIZE_MASK = 0x1Fu << 0;  // frame bits - 1
inline constexpr uint32_t SPI_CFG1_TXDMAEN = 1u << 15;
inline constexpr uint32_t SPI_CFG1_CRCEN = 1u << 22;
inline constexpr uint32_t SPI_CFG1_MBR_POS = 28;
inline constexpr uint32_t SPI_CFG1_MBR_MASK = 7u << 28;  // kernel clock / 2^(MBR+1)
inline constexpr uint32_t SPI_CFG1_BPASS = 1u << 31;
// CFG2
inline constexpr uint32_t SPI_CFG2_COMM_POS = 17;
inline constexpr uint32_t SPI_CFG2_COMM_MASK = 3u << 17;
inline constexpr uint32_t SPI_CFG2_MASTER = 1u << 22;
inline constexpr uint32_t SPI_CFG2_LSBFRST = 1u << 23;
inline constexpr uint32_t SPI_CFG2_CPHA = 1u << 24;
inline constexpr uint32_t SPI_CFG2_CPOL = 1u << 25;
inline constexpr uint32_t SPI_CFG2_SSM = 1u << 26;
// SR
inline constexpr uint32_t SPI_SR_TXP = 1u << 1;
inline constexpr uint32_t SPI_SR_EOT = 1u << 3;
inline constexpr uint32_t SPI_SR_OVR = 1u << 6;
inline constexpr uint32_t SPI_SR_TXC = 1u << 12;
// IFCR
inline constexpr uint32_t SPI_IFCR_EOTC = 1u << 3;
inline constexpr uint32_t SPI_IFCR_OVRC = 1u << 6;

// Register encodings of a configuration (TokaHalSpiBusCfg fields).
inline constexpr uint32_t SPI_MODE_MASTER = SPI_CFG2_MASTER;
inline constexpr uint32_t SPI_MODE_SLAVE = 0;
inline constexpr uint32_t SPI_FULL_DUPLEX = 0;
inline constexpr uint32_t SPI_SIMPLEX_TX = 1u << SPI_CFG2_COMM_POS;
inline constexpr uint32_t SPI_SIMPLEX_RX = 2u << SPI_CFG2_COMM_POS;
inline constexpr uint32_t SPI_HALF_DUPLEX_RX = 3u << SPI_CFG2_COMM_POS;
inline constexpr uint32_t SPI_HALF_DUPLEX_TX = (3u << SPI_CFG2_COMM_POS) | SPI_CR1_HDDIR;
inline constexpr uint32_t SPI_DATAWIDTH_8BIT = 7;
inline constexpr uint32_t SPI_POLARITY_LOW = 0;
inline constexpr uint32_t SPI_POLARITY_HIGH = SPI_CFG2_CPOL;
inline constexpr uint32_t SPI_PHASE_1EDGE = 0;
inline constexpr uint32_t SPI_PHASE_2EDGE = SPI_CFG2_CPHA;
inline constexpr uint32_t SPI_NSS_SOFT = SPI_CFG2_SSM;
inline constexpr uint32_t SPI_BAUDRATEPRESCALER_2 = 0u << SPI_CFG1_MBR_POS;
inline constexpr uint32_t SPI_MSB_FIRST = 0;
inline constexpr uint32_t SPI_LSB_FIRST = SPI_CFG2_LSBFRST;
inline constexpr uint32_t SPI_CRCCALCULATION_DISABLE = 0;
inline constexpr uint32_t SPI_CRCCALCULATION_ENABLE = SPI_CFG1_CRCEN;

}  // namespace ll

#define SPI1 LL_PERIPH(::ll::SpiRegs, ::ll::SPI1_BASE)
#define SPI2 LL_PERIPH(::ll::SpiRegs, ::ll::SPI2_BASE)

namespace ll {

// The transmit register as one 8-bit frame: a wider access would queue
// several frames at once.
inline Reg8& spi_txdr8(SpiRegs* spi) { return *periph<Reg8>(spi->TXDR.address()); }

}  // namespace ll
