// The crash report on the virtual board, and what the crash routine does
// afterwards: reset or halt, and the fault data it leaves behind.
#include <gtest/gtest.h>
#include <sim/misc/board_models.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_memory.h>
#include <toka_hal/toka_hal_rtc.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "board_fixture.h"

namespace {

int32_t failing_gui(void*) {
    toka_check(1 + 1 == 3);
    return 0;
}

// `text` equals `pattern`, where each '#' of the pattern stands for one or
// more decimal digits.
bool matches(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (char p : pattern) {
        if (p == '#') {
            size_t digits = 0;
            while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) {
                t++;
                digits++;
            }
            if (digits == 0) {
                return false;
            }
        } else if (t >= text.size() || text[t++] != p) {
            return false;
        }
    }
    return t == text.size();
}

std::string report_pattern(const std::string& task, const std::string& message) {
    std::string pattern = "\r\n\x1b[0;31m[CRASH][" + task + "] " + message;
    for (int n = 0; n < 12; n++) {
        pattern += "\r\n\tr" + std::to_string(n) + " : 0";
    }
    pattern += "\r\n\tlr : 0";
    pattern += "\r\n\tstack watermark: #";
    pattern += "\r\n\t     heap total: " + std::to_string(TOKA_HAL_MEMORY_HEAP_SIZE);
    pattern += "\r\n\t      heap free: #";
    pattern += "\r\n\t heap watermark: #";
    pattern += "\r\n\n";
    return pattern;
}

TEST(Crash, FailedCheckInATaskReportsAndRestartsOrHalts) {
    struct Case {
        const char* what;
        bool debug_flag;
        bool debugger;
        SimOutcome outcome;
        const char* ending;
    };
    const Case cases[] = {
        {"plain board", false, false, SimOutcome::Reset, "\r\nRebooting system.\r\n\x1b[0m\r\n"},
        {"debug flag set", true, false, SimOutcome::Halt,
         "\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n"},
        {"debugger attached", false, true, SimOutcome::Halt,
         "\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n"},
    };
    for (const Case& c : cases) {
        BootOptions options;
        options.services = {service("Gui", failing_gui)};
        options.debug_flag = c.debug_flag;
        options.debugger_attached = c.debugger;
        BootResult run = boot(options);
        EXPECT_EQ(run.outcome, c.outcome) << c.what;
        std::string report = from(run.console, "\r\n\x1b[0;31m[CRASH]");
        EXPECT_TRUE(matches(report, report_pattern("Gui", "toka_check failed") + c.ending))
            << c.what << ":\n"
            << report;
        if (c.outcome == SimOutcome::Reset) {
            // A message outside flash leaves a reference to the serial log.
            EXPECT_EQ(toka_hal_nvm_get_data()->fault_data,
                      memmgr_device_address(toka_crash_check_serial_logs));
        }
    }
}

int32_t aborting(void*) { fw_abort(); }

int32_t asserting(void*) { fw_assert_fail("v != ((void *)0)", "file.c", 12, "function"); }

int32_t plain_crash(void*) { toka_crash(); }

TEST(Crash, MessagesOfTheRuntimeHooks) {
    struct Case {
        TokaThreadCallback body;
        const char* header;
    };
    const Case cases[] = {
        {aborting, "[CRASH][Svc] AbortHandler\r\n"},
        {asserting, "[CRASH][Svc] v != ((void *)0)\r\n"},
        {plain_crash, "[CRASH][Svc] Fatal Error\r\n"},
    };
    for (const Case& c : cases) {
        BootOptions options;
        options.services = {service("Svc", c.body)};
        BootResult run = boot(options);
        EXPECT_EQ(run.outcome, SimOutcome::Reset);
        EXPECT_NE(run.console.find(c.header), std::string::npos) << run.console;
    }
}

}  // namespace

namespace {

void crashing_isr(void*) { toka_crash("isr crash"); }

int32_t raise_rcc_interrupt(void*) {
    // The slot outlives a run that crashed with the handler in place.
    toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdRcc, TokaHalInterruptPriorityNormal, nullptr,
                                  nullptr);
    toka_hal_interrupt_set_isr_ex(TokaHalInterruptIdRcc, TokaHalInterruptPriorityNormal,
                                  crashing_isr, nullptr);
    sim_irq_raise(toka_hal_interrupt_irqn[TokaHalInterruptIdRcc]);
    toka_delay_ms(10);
    end_run();
}

TEST(Crash, InAnInterruptNamesTheVectorAndHasNoStackLine) {
    BootOptions options;
    options.services = {service("Raiser", raise_rcc_interrupt)};
    BootResult run = boot(options);
    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    std::string report = from(run.console, "\r\n\x1b[0;31m[CRASH]");
    std::string pattern = "\r\n\x1b[0;31m[CRASH][ISR RCC] isr crash";
    for (int n = 0; n < 12; n++) {
        pattern += "\r\n\tr" + std::to_string(n) + " : 0";
    }
    pattern +=
        "\r\n\tlr : 0\r\n\t     heap total: #\r\n\t      heap free: #\r\n\t heap watermark: #";
    pattern += "\r\n\n\r\nRebooting system.\r\n\x1b[0m\r\n";
    EXPECT_TRUE(matches(report, pattern)) << report;
}

}  // namespace

namespace {

// Recurses until the stack runs out (the limit is never reached); the
// volatile buffer keeps every frame.
volatile uint32_t depth_limit = UINT32_MAX;

__attribute__((noinline)) uint32_t deep(uint32_t depth) {
    volatile uint8_t frame[512];
    frame[0] = static_cast<uint8_t>(depth);
    if (depth == depth_limit) {
        return 0;
    }
    uint32_t below = deep(depth + 1);
    // The frame stays live across the call, so the compiler cannot turn the
    // recursion into a loop.
    __asm__ volatile("" : : "r"(frame) : "memory");
    return frame[0] + below;
}

int32_t overflowing(void*) { return static_cast<int32_t>(deep(0)); }

TEST(Crash, StackOverflowEndsInTheCrashPath) {
    BootOptions options;
    options.services = {service("Deep", overflowing)};
    BootResult run = boot(options);
    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    EXPECT_NE(run.console.find("[CRASH][ISR MemMgmt] MemManage\r\n"), std::string::npos)
        << run.console;
}

}  // namespace

namespace {

// On the device the log has no sink before the console port runs, in the
// first thread: a crash in main is reported to nobody. A reset handler of
// the test's own gives the log a sink and crashes in main.
std::string main_console;

void capture(const uint8_t* data, size_t size, void*) {
    main_console.append(reinterpret_cast<const char*>(data), size);
}

void crashing_main() {
    // A fresh boot, as the reset handler starts it.
    memmgr_heap_reset();
    __toka_crash_reset();
    toka_init();
    toka_log_add_handler(TokaLogHandler{capture, nullptr});
    toka_crash("crash in main");
}

TEST(Crash, BeforeTheFirstTaskTheContextIsMain) {
    sim::misc::BoardModels models;
    main_console.clear();
    toka_hal_nvm_reset();
    sim_board_config(SimBoardConfig{});
    EXPECT_EQ(sim_board_run(crashing_main), SimOutcome::Reset);
    EXPECT_NE(main_console.find("[CRASH][main] crash in main\r\n"), std::string::npos)
        << main_console;
    // No task yet: no task stack to measure.
    EXPECT_NE(main_console.find("\r\n\tlr : 0\r\n\tstack watermark: 0\r\n\t     heap total: "),
              std::string::npos)
        << main_console;
}

int32_t logging_service(void*) {
    TOKA_LOG_I("Test", "boom");
    end_run();
}

// Logs through a sink that crashes inside "boom", or on every line end.
int32_t crashing_talker(void*) {
    add_crashing_sink("boom");
    return logging_service(nullptr);
}

int32_t failing_talker(void*) {
    add_crashing_sink("\r\n");
    return logging_service(nullptr);
}

// A second sink that blocks for a while inside "slow", so that its task holds
// the log in the middle of a line.
void slow_sink(const uint8_t* data, size_t size, void*) {
    if (std::string_view(reinterpret_cast<const char*>(data), size).find("slow") !=
        std::string_view::npos) {
        toka_delay_ms(50);
    }
}

int32_t slow_logger(void*) {
    toka_log_add_handler(TokaLogHandler{slow_sink, nullptr});
    TOKA_LOG_I("Test", "slow");
    end_run();
}

int32_t late_check(void*) {
    toka_delay_ms(10);
    toka_check(1 + 1 == 3);
    return 0;
}

int32_t late_interrupt(void*) {
    toka_delay_ms(10);
    return raise_rcc_interrupt(nullptr);
}

// The crash never returns, so whoever holds the log at that moment never
// writes again: the report goes out all the same, and the device still resets
// with the fault data set.
TEST(Crash, WhileATaskHoldsTheLogTheReportStillReachesTheConsole) {
    struct Case {
        const char* what;
        std::vector<VornelInternalApplication> services;
        const char* report;
    };
    const Case cases[] = {
        {"the crashing task, inside a sink in the middle of its line",
         {service("Talker", crashing_talker)},
         "[I][Test] \x1b[0mboom\r\n\x1b[0;31m[CRASH][Talker] console crash\r\n"},
        {"another task, blocked inside a sink; a task crashes",
         {service("Slow", slow_logger), service("Checker", late_check)},
         "[I][Test] \x1b[0mslow\r\n\x1b[0;31m[CRASH][Checker] toka_check failed\r\n"},
        {"another task, blocked inside a sink; an interrupt crashes",
         {service("Slow", slow_logger), service("Raiser", late_interrupt)},
         "[I][Test] \x1b[0mslow\r\n\x1b[0;31m[CRASH][ISR RCC] isr crash\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        toka_hal_nvm_get_data()->fault_data = 0;
        BootOptions options;
        options.services = c.services;
        BootResult run = boot(options);
        EXPECT_EQ(run.outcome, SimOutcome::Reset);
        EXPECT_NE(run.console.find(c.report), std::string::npos) << run.console;
        EXPECT_NE(run.console.find("\r\n\n\r\nRebooting system.\r\n"), std::string::npos)
            << run.console;
        EXPECT_EQ(toka_hal_nvm_get_data()->fault_data,
                  memmgr_device_address(toka_crash_check_serial_logs));
    }
}

// A sink that fails on every write: the report's own first write crashes
// again, and that second crash writes nothing and resets, instead of
// crashing again in its own output for ever.
TEST(Crash, ASinkThatFailsOnEveryWriteEndsInOneReset) {
    BootOptions options;
    options.services = {service("Talker", failing_talker)};
    BootResult run = boot(options);
    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    const std::string first_write = "\r\n\x1b[0;31m[CRASH]";
    ASSERT_GE(run.console.size(), first_write.size()) << run.console;
    EXPECT_EQ(run.console.substr(run.console.size() - first_write.size()), first_write)
        << run.console;
}

}  // namespace

namespace {

// A message text that lies in the internal flash, as the processor sees it.
constexpr uint32_t kFlashMessageAddress = 0x08001230U;
const char* flash_message;

int32_t crashing_with_flash_text(void*) { toka_crash(flash_message); }

TEST(Crash, AMessageInFlashIsTheFaultData) {
    BootOptions options;
    options.services = {service("Svc", crashing_with_flash_text)};
    // The text in the flash array; the processor reads it at its device address.
    options.prepare = [](sim::misc::BoardModels& models) {
        strcpy(reinterpret_cast<char*>(models.flash.data() +
                                       (kFlashMessageAddress - sim::flash::kFlashBase)),
               "text in flash");
        flash_message = reinterpret_cast<const char*>(sim_mmio_window() + kFlashMessageAddress);
    };
    BootResult run = boot(options);

    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    EXPECT_NE(run.console.find("[CRASH][Svc] text in flash\r\n"), std::string::npos) << run.console;
    EXPECT_EQ(toka_hal_nvm_get_data()->fault_data, kFlashMessageAddress);
}

}  // namespace
