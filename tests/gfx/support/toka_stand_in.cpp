/*
 * Backs the runtime's calls with ordinary host facilities: log lines gather in a vector that tests
 * can search, records live in a map, strings and mutexes wrap their C++ counterparts, and files go
 * through stdio below a settable root. A failed check prints a message and aborts, so a broken
 * precondition ends the process instead of returning an error. The root has to be set before paths
 * are used, and a record created before it is opened. The log, the root, the open-file count and
 * the records are shared by the whole process, so their contents carry over from one test to the
 * next unless cleared.
 */
#include "toka_stand_in.h"

#include <dirent.h>
#include <gui/gui.h>
#include <lvgl.h>
#include <storage/storage.h>
#include <sys/stat.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/log.h>
#include <toka/core/mutex.h>
#include <toka/core/record.h>
#include <toka/core/string.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace stand_in {
static std::vector<std::string> g_log;
static std::mutex g_log_mutex;
std::vector<std::string>& log_lines() { return g_log; }
bool log_contains(const std::string& needle) {
    std::lock_guard<std::mutex> l(g_log_mutex);
    // Searches the stored form with its prefix, so a needle such as "E[Gui]" matches by level and
    // tag. An empty needle matches as soon as there is one line.
    for (const std::string& s : g_log)
        if (s.find(needle) != std::string::npos) return true;
    return false;
}
void log_clear() {
    std::lock_guard<std::mutex> l(g_log_mutex);
    g_log.clear();
}
// Joined to paths by plain concatenation, so a root is given without a final slash and paths start
// with one: "/tmp/a" and "/ext/x" give "/tmp/a/ext/x".
static std::string g_root = "/";
void storage_set_root(const std::string& root) { g_root = root; }
const std::string& storage_root() { return g_root; }
// Goes up on a successful open and down on a close, so a value above the expected one points to a
// file left open. Directories are not counted.
static int g_open_files = 0;
int storage_open_files() { return g_open_files; }
}  // namespace stand_in

/*---------------------------------------------------------------------------
 * Checks and crashes: the message on stderr, then abort (death tests).
 *-------------------------------------------------------------------------*/
const char* toka_crash_message_text(const char* message) {
    // The pointer may carry one of the reserved codes instead of an address, so it is compared as
    // a number before it is treated as text.
    uintptr_t code = reinterpret_cast<uintptr_t>(message);
    if (code == TOKA_CRASH_CODE_FATAL) return "Fatal Error";
    if (code == TOKA_CRASH_CODE_ASSERT) return "toka_assert failed";
    if (code == TOKA_CRASH_CODE_CHECK) return "toka_check failed";
    return message;
}

[[noreturn]] void __toka_crash_implementation(const char* message) {
    fprintf(stderr, "CRASH: %s\n", toka_crash_message_text(message));
    // abort() need not flush streams, and the message must be out before the process ends.
    fflush(stderr);
    abort();
}

/*---------------------------------------------------------------------------
 * Log
 *-------------------------------------------------------------------------*/
void toka_log_print_vformat(TokaLogLevel level, const char* tag, const char* format, va_list args) {
    // Indexed directly by the level, which therefore has to lie between 0 and 6.
    static const char letters[] = "??EWIDT";
    char buf[512];
    // Messages longer than 511 characters are cut. Formatting is done before the lock is taken,
    // which is held just for the append.
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> l(stand_in::g_log_mutex);
    stand_in::g_log.push_back(std::string(1, letters[level]) + "[" + tag + "] " + buf);
}

void toka_log_print_format(TokaLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    toka_log_print_vformat(level, tag, format, args);
    va_end(args);
}

/*---------------------------------------------------------------------------
 * Records
 *-------------------------------------------------------------------------*/
static std::map<std::string, void*>& records() {
    // Built on first use, so records can be created at any point, even during static
    // initialization.
    static std::map<std::string, void*> r;
    return r;
}
void toka_record_create(const char* name, void* data) {
    // Creating the same name twice aborts rather than replacing the first record.
    toka_check(records().count(name) == 0);
    records()[name] = data;
}
void* toka_record_open(const char* name) {
    auto it = records().find(name);
    toka_check(it != records().end());  // the test creates records before their users
    return it->second;
}
// Opens are not counted, so closing has nothing to undo and the record stays available.
void toka_record_close(const char* name) { (void)name; }

/*---------------------------------------------------------------------------
 * Mutex and critical sections
 *-------------------------------------------------------------------------*/
struct TokaMutex {
    std::mutex m;
};
TokaMutex* toka_mutex_alloc(TokaMutexType type) {
    // std::mutex cannot be locked again by the thread that holds it, so other mutex types are
    // refused here.
    toka_check(type == TokaMutexTypeNormal);
    return new TokaMutex();
}
void toka_mutex_free(TokaMutex* mutex) { delete mutex; }
TokaStatus toka_mutex_acquire(TokaMutex* mutex, uint32_t timeout) {
    (void)timeout;
    // Blocks until the mutex is free whatever the timeout, so callers get no timeout status from
    // this version.
    mutex->m.lock();
    return TokaStatusOk;
}
TokaStatus toka_mutex_release(TokaMutex* mutex) {
    mutex->m.unlock();
    return TokaStatusOk;
}

/*---------------------------------------------------------------------------
 * Strings (only what the modules use)
 *-------------------------------------------------------------------------*/
struct TokaString {
    std::string s;
};
TokaString* toka_string_alloc(void) { return new TokaString(); }
void toka_string_free(TokaString* string) { delete string; }
const char* toka_string_get_cstr(const TokaString* string) { return string->s.c_str(); }
void toka_string_set_str(TokaString* string, const char* text) { string->s = text; }
int toka_string_vprintf(TokaString* string, const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up its argument list, so the measuring pass works on a copy and the
    // writing pass on the original.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // One extra byte holds the terminator and is cut off afterwards: "%u%%" with 37 measures 3,
    // uses 4 bytes and ends as "37%".
    std::string out((size_t)n + 1, '\0');
    vsnprintf(out.data(), out.size(), format, args);
    out.resize((size_t)n);
    // Assigned only after formatting is complete, so the arguments may point into the string's old
    // text.
    string->s = out;
    return n;
}

/*---------------------------------------------------------------------------
 * Storage over host files below the root directory
 *-------------------------------------------------------------------------*/
struct Storage {
    int unused;
};
// One handle type serves files and directories; fp is set while a file is open, dir while a
// directory is.
struct File {
    FILE* fp;
    DIR* dir;
    std::string dir_path;
};

static std::string host_path(const char* path) { return stand_in::g_root + path; }

File* storage_file_alloc(Storage* storage) {
    (void)storage;
    return new File{nullptr, nullptr, {}};
}
void storage_file_free(File* file) {
    // Freeing a handle that is still open aborts, which makes a forgotten close show up at once.
    toka_check(file->fp == nullptr && file->dir == nullptr);
    delete file;
}
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    // Modes that would create or truncate a file are not supported and abort.
    toka_check(open_mode == FSOM_OPEN_EXISTING);
    struct stat st;
    std::string p = host_path(path);
    // Directories are turned away first because fopen can succeed on one for reading, and the
    // failure would then show up only at the first read.
    if (stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // Any access other than plain reading opens the file for reading and writing, with its
    // contents kept.
    file->fp = fopen(p.c_str(), access_mode == FSAM_READ ? "rb" : "r+b");
    if (file->fp) stand_in::g_open_files++;
    return file->fp != nullptr;
}
bool storage_file_close(File* file) {
    // A second close returns false and leaves the open-file count as it is.
    if (!file->fp) return false;
    fclose(file->fp);
    file->fp = nullptr;
    stand_in::g_open_files--;
    return true;
}
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    return fread(buff, 1, bytes_to_read, file->fp);
}
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    return fwrite(buff, 1, bytes_to_write, file->fp);
}
bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    toka_check(from_start);
    return fseek(file->fp, (long)offset, SEEK_SET) == 0;
}
uint64_t storage_file_tell(File* file) { return (uint64_t)ftell(file->fp); }
uint64_t storage_file_size(File* file) {
    // The size is found by seeking to the end, so the position is saved and restored for the
    // caller's next read.
    long pos = ftell(file->fp);
    fseek(file->fp, 0, SEEK_END);
    long size = ftell(file->fp);
    fseek(file->fp, pos, SEEK_SET);
    return (uint64_t)size;
}
bool storage_dir_open(File* file, const char* path) {
    file->dir = opendir(host_path(path).c_str());
    return file->dir != nullptr;
}
bool storage_dir_close(File* file) {
    if (!file->dir) return false;
    closedir(file->dir);
    file->dir = nullptr;
    return true;
}
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    // Entry details are not provided; a caller that asks for them aborts.
    toka_check(fileinfo == nullptr);
    for (;;) {
        struct dirent* e = readdir(file->dir);
        if (!e) return false;
        // The host lists the directory itself and its parent, which callers should not see as
        // entries.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // Names come in the host's order, unsorted, and are cut to name_length - 1 characters.
        snprintf(name, name_length, "%s", e->d_name);
        return true;
    }
}
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    (void)storage;
    struct stat st;
    // Every stat failure is reported as a missing path, and *fileinfo is then left untouched.
    if (stat(host_path(path).c_str(), &st) != 0) return FSE_NOT_EXIST;
    fileinfo->flags = S_ISDIR(st.st_mode) ? FSF_DIRECTORY : 0;
    fileinfo->size = (uint64_t)st.st_size;
    return FSE_OK;
}

// The GUI service's lock: the library's own, which the harness's displays use.
void gui_lock(Gui* gui) {
    (void)gui;
    lv_lock();
}
void gui_unlock(Gui* gui) {
    (void)gui;
    lv_unlock();
}
