// Fatal checks and the crash routine.
//
// toka_check(cond)   crashes with "toka_check failed" when cond is false;
// toka_assert(cond)  crashes with "toka_assert failed";
// toka_crash(msg)    crashes with msg; toka_crash() with "Fatal Error".
//
// The crash routine prints a report through the raw log output, records the
// message reference in the persistent fault-data slot and then resets the
// device, or halts it when a debugger is attached or the debug flag is set.
// It never returns.
#pragma once

#include <toka/core/base.h>

// Small message codes a crash may carry instead of a text pointer.
#define TOKA_CRASH_CODE_FATAL 0U
#define TOKA_CRASH_CODE_ASSERT 1U
#define TOKA_CRASH_CODE_CHECK 2U

// Crash state, kept until reset: the message reference of the crash in
// progress, and r0..r11 in entries 0..11 with lr in entry 12.
extern const char* volatile __toka_check_message;
extern volatile uint32_t __toka_check_registers[13];

// The crash routine. On the device the message reference travels in r12 so
// that r0..r11 still hold the crashing code's values; here it is the argument.
[[noreturn]] void __toka_crash_implementation(const char* message);

// Clears the crash state, as a reset does.
void __toka_crash_reset(void);

// Board hook: true to restart, false to halt. `debug` tells whether a
// debugger is attached.
bool toka_crash_handler(bool debug);

inline const char* __toka_crash_code(uint32_t code) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(code));
}
inline const char* __toka_crash_message() { return __toka_crash_code(TOKA_CRASH_CODE_FATAL); }
inline const char* __toka_crash_message(const char* message) { return message; }

#define toka_crash(...) __toka_crash_implementation(__toka_crash_message(__VA_ARGS__))

#define toka_check(condition)                                                      \
    do {                                                                           \
        if (!(condition)) {                                                        \
            __toka_crash_implementation(__toka_crash_code(TOKA_CRASH_CODE_CHECK)); \
        }                                                                          \
    } while (0)

#define toka_assert(condition)                                                      \
    do {                                                                            \
        if (!(condition)) {                                                         \
            __toka_crash_implementation(__toka_crash_code(TOKA_CRASH_CODE_ASSERT)); \
        }                                                                           \
    } while (0)

// Fault-data target of messages outside flash.
extern const char toka_crash_check_serial_logs[];

// Text of a message reference: codes 0, 1, 2 become their fixed texts.
const char* toka_crash_message_text(const char* message);

// The firmware's abort and assertion hook; firmware calls to abort() and to
// the C library's assertion failure end here ("AbortHandler", or the failed
// condition's text).
extern "C" [[noreturn]] void fw_abort(void);
extern "C" [[noreturn]] void fw_assert_fail(const char* assertion, const char* file,
                                            unsigned int line, const char* function);
