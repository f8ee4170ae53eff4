// Bring-up of the hardware layer.
#pragma once

// Before the kernel starts, from main.
void toka_hal_init_early(void);
// From the first thread.
void toka_hal_init(void);
