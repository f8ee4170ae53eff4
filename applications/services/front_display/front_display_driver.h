// The front LED matrix's driver: the chips' word stream goes out by DMA
// through OCTOSPI1 (D0 = SDI, D1 = LE, CLK = the chips' data clock).
//
// Built so far: initialisation (tables, port, DMA channel, the five register
// writes, one black frame waited for), brightness, the transfer-done
// interrupt and de-initialisation. Not built yet: `front_display_driver_start`
// and `front_display_driver_send_frame`, which synchronise each transfer to
// the scan (its timer and circular DMA are not built either).
#pragma once

#include <cstdint>

typedef void (*FrontDisplayCallback)(void* context);

// Clears the state, builds the tables, sets up the port and its DMA channel,
// writes the configuration registers and sends one black frame, waited for.
void front_display_driver_init(uint8_t initial_brightness);
// Rebuilds the gamma table for 0..100 percent; the next encoded frame uses it.
void front_display_driver_set_brightness(uint8_t brightness);
// The callback of every transfer after the start-up ones.
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Releases the DMA channel and the port. A driver that is not initialised is
// left alone.
void front_display_driver_deinit(void);

// Transfers completed since initialisation (counts up to 11).
uint32_t front_display_driver_refresh_count(void);
