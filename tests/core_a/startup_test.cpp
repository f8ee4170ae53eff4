// Start-up on the virtual board: the order of the start-up lines, services
// preempting "Init", hook threads, a returning service, determinism.
#include <gtest/gtest.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/core/record.h>
#include <toka_hal/toka_hal_version.h>

#include <algorithm>
#include <cctype>

#include "board_fixture.h"

namespace {

// "tag: message" of every log line whose tag is one of `tags`. A line reads
// "<tick> ESC[..m[L][tag] ESC[0m<message>\r\n".
std::vector<std::string> lines_of(const std::string& console,
                                  const std::vector<std::string>& tags) {
    std::vector<std::string> result;
    // Start-up text is split at CR LF pairs, and a last line without one is dropped. Lines that
    // don't begin with a tick are skipped too, so the tab-indented rows of the version banner
    // leave no entries and the banner shows up as "Vornel: " with an empty message.
    size_t at = 0;
    while (at < console.size()) {
        size_t end = console.find("\r\n", at);
        if (end == std::string::npos) {
            break;
        }
        std::string line = console.substr(at, end - at);
        at = end + 2;
        size_t open = line.find("m[");
        size_t reset = line.find("] \x1b[0m");
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])) ||
            open == std::string::npos || reset == std::string::npos) {
            continue;
        }
        // For "m[I][Test] " the tag begins 5 characters after the 'm'. The message begins 6
        // characters after the closing bracket, since "]", a space and the four-character colour
        // reset lie between.
        size_t tag_start = open + 5;  // past "m[L]["
        std::string tag = line.substr(tag_start, reset - tag_start);
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) {
            result.push_back(tag + ": " + line.substr(reset + 6));
        }
    }
    return result;
}

// The console without the tick that begins each log line.
std::string without_ticks(const std::string& console) {
    std::string result;
    bool line_start = true;
    for (size_t at = 0; at < console.size(); at++) {
        // Digits are dropped only at a line start and only when a space follows them. Otherwise
        // the first digit is copied, which clears line_start, so the rest of that number is kept
        // as well.
        if (line_start && isdigit(static_cast<unsigned char>(console[at]))) {
            size_t end = at;
            while (end < console.size() && isdigit(static_cast<unsigned char>(console[end]))) {
                end++;
            }
            if (end < console.size() && console[end] == ' ') {
                // The index is left on the space, and the loop's own increment then steps over it.
                // "120 text" becomes "text".
                at = end;
                line_start = false;
                continue;
            }
        }
        result += console[at];
        line_start = console[at] == '\n';
    }
    return result;
}

// Only the address matters: beta publishes it as the record's data and nothing reads the value.
int token;
size_t heap_in_hook;
size_t heap_after_hook;

// Parks a service thread for the rest of the run. A service must not return, so alpha and beta
// wait here on a record that no service creates, and the crash reports a wait that ended after
// all.
[[noreturn]] void block_forever() {
    toka_record_open("never");
    toka_crash("a record that is never created was opened");
}

int32_t alpha(void*) {
    TOKA_LOG_I("Test", "alpha waits for beta");
    // This blocks until beta creates the record, which lets start-up go on to the next service in
    // the table.
    toka_record_open("beta");
    TOKA_LOG_I("Test", "alpha got beta");
    block_forever();
}

int32_t beta(void*) {
    TOKA_LOG_I("Test", "beta creates beta");
    // Creating the record makes alpha ready, yet the expected log has "beta done" before "alpha
    // got beta": beta goes on until it blocks.
    toka_record_create("beta", &token);
    TOKA_LOG_I("Test", "beta done");
    block_forever();
}

int32_t observer(void*) {
    // The delay lets start-up finish and the hook thread's memory return before the heap is
    // measured. Ending the run any earlier would also cut off the last start-up lines.
    toka_delay_ms(200);
    heap_after_hook = xPortGetFreeHeapSize();
    TOKA_LOG_I("Test", "observer done");
    end_run();
}

void hook() {
    // Taken while the hook's thread object and stack are still allocated, so this figure is lower
    // than the one observer takes later.
    heap_in_hook = xPortGetFreeHeapSize();
    TOKA_LOG_I("Test", "hook ran");
}

BootOptions full_table() {
    BootOptions options;
    // Alpha stands before Beta on purpose: it has to find the record absent and block for the
    // interleaving to show.
    options.services = {service("Alpha", alpha), service("Beta", beta),
                        service("Observer", observer)};
    options.hooks = {VornelInternalOnStartHook{hook, 1024}};
    options.debug_flag = true;  // Debug level shows each service start
    return options;
}

TEST(Startup, LinesInOrderInterleavedWithTheServices) {
    BootResult run = boot(full_table());
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.console;
    const std::vector<std::string> expected = {
        "Vornel: ",  // the banner's text begins on a line of its own
        "Vornel: Boot mode 0",
        "SvcStartup: Starting 3 services",
        "SvcStartup: Starting service Alpha",
        "Test: alpha waits for beta",
        "SvcStartup: Starting service Beta",
        "Test: beta creates beta",
        "Test: beta done",
        "Test: alpha got beta",
        "SvcStartup: Starting service Observer",
        "SvcStartup: Running 1 startup hooks",
        "Test: hook ran",
        "Vornel: Startup complete",
        "Test: observer done",
    };
    // The whole list is compared, so a missing, extra or swapped line under one of these three
    // tags fails the test.
    EXPECT_EQ(lines_of(run.console, {"Vornel", "SvcStartup", "Test"}), expected) << run.console;
    // The image's own build record opens the log.
    const Version* own = version_get();
    ASSERT_NE(own, nullptr);
    // The text starts at the level letter, since the tick and colour code before it are not part
    // of what is checked.
    const std::string banner = std::string("[I][Vornel] \x1b[0m\r\n\tFirmware version:\t") +
                               version_get_version(own) + "\r\n\tBuild date:\t\t" +
                               version_get_builddate(own) + "\r\n\tGit Commit:\t\t" +
                               version_get_githash(own) + " (" + version_get_gitbranchnum(own) +
                               ")" + (version_get_dirty_flag(own) ? " (dirty)" : "") +
                               "\r\n\tGit Branch:\t\t" + version_get_gitbranch(own) + "\r\n";
    EXPECT_NE(run.console.find(banner), std::string::npos) << run.console;
    // The hook thread's object and its 1024-byte stack went back to the heap.
    EXPECT_GE(heap_after_hook, heap_in_hook + 1024);
}

// The consoles are compared with their ticks, so the virtual timing has to repeat as well as the
// text.
TEST(Startup, SameBootTwiceGivesTheSameConsole) {
    BootResult first = boot(full_table());
    BootResult second = boot(full_table());
    ASSERT_EQ(first.outcome, SimOutcome::Stopped);
    EXPECT_EQ(first.console, second.console);
}

int32_t stopper(void*) {
    // Leaves time for "Startup complete" to be logged before the run is ended.
    toka_delay_ms(10);
    end_run();
}

// With debug_flag left at its default, the line naming each service is absent; just the count
// lines from SvcStartup are expected.
TEST(Startup, EmptyHookTableAtInfoLevel) {
    BootOptions options;
    options.services = {service("Stopper", stopper)};
    BootResult run = boot(options);
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.console;
    const std::vector<std::string> expected = {
        "Vornel: ",
        "Vornel: Boot mode 0",
        "SvcStartup: Starting 1 services",
        "SvcStartup: Running 0 startup hooks",
        "Vornel: Startup complete",
    };
    EXPECT_EQ(lines_of(run.console, {"Vornel", "SvcStartup"}), expected) << run.console;
}

// The two records differ in the dirty flag as well as in their texts, so " (dirty)" must follow
// the commit of the first banner and be missing from the second.
const Version kDirtyRecord = {VERSION_MAGIC, 1, 2,    "abc1234", "main",  "2024-01-02",
                              "r5 (RAM)",    7, true, "origin",  "remote"};
const Version kCleanRecord = {VERSION_MAGIC, 1, 2,     "0badf00", "release/2", "2025-12-31",
                              "r9 (RAM)",    7, false, "origin",  "remote"};

int32_t banners(void*) {
    vornel_print_version("Firmware", &kDirtyRecord);
    vornel_print_version("Firmware", &kCleanRecord);
    // A null record is allowed and gives a single line instead of the four-row banner.
    vornel_print_version("Firmware", nullptr);
    end_run();
}

TEST(Startup, VersionBannerWithAndWithoutARecord) {
    BootOptions options;
    options.services = {service("Banners", banners)};
    BootResult run = boot(options);
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.console;
    // Each line's tick depends on how long the start-up and the console
    // took; the banners follow each other directly.
    const char* expected =
        "[I][Vornel] \x1b[0m\r\n\tFirmware version:\tr5 (RAM)\r\n\tBuild date:\t\t2024-01-02"
        "\r\n\tGit Commit:\t\tabc1234 (0) (dirty)\r\n\tGit Branch:\t\tmain\r\n"
        "\x1b[0;32m[I][Vornel] \x1b[0m\r\n\tFirmware version:\tr9 (RAM)\r\n\tBuild date:\t\t"
        "2025-12-31\r\n\tGit Commit:\t\t0badf00 (0)\r\n\tGit Branch:\t\trelease/2\r\n"
        "\x1b[0;32m[I][Vornel] \x1b[0mNo build info for Firmware\r\n";
    // The expected text spans three log lines, and the ticks between them would break a plain
    // search, so they are removed first. The colour codes stay and are part of the match from the
    // second banner on.
    EXPECT_NE(without_ticks(run.console).find(expected), std::string::npos) << run.console;
}

int32_t quitter(void*) { return 0; }

// Here the run must end in a reset instead of through end_run. The crash report carries the name
// of the service's thread, which ties the failure to the service that returned.
TEST(Startup, ServiceThatReturnsBringsTheDeviceDown) {
    BootOptions options;
    options.services = {service("Quitter", quitter)};
    BootResult run = boot(options);
    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    EXPECT_NE(run.console.find("[CRASH][Quitter] Service threads MUST NOT return"),
              std::string::npos)
        << run.console;
}

}  // namespace
