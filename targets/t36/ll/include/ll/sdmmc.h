// SDMMC host controller: register block, bit fields, and the command layer
// the SD host driver builds on (command framing and response checks).
//
// Command functions return 0 or an error word of SDMMC_ERROR_* bits; the
// driver translates that word into its own result codes. A data command
// starts the data path when the driver has set SDMMC_CMD_CMDTRANS in CMD
// beforehand (the command functions keep that bit as it is).
#pragma once

#include <ll/mmio.h>

#include <cstddef>
#include <cstdint>

struct SdmmcRegs {
    ll::Reg32 POWER;    // 0x00
    ll::Reg32 CLKCR;    // 0x04
    ll::Reg32 ARG;      // 0x08
    ll::Reg32 CMD;      // 0x0C
    ll::Reg32 RESPCMD;  // 0x10
    ll::Reg32 RESP1;    // 0x14
    ll::Reg32 RESP2;    // 0x18
    ll::Reg32 RESP3;    // 0x1C
    ll::Reg32 RESP4;    // 0x20
    ll::Reg32 DTIMER;   // 0x24
    ll::Reg32 DLEN;     // 0x28
    ll::Reg32 DCTRL;    // 0x2C
    ll::Reg32 DCOUNT;   // 0x30
    ll::Reg32 STA;      // 0x34
    ll::Reg32 ICR;      // 0x38
    ll::Reg32 MASK;     // 0x3C
    ll::Reg32 ACKTIME;  // 0x40
    uint32_t reserved0[3];
    ll::Reg32 IDMACTRL;   // 0x50
    ll::Reg32 IDMABSIZE;  // 0x54
    ll::Reg32 IDMABASE0;  // 0x58: bus address of the buffer (ll::bus_address)
    ll::Reg32 IDMABASE1;  // 0x5C
    uint32_t reserved1[8];
    ll::Reg32 FIFO;  // 0x80
};
static_assert(offsetof(SdmmcRegs, IDMACTRL) == 0x50);
static_assert(offsetof(SdmmcRegs, FIFO) == 0x80);

inline constexpr uint32_t SDMMC1_BASE = 0x420C8000u;
inline constexpr uint32_t SDMMC1_IRQ_LINE = 78;
#define SDMMC1 LL_PERIPH(SdmmcRegs, SDMMC1_BASE)

// POWER
inline constexpr uint32_t SDMMC_POWER_PWRCTRL = 0x3u;
inline constexpr uint32_t SDMMC_POWER_ON = 0x3u;
inline constexpr uint32_t SDMMC_POWER_OFF = 0x0u;
// CLKCR
inline constexpr uint32_t SDMMC_CLKCR_CLKDIV = 0x3FFu;
inline constexpr uint32_t SDMMC_CLKCR_PWRSAV = 1u << 12;
inline constexpr uint32_t SDMMC_CLKCR_WIDBUS = 3u << 14;
inline constexpr uint32_t SDMMC_CLKCR_WIDBUS_1 = 0u << 14;
inline constexpr uint32_t SDMMC_CLKCR_WIDBUS_4 = 1u << 14;
inline constexpr uint32_t SDMMC_CLKCR_WIDBUS_8 = 2u << 14;
inline constexpr uint32_t SDMMC_CLKCR_NEGEDGE = 1u << 16;
inline constexpr uint32_t SDMMC_CLKCR_HWFC_EN = 1u << 17;
inline constexpr uint32_t SDMMC_CLKCR_DDR = 1u << 18;
inline constexpr uint32_t SDMMC_CLKCR_BUSSPEED = 1u << 19;
// CMD
inline constexpr uint32_t SDMMC_CMD_CMDINDEX = 0x3Fu;
inline constexpr uint32_t SDMMC_CMD_CMDTRANS = 1u << 6;
inline constexpr uint32_t SDMMC_CMD_CMDSTOP = 1u << 7;
inline constexpr uint32_t SDMMC_CMD_WAITRESP_NONE = 0u << 8;
inline constexpr uint32_t SDMMC_CMD_WAITRESP_SHORT = 1u << 8;
inline constexpr uint32_t SDMMC_CMD_WAITRESP_SHORT_NOCRC = 2u << 8;
inline constexpr uint32_t SDMMC_CMD_WAITRESP_LONG = 3u << 8;
inline constexpr uint32_t SDMMC_CMD_WAITRESP = 3u << 8;
inline constexpr uint32_t SDMMC_CMD_CPSMEN = 1u << 12;
// DCTRL
inline constexpr uint32_t SDMMC_DCTRL_DTEN = 1u << 0;
inline constexpr uint32_t SDMMC_DCTRL_DTDIR = 1u << 1;  // card to host
inline constexpr uint32_t SDMMC_DCTRL_DTMODE = 3u << 2;
inline constexpr uint32_t SDMMC_DCTRL_DBLOCKSIZE_SHIFT = 4;
inline constexpr uint32_t SDMMC_DCTRL_DBLOCKSIZE = 0xFu << 4;
inline constexpr uint32_t SDMMC_DCTRL_FIFORST = 1u << 13;
// STA / ICR / MASK
inline constexpr uint32_t SDMMC_STA_CCRCFAIL = 1u << 0;
inline constexpr uint32_t SDMMC_STA_DCRCFAIL = 1u << 1;
inline constexpr uint32_t SDMMC_STA_CTIMEOUT = 1u << 2;
inline constexpr uint32_t SDMMC_STA_DTIMEOUT = 1u << 3;
inline constexpr uint32_t SDMMC_STA_TXUNDERR = 1u << 4;
inline constexpr uint32_t SDMMC_STA_RXOVERR = 1u << 5;
inline constexpr uint32_t SDMMC_STA_CMDREND = 1u << 6;
inline constexpr uint32_t SDMMC_STA_CMDSENT = 1u << 7;
inline constexpr uint32_t SDMMC_STA_DATAEND = 1u << 8;
inline constexpr uint32_t SDMMC_STA_DHOLD = 1u << 9;
inline constexpr uint32_t SDMMC_STA_DBCKEND = 1u << 10;
inline constexpr uint32_t SDMMC_STA_DABORT = 1u << 11;
inline constexpr uint32_t SDMMC_STA_DPSMACT = 1u << 12;
inline constexpr uint32_t SDMMC_STA_CPSMACT = 1u << 13;
inline constexpr uint32_t SDMMC_STA_TXFIFOHE = 1u << 14;
inline constexpr uint32_t SDMMC_STA_RXFIFOHF = 1u << 15;
inline constexpr uint32_t SDMMC_STA_TXFIFOF = 1u << 16;
inline constexpr uint32_t SDMMC_STA_RXFIFOF = 1u << 17;
inline constexpr uint32_t SDMMC_STA_TXFIFOE = 1u << 18;
inline constexpr uint32_t SDMMC_STA_RXFIFOE = 1u << 19;
inline constexpr uint32_t SDMMC_STA_BUSYD0 = 1u << 20;
inline constexpr uint32_t SDMMC_STA_BUSYD0END = 1u << 21;
inline constexpr uint32_t SDMMC_STA_IDMATE = 1u << 27;
inline constexpr uint32_t SDMMC_STA_IDMABTC = 1u << 28;
// Flags cleared by writing ICR (everything but the FIFO and activity bits).
inline constexpr uint32_t SDMMC_STATIC_FLAGS = 0x1FE00FFFu & ~(SDMMC_STA_BUSYD0);
inline constexpr uint32_t SDMMC_STATIC_CMD_FLAGS = SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT |
                                                   SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT |
                                                   SDMMC_STA_BUSYD0END;
inline constexpr uint32_t SDMMC_STATIC_DATA_FLAGS =
    SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR |
    SDMMC_STA_DATAEND | SDMMC_STA_DHOLD | SDMMC_STA_DBCKEND | SDMMC_STA_DABORT | SDMMC_STA_IDMATE |
    SDMMC_STA_IDMABTC;
// IDMACTRL
inline constexpr uint32_t SDMMC_IDMA_IDMAEN = 1u << 0;
inline constexpr uint32_t SDMMC_IDMA_IDMABMODE = 1u << 1;

// Error word bits of the command layer.
inline constexpr uint32_t SDMMC_ERROR_NONE = 0x00000000u;
inline constexpr uint32_t SDMMC_ERROR_CMD_CRC_FAIL = 0x00000001u;
inline constexpr uint32_t SDMMC_ERROR_DATA_CRC_FAIL = 0x00000002u;
inline constexpr uint32_t SDMMC_ERROR_CMD_RSP_TIMEOUT = 0x00000004u;
inline constexpr uint32_t SDMMC_ERROR_DATA_TIMEOUT = 0x00000008u;
inline constexpr uint32_t SDMMC_ERROR_TX_UNDERRUN = 0x00000010u;
inline constexpr uint32_t SDMMC_ERROR_RX_OVERRUN = 0x00000020u;
inline constexpr uint32_t SDMMC_ERROR_ADDR_MISALIGNED = 0x00000040u;
inline constexpr uint32_t SDMMC_ERROR_BLOCK_LEN_ERR = 0x00000080u;
inline constexpr uint32_t SDMMC_ERROR_ERASE_SEQ_ERR = 0x00000100u;
inline constexpr uint32_t SDMMC_ERROR_BAD_ERASE_PARAM = 0x00000200u;
inline constexpr uint32_t SDMMC_ERROR_WRITE_PROT_VIOLATION = 0x00000400u;
inline constexpr uint32_t SDMMC_ERROR_LOCK_UNLOCK_FAILED = 0x00000800u;
inline constexpr uint32_t SDMMC_ERROR_COM_CRC_FAILED = 0x00001000u;
inline constexpr uint32_t SDMMC_ERROR_ILLEGAL_CMD = 0x00002000u;
inline constexpr uint32_t SDMMC_ERROR_CARD_ECC_FAILED = 0x00004000u;
inline constexpr uint32_t SDMMC_ERROR_CC_ERR = 0x00008000u;
inline constexpr uint32_t SDMMC_ERROR_GENERAL_UNKNOWN_ERR = 0x00010000u;
inline constexpr uint32_t SDMMC_ERROR_STREAM_READ_UNDERRUN = 0x00020000u;
inline constexpr uint32_t SDMMC_ERROR_STREAM_WRITE_OVERRUN = 0x00040000u;
inline constexpr uint32_t SDMMC_ERROR_CID_CSD_OVERWRITE = 0x00080000u;
inline constexpr uint32_t SDMMC_ERROR_WP_ERASE_SKIP = 0x00100000u;
inline constexpr uint32_t SDMMC_ERROR_CARD_ECC_DISABLED = 0x00200000u;
inline constexpr uint32_t SDMMC_ERROR_ERASE_RESET = 0x00400000u;
inline constexpr uint32_t SDMMC_ERROR_AKE_SEQ_ERR = 0x00800000u;
inline constexpr uint32_t SDMMC_ERROR_INVALID_VOLTRANGE = 0x01000000u;
inline constexpr uint32_t SDMMC_ERROR_ADDR_OUT_OF_RANGE = 0x02000000u;
inline constexpr uint32_t SDMMC_ERROR_REQUEST_NOT_APPLICABLE = 0x04000000u;
inline constexpr uint32_t SDMMC_ERROR_INVALID_PARAMETER = 0x08000000u;
inline constexpr uint32_t SDMMC_ERROR_UNSUPPORTED_FEATURE = 0x10000000u;
inline constexpr uint32_t SDMMC_ERROR_BUSY = 0x20000000u;
inline constexpr uint32_t SDMMC_ERROR_DMA = 0x40000000u;
inline constexpr uint32_t SDMMC_ERROR_TIMEOUT = 0x80000000u;

// Controller clock and bus configuration.
struct SdmmcInit {
    uint32_t clock_edge;        // 0 or SDMMC_CLKCR_NEGEDGE
    uint32_t clock_power_save;  // 0 or SDMMC_CLKCR_PWRSAV
    uint32_t bus_wide;          // SDMMC_CLKCR_WIDBUS_x
    uint32_t hw_flow_control;   // 0 or SDMMC_CLKCR_HWFC_EN
    uint32_t clock_div;         // 0: kernel clock straight through, else kernel / (2 * div)
};

// Data path configuration.
struct SdmmcData {
    uint32_t data_timeout;  // card clocks
    uint32_t data_length;   // bytes
    uint32_t block_size;    // log2 of the block size in bytes (9 for 512)
    uint32_t to_host;       // true: card to host
    uint32_t enable_now;    // true: start the data path now; false: the command starts it
};

void SDMMC_Init(SdmmcRegs* regs, const SdmmcInit& init);
void SDMMC_PowerState_ON(SdmmcRegs* regs);
void SDMMC_PowerState_OFF(SdmmcRegs* regs);
uint32_t SDMMC_GetPowerState(SdmmcRegs* regs);  // SDMMC_POWER_ON or SDMMC_POWER_OFF
void SDMMC_ConfigData(SdmmcRegs* regs, const SdmmcData& data);
uint32_t SDMMC_ReadFIFO(SdmmcRegs* regs);
// Response word 1..4 (RESP1..RESP4).
uint32_t SDMMC_GetResponse(SdmmcRegs* regs, uint32_t which);

uint32_t SDMMC_CmdGoIdleState(SdmmcRegs* regs);                         // CMD0
uint32_t SDMMC_CmdOpCondition(SdmmcRegs* regs, uint32_t argument);      // CMD1 (R3)
uint32_t SDMMC_CmdSendCID(SdmmcRegs* regs);                             // CMD2 (R2)
uint32_t SDMMC_CmdSetRelAdd(SdmmcRegs* regs, uint16_t* rca);            // CMD3 SD (R6)
uint32_t SDMMC_CmdSetRelAddMmc(SdmmcRegs* regs, uint16_t rca);          // CMD3 MMC (R1)
uint32_t SDMMC_CmdSwitch(SdmmcRegs* regs, uint32_t argument);           // CMD6 MMC (R1b)
uint32_t SDMMC_CmdSelDesel(SdmmcRegs* regs, uint32_t address);          // CMD7 (R1b)
uint32_t SDMMC_CmdOperCond(SdmmcRegs* regs);                            // CMD8 SD (R7)
uint32_t SDMMC_CmdSendEXTCSD(SdmmcRegs* regs, uint32_t argument);       // CMD8 MMC (R1)
uint32_t SDMMC_CmdSendCSD(SdmmcRegs* regs, uint32_t argument);          // CMD9 (R2)
uint32_t SDMMC_CmdStopTransfer(SdmmcRegs* regs);                        // CMD12 (R1b)
uint32_t SDMMC_CmdSendStatus(SdmmcRegs* regs, uint32_t argument);       // CMD13 (R1)
uint32_t SDMMC_CmdBlockLength(SdmmcRegs* regs, uint32_t block_size);    // CMD16 (R1)
uint32_t SDMMC_CmdReadSingleBlock(SdmmcRegs* regs, uint32_t address);   // CMD17
uint32_t SDMMC_CmdReadMultiBlock(SdmmcRegs* regs, uint32_t address);    // CMD18
uint32_t SDMMC_CmdWriteSingleBlock(SdmmcRegs* regs, uint32_t address);  // CMD24
uint32_t SDMMC_CmdWriteMultiBlock(SdmmcRegs* regs, uint32_t address);   // CMD25
uint32_t SDMMC_CmdAppCommand(SdmmcRegs* regs, uint32_t argument);       // CMD55 (R1)
uint32_t SDMMC_CmdBusWidth(SdmmcRegs* regs, uint32_t bus_width);        // ACMD6 (R1)
uint32_t SDMMC_CmdStatusRegister(SdmmcRegs* regs);                      // ACMD13 (R1)
uint32_t SDMMC_CmdAppOperCommand(SdmmcRegs* regs, uint32_t argument);   // ACMD41 (R3)
uint32_t SDMMC_CmdSendSCR(SdmmcRegs* regs);                             // ACMD51 (R1)
