// The system's printf-style formatter (no floating point).
//
// Flags "-+ #0", width and precision as digits or "*", length modifiers
// hh h l ll j z t, conversions d i u x X o b c s p %. "%p" prints the device
// address as exactly 8 upper-case hex digits. Any other conversion letter is
// written out as that letter and consumes no argument.
//
// Output is cut at size - 1 and always terminated (when size > 0); the result
// is the length the complete text would have.
#pragma once

#include <cstdarg>
#include <cstddef>

int toka_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int toka_snprintf(char* buffer, size_t size, const char* format, ...);

// What firmware calls to snprintf/vsnprintf/sprintf/vsprintf resolve to.
extern "C" {
int fw_snprintf(char* buffer, size_t size, const char* format, ...);
int fw_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int fw_sprintf(char* buffer, const char* format, ...);
int fw_vsprintf(char* buffer, const char* format, va_list args);
}
