// Runs test code as a thread of the runtime core on the virtual board.
#pragma once

#include <toka/core/log.h>

#include <cstdint>
#include <functional>
#include <string>

namespace sim::misc {
struct BoardModels;
}

namespace core_b {

enum class RunEnd {
    Finished,  // the test body returned
    Crashed,   // the board reset after a crash report
    Other,     // anything else (halt, deadlock, time limit)
};

struct RunResult {
    RunEnd end;
    std::string console;  // everything the log sinks received
};

struct RunOptions {
    TokaLogLevel log_level = TokaLogLevelInfo;
    // Runs in `main` before the kernel starts (for threads created there).
    std::function<void()> before_start;
    // Called with the board's models once they exist, before the run (to
    // wire a test's own models to them).
    std::function<void(sim::misc::BoardModels&)> attach;
};

// Boots a fresh board: core initialisation, a reaper thread "Init" at
// priority 18, and the thread "Test" (priority 16, 8 KiB) running `body`.
// The run ends when `body` returns, or with whatever the board reports.
RunResult run_on_board(const std::function<void()>& body, const RunOptions& options = {});

// Runs `handler` in interrupt context on the board and returns after it ran.
// Callable from a board thread.
void run_in_interrupt(const std::function<void()>& handler);

// Starts a short-lived helper thread running `body` at `priority`; it is
// freed by the reaper when it ends.
void spawn(const std::function<void()>& body, uint32_t priority, const char* name = "Helper");

// True when the run crashed with `message` in its report.
bool crashed_with(const RunResult& result, const std::string& message);

}  // namespace core_b

#define EXPECT_FINISHED(result) \
    EXPECT_EQ((result).end, core_b::RunEnd::Finished) << (result).console
