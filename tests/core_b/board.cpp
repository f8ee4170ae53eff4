/*
 * Boots the runtime core on the simulated board, runs a test body there as a thread and turns the
 * way the board ended into a RunResult. The simulator and the kernel take plain function pointers,
 * so the body, the options, the interrupt handler and the collected console pass through
 * file-level globals. Runs therefore can't overlap, and run_on_board sets these globals before
 * each boot. Helper threads and interrupt handlers work from inside such a run and rely on the
 * same globals.
 */
#include "board.h"

#include <sim/cpu.h>
#include <sim/misc/board_models.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka/core/thread.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_os.h>

#include <memory>
#include <vector>

namespace core_b {
namespace {

// The line has no fixed handler: run_in_interrupt installs the vector and enables the line on each
// call.
constexpr uint32_t kTestIrqLine = 100;
constexpr uint32_t kTestIrqPriority = 6;                // inside the kernel's mask level
constexpr uint64_t kRunLimitCycles = SIM_CPU_HZ * 600;  // 10 virtual minutes

// Holds a helper's body at a fixed address, because the thread gets a raw pointer to it as its
// context.
struct Spawned {
    std::function<void()> body;
};

// Borrowed from the caller of run_on_board, like g_options, and valid until that call returns.
const std::function<void()>* g_body = nullptr;
const RunOptions* g_options = nullptr;
std::string g_console;
// Tells a run ended by test_body from one that was stopped in some other way.
bool g_finished = false;
const std::function<void()>* g_isr = nullptr;
// The elements are held by pointer so that growing the vector doesn't move a body that a running
// thread still uses.
std::vector<std::unique_ptr<Spawned>> g_spawned;

void console_sink(const uint8_t* data, size_t size, void*) {
    g_console.append(reinterpret_cast<const char*>(data), size);
}

int32_t init_body(void*) { toka_background(); }

int32_t test_body(void*) {
    (*g_body)();
    // Set before the stop is requested, since run_on_board counts a run as finished only when it
    // sees both.
    g_finished = true;
    sim_request_stop();
    return 0;
}

void board_main() {
    sim_set_vector(SIM_EXC_SYSTICK, toka_hal_os_tick);
    // A fresh boot: the heap and the crash state as after a reset.
    memmgr_heap_reset();
    __toka_crash_reset();
    toka_init();
    toka_hal_init_early();
    toka_log_set_level(g_options->log_level);
    toka_log_add_handler(TokaLogHandler{console_sink, nullptr});

    // The kernel isn't running yet, so threads created here wait until toka_run starts it.
    if (g_options->before_start) g_options->before_start();

    TokaThread* init = toka_thread_alloc_ex("Init", 4096, init_body, nullptr);
    toka_thread_set_priority(init, TokaThreadPriorityHighest);
    toka_thread_start(init);
    TokaThread* test = toka_thread_alloc_ex("Test", 8192, test_body, nullptr);
    toka_thread_start(test);

    toka_run();
}

// A vector takes no context argument, so the handler is reached through g_isr.
void isr_entry() { (*g_isr)(); }

}  // namespace

RunResult run_on_board(const std::function<void()>& body, const RunOptions& options) {
    g_body = &body;
    g_options = &options;
    g_console.clear();
    g_finished = false;
    g_spawned.clear();

    // The devices the hardware layer's early start-up touches.
    sim::misc::BoardModels models;
    if (options.attach) options.attach(models);
    SimBoardConfig config;
    config.limit_cycles = kRunLimitCycles;
    sim_board_config(config);
    const SimOutcome outcome = sim_board_run(board_main);

    RunResult result;
    result.console = g_console;
    // A stop without g_finished counts as Other. For a run that didn't finish, the outcome and
    // reason are added to the console, so that a failing test prints why the board ended.
    if (outcome == SimOutcome::Stopped && g_finished) {
        result.end = RunEnd::Finished;
    } else {
        result.end = outcome == SimOutcome::Reset ? RunEnd::Crashed : RunEnd::Other;
        result.console += "\n[board: ";
        result.console += sim_outcome_name(outcome);
        result.console += ": ";
        result.console += sim_board_end_reason() ? sim_board_end_reason() : "";
        result.console += "]";
    }
    // Freed once the board has ended, when no helper thread can run any more.
    g_spawned.clear();
    return result;
}

void run_in_interrupt(const std::function<void()>& handler) {
    // Saved and put back so that a call made while another is in progress doesn't lose the outer
    // handler.
    const std::function<void()>* previous = g_isr;
    g_isr = &handler;
    sim_set_vector(SIM_EXC_IRQ0 + kTestIrqLine, isr_entry);
    sim_irq_set_priority(kTestIrqLine, kTestIrqPriority);
    sim_irq_enable(kTestIrqLine, true);
    sim_irq_raise(kTestIrqLine);
    // The line is taken at the next checkpoint.
    while (sim_irq_pending(kTestIrqLine)) {
        // Virtual time has to move for the interrupt to be taken, so the loop advances it in small
        // steps until the line is no longer pending.
        sim_advance(SIM_ACCESS_CYCLES);
    }
    g_isr = previous;
}

void spawn(const std::function<void()>& body, uint32_t priority, const char* name) {
    // The body is copied, so the caller may pass a temporary. Whatever the body captures by
    // reference must still outlive the thread.
    g_spawned.push_back(std::make_unique<Spawned>(Spawned{body}));
    TokaThread* thread = toka_thread_alloc_ex(
        name, 4096,
        [](void* context) -> int32_t {
            static_cast<Spawned*>(context)->body();
            return 0;
        },
        g_spawned.back().get());
    toka_thread_set_priority(thread, static_cast<TokaThreadPriority>(priority));
    // Nobody joins a helper, so it is freed from its own state callback once it reports that it
    // has stopped.
    toka_thread_set_state_callback(thread, [](TokaThread* t, TokaThreadState state, void*) {
        if (state == TokaThreadStateStopped) toka_thread_free(t);
    });
    toka_thread_start(thread);
}

// All three conditions count: the message alone could come from an ordinary log line of a run that
// didn't crash.
bool crashed_with(const RunResult& result, const std::string& message) {
    return result.end == RunEnd::Crashed && result.console.find("[CRASH]") != std::string::npos &&
           result.console.find(message) != std::string::npos;
}

}  // namespace core_b
