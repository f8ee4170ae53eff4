// The front display service: keeps the last frame the GUI drew and pushes it
// to the LED driver one transfer at a time, re-sends it when brightness or
// blanking change it, starts the panel once the power service reports the
// battery, and follows the panel's shared power-enable line. Published as the
// record "front_display"; all work happens on its own thread.
#pragma once

#include <cstdint>

#define RECORD_FRONT_DISPLAY "front_display"

typedef struct FrontDisplaySrv FrontDisplaySrv;

typedef struct {
    uint8_t val;  // percent
} FrontDisplayBrightness;

// Hands a 72 x 16 RGB888 frame (3456 bytes) to the service and returns once
// it has been copied. Not from an interrupt nor from the service's thread.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer);
void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness);
void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked);
void front_display_sleep_mode(FrontDisplaySrv* instance, bool sleep);

// The service thread's body.
int32_t front_display_srv(void* context);
