// The front LED frame's encoding: a pixel that is not black is three table
// look-ups and three spread words, a black one a cleared group.
#include <front_display/led_driver_encoding.h>

#include "charge.h"

extern "C" void t36_cost_led_driver_encode_frame(
    uint8_t out[LED_DRIVER_FRAME_BYTES], const uint8_t frame[FRONT_DISPLAY_FRAME_BYTES],
    const uint16_t index_lut[FRONT_DISPLAY_PIXELS],
    const uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES]) {
    {
        sim::costs::Scope scope;
        led_driver_encode_frame(out, frame, index_lut, gamma_lut);
    }
    sim::costs::charge(SimRoutine::LedEncodeFrame,
                       sim_led_frame_units(frame, FRONT_DISPLAY_PIXELS));
}
