// SPI bus 1 (SPI1) and the back display's handle on it, with its preset.
#pragma once

#include <toka_hal/toka_hal_spi.h>

extern TokaHalSpiBus toka_hal_spi_bus_1;
extern TokaHalSpiBusHandle toka_hal_spi_bus_handle_back_display;
// Master, transmit-only, 8-bit frames, clock idle high, second-edge phase
// (mode 3), software slave select, kernel clock / 2, MSB first, no CRC.
extern const TokaHalSpiBusCfg toka_hal_spi_preset_back_display;

// Init of bus 1 and of the back display's handle.
void toka_hal_spi_config_init_early(void);
// Logs "Init OK".
void toka_hal_spi_config_init(void);
