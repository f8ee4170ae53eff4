// The graphics library's file-system driver on the storage API: drive "C",
// a 5120-byte read cache per open file.
#pragma once

#include "lvgl.h"

// Opens the storage record and registers the driver.
void lv_storage_driver_init(void);

extern lv_fs_drv_t lv_storage_fs_driver;
