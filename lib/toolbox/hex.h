// Hexadecimal text to bytes.
#pragma once

#include <cstdint>

bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
bool hex_char_to_uint8(char hi, char low, uint8_t* value);
// Converts character pairs into consecutive bytes until the text ends, a
// pair is incomplete or not hexadecimal; true when the last pair converted.
bool hex_chars_to_uint8(const char* value_str, uint8_t* value);
