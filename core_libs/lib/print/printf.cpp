/*
 * Formats printf-style text into a caller's buffer, with integer, character, string and pointer
 * conversions and no floating point. The toka_ and fw_ entry points all end in toka_vsnprintf,
 * which hands a private copy of the argument list to the parser. The parser reads flags, width,
 * precision and length modifier in that order, fetches the matching argument and passes it to an
 * emitter. Every output byte goes through one bounded writer, which keeps counting after the
 * buffer is full, so the result is the length the whole text needs, without the terminator.
 */
#include <print/printf.h>
#include <toka/core/memmgr.h>

#include <cstdint>

namespace {

enum : uint32_t {
    FlagLeft = 1U << 0,
    FlagPlus = 1U << 1,
    FlagSpace = 1U << 2,
    FlagAlt = 1U << 3,
    FlagZero = 1U << 4,
    // Records that a precision was given, because an explicit 0 differs from none: the value 0
    // prints nothing with "%.0d" but "0" with "%d".
    FlagPrecision = 1U << 5,
    // Not a flag character of the format string: the parser sets it for "X", and "p" uses it as
    // well.
    FlagUpper = 1U << 6,
};

// Bounded writer: counts every byte, stores only those that fit before the
// terminator's place.
struct Out {
    char* buffer;
    size_t size;
    // Bytes produced so far, including those that did not fit, so it may exceed size.
    size_t length;

    void put(char c) {
        // Testing size for 0 first matters: size - 1 would wrap to the largest size_t and let
        // writes through.
        if (size != 0 && length < size - 1) {
            buffer[length] = c;
        }
        length++;
    }
    void pad(char c, size_t count) {
        for (size_t i = 0; i < count; i++) {
            put(c);
        }
    }
    // Must run once after the last put. With size 4 and 6 bytes produced, the terminator goes to
    // index 3 after three stored characters; with size 0 the buffer is not touched, so it may then
    // be null.
    void finish() {
        if (size != 0) {
            buffer[length < size - 1 ? length : size - 1] = '\0';
        }
    }
};

struct Conversion {
    uint32_t flags = 0;
    size_t width = 0;
    size_t precision = 0;
};

// Writes `text` of `length` bytes into a field of `conv.width`.
void emit_padded(Out& out, const Conversion& conv, const char* text, size_t length) {
    // Compare before subtracting, since the unsigned difference would wrap for text longer than
    // the field. Text is not cut to the width. Padding here is spaces even if the "0" flag was
    // given.
    size_t fill = conv.width > length ? conv.width - length : 0;
    if (!(conv.flags & FlagLeft)) {
        out.pad(' ', fill);
    }
    for (size_t i = 0; i < length; i++) {
        out.put(text[i]);
    }
    if (conv.flags & FlagLeft) {
        out.pad(' ', fill);
    }
}

// Takes the magnitude and the sign separately, so one routine serves signed and unsigned values.
// It works out the size of every part first, then prints spaces, sign, prefix, zeros and digits in
// that order.
void emit_integer(Out& out, Conversion conv, uint64_t value, bool negative, unsigned base) {
    // Base 2 is the longest case: 64 digits for a 64-bit value, which fits. Digits are stored
    // lowest first and printed backwards at the end.
    char digits[72];
    size_t count = 0;
    const char* alphabet = (conv.flags & FlagUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
    // Saved now because the loop below divides value down to 0. For the value 0 the loop stores no
    // digit; the usual "0" comes from the minimum of one digit, through zeros.
    const bool zero_value = value == 0;
    while (value != 0) {
        digits[count++] = alphabet[value % base];
        value /= base;
    }
    // Precision is the minimum number of digits; an explicit 0 prints no
    // digit for the value 0.
    size_t min_digits = (conv.flags & FlagPrecision) ? conv.precision : 1;
    if (zero_value && min_digits == 0) {
        count = 0;
    }
    size_t zeros = min_digits > count ? min_digits - count : 0;

    char sign = 0;
    if (negative) {
        sign = '-';
    } else if (base == 10 && (conv.flags & FlagPlus)) {
        sign = '+';
    } else if (base == 10 && (conv.flags & FlagSpace)) {
        sign = ' ';
    }
    const char* prefix = "";
    if (conv.flags & FlagAlt) {
        if (base == 16 && !zero_value) {
            prefix = (conv.flags & FlagUpper) ? "0X" : "0x";
        } else if (base == 2 && !zero_value) {
            prefix = "0b";
        } else if (base == 8 && zeros == 0 && (count == 0 || digits[count - 1] != '0')) {
            zeros = 1;
        }
    }
    size_t prefix_length = 0;
    while (prefix[prefix_length] != '\0') {
        prefix_length++;
    }
    size_t body = (sign ? 1 : 0) + prefix_length + zeros + count;
    size_t fill = conv.width > body ? conv.width - body : 0;
    // "0" pads with zeros after sign and prefix; ignored with "-" or a precision.
    bool zero_fill =
        (conv.flags & FlagZero) && !(conv.flags & FlagLeft) && !(conv.flags & FlagPrecision);
    // Turning the fill into zeros puts it behind the sign and prefix. "%08d" with -42 has a body
    // of 3, so the fill of 5 becomes zeros and the result is "-0000042".
    if (zero_fill) {
        zeros += fill;
        fill = 0;
    }
    if (!(conv.flags & FlagLeft)) {
        out.pad(' ', fill);
    }
    if (sign) {
        out.put(sign);
    }
    for (size_t i = 0; i < prefix_length; i++) {
        out.put(prefix[i]);
    }
    out.pad('0', zeros);
    while (count > 0) {
        out.put(digits[--count]);
    }
    if (conv.flags & FlagLeft) {
        out.pad(' ', fill);
    }
}

enum class Length { Int, Char, Short, Long, LongLong, Max, Size, Ptrdiff };

// The list is taken by reference so that each fetch advances the caller's position to the next
// argument.
int64_t fetch_signed(va_list& args, Length length) {
    switch (length) {
        case Length::Char:
            // Variadic calls promote char and short to int, so they must be read as int and
            // narrowed afterwards: "%hhd" with 200 prints -56.
            return static_cast<signed char>(va_arg(args, int));
        case Length::Short:
            return static_cast<short>(va_arg(args, int));
        case Length::Long:
            return va_arg(args, long);
        case Length::LongLong:
            return va_arg(args, long long);
        case Length::Max:
            return va_arg(args, intmax_t);
        case Length::Size:
            return static_cast<int64_t>(va_arg(args, size_t));
        case Length::Ptrdiff:
            return va_arg(args, ptrdiff_t);
        case Length::Int:
            break;
    }
    return va_arg(args, int);
}

uint64_t fetch_unsigned(va_list& args, Length length) {
    switch (length) {
        case Length::Char:
            // Narrowing drops the upper bits, so "%hhu" with 300 prints 44.
            return static_cast<unsigned char>(va_arg(args, unsigned int));
        case Length::Short:
            return static_cast<unsigned short>(va_arg(args, unsigned int));
        case Length::Long:
            return va_arg(args, unsigned long);
        case Length::LongLong:
            return va_arg(args, unsigned long long);
        case Length::Max:
            return va_arg(args, uintmax_t);
        case Length::Size:
            return va_arg(args, size_t);
        case Length::Ptrdiff:
            return static_cast<uint64_t>(va_arg(args, ptrdiff_t));
        case Length::Int:
            break;
    }
    return va_arg(args, unsigned int);
}

// Moves the caller's pointer past the digits and returns 0 if there are none, so a missing width
// means no padding and a bare "." means precision 0.
size_t parse_number(const char*& p) {
    size_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<size_t>(*p - '0');
        p++;
    }
    return value;
}

// Literal characters are copied; each "%" starts a fresh Conversion, so no flag or width carries
// over to the next one.
int format(Out& out, const char* format, va_list& args) {
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        p++;
        Conversion conv;
        // Flags may come in any order and repeat. A leading "0" is taken here, before the width is
        // parsed, so "%08d" gives the zero flag and width 8.
        for (bool more = true; more;) {
            switch (*p) {
                case '-':
                    conv.flags |= FlagLeft;
                    p++;
                    break;
                case '+':
                    conv.flags |= FlagPlus;
                    p++;
                    break;
                case ' ':
                    conv.flags |= FlagSpace;
                    p++;
                    break;
                case '#':
                    conv.flags |= FlagAlt;
                    p++;
                    break;
                case '0':
                    conv.flags |= FlagZero;
                    p++;
                    break;
                default:
                    more = false;
                    break;
            }
        }
        if (*p == '*') {
            int width = va_arg(args, int);
            // A negative width argument means left alignment: -6 acts like "%-6d". It is widened
            // to 64 bits before negation because the negative of INT_MIN does not fit in an int.
            if (width < 0) {
                conv.flags |= FlagLeft;
                conv.width = static_cast<size_t>(-static_cast<int64_t>(width));
            } else {
                conv.width = static_cast<size_t>(width);
            }
            p++;
        } else {
            conv.width = parse_number(p);
        }
        if (*p == '.') {
            p++;
            conv.flags |= FlagPrecision;
            if (*p == '*') {
                int precision = va_arg(args, int);
                if (precision < 0) {
                    // A negative precision argument counts as no precision at all, so the flag set
                    // above is taken back.
                    conv.flags &= ~static_cast<uint32_t>(FlagPrecision);
                } else {
                    conv.precision = static_cast<size_t>(precision);
                }
                p++;
            } else {
                conv.precision = parse_number(p);
            }
        }
        Length length = Length::Int;
        switch (*p) {
            case 'h':
                p++;
                length = Length::Short;
                if (*p == 'h') {
                    p++;
                    length = Length::Char;
                }
                break;
            case 'l':
                p++;
                length = Length::Long;
                if (*p == 'l') {
                    p++;
                    length = Length::LongLong;
                }
                break;
            case 'j':
                p++;
                length = Length::Max;
                break;
            case 'z':
                p++;
                length = Length::Size;
                break;
            case 't':
                p++;
                length = Length::Ptrdiff;
                break;
            default:
                break;
        }
        const char conversion = *p;
        // The format ended inside a conversion, as in "50%". Leaving the loop here keeps p from
        // stepping past the terminator, and finish still runs.
        if (conversion == '\0') {
            break;
        }
        p++;
        switch (conversion) {
            case 'd':
            case 'i': {
                int64_t value = fetch_signed(args, length);
                // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN,
                // whose signed negation would overflow.
                uint64_t magnitude =
                    value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                emit_integer(out, conv, magnitude, value < 0, 10);
                break;
            }
            case 'u':
                emit_integer(out, conv, fetch_unsigned(args, length), false, 10);
                break;
            case 'X':
                conv.flags |= FlagUpper;
                [[fallthrough]];
            case 'x':
                emit_integer(out, conv, fetch_unsigned(args, length), false, 16);
                break;
            case 'o':
                emit_integer(out, conv, fetch_unsigned(args, length), false, 8);
                break;
            case 'b':
                emit_integer(out, conv, fetch_unsigned(args, length), false, 2);
                break;
            case 'c': {
                char c = static_cast<char>(va_arg(args, int));
                // The length is passed explicitly, so a '\0' character is written and counted like
                // any other.
                emit_padded(out, conv, &c, 1);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) {
                    text = "(null)";
                }
                size_t text_length = 0;
                while (text[text_length] != '\0' &&
                       (!(conv.flags & FlagPrecision) || text_length < conv.precision)) {
                    text_length++;
                }
                emit_padded(out, conv, text, text_length);
                break;
            }
            case 'p': {
                // Only the width and "-" are taken from the format. The fixed precision gives at
                // least 8 uppercase digits without "0x", and also turns zero filling off, so a
                // wider field is filled with spaces.
                Conversion pointer_conversion;
                pointer_conversion.flags = FlagUpper | FlagPrecision | (conv.flags & FlagLeft);
                pointer_conversion.precision = 8;
                pointer_conversion.width = conv.width;
                emit_integer(out, pointer_conversion,
                             memmgr_device_address(va_arg(args, const void*)), false, 16);
                break;
            }
            case '%':
                out.put('%');
                break;
            default:
                // Unsupported conversions (floating point among them) print the
                // letter itself and take no argument.
                out.put(conversion);
                break;
        }
    }
    out.finish();
    return static_cast<int>(out.length);
}

}  // namespace

int toka_vsnprintf(char* buffer, size_t size, const char* fmt, va_list args) {
    Out out{buffer, size, 0};
    va_list copy;
    // Where va_list is an array type, a parameter of that type is really a pointer and cannot bind
    // to the va_list reference that format takes; a local copy can. The copy also leaves the
    // caller's list where it was.
    va_copy(copy, args);
    int result = format(out, fmt, copy);
    va_end(copy);
    return result;
}

int toka_snprintf(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = toka_vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return result;
}

extern "C" int fw_vsnprintf(char* buffer, size_t size, const char* fmt, va_list args) {
    return toka_vsnprintf(buffer, size, fmt, args);
}

extern "C" int fw_snprintf(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = toka_vsnprintf(buffer, size, fmt, args);
    va_end(args);
    return result;
}

// sprintf has no bound: the caller promises the buffer is large enough.
extern "C" int fw_vsprintf(char* buffer, const char* fmt, va_list args) {
    // With SIZE_MAX the writer's bound is never reached in practice, so nothing is cut and the
    // terminator follows the last character.
    return toka_vsnprintf(buffer, SIZE_MAX, fmt, args);
}

extern "C" int fw_sprintf(char* buffer, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int result = toka_vsnprintf(buffer, SIZE_MAX, fmt, args);
    va_end(args);
    return result;
}
