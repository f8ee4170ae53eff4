// C library entry points the firmware provides itself on the device, where
// newlib's would bring in its own heap and stdio: the pseudo-random generator
// (`srand`/`rand`, whose newlib state lives in the per-thread C library
// structure) and, for cJSON, the number conversions `strtod` and `sscanf`
// (newlib's strtod allocates from the C library's heap). On the host the
// build routes none of these here.
#include <toka/core/check.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

uint64_t rand_state = 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// mantissa * 10^exponent, with a 64-bit binary mantissa carried through the
// scaling (each step loses at most one unit in 2^64) and one final rounding
// to double: a result within half a unit in the last place plus that.
double scale_decimal(uint64_t mantissa, int exponent) {
    uint64_t m = mantissa;
    int binary = 0;
    while ((m >> 63) == 0) {
        m <<= 1;
        --binary;
    }
    for (; exponent > 0; --exponent) {
        // m * 10 as a 96-bit number hi:lo, then shifted back into 64 bits.
        const uint64_t lo = (m & 0xFFFFFFFFu) * 10;
        const uint64_t hi = (m >> 32) * 10 + (lo >> 32);
        int shift = 0;
        while ((hi >> (32 + shift)) != 0) ++shift;
        m = (hi << (32 - shift)) | ((lo & 0xFFFFFFFFu) >> shift);
        binary += shift;
        if (binary > 1100) return INFINITY;
    }
    for (; exponent < 0; ++exponent) {
        // m / 10 with the remainder's bits kept while normalising again.
        uint64_t q = m / 10;
        uint64_t r = m % 10;
        while ((q >> 63) == 0) {
            r <<= 1;
            q = (q << 1) | (r >= 10 ? 1 : 0);
            if (r >= 10) r -= 10;
            --binary;
        }
        m = q;
        if (binary < -1200) return 0.0;
    }
    return std::ldexp(static_cast<double>(m), binary);
}

}  // namespace

extern "C" void fw_srand(unsigned int seed) { rand_state = seed; }

// The same 64-bit linear congruential generator as newlib's.
extern "C" int fw_rand(void) {
    rand_state = rand_state * 6364136223846793005ull + 1;
    return static_cast<int>((rand_state >> 32) & 0x7FFFFFFF);
}

// Decimal numbers with an optional sign, fraction and exponent (what JSON
// numbers are); the first 19 significant digits count.
extern "C" double fw_strtod(const char* text, char** end) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    bool any = false;
    for (; is_digit(*p); ++p, any = true) {
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            if (mantissa != 0) ++digits;
        } else {
            ++exponent;
        }
    }
    if (*p == '.') {
        ++p;
        for (; is_digit(*p); ++p, any = true) {
            if (digits < 19) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
                if (mantissa != 0) ++digits;
                --exponent;
            }
        }
    }
    if (!any) {
        if (end != nullptr) *end = const_cast<char*>(text);
        return 0.0;
    }
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        bool exp_negative = false;
        if (*q == '+' || *q == '-') exp_negative = *q++ == '-';
        if (is_digit(*q)) {
            int e = 0;
            for (; is_digit(*q); ++q) {
                if (e < 10000) e = e * 10 + (*q - '0');
            }
            exponent += exp_negative ? -e : e;
            p = q;
        }
    }
    if (end != nullptr) *end = const_cast<char*>(p);
    const double value = mantissa == 0 ? 0.0 : scale_decimal(mantissa, exponent);
    return negative ? -value : value;
}

// The one conversion cJSON reads back with: "%lg". Any other format is a
// fatal check.
extern "C" int fw_sscanf(const char* text, const char* format, ...) {
    toka_check(std::strcmp(format, "%lg") == 0);
    va_list args;
    va_start(args, format);
    double* out = va_arg(args, double*);
    va_end(args);
    char* end = nullptr;
    double value = fw_strtod(text, &end);
    if (end == text) return 0;
    *out = value;
    return 1;
}
