#pragma once

#include <string>

// Thrown by the stand-in crash routine.
struct PureCrash {
    std::string message;
};

// Makes the heap believe it runs in an interrupt.
extern bool pure_stub_in_isr;

// Runs `body` and returns the crash message, or "" when it did not crash.
template <class F>
std::string crash_message_of(F&& body) {
    try {
        body();
    } catch (const PureCrash& crash) {
        return crash.message;
    }
    return "";
}
