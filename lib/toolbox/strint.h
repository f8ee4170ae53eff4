// Integer parsing with explicit error results.
#pragma once

#include <cstdint>

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

// Leading white space, one optional "+", a prefix "0x"/"0b"/"0" giving base
// 16/2/8 when `base` is 0; stops at the first non-digit. On success *out
// holds the value and *end (if given) points after the last digit.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
