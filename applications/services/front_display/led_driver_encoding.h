// Encoding of the front LED matrix's serial word stream: the nine LED driver
// chips take 16-bit words on two lines (SDI, LE), one clock per bit. This
// module turns a 72 x 16 RGB888 frame into that stream through three tables
// (pixel order, gamma and brightness, nibble spreading) and builds the
// configuration register writes. It touches no hardware.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t FRONT_DISPLAY_WIDTH = 72;
inline constexpr size_t FRONT_DISPLAY_HEIGHT = 16;
inline constexpr size_t FRONT_DISPLAY_PIXELS = FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT;
// A frame in the GUI's RGB888 layout: blue, green, red; row by row, top row first.
inline constexpr size_t FRONT_DISPLAY_FRAME_BYTES = FRONT_DISPLAY_PIXELS * 3;

// An all-black frame, shared by the driver's start-up and the service's sleep.
extern const uint8_t front_display_black_frame[FRONT_DISPLAY_FRAME_BYTES];
// One 16-bit word is 16 clock cycles, 4 cycles a byte.
inline constexpr size_t LED_DRIVER_WORD_BYTES = 4;
inline constexpr size_t LED_DRIVER_CHIPS = 9;
// A data-latch group: one word per chip (three pixels, three colours each).
inline constexpr size_t LED_DRIVER_GROUP_BYTES = LED_DRIVER_CHIPS * LED_DRIVER_WORD_BYTES;
inline constexpr size_t LED_DRIVER_FRAME_BYTES = FRONT_DISPLAY_FRAME_BYTES * LED_DRIVER_WORD_BYTES;
// A register write: the pre-active word, then one word per chip.
inline constexpr size_t LED_DRIVER_REG_WRITE_BYTES = (1 + LED_DRIVER_CHIPS) * LED_DRIVER_WORD_BYTES;
inline constexpr size_t FRONT_DISPLAY_GAMMA_ENTRIES = 256;

// The command of a word is the number of clock cycles LE is high at its end.
enum LedDriverCommand : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
};

// The VSYNC command on its own: one byte, LE high for three cycles.
inline constexpr uint8_t LED_DRIVER_VSYNC_BYTE = 0xA8;

// Frame pixel index (y * 72 + x) of each of the 1152 stream positions.
void front_display_index_lut_generate(uint16_t index_lut[FRONT_DISPLAY_PIXELS]);

// PWM value of each 8-bit channel value at `brightness` percent (clamped to
// 100): all zero at 0, else ceil(B * 65535 / 100 * (v / 255)^g) with g rising
// from 2.5 to 2.8 with the brightness; single-precision.
void front_display_gamma_lut_generate(uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES],
                                      uint8_t brightness);

// Writes one word (data most significant bit first, LE high in the last
// `command` cycles) into 4 bytes.
void led_driver_encode_word(uint8_t out[LED_DRIVER_WORD_BYTES], uint16_t data,
                            LedDriverCommand command);

// Encodes a whole frame: three words per pixel in stream order, a data latch
// on the last word of every nine.
void led_driver_encode_frame(uint8_t out[LED_DRIVER_FRAME_BYTES],
                             const uint8_t frame[FRONT_DISPLAY_FRAME_BYTES],
                             const uint16_t index_lut[FRONT_DISPLAY_PIXELS],
                             const uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_ENTRIES]);

// Builds a register write: pre-active, then blue, green, red three times, the
// command on the last word only.
void led_driver_encode_reg_write(uint8_t out[LED_DRIVER_REG_WRITE_BYTES], LedDriverCommand command,
                                 uint16_t red, uint16_t green, uint16_t blue);
