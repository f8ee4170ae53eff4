// Kernel speed on the virtual board.
#include <benchmark/benchmark.h>
#include <kernel/kernel.h>
#include <sim/cpu.h>

namespace {

// One board run makes 2 * 20000 = 40000 switches.
constexpr int kRounds = 20000;
KStaticTask ping_block, pong_block;
// Every task here is given this same array, which works only because nothing runs on it.
uint32_t stack[16];  // nominal: tasks run on host stacks
KTask* ping_task;
KTask* pong_task;

// Two tasks hand a notification back and forth: every round is two switches.
void ping(void*) {
    for (int i = 0; i < kRounds; ++i) {
        k_notify(pong_task, 1, 0, KNotifyAction::Increment, nullptr);
        k_notify_wait(1, 0, 0, nullptr, K_WAIT_FOREVER);
    }
    // pong never returns, so ping ends the run; this gives the Stopped outcome that the benchmark
    // checks.
    sim_request_stop();
}

// Waits first and answers second, the reverse of ping, so one of the two always has a notification
// to act on.
void pong(void*) {
    for (;;) {
        k_notify_wait(1, 0, 0, nullptr, K_WAIT_FOREVER);
        k_notify(ping_task, 1, 0, KNotifyAction::Increment, nullptr);
    }
}

void ping_pong_main() {
    // Both handles are stored before the scheduler starts, since each task notifies the other
    // through them.
    ping_task = k_task_create_static(ping, "ping", 256, nullptr, 10, stack, &ping_block);
    pong_task = k_task_create_static(pong, "pong", 256, nullptr, 10, stack, &pong_block);
    k_scheduler_start();
}

void BM_ContextSwitches(benchmark::State& state) {
    sim_board_config(SimBoardConfig{});
    int64_t switches = 0;
    for (auto _ : state) {
        if (sim_board_run(ping_pong_main) != SimOutcome::Stopped) state.SkipWithError("run failed");
        switches += 2 * kRounds;
    }
    state.counters["switches_per_s"] =
        benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContextSwitches)->Unit(benchmark::kMillisecond);

// An idle system: 1 ms tick, one task waking every 8 ms.
constexpr uint64_t kVirtualSeconds = 60;
KStaticTask sleeper_block;

// Never stops the board; at 8 ms a sleep it wakes about 7500 times in 60 virtual seconds.
void sleeper(void*) {
    for (;;) k_task_delay(8);
}

void idle_main() {
    k_task_create_static(sleeper, "sleeper", 256, nullptr, 10, stack, &sleeper_block);
    k_scheduler_start();
}

void BM_IdleVirtualTime(benchmark::State& state) {
    // The run is bounded by virtual time, 60000 ms in cycles, so Limit is the expected outcome
    // here and Stopped would be a failure.
    sim_board_config(SimBoardConfig{sim_ms_to_cycles(kVirtualSeconds * 1000), false});
    double virtual_seconds = 0;
    for (auto _ : state) {
        if (sim_board_run(idle_main) != SimOutcome::Limit) state.SkipWithError("run failed");
        virtual_seconds += static_cast<double>(kVirtualSeconds);
    }
    // Puts the default configuration back so the time limit does not carry over to later runs.
    sim_board_config(SimBoardConfig{});
    state.counters["virtual_s_per_s"] =
        benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleVirtualTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
