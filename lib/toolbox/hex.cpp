/*
 * Turns hexadecimal text into bytes in three layers: a digit to four bits, two digits to a byte,
 * and a string of pairs to consecutive bytes. Each layer reports bad input by returning false.
 */
#include <toka/core/check.h>
#include <toolbox/hex.h>

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    toka_check(nibble != nullptr);
    if (c >= '0' && c <= '9') {
        *nibble = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char hi, char low, uint8_t* value) {
    toka_check(value != nullptr);
    uint8_t h = 0, l = 0;
    if (!hex_char_to_hex_nibble(hi, &h) || !hex_char_to_hex_nibble(low, &l)) return false;
    *value = static_cast<uint8_t>(h << 4 | l);
    return true;
}

bool hex_chars_to_uint8(const char* value_str, uint8_t* value) {
    toka_check(value_str != nullptr && value != nullptr);
    bool last_ok = false;
    while (value_str[0] != '\0') {
        // An odd final digit fails here before it is converted. Bytes from earlier pairs stay
        // written, so "12G4" stores 0x12 and returns false.
        if (value_str[1] == '\0' || !hex_char_to_uint8(value_str[0], value_str[1], value)) {
            return false;
        }
        last_ok = true;
        value++;
        value_str += 2;
    }
    // Still false for empty text, where no pair was converted.
    return last_ok;
}
