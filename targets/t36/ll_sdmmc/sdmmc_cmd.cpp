// SDMMC command layer: sends commands through the command path state
// machine and checks the card's responses.
#include <ll/poll.h>
#include <ll/sdmmc.h>

namespace {

// Upper bound on status polls while a command is on the bus. The controller
// itself ends every command (response, CRC failure or response time-out
// after 64 card clocks), so this only catches a controller that hangs.
constexpr uint32_t kCommandPollLimit = 5000u * (160000000u / 8u / 1000u);

// The CMD fields that belong to one command. send() clears them before setting new ones; other CMD
// bits keep their value.
constexpr uint32_t kCmdClearMask =
    SDMMC_CMD_CMDINDEX | SDMMC_CMD_WAITRESP | SDMMC_CMD_CPSMEN | SDMMC_CMD_CMDSTOP;

// Starts a command and returns without waiting. ARG goes first because the CMD write with CPSMEN
// launches the command with whatever ARG then holds. `wait_response` and `extra` are already in
// CMD bit positions.
void send(SdmmcRegs* regs, uint32_t index, uint32_t argument, uint32_t wait_response,
          uint32_t extra = 0) {
    regs->ARG.write(argument);
    // Without the clearing, old and new fields would merge: index 13 followed by 18 would go out
    // as 31.
    const uint32_t cmd = regs->CMD.read();
    regs->CMD.write((cmd & ~kCmdClearMask) | (index & SDMMC_CMD_CMDINDEX) | wait_response |
                    SDMMC_CMD_CPSMEN | extra);
}

// Waits for one of `flags`; returns the status, or 0 when the command never ended.
uint32_t wait_for(SdmmcRegs* regs, uint32_t flags) {
    // The limit counts polls, not time: 5000 * 20000 = 100,000,000 reads of STA.
    ll::PollDeadline limit = ll::poll_deadline_iterations(kCommandPollLimit);
    uint32_t sta = 0;
    // A flag alone is not enough: the command path must also be idle, so the next command cannot
    // start while this one is still active.
    const auto ended = [flags](uint32_t value) {
        return (value & flags) != 0 && (value & SDMMC_STA_CPSMACT) == 0;
    };
    // A successful poll has at least one of `flags` set, so 0 can only mean that the limit ran
    // out.
    return ll::poll(regs->STA, ended, limit, &sta) ? sta : 0;
}

// For commands without a response, where CMDSENT is the only sign of the end. Clearing the flags
// keeps the next wait from seeing a stale one.
uint32_t wait_sent(SdmmcRegs* regs) {
    if (wait_for(regs, SDMMC_STA_CMDSENT) == 0) return SDMMC_ERROR_TIMEOUT;
    regs->ICR.write(SDMMC_STATIC_CMD_FLAGS);
    return SDMMC_ERROR_NONE;
}

// Common part of every response check: time-out, CRC (unless the response
// carries none) and, for short responses with an index, the echoed index.
uint32_t wait_response(SdmmcRegs* regs, uint32_t index, bool check_crc, bool check_index) {
    const uint32_t sta =
        wait_for(regs, SDMMC_STA_CCRCFAIL | SDMMC_STA_CMDREND | SDMMC_STA_CTIMEOUT);
    if (sta == 0) return SDMMC_ERROR_TIMEOUT;
    // The failure paths clear just their own flag and return before the response registers are
    // read, as those hold no valid answer.
    if (sta & SDMMC_STA_CTIMEOUT) {
        regs->ICR.write(SDMMC_STA_CTIMEOUT);
        return SDMMC_ERROR_CMD_RSP_TIMEOUT;
    }
    // With `check_crc` false, a CRC failure counts as a normal end, and the general clear below
    // removes its flag.
    if ((sta & SDMMC_STA_CCRCFAIL) && check_crc) {
        regs->ICR.write(SDMMC_STA_CCRCFAIL);
        return SDMMC_ERROR_CMD_CRC_FAIL;
    }
    regs->ICR.write(SDMMC_STATIC_CMD_FLAGS);
    // An answer to a different command is reported with the same code as a CRC failure.
    if (check_index && (regs->RESPCMD.read() & 0x3Fu) != index) return SDMMC_ERROR_CMD_CRC_FAIL;
    return SDMMC_ERROR_NONE;
}

// Card status error bits (R1) and the error each stands for, most serious first.
struct StatusBit {
    uint32_t bit;
    uint32_t error;
};
// The order decides the result, since the first match wins: with bits 31 and 22 both set, the
// caller gets SDMMC_ERROR_ADDR_OUT_OF_RANGE.
constexpr StatusBit kStatusErrors[] = {
    {1u << 31, SDMMC_ERROR_ADDR_OUT_OF_RANGE},
    {1u << 30, SDMMC_ERROR_ADDR_MISALIGNED},
    {1u << 29, SDMMC_ERROR_BLOCK_LEN_ERR},
    {1u << 28, SDMMC_ERROR_ERASE_SEQ_ERR},
    {1u << 27, SDMMC_ERROR_BAD_ERASE_PARAM},
    {1u << 26, SDMMC_ERROR_WRITE_PROT_VIOLATION},
    {1u << 24, SDMMC_ERROR_LOCK_UNLOCK_FAILED},
    {1u << 23, SDMMC_ERROR_COM_CRC_FAILED},
    {1u << 22, SDMMC_ERROR_ILLEGAL_CMD},
    {1u << 21, SDMMC_ERROR_CARD_ECC_FAILED},
    {1u << 20, SDMMC_ERROR_CC_ERR},
    {1u << 18, SDMMC_ERROR_STREAM_READ_UNDERRUN},
    {1u << 17, SDMMC_ERROR_STREAM_WRITE_OVERRUN},
    {1u << 16, SDMMC_ERROR_CID_CSD_OVERWRITE},
    {1u << 15, SDMMC_ERROR_WP_ERASE_SKIP},
    {1u << 14, SDMMC_ERROR_CARD_ECC_DISABLED},
    {1u << 13, SDMMC_ERROR_ERASE_RESET},
    {1u << 3, SDMMC_ERROR_AKE_SEQ_ERR},
};
// Covers every bit of the table plus bit 19, which has no entry. Bit 25 is left out: it reports a
// locked card, which is a state and not an error.
constexpr uint32_t kStatusErrorMask = 0xFDFFE008u;

// Transport errors come first; the card's own status in RESP1 is examined only after the response
// arrived intact.
uint32_t response_r1(SdmmcRegs* regs, uint32_t index) {
    const uint32_t error = wait_response(regs, index, true, true);
    if (error != SDMMC_ERROR_NONE) return error;
    const uint32_t status = regs->RESP1.read();
    if ((status & kStatusErrorMask) == 0) return SDMMC_ERROR_NONE;
    for (const StatusBit& s : kStatusErrors) {
        if (status & s.bit) return s.error;
    }
    // Reached when bit 19 is the only error bit set.
    return SDMMC_ERROR_GENERAL_UNKNOWN_ERR;
}

// A long response carries a CRC but no command index, so only the CRC is checked.
uint32_t response_r2(SdmmcRegs* regs) { return wait_response(regs, 0, true, false); }

// This response has neither a CRC nor an index, so only a time-out can fail it.
uint32_t response_r3(SdmmcRegs* regs) { return wait_response(regs, 0, false, false); }

// The response holds the card's relative address in the upper 16 bits and a short status in the
// lower. `*rca` is written only on success.
uint32_t response_r6(SdmmcRegs* regs, uint32_t index, uint16_t* rca) {
    const uint32_t error = wait_response(regs, index, true, true);
    if (error != SDMMC_ERROR_NONE) return error;
    const uint32_t r6 = regs->RESP1.read();
    // Bits 15, 14 and 13 are the error bits. A response of 0x12340500 has none of them set and
    // gives the address 0x1234.
    if ((r6 & 0xE000u) == 0) {
        *rca = static_cast<uint16_t>(r6 >> 16);
        return SDMMC_ERROR_NONE;
    }
    if (r6 & 0x8000u) return SDMMC_ERROR_COM_CRC_FAILED;
    if (r6 & 0x4000u) return SDMMC_ERROR_ILLEGAL_CMD;
    return SDMMC_ERROR_GENERAL_UNKNOWN_ERR;
}

// Checks the CRC and the echoed index 8. The echoed voltage and pattern stay in RESP1, where
// SDMMC_GetResponse(regs, 1) reads them.
uint32_t response_r7(SdmmcRegs* regs) { return wait_response(regs, 8, true, true); }

// Blocks until the command has ended. Success means the card accepted it, not that any data
// transfer it began is complete.
uint32_t r1_command(SdmmcRegs* regs, uint32_t index, uint32_t argument) {
    send(regs, index, argument, SDMMC_CMD_WAITRESP_SHORT);
    return response_r1(regs, index);
}

}  // namespace

// Fields other than the divider must already be in CLKCR position. The whole register is replaced,
// so settings made earlier are lost.
void SDMMC_Init(SdmmcRegs* regs, const SdmmcInit& init) {
    const uint32_t value = init.clock_edge | init.clock_power_save | init.bus_wide |
                           init.hw_flow_control | (init.clock_div & SDMMC_CLKCR_CLKDIV);
    // DDR and bus speed start cleared; the driver sets them after the clock.
    regs->CLKCR.write(value);
}

void SDMMC_PowerState_ON(SdmmcRegs* regs) { regs->POWER.write(SDMMC_POWER_ON); }

void SDMMC_PowerState_OFF(SdmmcRegs* regs) { regs->POWER.write(SDMMC_POWER_OFF); }

uint32_t SDMMC_GetPowerState(SdmmcRegs* regs) { return regs->POWER.read() & SDMMC_POWER_PWRCTRL; }

// DCTRL comes last because DTEN starts the data path, which needs the time-out and length in
// place.
void SDMMC_ConfigData(SdmmcRegs* regs, const SdmmcData& data) {
    regs->DTIMER.write(data.data_timeout);
    // DLEN takes 25 bits, at most 33,554,431 bytes; higher bits are dropped.
    regs->DLEN.write(data.data_length & 0x1FFFFFFu);
    // `block_size` is the exponent of two, not a byte count: 9 selects 512-byte blocks.
    uint32_t dctrl = (data.block_size << SDMMC_DCTRL_DBLOCKSIZE_SHIFT) & SDMMC_DCTRL_DBLOCKSIZE;
    if (data.to_host) dctrl |= SDMMC_DCTRL_DTDIR;
    if (data.enable_now) dctrl |= SDMMC_DCTRL_DTEN;
    regs->DCTRL.write(dctrl);
}

uint32_t SDMMC_ReadFIFO(SdmmcRegs* regs) { return regs->FIFO.read(); }

// A short response is in register 1 alone; a long one fills 1 to 4, most significant word first.
// Any other number gives 0.
uint32_t SDMMC_GetResponse(SdmmcRegs* regs, uint32_t which) {
    switch (which) {
        case 1:
            return regs->RESP1.read();
        case 2:
            return regs->RESP2.read();
        case 3:
            return regs->RESP3.read();
        case 4:
            return regs->RESP4.read();
        default:
            return 0;
    }
}

uint32_t SDMMC_CmdGoIdleState(SdmmcRegs* regs) {
    send(regs, 0, 0, SDMMC_CMD_WAITRESP_NONE);
    return wait_sent(regs);
}

// The card's operating conditions are left in RESP1. Success here does not mean the card has
// finished powering up, which bit 31 of that word tells.
uint32_t SDMMC_CmdOpCondition(SdmmcRegs* regs, uint32_t argument) {
    send(regs, 1, argument, SDMMC_CMD_WAITRESP_SHORT_NOCRC);
    return response_r3(regs);
}

uint32_t SDMMC_CmdSendCID(SdmmcRegs* regs) {
    send(regs, 2, 0, SDMMC_CMD_WAITRESP_LONG);
    return response_r2(regs);
}

// An SD card picks its own address and reports it, whereas SDMMC_CmdSetRelAddMmc below assigns one
// to an MMC device.
uint32_t SDMMC_CmdSetRelAdd(SdmmcRegs* regs, uint16_t* rca) {
    send(regs, 3, 0, SDMMC_CMD_WAITRESP_SHORT);
    return response_r6(regs, 3, rca);
}

uint32_t SDMMC_CmdSetRelAddMmc(SdmmcRegs* regs, uint16_t rca) {
    return r1_command(regs, 3, uint32_t{rca} << 16);
}

uint32_t SDMMC_CmdSwitch(SdmmcRegs* regs, uint32_t argument) {
    return r1_command(regs, 6, argument);
}

// `address` is the relative address already shifted into the upper 16 bits.
uint32_t SDMMC_CmdSelDesel(SdmmcRegs* regs, uint32_t address) {
    return r1_command(regs, 7, address);
}

uint32_t SDMMC_CmdOperCond(SdmmcRegs* regs) {
    // 2.7-3.6 V and the check pattern 0xAA.
    send(regs, 8, 0x1AAu, SDMMC_CMD_WAITRESP_SHORT);
    return response_r7(regs);
}

// Shares index 8 with SDMMC_CmdOperCond, but an MMC device reads it as a request for its extended
// CSD block and answers with R1.
uint32_t SDMMC_CmdSendEXTCSD(SdmmcRegs* regs, uint32_t argument) {
    return r1_command(regs, 8, argument);
}

uint32_t SDMMC_CmdSendCSD(SdmmcRegs* regs, uint32_t argument) {
    send(regs, 9, argument, SDMMC_CMD_WAITRESP_LONG);
    return response_r2(regs);
}

uint32_t SDMMC_CmdStopTransfer(SdmmcRegs* regs) {
    // The stop bit makes the controller end its data path with this command.
    send(regs, 12, 0, SDMMC_CMD_WAITRESP_SHORT, SDMMC_CMD_CMDSTOP);
    const uint32_t error = response_r1(regs, 12);
    // The stop bit is removed whether or not the command succeeded, and the result is kept in
    // `error` beforehand.
    regs->CMD.write(regs->CMD.read() & ~SDMMC_CMD_CMDSTOP);
    return error;
}

uint32_t SDMMC_CmdSendStatus(SdmmcRegs* regs, uint32_t argument) {
    return r1_command(regs, 13, argument);
}

uint32_t SDMMC_CmdBlockLength(SdmmcRegs* regs, uint32_t block_size) {
    return r1_command(regs, 16, block_size);
}

// `address` is passed on unchanged: standard-capacity SD cards count it in bytes, high-capacity
// ones in 512-byte blocks.
uint32_t SDMMC_CmdReadSingleBlock(SdmmcRegs* regs, uint32_t address) {
    return r1_command(regs, 17, address);
}

uint32_t SDMMC_CmdReadMultiBlock(SdmmcRegs* regs, uint32_t address) {
    return r1_command(regs, 18, address);
}

uint32_t SDMMC_CmdWriteSingleBlock(SdmmcRegs* regs, uint32_t address) {
    return r1_command(regs, 24, address);
}

uint32_t SDMMC_CmdWriteMultiBlock(SdmmcRegs* regs, uint32_t address) {
    return r1_command(regs, 25, address);
}

// Makes the card take the next command as an application command. It must directly precede each of
// the functions below, with the card's shifted relative address as argument.
uint32_t SDMMC_CmdAppCommand(SdmmcRegs* regs, uint32_t argument) {
    return r1_command(regs, 55, argument);
}

// Index 6 without that prefix would be the switch command sent by SDMMC_CmdSwitch.
uint32_t SDMMC_CmdBusWidth(SdmmcRegs* regs, uint32_t bus_width) {
    return r1_command(regs, 6, bus_width);
}

uint32_t SDMMC_CmdStatusRegister(SdmmcRegs* regs) { return r1_command(regs, 13, 0); }

// Uses the response without CRC, so response_r3 must check it; response_r1 would treat the missing
// CRC as a failure.
uint32_t SDMMC_CmdAppOperCommand(SdmmcRegs* regs, uint32_t argument) {
    send(regs, 41, argument, SDMMC_CMD_WAITRESP_SHORT_NOCRC);
    return response_r3(regs);
}

// The response only acknowledges the request; the register's content follows on the data lines, so
// the data path has to be set up for it.
uint32_t SDMMC_CmdSendSCR(SdmmcRegs* regs) { return r1_command(regs, 51, 0); }
