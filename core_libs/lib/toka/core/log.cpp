/*
 * Formats log lines and passes the bytes to a linked list of sinks. A formatted line goes out as
 * three writes through toka_log_tx, with a recursive mutex held around them so that lines from
 * different threads do not mix. Where blocking is impossible, toka_log_tx writes without the
 * mutex, but only if nobody owns it. Once crash output has begun, the mutex is ignored altogether.
 * toka_log_init has to run before handlers are added, since it empties the list.
 */
#include <kernel/kernel.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/core/mutex.h>
#include <toka/core/string.h>

#include <cstring>

namespace {

struct HandlerNode {
    HandlerNode* next;
    TokaLogHandler handler;
};

struct TokaLogParams {
    TokaLogLevel log_level;
    TokaMutex* mutex;
    HandlerNode* tx_handlers;
    // Lets output through even if a thread that will never run again still owns the mutex.
    volatile bool crash_output;  // set once the system is going down
};

TokaLogParams toka_log;

struct LevelStyle {
    const char* letter;
    const char* colour;
};

// Indexed directly by TokaLogLevel, so the order of the entries must follow the enum.
constexpr LevelStyle kLevelStyles[] = {
    {" ", "\033[0m"},     // Default
    {" ", "\033[0m"},     // None
    {"E", "\033[0;31m"},  // Error
    {"W", "\033[0;33m"},  // Warn
    {"I", "\033[0;32m"},  // Info
    {"D", "\033[0;34m"},  // Debug
    {"T", "\033[0;35m"},  // Trace
};

void call_sinks(const uint8_t* data, size_t size) {
    for (HandlerNode* node = toka_log.tx_handlers; node != nullptr; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

// Raw output cannot block in interrupts, with interrupts masked, before the
// scheduler runs or while it is suspended.
bool cannot_block() {
    return toka_kernel_is_irq_or_masked() || k_irq_masked() ||
           k_scheduler_state() != KSchedulerState::Running;
}

}  // namespace

void toka_log_init(void) {
    toka_log.log_level = TokaLogLevelInfo;
    // Recursive because toka_log_print_vformat holds it while toka_log_tx takes it again; a plain
    // mutex would block the thread on itself.
    toka_log.mutex = toka_mutex_alloc(TokaMutexTypeRecursive);
    toka_log.tx_handlers = nullptr;
    toka_log.crash_output = false;
}

void toka_log_begin_crash_output(void) { toka_log.crash_output = true; }

void toka_log_set_level(TokaLogLevel level) {
    toka_check(static_cast<uint32_t>(level) <= TokaLogLevelTrace);
    // Default is stored as Info, so the level filter compares against a concrete level.
    toka_log.log_level = level == TokaLogLevelDefault ? TokaLogLevelInfo : level;
}

TokaLogLevel toka_log_get_level(void) { return toka_log.log_level; }

bool toka_log_add_handler(TokaLogHandler handler) {
    toka_check(handler.callback != nullptr);
    // Callback and context together identify a handler: one callback may be added several times
    // with different contexts, but an identical pair is refused.
    for (HandlerNode* node = toka_log.tx_handlers; node != nullptr; node = node->next) {
        if (node->handler.callback == handler.callback &&
            node->handler.context == handler.context) {
            return false;
        }
    }
    auto* node = static_cast<HandlerNode*>(fw_malloc(sizeof(HandlerNode)));
    node->handler = handler;
    // Appended, so sinks run in the order they were added.
    HandlerNode** link = &toka_log.tx_handlers;
    // Walks the links rather than the nodes, so an empty list needs no special case: `link` then
    // still points at the list head.
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = node;
    return true;
}

bool toka_log_remove_handler(TokaLogHandler handler) {
    bool removed = false;
    HandlerNode** link = &toka_log.tx_handlers;
    while (*link != nullptr) {
        HandlerNode* node = *link;
        if (node->handler.callback == handler.callback &&
            node->handler.context == handler.context) {
            *link = node->next;
            // `link` is not advanced here, because it already leads to the node after the removed
            // one.
            fw_free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    return removed;
}

void toka_log_tx(const uint8_t* data, size_t size) {
    if (toka_log.crash_output) {
        call_sinks(data, size);
        return;
    }
    if (cannot_block() || toka_log.mutex == nullptr) {
        // Waiting is not possible here, so the output is dropped rather than written into the
        // owner's unfinished line.
        if (toka_log.mutex != nullptr && toka_mutex_get_owner(toka_log.mutex) != nullptr) {
            return;  // a task is in the middle of a line
        }
        call_sinks(data, size);
        return;
    }
    toka_check(toka_mutex_acquire(toka_log.mutex, TokaWaitForever) == TokaStatusOk);
    call_sinks(data, size);
    toka_check(toka_mutex_release(toka_log.mutex) == TokaStatusOk);
}

void toka_log_puts(const char* text) {
    toka_check(text != nullptr);
    toka_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

// Digits are produced from the lowest up, so the buffer is filled from its end: 305 puts 5, 0 and
// 3 at indexes 9, 8 and 7, and the output starts at 7. Ten places hold the largest value,
// 4294967295, and the do-while prints 0 as one digit. Nothing is allocated.
void toka_log_putu32(uint32_t value) {
    char digits[10];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count] = static_cast<char>('0' + value % 10);
        value /= 10;
        count++;
    } while (value != 0);
    toka_log_tx(reinterpret_cast<const uint8_t*>(digits + sizeof(digits) - count), count);
}

// Works like the decimal version, four bits at a time, with no prefix or leading zeros: 0x1F
// prints as 1f.
void toka_log_puthex32(uint32_t value) {
    char digits[8];
    size_t count = 0;
    do {
        digits[sizeof(digits) - 1 - count] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
        count++;
    } while (value != 0);
    toka_log_tx(reinterpret_cast<const uint8_t*>(digits + sizeof(digits) - count), count);
}

void toka_log_print_format(TokaLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    toka_log_print_vformat(level, tag, format, args);
    va_end(args);
}

void toka_log_print_vformat(TokaLogLevel level, const char* tag, const char* format, va_list args) {
    // Filtered before the mutex and the string are touched, so a suppressed message costs only
    // this comparison.
    if (level > toka_log.log_level) {
        return;
    }
    toka_check(static_cast<uint32_t>(level) <= TokaLogLevelTrace);
    if (toka_log.mutex == nullptr) {
        return;
    }
    // Before the scheduler runs no other thread could release the mutex, so it is tried once
    // without waiting; if that fails the line is dropped.
    uint32_t timeout = toka_kernel_is_running() ? TokaWaitForever : 0;
    if (toka_mutex_acquire(toka_log.mutex, timeout) != TokaStatusOk) {
        return;
    }
    const LevelStyle& style = kLevelStyles[level];
    TokaString* line = toka_string_alloc();
    // For tick 1234, level Error and tag app, the visible prefix is 1234 [E][app], with the colour
    // starting after the tick and reset before the message.
    toka_string_printf(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(toka_get_tick()),
                       style.colour, style.letter, tag);
    toka_log_tx(reinterpret_cast<const uint8_t*>(toka_string_get_cstr(line)),
                toka_string_size(line));
    toka_string_vprintf(line, format, args);
    toka_log_tx(reinterpret_cast<const uint8_t*>(toka_string_get_cstr(line)),
                toka_string_size(line));
    toka_string_free(line);
    toka_log_puts("\r\n");
    // Released only after the line ending is out, so the next line cannot start on this one.
    toka_mutex_release(toka_log.mutex);
}
