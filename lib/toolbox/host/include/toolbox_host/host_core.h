// Host stand-in for the runtime core's OS-level pieces (log sink, records,
// delays, crash routine) so the toolbox runs as plain host code in tools,
// tests and fuzz targets. Strings and the formatter are the core's own.
#pragma once

#include <toka/core/log.h>

#include <cstdint>
#include <functional>
#include <string>

// Thrown by the crash routine in host builds.
struct ToolboxCrash {
    std::string message;
};

// Every log line goes here ("[L][tag] message", no colours, no "\r\n").
// Without a sink lines at or above the level are kept in host_core_log().
void host_core_set_log_sink(std::function<void(TokaLogLevel, const char*, const char*)> sink);
void host_core_set_log_level(TokaLogLevel level);
// Lines logged since the last clear, each ending with "\n".
const std::string& host_core_log();
void host_core_clear_log();

// Milliseconds passed to toka_delay_ms so far (delays do not wait here).
uint64_t host_core_delayed_ms();
// Forgets every record.
void host_core_reset_records();

// Runs `body`; returns the crash message, or "" when it did not crash.
template <class F>
std::string host_core_crash_of(F&& body) {
    try {
        body();
    } catch (const ToolboxCrash& crash) {
        return crash.message;
    }
    return "";
}
