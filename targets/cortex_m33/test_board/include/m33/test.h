// Our own small test runner for programs on the emulated board. Tests run one
// after another in the runner task (priority kRunnerPriority); each must leave
// no task or interrupt of its own behind. The run ends with the line
// "N passed, N failed" and exit status 0 only when nothing failed.
#pragma once

#include <cstdint>

namespace m33 {

inline constexpr uint32_t kRunnerPriority = 20;

struct TestCase {
    const char* name;
    void (*fn)();
    TestCase* next;
};
// Registers a test (from a static constructor, so the start-up code's
// constructor run is exercised too).
struct TestRegistrar {
    TestRegistrar(TestCase* test);
};

void expect_failed(const char* file, int line, const char* what);
void expect_eq_failed(const char* file, int line, const char* what, uint32_t got, uint32_t want);
// Ends the run as the current test's pass (for tests that end in a fault).
[[noreturn]] void finish_current_passed();

}  // namespace m33

#define M33_TEST(name)                                         \
    static void name();                                        \
    static m33::TestCase name##_case = {#name, name, nullptr}; \
    static m33::TestRegistrar name##_registrar(&name##_case);  \
    static void name()

#define M33_EXPECT(cond)                                            \
    do {                                                            \
        if (!(cond)) m33::expect_failed(__FILE__, __LINE__, #cond); \
    } while (0)

#define M33_EXPECT_EQ(got, want)                                                \
    do {                                                                        \
        uint32_t m33_got = static_cast<uint32_t>(got);                          \
        uint32_t m33_want = static_cast<uint32_t>(want);                        \
        if (m33_got != m33_want)                                                \
            m33::expect_eq_failed(__FILE__, __LINE__, #got, m33_got, m33_want); \
    } while (0)
