// Log lines, levels, sinks and the raw output, on the virtual board.
#include <gtest/gtest.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>

#include "board_fixture.h"

namespace {

// Runs one service on the virtual board that exercises the log and stores what it sees in the
// global observed, because the checks are made only after boot returns. The service measures
// console and heap around a suppressed line, switches levels, and attaches a second sink for the
// raw output. It ends in a deliberate fatal check, so the expected outcome is a reset.
struct Observed {
    size_t console_before_hidden;
    size_t console_after_hidden;
    size_t heap_before_hidden;
    size_t heap_after_hidden;
    size_t minimum_before_hidden;
    size_t minimum_after_hidden;
    TokaLogLevel default_level;
    bool added_first;
    bool added_again;
    bool removed;
    bool removed_again;
    std::string second_sink;
} observed;

void second_sink(const uint8_t* data, size_t size, void* context) {
    // Uses the given size rather than looking for a terminator.
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int32_t logger(void*) {
    // Subtracting the ticks already elapsed makes the line appear at tick 1234, the number
    // expected in its prefix.
    toka_delay_tick(1234 - toka_get_tick());
    TOKA_LOG_W("Storage", "x");

    observed.console_before_hidden = live_console().size();
    observed.heap_before_hidden = xPortGetFreeHeapSize();
    // The low-water mark also catches a buffer that was allocated and freed again between the
    // snapshots, which the free figure would miss.
    observed.minimum_before_hidden = xPortGetMinimumEverFreeHeapSize();
    TOKA_LOG_D("Hidden", "debug line %d", 1);
    observed.console_after_hidden = live_console().size();
    observed.heap_after_hidden = xPortGetFreeHeapSize();
    observed.minimum_after_hidden = xPortGetMinimumEverFreeHeapSize();

    // Moves away from the default first, so that the next call has something to change; the
    // default reads back as Info.
    toka_log_set_level(TokaLogLevelTrace);
    toka_log_set_level(TokaLogLevelDefault);
    observed.default_level = toka_log_get_level();

    TokaLogHandler handler{second_sink, &observed.second_sink};
    observed.added_first = toka_log_add_handler(handler);
    observed.added_again = toka_log_add_handler(handler);
    // The separators show where each number ends: 0x2A must come out as 2a, with no prefix or
    // leading zeros.
    toka_log_puts("<");
    toka_log_puthex32(0x2A);
    toka_log_puts("|");
    toka_log_putu32(0);
    toka_log_puts("|");
    toka_log_puthex32(0xDEADBEEF);
    toka_log_puts("|");
    toka_log_putu32(4294967295U);
    toka_log_puts(">");
    observed.removed = toka_log_remove_handler(handler);
    observed.removed_again = toka_log_remove_handler(handler);
    // Sent after the removal, so it must reach the console but not the second sink.
    toka_log_puts("after");

    // Expected to crash, so the return is not reached.
    toka_log_set_level(static_cast<TokaLogLevel>(7));
    return 0;
}

TEST(Log, LinesLevelsSinksAndRawOutput) {
    observed = Observed{};
    BootOptions options;
    options.services = {service("Logger", logger)};
    BootResult run = boot(options);
    // The run ends in the fatal check of an out-of-range level.
    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    EXPECT_NE(run.console.find("[CRASH][Logger] toka_check failed"), std::string::npos)
        << run.console;

    EXPECT_NE(run.console.find("\r\n1234 \x1b[0;33m[W][Storage] \x1b[0mx\r\n"), std::string::npos)
        << run.console;
    // A line below the level prints nothing and allocates nothing.
    EXPECT_EQ(observed.console_after_hidden, observed.console_before_hidden);
    EXPECT_EQ(observed.heap_after_hidden, observed.heap_before_hidden);
    EXPECT_EQ(observed.minimum_after_hidden, observed.minimum_before_hidden);
    EXPECT_EQ(run.console.find("Hidden"), std::string::npos);
    EXPECT_EQ(observed.default_level, TokaLogLevelInfo);

    EXPECT_TRUE(observed.added_first);
    EXPECT_FALSE(observed.added_again);
    EXPECT_TRUE(observed.removed);
    EXPECT_FALSE(observed.removed_again);
    // Added twice, but written once.
    EXPECT_EQ(observed.second_sink, "<2a|0|deadbeef|4294967295>");
    EXPECT_NE(run.console.find("<2a|0|deadbeef|4294967295>after"), std::string::npos);
}

}  // namespace
