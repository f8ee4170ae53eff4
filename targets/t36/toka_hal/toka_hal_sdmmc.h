// SD card / eMMC host on SDMMC1: card identification, 4-bit bus set-up and
// 512-byte block transfers through the controller's internal DMA.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    TokaHalSdVersion1 = 0,
    TokaHalSdVersion2 = 1,
} TokaHalSdVersion;

typedef enum : uint8_t {
    TokaHalSdTypeSC = 0,    // standard capacity SD
    TokaHalSdTypeHCXC = 1,  // SDHC / SDXC
    TokaHalSdTypeMMCLowCapacity = 2,
    TokaHalSdTypeMMCHighCapacity = 3,
} TokaHalSdType;

typedef enum : uint8_t {
    TokaHalSdSpeedNormal = 0,
    TokaHalSdSpeedHigh = 1,
    TokaHalSdSpeedUltraHigh = 2,
} TokaHalSdSpeed;

// Identification record of the card.
typedef struct {
    uint32_t logical_block_count;  // capacity in 512-byte blocks
    uint32_t logical_block_size;   // always 512
    TokaHalSdVersion version;      // SD only: v2 when the card answered CMD8
    TokaHalSdType type;
    TokaHalSdSpeed speed;  // SD only
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;  // full year
} TokaHalSdInfo;

typedef enum {
    TokaHalSdErrorNone = 0,
    TokaHalSdErrorDataCrcFail = 1,
    TokaHalSdErrorDataTimeout = 2,
    TokaHalSdErrorTxUnderrun = 3,
    TokaHalSdErrorRxOverrun = 4,
    TokaHalSdErrorAddrMisaligned = 5,
    TokaHalSdErrorBlockLenErr = 6,
    TokaHalSdErrorEraseSeqErr = 7,
    TokaHalSdErrorBadEraseParam = 8,
    TokaHalSdErrorWriteProtViolation = 9,
    TokaHalSdErrorLockUnlockFailed = 10,
    TokaHalSdErrorComCrcFailed = 11,
    TokaHalSdErrorIllegalCmd = 12,
    TokaHalSdErrorCardEccFailed = 13,
    TokaHalSdErrorCcErr = 14,
    TokaHalSdErrorGeneralUnknownErr = 15,
    TokaHalSdErrorStreamReadUnderrun = 16,
    TokaHalSdErrorStreamWriteOverrun = 17,
    TokaHalSdErrorCidCsdOverwrite = 18,
    TokaHalSdErrorWpEraseSkip = 19,
    TokaHalSdErrorCardEccDisabled = 20,
    TokaHalSdErrorEraseReset = 21,
    TokaHalSdErrorAkeSeqErr = 22,
    TokaHalSdErrorInvalidVoltRange = 23,
    TokaHalSdErrorAddrOutOfRange = 24,
    TokaHalSdErrorRequestNotApplicable = 25,
    TokaHalSdErrorParam = 26,
    TokaHalSdErrorUnsupportedFeature = 27,
    TokaHalSdErrorBusy = 28,
    TokaHalSdErrorDma = 29,
    TokaHalSdErrorTimeout = 30,
    TokaHalSdErrorCardAbsent = 31,
    TokaHalSdErrorOther = 32,
} TokaHalSdError;

// With `have_rtos`, transfer completion is an event-flag object; without,
// a flags word that the waiter polls. The card is not alive afterwards.
void toka_hal_sdmmc_init(bool have_rtos);
// Powers up the controller and identifies the card (MMC first, then SD).
// The only call that makes the card alive.
TokaHalSdError toka_hal_sdmmc_init_card(void);
// `address` is the first 512-byte block, `count` the number of blocks;
// `timeout_ms` bounds each DMA chunk. A failure marks the card not alive.
TokaHalSdError toka_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count,
                                          size_t timeout_ms);
TokaHalSdError toka_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms);
// Copies the identification record; CardAbsent when the card is not alive.
TokaHalSdError toka_hal_sdmmc_get_card_info(TokaHalSdInfo* info);
bool toka_hal_sd_alive(void);

// Error word of the SDMMC command layer → TokaHalSdError.
TokaHalSdError toka_hal_sdmmc_translate_error(uint32_t error);
