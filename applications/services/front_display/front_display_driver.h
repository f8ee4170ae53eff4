// The front LED matrix's driver: the chips' word stream goes out by DMA
// through OCTOSPI1 (D0 = SDI, D1 = LE, CLK = the chips' data clock).
//
// Each transfer starts in step with the scan (front_display_scan.h): at the
// first line of a pass, after a VSYNC while fewer than ten have been sent.
#pragma once

#include <cstdint>

typedef void (*FrontDisplayCallback)(void* context);

// Clears the state, builds the tables, sets up the port and its DMA channel,
// writes the configuration registers and sends one black frame, waited for.
// False when a transfer did not end within 20 ms (the driver is then to be
// de-initialised).
bool front_display_driver_init(uint8_t initial_brightness);
// Arms black frames every 5 ms until ten transfers have completed; the one
// still in flight when it returns turns the scan output on. False when 20
// arms were not enough.
bool front_display_driver_start(void);
// Encodes a 72 x 16 RGB888 frame and arms its transfer; returns at once.
void front_display_driver_send_frame(const uint8_t* frame_buf);
// Rebuilds the gamma table for 0..100 percent; the next encoded frame uses it.
void front_display_driver_set_brightness(uint8_t brightness);
// The callback of every transfer after the start-up ones.
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);
// Releases the DMA channel and the port. A driver that is not initialised is
// left alone.
void front_display_driver_deinit(void);

// Transfers completed since initialisation (counts up to 11).
uint32_t front_display_driver_refresh_count(void);
// VSYNC commands sent since initialisation (up to 10).
uint32_t front_display_driver_vsync_count(void);
