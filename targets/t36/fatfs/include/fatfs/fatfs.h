// The filesystem's disk glue on the device: the card behind the SD host is
// physical drive 0, whichever logical drive asks.
#pragma once

#include <cstdint>

// Registers the card driver for one logical unit and writes its drive path
// ("0:/" for the first registration, "1:/" for the second) into `path`,
// which holds at least 4 bytes.
void fatfs_init(char* path, uint8_t logical_unit_number);
