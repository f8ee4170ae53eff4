// Host stand-ins for the core's log, records, delays, heap entry points and
// crash routine.
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/memmgr.h>
#include <toka/core/record.h>
#include <toolbox_host/host_core.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Guards the sink, the log text and the records. The log level and the delay total are read and
// written without it.
std::mutex g_mutex;
std::function<void(TokaLogLevel, const char*, const char*)> g_sink;
TokaLogLevel g_level = TokaLogLevelDebug;
std::string g_log;
// Sum of the requested delays: toka_delay_ms adds to it and returns at once, without sleeping.
uint64_t g_delayed_ms = 0;
std::map<std::string, void*> g_records;

const char* level_letter(TokaLogLevel level) {
    switch (level) {
        case TokaLogLevelError:
            return "E";
        case TokaLogLevelWarn:
            return "W";
        case TokaLogLevelInfo:
            return "I";
        case TokaLogLevelDebug:
            return "D";
        case TokaLogLevelTrace:
            return "T";
        default:
            return " ";
    }
}

}  // namespace

// An empty function removes the sink, and messages collect in g_log again.
void host_core_set_log_sink(std::function<void(TokaLogLevel, const char*, const char*)> sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void host_core_set_log_level(TokaLogLevel level) { g_level = level; }

// Returns a reference to the live text without the lock, so no other thread should log while the
// caller reads it.
const std::string& host_core_log() { return g_log; }

void host_core_clear_log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.clear();
}

uint64_t host_core_delayed_ms() { return g_delayed_ms; }

void host_core_reset_records() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
}

// ---- log ----

void toka_log_print_vformat(TokaLogLevel level, const char* tag, const char* format, va_list args) {
    // Works because a higher level value means more detail: messages above the set level are
    // dropped before they are formatted.
    if (level > g_level) return;
    char message[1024];
    // Longer messages are cut to 1023 characters plus the terminator.
    vsnprintf(message, sizeof(message), format, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink) {
        // The sink runs with g_mutex held, which is not recursive, so a sink that logs or opens a
        // record would deadlock. A message given to the sink is not added to g_log.
        g_sink(level, tag, message);
        return;
    }
    g_log += "[";
    g_log += level_letter(level);
    g_log += "][";
    g_log += tag;
    g_log += "] ";
    g_log += message;
    g_log += "\n";
}

void toka_log_print_format(TokaLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    toka_log_print_vformat(level, tag, format, args);
    va_end(args);
}

// ---- records ----

void toka_record_create(const char* name, void* data) {
    toka_check(name != nullptr && data != nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Creating a name again replaces its pointer. The map does not own the data, so
    // host_core_reset_records frees none of it.
    g_records[name] = data;
}

void* toka_record_open(const char* name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_records.find(name);
    // Nothing would ever create it: waiting forever is a hang here.
    if (it == g_records.end()) throw ToolboxCrash{std::string("record not created: ") + name};
    return it->second;
}

// Unlike toka_record_open, a missing record gives null at once; the timeout is ignored.
void* toka_record_open_ex(const char* name, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_records.find(name);
    return it == g_records.end() ? nullptr : it->second;
}

// Opens are not counted, so there is nothing to release.
void toka_record_close(const char*) {}

// ---- kernel services used by the toolbox ----

void toka_delay_ms(uint32_t milliseconds) { g_delayed_ms += milliseconds; }

// ---- heap entry points the core's string calls ----

extern "C" void* fw_malloc(size_t size) { return calloc(1, size == 0 ? 1 : size); }
// Zero counts and sizes become 1, so a null result means that memory ran out and not that nothing
// was asked for.
extern "C" void* fw_calloc(size_t count, size_t size) {
    return calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}
extern "C" void* fw_realloc(void* pointer, size_t size) {
    // Size 0 keeps a one-byte block, since realloc with size 0 may free the pointer. Bytes gained
    // by growing are not cleared, unlike those from fw_malloc.
    return realloc(pointer, size == 0 ? 1 : size);
}
extern "C" void fw_free(void* pointer) { free(pointer); }

// ---- crash ----

const char* toka_crash_message_text(const char* message) {
    // The pointer may carry a crash code instead of text, so its value is compared before anyone
    // reads through it.
    switch (reinterpret_cast<uintptr_t>(message)) {
        case TOKA_CRASH_CODE_FATAL:
            return "Fatal Error";
        case TOKA_CRASH_CODE_ASSERT:
            return "toka_assert failed";
        case TOKA_CRASH_CODE_CHECK:
            return "toka_check failed";
        default:
            return message;
    }
}

void __toka_crash_implementation(const char* message) {
    // Throwing unwinds to the host caller, which can catch the crash and go on; code after a
    // failed check still does not run.
    throw ToolboxCrash{toka_crash_message_text(message)};
}

extern "C" void fw_abort(void) { toka_crash("AbortHandler"); }

// "%p" prints device addresses; host pointers are printed by their low bits.
uint32_t memmgr_device_address(const void* pointer) {
    // Keeps the low 32 bits, so on a 64-bit host two different pointers can give the same value.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
