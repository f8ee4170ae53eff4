// The formatter's conversions, flags and truncation.
#include <gtest/gtest.h>
#include <print/printf.h>
#include <sim/cpu.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_memory.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pure_stubs.h"

extern "C" const char __executable_start[];

namespace {

// Formats through the unattributed entry, so that conversions the host
// compiler does not know (%b) or would warn about can be exercised.
std::string fmt(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = toka_vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ(static_cast<size_t>(n), std::string(buffer).size()) << format;
    return buffer;
}

TEST(Formatter, Conversions) {
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {fmt("%d-%s", 42, "ab"), "42-ab"},
        {fmt("%i|%d", -7, INT32_MIN), "-7|-2147483648"},
        {fmt("%u", 4294967295U), "4294967295"},
        {fmt("%x %X", 0xbeefU, 0xbeefU), "beef BEEF"},
        {fmt("%o", 8U), "10"},
        {fmt("%b", 5U), "101"},
        {fmt("%c%c", 'o', 'k'), "ok"},
        {fmt("%%"), "%"},
        {fmt("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
        {fmt("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%.3d|%.0d|%5.3d", 7, 0, 7), "007||  007"},
        {fmt("%#x %#o %#b %#x", 255U, 8U, 5U, 0U), "0xff 010 0b101 0"},
        {fmt("%#08x", 255U), "0x0000ff"},
        {fmt("%*d|%-*d|%.*s", 4, 1, 3, 2, 2, "abc"), "   1|2  |ab"},
        {fmt("%.2s|%5s|%-4s|", "abc", "ab", "a"), "ab|   ab|a   |"},
        {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {fmt("%hhu %hu", 0x1FFU, 0x1FFFFU), "255 65535"},
        {fmt("%hhd", 0xFF), "-1"},
        {fmt("%lu %llu", 123456789UL, 18446744073709551615ULL), "123456789 18446744073709551615"},
        {fmt("%ld %lld", -5L, -9223372036854775807LL - 1), "-5 -9223372036854775808"},
        {fmt("%zu %jd %td", static_cast<size_t>(99), static_cast<intmax_t>(-3),
             static_cast<ptrdiff_t>(-4)),
         "99 -3 -4"},
        // No floating point: the letter is printed and no argument is taken.
        {fmt("%f", 1.5), "f"},
        {fmt("%e%g|%d", 7), "eg|7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(Formatter, PointerIsEightUpperCaseDigitsOfTheDeviceAddress) {
    memmgr_heap_reset();
    void* p = fw_malloc(8);
    EXPECT_EQ(fmt("%p", p), "200775C8");
    EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0x1AUL)), "0000001A");
    EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0x123456789ABCDEF0ULL)), "9ABCDEF0");
    EXPECT_EQ(fmt("[%10p]", reinterpret_cast<void*>(0xABUL)), "[  000000AB]");
    // Register blocks and the flash by their device addresses, the image's own
    // data by its place in the image loaded at the start of SRAM: the same in
    // every run of the same build.
    EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(sim_mmio_window() + 0xE000ED00U)), "E000ED00");
    EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(sim_mmio_window() + 0x08000000U)), "08000000");
    static const char in_image[] = "x";
    char expected[16];
    snprintf(
        expected, sizeof(expected), "%08X",
        static_cast<unsigned>(0x20000000U + (reinterpret_cast<uintptr_t>(in_image) -
                                             reinterpret_cast<uintptr_t>(__executable_start))));
    EXPECT_EQ(fmt("%p", in_image), expected);
    fw_free(p);
    memmgr_heap_reset();
}

TEST(Formatter, TruncatesAtCapacityAndReportsTheFullLength) {
    char buffer[6];
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(toka_snprintf(buffer, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'X');  // nothing past the capacity
    EXPECT_EQ(toka_snprintf(buffer, 1, "%d", 12345), 5);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'Y';
    EXPECT_EQ(toka_snprintf(buffer, 0, "%d", 12), 2);
    EXPECT_EQ(buffer[0], 'Y');
    // A format that ends inside a conversion stops there.
    EXPECT_EQ(fmt("ab%"), "ab");
}

TEST(Formatter, FirmwareEntryPoints) {
    char buffer[32];
    EXPECT_EQ(fw_sprintf(buffer, "%s=%d", "x", 3), 3);
    EXPECT_STREQ(buffer, "x=3");
    EXPECT_EQ(fw_snprintf(buffer, 3, "%u", 1234U), 4);
    EXPECT_STREQ(buffer, "12");
}

}  // namespace
