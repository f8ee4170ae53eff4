// Levelled, tagged, time-stamped log lines sent to a list of output sinks,
// plus the raw output used by the crash routine and fault handlers.
#pragma once

#include <toka/core/base.h>

#include <cstdarg>

typedef enum {
    TokaLogLevelDefault = 0,
    TokaLogLevelNone = 1,
    TokaLogLevelError = 2,
    TokaLogLevelWarn = 3,
    TokaLogLevelInfo = 4,
    TokaLogLevelDebug = 5,
    TokaLogLevelTrace = 6,
} TokaLogLevel;

typedef void (*TokaLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// A sink. Two handlers are equal when callback and context are both equal.
typedef struct {
    TokaLogHandlerCallback callback;
    void* context;
} TokaLogHandler;

// Level Info, a new recursive mutex, no sinks.
void toka_log_init(void);
// Fatal check level <= TokaLogLevelTrace; Default selects Info.
void toka_log_set_level(TokaLogLevel level);
TokaLogLevel toka_log_get_level(void);
// Adds the sink unless an equal one is present; true if added.
bool toka_log_add_handler(TokaLogHandler handler);
// Removes every equal sink; true if one was removed.
bool toka_log_remove_handler(TokaLogHandler handler);

// One line: "<tick> <colour>[<L>][<tag>] ESC[0m<message>\r\n". Thread context only.
void toka_log_print_format(TokaLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void toka_log_print_vformat(TokaLogLevel level, const char* tag, const char* format, va_list args);

// Raw output to every sink (also from interrupts and with interrupts masked).
// From an interrupt or with interrupts masked it is dropped while a task holds
// the log mutex, unless crash output has begun.
void toka_log_tx(const uint8_t* data, size_t size);
void toka_log_puts(const char* text);
void toka_log_putu32(uint32_t value);
void toka_log_puthex32(uint32_t value);  // lower case, no prefix, no leading zeros

// The system is going down: the crash routine, and the fault reports that end
// in it, call this with interrupts disabled. From then on raw output reaches
// the sinks whoever holds the log mutex: its holder (often the crashing task
// itself, in the middle of a line or inside a sink) never runs again, so the
// report, the only record of a crash whose message is not in flash, must not
// wait for it. Cleared by toka_log_init.
void toka_log_begin_crash_output(void);

#define TOKA_LOG_E(tag, ...) toka_log_print_format(TokaLogLevelError, tag, __VA_ARGS__)
#define TOKA_LOG_W(tag, ...) toka_log_print_format(TokaLogLevelWarn, tag, __VA_ARGS__)
#define TOKA_LOG_I(tag, ...) toka_log_print_format(TokaLogLevelInfo, tag, __VA_ARGS__)
#define TOKA_LOG_D(tag, ...) toka_log_print_format(TokaLogLevelDebug, tag, __VA_ARGS__)
#define TOKA_LOG_T(tag, ...) toka_log_print_format(TokaLogLevelTrace, tag, __VA_ARGS__)
