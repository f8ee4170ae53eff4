// USB high-speed core: clocks, PHY, supply, core reset; left soft-disconnected.
#pragma once

// Failures are logged and leave USB unusable; start-up goes on.
void toka_hal_usb_init(void);
