// Bring-up of the hardware layer.
#pragma once

// Before the kernel starts, from main.
void toka_hal_init_early(void);
// Undoes the early start-up before a jump to another image (the DFU
// bootloader).
void toka_hal_deinit_early(void);
// From the first thread.
void toka_hal_init(void);
