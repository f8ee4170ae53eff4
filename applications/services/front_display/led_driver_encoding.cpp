/*
 * Computes the bytes that the LED driver sends. Two tables are built ahead: the frame pixel for
 * each stream position and the 16-bit level for each channel value. Frame encoding looks up both
 * and packs the levels into words; register writes use the same packing and add a command on LE.
 * Each output byte holds four clock cycles, the earliest in its top two bits, with SDI on the even
 * bit and LE on the odd one.
 */
#include "front_display/led_driver_encoding.h"

#include <cmath>
#include <cstring>

namespace {

// Data nibble d3 d2 d1 d0 on the SDI bits (6, 4, 2, 0) of one byte.
constexpr uint8_t kSpread[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                 0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

constexpr float kGamma = 2.8f;
constexpr float kGammaLow = 2.5f;

// Assigns whole bytes and so clears the LE bits; a command has to be added afterwards. Nibble 0xA,
// for example, becomes 0x44.
inline void put_data(uint8_t* out, uint16_t data) {
    out[0] = kSpread[(data >> 12) & 0xF];
    out[1] = kSpread[(data >> 8) & 0xF];
    out[2] = kSpread[(data >> 4) & 0xF];
    out[3] = kSpread[data & 0xF];
}

}  // namespace

const uint8_t front_display_black_frame[FRONT_DISPLAY_FRAME_BYTES] = {};

void front_display_index_lut_generate(uint16_t index_lut[FRONT_DISPLAY_PIXELS]) {
    for (uint32_t t = 0; t < FRONT_DISPLAY_PIXELS; t++) {
        const uint32_t line = t / 48;
        const uint32_t output = (t / 3) % 16;
        const uint32_t group = t % 3;
        const uint32_t x = line + 48 - 24 * group;
        // Outputs 0..7 drive rows 15 down to 8, outputs 8..15 rows 0 up to 7.
        const uint32_t y = output >= 8 ? output - 8 : 15 - output;
        index_lut[t] = static_cast<uint16_t>(y * FRONT_DISPLAY_WIDTH + x);
    }
}

void front_display_gamma_lut_generate(uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES],
                                      uint8_t brightness) {
    const uint32_t b = brightness > 100 ? 100 : brightness;
    if (b == 0) {
        memset(gamma_lut, 0, FRONT_DISPLAY_GAMMA_ENTRIES * sizeof(uint16_t));
        return;
    }
    const float bf = static_cast<float>(b);
    // At 50 percent the exponent is 2.65 and the scale 32767.5, so value 255 becomes 32768.
    const float exponent = kGammaLow + bf * (kGamma - kGammaLow) / 100.0f;
    const float scale = bf * 65535.0f / 100.0f;
    for (uint32_t v = 0; v < FRONT_DISPLAY_GAMMA_ENTRIES; v++) {
        const float level = std::pow(static_cast<float>(v) / 255.0f, exponent);
        // Rounding up keeps dim channels lit: at 100 percent, value 1 computes to about 0.01 and
        // is stored as 1, while 0 stays 0.
        const float value = std::ceil(scale * level);
        gamma_lut[v] = static_cast<uint16_t>(value > 65535.0f ? 65535.0f : value);
    }
}

void led_driver_encode_word(uint8_t out[LED_DRIVER_WORD_BYTES], uint16_t data,
                            LedDriverCommand command) {
    put_data(out, data);
    // LE bits 1, 3, 5, 7 of the word's bytes, counting back from the last cycle.
    for (uint32_t i = 0; i < command && i < 16; i++) {
        // Command 4 turns the last byte's LE bits into 0xAA; command 14 fills the last three bytes
        // and adds 0x0A to the first.
        out[3 - i / 4] |= static_cast<uint8_t>(0x02u << (2 * (i % 4)));
    }
}

void led_driver_encode_frame(uint8_t out[LED_DRIVER_FRAME_BYTES],
                             const uint8_t frame[FRONT_DISPLAY_FRAME_BYTES],
                             const uint16_t index_lut[FRONT_DISPLAY_PIXELS],
                             const uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES]) {
    uint8_t* p = out;
    for (uint32_t t = 0; t < FRONT_DISPLAY_PIXELS; t++, p += 3 * LED_DRIVER_WORD_BYTES) {
        const uint8_t* px = frame + 3u * index_lut[t];
        // A shortcut for black pixels: entry 0 of the gamma table is 0 at any brightness, so the
        // result is the same.
        if ((px[0] | px[1] | px[2]) == 0) {
            memset(p, 0, 3 * LED_DRIVER_WORD_BYTES);
        } else {
            put_data(p, gamma_lut[px[0]]);
            put_data(p + 4, gamma_lut[px[1]]);
            put_data(p + 8, gamma_lut[px[2]]);
        }
        if (t % 3 == 2) {
            p[11] |= 0x02;  // data latch: LE high in the group's last cycle
        }
    }
}

void led_driver_encode_reg_write(uint8_t out[LED_DRIVER_REG_WRITE_BYTES], LedDriverCommand command,
                                 uint16_t red, uint16_t green, uint16_t blue) {
    led_driver_encode_word(out, 0, LedDriverCmdPreactive);
    const uint16_t values[3] = {blue, green, red};
    for (uint32_t w = 0; w < LED_DRIVER_CHIPS; w++) {
        // The ninth word, w = 8, is a red one and alone carries the command.
        const LedDriverCommand cmd = w == LED_DRIVER_CHIPS - 1 ? command : LedDriverCmdNone;
        led_driver_encode_word(out + LED_DRIVER_WORD_BYTES * (1 + w), values[w % 3], cmd);
    }
}
