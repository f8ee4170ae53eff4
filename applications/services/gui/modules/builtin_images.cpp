// Generated from the pictures in the comments: one-bit indexed images.
#include "builtin_images.h"

//   111111111
//   100000001
//   101000101
//   100101001
//   100010001
//   100101001
//   101000101
//   100000001
//   111111111
static const uint8_t I_load_error_9x9_data[] = {
    0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0xff, 0xff, 0xff, 0x80, 0x80, 0x80, 0xa2,
    0x80, 0x94, 0x80, 0x88, 0x80, 0x94, 0x80, 0xa2, 0x80, 0x80, 0x80, 0xff, 0x80};
// One bit per pixel, with each row padded to whole bytes: 9 pixels take a stride of 2. An I1 image
// starts with a palette of two 4-byte colours, so the data is 8 + 9 x 2 = 26 bytes. Width, height,
// stride and data must change together. The animation player's fallback sizes its canvas from this
// header.
const lv_image_dsc_t I_load_error_9x9 = {{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, 0},
                                         sizeof(I_load_error_9x9_data),
                                         I_load_error_9x9_data,
                                         nullptr};

//   000001100000
//   000001100000
//   000001100000
//   000001100000
//   001001100100
//   000101101000
//   000011110000
//   000001100000
//   100000000001
//   100000000001
//   100000000001
//   111111111111
static const uint8_t I_install_back_12x12_data[] = {
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x06, 0x00, 0x06, 0x00, 0x06, 0x00, 0x06, 0x00,
    0x26, 0x40, 0x16, 0x80, 0x0f, 0x00, 0x06, 0x00, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0xff, 0xf0};
// 12 pixels also need a stride of 2, giving 8 + 12 x 2 = 32 bytes; the last 4 bits of each row are
// padding.
const lv_image_dsc_t I_install_back_12x12 = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 12, 12, 2, 0},
    sizeof(I_install_back_12x12_data),
    I_install_back_12x12_data,
    nullptr};

//   00111100
//   01100110
//   11100111
//   11100111
//   11100111
//   11111111
//   01100110
//   00111100
static const uint8_t I_error_front_8x8_data[] = {0x00, 0x00, 0x00, 0x00, 0x28, 0x28, 0xff, 0xff,
                                                 0x3c, 0x66, 0xe7, 0xe7, 0xe7, 0xff, 0x66, 0x3c};
// 8 pixels fill exactly one byte, so the stride is 1 and the data is 8 + 8 x 1 = 16 bytes.
const lv_image_dsc_t I_error_front_8x8 = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 8, 8, 1, 0},
    sizeof(I_error_front_8x8_data),
    I_error_front_8x8_data,
    nullptr};

//   00011111000
//   00100000100
//   01000000010
//   10010001001
//   10001010001
//   10000100001
//   10001010001
//   10010001001
//   01000000010
//   00100000100
//   00011111000
static const uint8_t I_error_back_11x11_data[] = {
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x00, 0x20, 0x80, 0x40, 0x40, 0x91,
    0x20, 0x8a, 0x20, 0x84, 0x20, 0x8a, 0x20, 0x91, 0x20, 0x40, 0x40, 0x20, 0x80, 0x1f, 0x00};
// 11 pixels take 2 bytes with 5 bits of padding, so the data is 8 + 11 x 2 = 30 bytes.
const lv_image_dsc_t I_error_back_11x11 = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 11, 11, 2, 0},
    sizeof(I_error_back_11x11_data),
    I_error_back_11x11_data,
    nullptr};
