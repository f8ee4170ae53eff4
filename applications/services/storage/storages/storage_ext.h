// The card backend: both mount points served from the card's two FAT/exFAT
// partitions ("/bkp" = drive "0:/", "/ext" = drive "1:/").
#pragma once

#include "../storage_i.h"

void storage_ext_init(StorageData* storage, uint8_t logical_unit_number);
FS_Error storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
FS_Error storage_ext_mk_partititons(void);

// The filesystem's result mapped to the storage error codes.
FS_Error storage_ext_parse_error(int result);
