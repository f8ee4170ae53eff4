// The C library entry points the firmware brings for the device: number
// conversions (checked against the host's C library) and the generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

// The fw_ prefix keeps these C-linkage functions apart from the host's own, so one test can call
// both and use the host's result as the reference.
extern "C" double fw_strtod(const char* text, char** end);
extern "C" int fw_sscanf(const char* text, const char* format, ...);
extern "C" void fw_srand(unsigned int seed);
extern "C" int fw_rand(void);

namespace {

TEST(FirmwareLibc, StrtodReadsJsonNumbersAsTheHostDoes) {
    // The odd entries pin where parsing stops: "12.5xyz" ends after 4 characters, "1e" after 1
    // because its exponent has no digits, and "5." after 2.
    const char* const cases[] = {
        "0",
        "-0",
        "7",
        "-12",
        "3.25",
        "0.1",
        "1e3",
        "1E-3",
        "-2.5e+10",
        "123456789012345678",
        "1.7976931348623157e308",
        "2.2250738585072014e-308",
        "4.9e-324",
        "12.5xyz",
        " 42",
        "0.000001",
        "98765.4321",
        "1e",
        "5.",
    };
    for (const char* text : cases) {
        char* want_end = nullptr;
        char* got_end = nullptr;
        const double want = std::strtod(text, &want_end);
        const double got = fw_strtod(text, &got_end);
        EXPECT_EQ(got_end - text, want_end - text) << text;
        // Needed for "-0", because -0.0 and 0.0 compare equal.
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << text;
        if (want == 0.0) {
            EXPECT_EQ(got, 0.0) << text;
        } else {
            // At 4.9e-324 the neighbouring doubles differ by the whole value, so there this bound
            // demands an exact match.
            EXPECT_LE(std::fabs(got - want) / std::fabs(want), 2.3e-16)
                << text;  // one unit in the last place
        }
    }
}

TEST(FirmwareLibc, StrtodWithoutDigitsConsumesNothing) {
    for (const char* text : {"", "-", ".", "e5", "abc"}) {
        char* end = nullptr;
        EXPECT_EQ(fw_strtod(text, &end), 0.0) << text;
        // An unmoved end pointer is how a caller tells missing digits from a parsed zero.
        EXPECT_EQ(end, text) << text;
    }
}

TEST(FirmwareLibc, SscanfReadsBackOneNumber) {
    double value = 0;
    EXPECT_EQ(fw_sscanf("1.5e2", "%lg", &value), 1);
    EXPECT_EQ(value, 150.0);
    // The 7 shows that a failed match leaves the variable untouched.
    value = 7;
    EXPECT_EQ(fw_sscanf("x", "%lg", &value), 0);
    EXPECT_EQ(value, 7.0);
}

TEST(FirmwareLibc, RandRepeatsForASeed) {
    fw_srand(1234);
    const int a = fw_rand();
    const int b = fw_rand();
    fw_srand(1234);
    EXPECT_EQ(fw_rand(), a);
    EXPECT_EQ(fw_rand(), b);
    EXPECT_NE(a, b);
    EXPECT_GE(a, 0);
}

}  // namespace
