/*
 * Boots the simulated chip, runs a test body as a firmware thread and turns the way the simulation
 * ended into a result. The body and the log level travel through globals, because the boot routine
 * takes no arguments; the log sink and the finished flag bring the outcome back the same way. Runs
 * therefore must not nest or overlap.
 */
#include "board.h"

#include <toka/core/check.h>
#include <toka/core/memmgr.h>
#include <toka/core/thread.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_os.h>
#include <unistd.h>

#include <filesystem>

// Crashes restart the board, so a crash ends a run with a reset.
bool toka_crash_handler(bool) { return true; }

namespace platform_test {
namespace {

constexpr uint64_t kLimitCycles = SIM_CPU_HZ * 600;

const std::function<void()>* g_body;
TokaLogLevel g_level;
std::string g_log;
bool g_finished;

void log_sink(const uint8_t* data, size_t size, void*) {
    g_log.append(reinterpret_cast<const char*>(data), size);
}

int32_t init_body(void*) { toka_background(); }

int32_t test_body(void*) {
    (*g_body)();
    // Set before the stop is requested: run_on_board reports a stop without this flag as Other.
    g_finished = true;
    sim_request_stop();
    return 0;
}

void board_main() {
    sim_set_vector(SIM_EXC_SYSTICK, toka_hal_os_tick);
    sim_set_vector(SIM_EXC_IRQ0 + 62, USART2_IRQHandler);
    sim_set_vector(SIM_EXC_IRQ0 + 126, USART6_IRQHandler);
    memmgr_heap_reset();
    __toka_crash_reset();
    toka_init();
    toka_log_add_handler(TokaLogHandler{log_sink, nullptr});
    toka_hal_init_early();
    if (g_level != TokaLogLevelDefault) toka_log_set_level(g_level);
    TokaThread* init = toka_thread_alloc_ex("Init", 4096, init_body, nullptr);
    toka_thread_set_priority(init, TokaThreadPriorityHighest);
    toka_thread_start(init);
    TokaThread* test = toka_thread_alloc_ex("Test", 8192, test_body, nullptr);
    toka_thread_start(test);
    toka_run();
}

}  // namespace

// The console is built on usart6, so usart6 must stay declared before it in Board: members are
// built in declaration order, not in the order of this list.
Board::Board(sim::flash::FlashConfig flash_config, sim::rtc::RtcConfig rtc_config)
    : flash(std::move(flash_config)),
      rtc(std::move(rtc_config)),
      usart2(sim::uart::usart2_config()),
      usart6(sim::uart::usart6_config()),
      console(usart6) {
    // The SiWx917's reset and boot-select lines have pull-ups on the board.
    gpio.set_external_pull(sim::gpio::A, 4, true);
    gpio.set_external_pull(sim::gpio::C, 7, true);
}

RunResult run_on_board(const std::function<void()>& body, TokaLogLevel level) {
    g_body = &body;
    g_level = level;
    g_log.clear();
    g_finished = false;
    SimBoardConfig config;
    config.limit_cycles = kLimitCycles;
    sim_board_config(config);
    const SimOutcome outcome = sim_board_run(board_main);
    // Starts as Other with a copy of the log, which the next run clears; the branches below change
    // the end only for a finished body or a reset.
    RunResult result{RunEnd::Other, g_log, sim_board_end_cycles()};
    if (outcome == SimOutcome::Stopped && g_finished) {
        result.end = RunEnd::Finished;
    } else if (outcome == SimOutcome::Reset) {
        result.end = RunEnd::Reset;
    } else {
        result.log += std::string("\n[board: ") + sim_outcome_name(outcome) + ": " +
                      (sim_board_end_reason() ? sim_board_end_reason() : "") + "]";
    }
    return result;
}

bool crashed_with(const RunResult& result, const std::string& message) {
    // The reset is required too, so a body that logs the same text and then returns does not count
    // as a crash.
    return result.end == RunEnd::Reset && result.log.find("[CRASH]") != std::string::npos &&
           result.log.find(message) != std::string::npos;
}

std::string temp_path(const std::string& name) {
    // The process id keeps test processes that run at once apart, while within one process the
    // same name gives the same path.
    auto dir = std::filesystem::temp_directory_path() / ("platform_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

}  // namespace platform_test
