/*
 * Reads an unsigned number from left to right: white space, sign, prefix, then digits. Errors
 * return before *out and *end are written, so the caller's values survive a failed parse.
 */
#include <toka/core/check.h>
#include <toolbox/strint.h>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any allowed base, so other characters, the terminating zero included, end the
    // digit loop.
    return 99;
}

}  // namespace

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    toka_check(str != nullptr && out != nullptr);
    const char* p = str;
    while (is_space(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        if (*p == '+' || *p == '-') return StrintParseSignError;
    }
    // A minus is refused even before a zero.
    if (negative) return StrintParseSignError;

    uint8_t inferred = 10;
    bool leading_zero = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        inferred = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        inferred = 2;
        p += 2;
    } else if (p[0] == '0') {
        inferred = 8;
        // This zero is itself a digit, so "0" alone is valid, while "0x" without digits is absent.
        leading_zero = true;
        p += 1;
    }
    if (base == 0) base = inferred;
    toka_check(base >= 2 && base <= 36);

    uint64_t value = 0;
    const char* digits = p;
    for (; digit_value(*p) < base; p++) {
        value = value * base + static_cast<uint64_t>(digit_value(*p));
        // Checking after each digit keeps the 64-bit product from overflowing.
        if (value > UINT32_MAX) return StrintParseOverflowError;
    }
    if (p == digits && !leading_zero) return StrintParseAbsentError;
    *out = static_cast<uint32_t>(value);
    if (end != nullptr) *end = const_cast<char*>(p);
    return StrintParseNoError;
}
