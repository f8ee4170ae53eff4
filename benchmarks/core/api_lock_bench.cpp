// Synchronous calls through a message queue and an API lock between two
// threads on the virtual board: round trips per second of host time.
#include <benchmark/benchmark.h>
#include <sim/cpu.h>
#include <sim/misc/board_models.h>
#include <toka/core/api_lock.h>
#include <toka/core/check.h>
#include <toka/core/memmgr.h>
#include <toka/core/message_queue.h>
#include <toka/core/thread.h>
#include <toka/toka.h>
#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_os.h>

#include <string>

namespace {

// One call in flight. `result` points into the client's stack frame, which stays valid because the
// client waits on `lock` before it leaves the iteration.
struct Request {
    TokaApiLock lock;
    uint32_t value;
    uint32_t* result;
};

// Cannot collide with a real request: the client's counter stays below a 32-bit limit, so it
// reaches 0xFFFFFFFE at most.
constexpr uint32_t kStop = 0xFFFFFFFFU;

uint32_t g_round_trips = 0;
uint32_t g_checksum = 0;
TokaMessageQueue* g_requests = nullptr;

int32_t server(void*) {
    for (;;) {
        Request request;
        toka_check(toka_message_queue_get(g_requests, &request, TokaWaitForever) == TokaStatusOk);
        if (request.value == kStop) break;
        *request.result = request.value * 2;
        // Must come after the result is written, and the request's pointers must not be used
        // afterwards: the client may now free the lock and reuse the stack slot.
        toka_api_lock_unlock(request.lock);
    }
    return 0;
}

int32_t client(void*) {
    for (uint32_t i = 0; i < g_round_trips; i++) {
        uint32_t result = 0;
        // The lock starts out locked, so the client blocks correctly whether the server answers
        // before or after the wait begins. Allocating and freeing it is part of each measured
        // trip.
        Request request = {toka_api_lock_alloc_locked(), i, &result};
        toka_check(toka_message_queue_put(g_requests, &request, TokaWaitForever) == TokaStatusOk);
        toka_api_lock_wait_unlock_and_free(request.lock);
        g_checksum += result;
    }
    // The null lock and result are never touched, since the server leaves its loop on kStop first.
    Request stop = {nullptr, kStop, nullptr};
    toka_message_queue_put(g_requests, &stop, TokaWaitForever);
    sim_request_stop();
    return 0;
}

int32_t reaper(void*) { toka_background(); }

void board_main() {
    sim_set_vector(SIM_EXC_SYSTICK, toka_hal_os_tick);
    memmgr_heap_reset();
    toka_init();
    toka_hal_init_early();
    // Created before the threads start, because both use it at once through the global.
    g_requests = toka_message_queue_alloc(8, sizeof(Request));
    TokaThread* init = toka_thread_alloc_ex("Init", 4096, reaper, nullptr);
    toka_thread_set_priority(init, TokaThreadPriorityHighest);
    toka_thread_start(init);
    toka_thread_start(toka_thread_alloc_ex("Server", 2048, server, nullptr));
    toka_thread_start(toka_thread_alloc_ex("Client", 2048, client, nullptr));
    toka_run();
}

void BM_ApiLockRoundTrip(benchmark::State& state) {
    // The devices the hardware layer's early start-up touches.
    sim::misc::BoardModels models;
    g_round_trips = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // Each iteration runs the whole board again, so the sum starts over; 20000 trips give
        // 19999 * 20000 = 399980000, which fits in 32 bits.
        g_checksum = 0;
        const SimOutcome outcome = sim_board_run(board_main);
        if (outcome != SimOutcome::Stopped) {
            state.SkipWithError(
                (std::string("the board run did not finish: ") + sim_board_end_reason()).c_str());
            break;
        }
        benchmark::DoNotOptimize(g_checksum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Uses the end time of the last run only, and spreads everything in it over the trips: 100000
    // us would show as 5 us per trip.
    state.counters["virtual_us_per_trip"] = benchmark::Counter(
        static_cast<double>(sim_board_end_cycles()) / SIM_CYCLES_PER_US / state.range(0));
}

BENCHMARK(BM_ApiLockRoundTrip)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
