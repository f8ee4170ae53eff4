// The disk below the filesystem: plain functions that the linking program
// provides (the SD card glue on the device, an image file or memory on the
// host). Sectors are 512 bytes; `count` sectors move in one call.
#pragma once

#include "fat/fat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef BYTE DSTATUS;

#define STA_NOINIT 0x01
#define STA_NODISK 0x02
#define STA_PROTECT 0x04

typedef enum { RES_OK = 0, RES_ERROR = 1, RES_WRPRT = 2, RES_NOTRDY = 3, RES_PARERR = 4 } DRESULT;

// disk_ioctl commands: CTRL_SYNC (no data), GET_SECTOR_COUNT (LBA_t),
// GET_SECTOR_SIZE (WORD), GET_BLOCK_SIZE (DWORD, erase block in sectors).
#define CTRL_SYNC 0
#define GET_SECTOR_COUNT 1
#define GET_SECTOR_SIZE 2
#define GET_BLOCK_SIZE 3

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);

#ifdef __cplusplus
}
#endif
