// Disk driver between the filesystem and the SD host: sector reads and
// writes become block transfers on the card.
#include <fat/fat_disk.h>
#include <fatfs/fatfs.h>
#include <toka/core/check.h>
#include <toka_hal/toka_hal_sdmmc.h>

namespace {

constexpr size_t kTransferTimeoutMs = 10000;
constexpr uint8_t kMaxDrivers = 2;
uint8_t registered_drivers = 0;

}  // namespace

void fatfs_init(char* path, uint8_t logical_unit_number) {
    (void)logical_unit_number;
    // The limit keeps the drive digit below to 0 or 1.
    toka_check(registered_drivers < kMaxDrivers);
    path[0] = (char)('0' + registered_drivers);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    registered_drivers++;
}

extern "C" {

// Does no card setup and reports success; whether a card is usable is answered by disk_status.
DSTATUS disk_initialize(BYTE pdrv) {
    (void)pdrv;
    return 0;
}

DSTATUS disk_status(BYTE pdrv) {
    (void)pdrv;
    return toka_hal_sd_alive() ? 0 : STA_NOINIT;
}

// Sector and count pass through unchanged as card blocks. Any driver error, a timeout included,
// becomes RES_ERROR.
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    (void)pdrv;
    return toka_hal_sdmmc_read_blocks(buff, sector, count, kTransferTimeoutMs) == TokaHalSdErrorNone
               ? RES_OK
               : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    (void)pdrv;
    return toka_hal_sdmmc_write_blocks(buff, sector, count, kTransferTimeoutMs) ==
                   TokaHalSdErrorNone
               ? RES_OK
               : RES_ERROR;
}

// The type behind buff depends on the command: LBA_t for the sector count, WORD for the sector
// size and DWORD for the block size. The caller must pass a matching object, as nothing here can
// check it.
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    if (disk_status(pdrv) & STA_NOINIT) return RES_NOTRDY;
    // Answered before buff is used, so a sync needs no buffer.
    if (cmd == CTRL_SYNC) return RES_OK;
    // Higher commands are turned away here, which leaves GET_BLOCK_SIZE for the default case.
    if (cmd > GET_BLOCK_SIZE) return RES_PARERR;
    TokaHalSdInfo info;
    if (toka_hal_sdmmc_get_card_info(&info) != TokaHalSdErrorNone) return RES_NOTRDY;
    switch (cmd) {
        case GET_SECTOR_COUNT:
            *static_cast<LBA_t*>(buff) = info.logical_block_count;
            break;
        case GET_SECTOR_SIZE:
            *static_cast<WORD*>(buff) = (WORD)info.logical_block_size;
            break;
        default:
            *static_cast<DWORD*>(buff) = info.logical_block_size;
            break;
    }
    return RES_OK;
}

}  // extern "C"
