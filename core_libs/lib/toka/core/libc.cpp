// C library entry points the firmware provides itself on the device, where
// newlib's would bring in its own heap and stdio: the pseudo-random generator
// (`srand`/`rand`, whose newlib state lives in the per-thread C library
// structure) and, for cJSON, the number conversions `strtod` and `sscanf`
// (newlib's strtod allocates from the C library's heap). On the host the
// build routes none of these here.
#include <toka/core/check.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

uint64_t rand_state = 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

double power_of_ten(int exponent) {
    double result = 1.0;
    double base = exponent < 0 ? 0.1 : 10.0;
    unsigned n = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    // Squaring keeps the number of roundings at about log2(n).
    while (n != 0) {
        if (n & 1u) result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}

}  // namespace

extern "C" void fw_srand(unsigned int seed) { rand_state = seed; }

// The same 64-bit linear congruential generator as newlib's.
extern "C" int fw_rand(void) {
    rand_state = rand_state * 6364136223846793005ull + 1;
    return static_cast<int>((rand_state >> 32) & 0x7FFFFFFF);
}

// Decimal numbers with an optional sign, fraction and exponent (what JSON
// numbers are); the first 19 significant digits count, so the result is
// within a few units in the last place of the exact value.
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
    double value = static_cast<double>(mantissa);
    if (exponent != 0 && mantissa != 0) {
        // Two steps keep 10^-exponent representable for the smallest numbers.
        if (exponent < -300) {
            value *= power_of_ten(-300);
            exponent += 300;
        }
        value = exponent < 0 ? value / power_of_ten(-exponent) : value * power_of_ten(exponent);
    }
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
