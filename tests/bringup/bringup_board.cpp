/*
 * Runs a test body as a firmware task on the simulated board and returns how the run ended
 * together with the text it logged. The task entry and the log handler take no captures, so
 * run_task hands them the body and the log string through two file-level pointers, and runs must
 * not be nested. Inside the task the vector table and crash state are set up first, then the log
 * and its handler, and the body comes last. Bodies that need clocks, buses and pins call
 * platform_start themselves.
 */
#include "bringup_board.h"

#include <ll/core_regs.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_resources.h>

// A crash restarts the chip, so it ends the run with a reset.
bool toka_crash_handler(bool) { return true; }

namespace bringup_test {

namespace {

constexpr uint32_t kVectorTable = 0x20000000U;

std::string* sink;
const std::function<void()>* task_body;

void capture(const uint8_t* data, size_t size, void*) {
    sink->append(reinterpret_cast<const char*>(data), size);
}

}  // namespace

TaskRun run_task(const std::function<void()>& body, uint64_t limit_ms) {
    TaskRun run{};
    sink = &run.log;
    task_body = &body;
    SimBoardConfig config;
    config.limit_cycles = sim_ms_to_cycles(limit_ms);
    sim_board_config(config);
    run.outcome = sim_run_in_task([] {
        // As the reset handler does: the image's vector table, crash state
        // cleared.
        const size_t vectors = toka_hal_interrupt_vector_count();
        sim_vector_table_register(
            kVectorTable, toka_hal_interrupt_vector_table(),
            static_cast<uint32_t>(vectors < SIM_VECTORS ? vectors : SIM_VECTORS));
        SCB->VTOR.write(kVectorTable);
        __toka_crash_reset();
        toka_hal_cortex_init_early();
        toka_log_init();
        toka_log_set_level(TokaLogLevelInfo);
        toka_log_add_handler(TokaLogHandler{capture, nullptr});
        (*task_body)();
    });
    // Puts the default configuration back, so that this run's cycle limit does not carry over to a
    // later run.
    sim_board_config(SimBoardConfig{});
    sink = nullptr;
    return run;
}

void platform_start() {
    toka_hal_clock_init_early();
    toka_hal_bus_init_early();
    toka_hal_resources_init_early();
    toka_hal_clock_init();
}

}  // namespace bringup_test
