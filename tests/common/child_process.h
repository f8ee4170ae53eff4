// Runs one piece of a test in a forked child process. Firmware code keeps
// static state, so every boot of the whole image gets a fresh process; the
// virtual board runs on one host thread, so forking is safe.
#pragma once

#include <functional>
#include <string>

namespace t36_test {

struct ChildResult {
    bool ran = false;     // the child finished and reported back
    bool passed = false;  // ... without adding test failures of its own
    std::string text;     // what `fn` returned
};

// Calls `fn` in a child process and returns its text. A child that dies, or
// fails to report, is a test failure in the parent.
ChildResult run_in_child(const std::function<std::string()>& fn);

}  // namespace t36_test
