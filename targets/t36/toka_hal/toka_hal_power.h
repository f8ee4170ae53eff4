// Power control of the board.
#pragma once

// Resets the whole device; does not return.
[[noreturn]] void toka_hal_power_reset(void);

// Resets the SiWx917 Wi-Fi module: a 20 ms low pulse on its reset line, with
// its boot-select line held low (and 150 ms more to settle) when `to_dfu`
// asks for its bootloader. Thread context.
void toka_hal_power_reset_917(bool to_dfu);
