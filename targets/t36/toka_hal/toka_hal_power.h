// Power control of the board.
#pragma once

// Resets the whole device; does not return.
[[noreturn]] void toka_hal_power_reset(void);
