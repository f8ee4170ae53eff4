// Event loop timers: queued requests, ordering, periodic phase, self-free.
#include <gtest/gtest.h>
#include <toka/core/event_loop.h>
#include <toka/core/event_loop_timer.h>
#include <toka/core/kernel.h>
#include <toka/core/thread.h>

#include <string>
#include <vector>

#include "board.h"

using namespace core_b;

namespace {

// One callback run. `at` counts ticks from TimerTest::start, not from boot, so tests can compare
// it directly with the intervals they asked for.
struct Fired {
    std::string name;
    uint32_t at;
};

// Shared state of one test: the loop, its start tick and what fired.
struct TimerTest {
    // Set by run_loop before `setup` is called and usable until `after` has returned, since the
    // loop is freed right after that.
    TokaEventLoop* loop = nullptr;
    uint32_t start = 0;
    std::vector<Fired> fired;
    void record(const std::string& name) { fired.push_back({name, toka_get_tick() - start}); }
};

// The timer callbacks are plain functions that get a null context, so they reach the running
// test's state through this pointer. It refers to a local variable of the test, and run_loop sets
// it anew for each run.
TimerTest* test_state;

void fire_a(void*) { test_state->record("A"); }
void fire_b(void*) { test_state->record("B"); }
void stop_loop(void*) { toka_event_loop_stop(test_state->loop); }

// Runs `setup` in the loop's thread before the loop starts; a one-shot timer
// of `run_for` ticks stops the loop.
RunResult run_loop(TimerTest& state, uint32_t run_for, const std::function<void()>& setup,
                   const std::function<void()>& after = {}) {
    // Must come before the board runs, because the callbacks use the pointer without checking it.
    test_state = &state;
    return run_on_board([&state, run_for, &setup, &after] {
        state.loop = toka_event_loop_alloc();
        TokaEventLoopTimer* stopper =
            toka_event_loop_timer_alloc(state.loop, stop_loop, TokaEventLoopTimerTypeOnce, nullptr);
        // The stopper is started before anything in `setup`, so `run_for` has to be larger than
        // the last expiry a test wants to see. The periodic test passes 61 to catch a firing at
        // tick 60.
        toka_event_loop_timer_start(stopper, run_for);
        // Read just before `setup`, so recorded times match the intervals as long as `setup`
        // itself uses up no ticks.
        state.start = toka_get_tick();
        setup();
        // Blocks until the stopper's callback stops the loop. `after` then runs in the same
        // thread, with the loop and the timers still allocated.
        toka_event_loop_run(state.loop);
        // `after` may be left out, and calling an empty std::function would throw.
        if (after) after();
        // Timers go before their loop, because freeing a loop that still has an active timer is
        // fatal. A test's own timers have to be freed by then too, in `after` or in a callback.
        toka_event_loop_timer_free(stopper);
        toka_event_loop_free(state.loop);
    });
}

std::vector<std::string> names(const std::vector<Fired>& fired) {
    std::vector<std::string> out;
    for (const Fired& f : fired) out.push_back(f.name);
    return out;
}

std::vector<uint32_t> times(const std::vector<Fired>& fired) {
    std::vector<uint32_t> out;
    for (const Fired& f : fired) out.push_back(f.at);
    return out;
}

}  // namespace

// Both requests are made before the loop runs, so it finds a start and a stop waiting together.
// The run lasts 200 ticks, long enough for the 100-tick timer to show up if the start had
// survived.
TEST(LoopTimer, StartThenStopBeforeTheLoopHandledItNeverFires) {
    TimerTest state;
    // Starts as true, so the false expected below can only come from the query in `after`.
    bool running = true;
    TokaEventLoopTimer* timer = nullptr;
    RunResult result = run_loop(
        state, 200,
        [&] {
            timer = toka_event_loop_timer_alloc(state.loop, fire_a, TokaEventLoopTimerTypeOnce,
                                                nullptr);
            toka_event_loop_timer_start(timer, 100);
            toka_event_loop_timer_stop(timer);
        },
        [&] {
            running = toka_event_loop_timer_is_running(timer);
            toka_event_loop_timer_free(timer);
        });
    // Checked first, because after a crash the values below might still be the ones they were
    // initialised with.
    EXPECT_FINISHED(result);
    EXPECT_TRUE(state.fired.empty());
    EXPECT_FALSE(running);
}

// A single firing at tick 50 within a run of 200 shows that the first request neither fires as
// well at 100 nor delays the second. The interval still reads 50 after the one-shot timer has
// expired.
TEST(LoopTimer, SecondStartReplacesTheQueuedOne) {
    TimerTest state;
    uint32_t interval = 0;
    TokaEventLoopTimer* timer = nullptr;
    RunResult result = run_loop(
        state, 200,
        [&] {
            timer = toka_event_loop_timer_alloc(state.loop, fire_a, TokaEventLoopTimerTypeOnce,
                                                nullptr);
            toka_event_loop_timer_start(timer, 100);
            toka_event_loop_timer_start(timer, 50);
        },
        [&] {
            interval = toka_event_loop_timer_get_interval(timer);
            toka_event_loop_timer_free(timer);
        });
    EXPECT_FINISHED(result);
    EXPECT_EQ(times(state.fired), (std::vector<uint32_t>{50}));
    EXPECT_EQ(interval, 50u);
}

// With a period of 10, the expiries at 10, 20 and 30 all fall into the 35 busy ticks. They are
// made up for by one firing at 35, and the next comes at 40 rather than 45, because the phase
// still counts from the original start.
TEST(LoopTimer, PeriodicSkipsPeriodsMissedWhileTheLoopWasBusy) {
    TimerTest state;
    TokaEventLoopTimer* timer = nullptr;
    RunResult result = run_loop(
        state, 61,
        [&] {
            timer = toka_event_loop_timer_alloc(state.loop, fire_a, TokaEventLoopTimerTypePeriodic,
                                                nullptr);
            toka_event_loop_timer_start(timer, 10);
            // Keeps the loop busy for the first 35 ticks.
            toka_event_loop_set_custom_event_callback(
                state.loop, [](uint32_t, void*) { toka_delay_tick(35); }, nullptr);
            // Setting the event before the loop runs makes the busy callback part of its first
            // work. The queued timer start is applied ahead of it, otherwise the period would
            // count from tick 35 and give 45 instead of 40.
            toka_event_loop_set_custom_event(state.loop, 1);
        },
        [&] { toka_event_loop_timer_free(timer); });
    EXPECT_FINISHED(result);
    EXPECT_EQ(times(state.fired), (std::vector<uint32_t>{35, 40, 50, 60}));
}

// Timers with the same expiry run one per loop iteration, and the tick callback has to wait until
// neither is due. The iterations follow each other within the same tick, so all three records
// carry 20.
TEST(LoopTimer, EqualIntervalsFireInStartOrderOnConsecutiveIterations) {
    TimerTest state;
    static std::vector<std::string> ticks_seen;
    ticks_seen.clear();
    TokaEventLoopTimer *a = nullptr, *b = nullptr;
    RunResult result = run_loop(
        state, 100,
        [&] {
            // b is allocated first but started second, so seeing A before B proves that the order
            // of the starts decides, not the order of allocation.
            b = toka_event_loop_timer_alloc(state.loop, fire_b, TokaEventLoopTimerTypeOnce,
                                            nullptr);
            a = toka_event_loop_timer_alloc(state.loop, fire_a, TokaEventLoopTimerTypeOnce,
                                            nullptr);
            toka_event_loop_timer_start(a, 20);
            toka_event_loop_timer_start(b, 20);
            // The tick yields to a timer callback in the same iteration.
            toka_event_loop_tick_set(
                state.loop, 20, [](void*) { test_state->record("tick"); }, nullptr);
        },
        [&] {
            toka_event_loop_timer_free(a);
            toka_event_loop_timer_free(b);
        });
    EXPECT_FINISHED(result);
    // An ASSERT, since the lines below index the first three entries. More than three is fine,
    // because the run goes on to tick 100 and leaves room for further tick callbacks.
    ASSERT_GE(state.fired.size(), 3u);
    EXPECT_EQ(names(state.fired)[0], "A");
    EXPECT_EQ(names(state.fired)[1], "B");
    EXPECT_EQ(names(state.fired)[2], "tick");
    EXPECT_EQ(state.fired[0].at, 20u);
    EXPECT_EQ(state.fired[1].at, 20u);
    EXPECT_EQ(state.fired[2].at, 20u);
}

TEST(LoopTimer, StateReflectsOnlyAppliedRequests) {
    TimerTest state;
    // Static, so that the captureless lambda used as the event callback can reach these variables.
    static TokaEventLoopTimer* timer;
    static bool queued_running, applied_running;
    static uint32_t queued_interval, applied_interval, remaining;
    queued_running = applied_running = true;
    RunResult result = run_loop(
        state, 50,
        [&] {
            timer = toka_event_loop_timer_alloc(state.loop, fire_a, TokaEventLoopTimerTypeOnce,
                                                nullptr);
            toka_event_loop_timer_start(timer, 100);
            // The loop is not running yet, so the start is still only a request: the timer reports
            // not running and an interval of 0.
            queued_running = toka_event_loop_timer_is_running(timer);
            queued_interval = toka_event_loop_timer_get_interval(timer);
            // Runs after the loop applied the queued start (same wake).
            toka_event_loop_set_custom_event_callback(
                state.loop,
                [](uint32_t, void*) {
                    applied_running = toka_event_loop_timer_is_running(timer);
                    applied_interval = toka_event_loop_timer_get_interval(timer);
                    // Lets 4 of the 100 ticks pass, so the remaining time must read 96.
                    toka_delay_tick(4);
                    remaining = toka_event_loop_timer_get_remaining_time(timer);
                },
                nullptr);
            toka_event_loop_set_custom_event(state.loop, 1);
        },
        [&] { toka_event_loop_timer_free(timer); });
    EXPECT_FINISHED(result);
    EXPECT_FALSE(queued_running);
    EXPECT_EQ(queued_interval, 0u);
    EXPECT_TRUE(applied_running);
    EXPECT_EQ(applied_interval, 100u);
    EXPECT_EQ(remaining, 96u);
}

// The restart passes no interval, so it reuses the 15 of the first start and gives 15, 30 and 45.
// There is no `after`, because the third callback has already freed the timer.
TEST(LoopTimer, RestartAndFreeFromOwnCallback) {
    TimerTest state;
    static TokaEventLoopTimer* timer;
    RunResult result = run_loop(state, 100, [&] {
        timer = toka_event_loop_timer_alloc(
            state.loop,
            [](void*) {
                test_state->record("A");
                // The record above is already counted: sizes 1 and 2 restart the timer, size 3
                // frees it.
                if (test_state->fired.size() < 3) {
                    toka_event_loop_timer_restart(timer);
                } else {
                    toka_event_loop_timer_free(timer);  // released by the loop afterwards
                }
            },
            TokaEventLoopTimerTypeOnce, nullptr);
        toka_event_loop_timer_start(timer, 15);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(times(state.fired), (std::vector<uint32_t>{15, 30, 45}));
}

// The timer is due at tick 10, but the loop is busy until 20 and the stop is queued only then.
// Nothing may fire, so the loop has to apply queued requests before it looks for expired timers.
TEST(LoopTimer, QueuedStopWinsOverAnExpiry) {
    TimerTest state;
    static TokaEventLoopTimer* victim;
    RunResult result = run_loop(
        state, 60,
        [&] {
            victim = toka_event_loop_timer_alloc(state.loop, fire_b, TokaEventLoopTimerTypeOnce,
                                                 nullptr);
            toka_event_loop_timer_start(victim, 10);
            // Busy past the expiry, then stop it before the loop looks at timers.
            toka_event_loop_set_custom_event_callback(
                state.loop,
                [](uint32_t, void*) {
                    toka_delay_tick(20);
                    toka_event_loop_timer_stop(victim);
                },
                nullptr);
            toka_event_loop_set_custom_event(state.loop, 1);
        },
        [&] { toka_event_loop_timer_free(victim); });
    EXPECT_FINISHED(result);
    EXPECT_TRUE(state.fired.empty());
}

// The free takes effect for the caller at once, even though this loop never runs to process it:
// the next start on the same handle already fails the check.
TEST(LoopTimer, StartAfterFreeIsFatal) {
    RunResult result = run_on_board([] {
        TokaEventLoop* loop = toka_event_loop_alloc();
        TokaEventLoopTimer* timer =
            toka_event_loop_timer_alloc(loop, fire_a, TokaEventLoopTimerTypeOnce, nullptr);
        toka_event_loop_timer_free(timer);
        toka_event_loop_timer_start(timer, 10);
    });
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

// The loop never runs, so the start is only queued, yet that is enough for the timer to count as
// active when the loop is freed.
TEST(LoopTimer, FreeingALoopWithAnActiveTimerIsFatal) {
    RunResult result = run_on_board([] {
        TokaEventLoop* loop = toka_event_loop_alloc();
        TokaEventLoopTimer* timer =
            toka_event_loop_timer_alloc(loop, fire_a, TokaEventLoopTimerTypeOnce, nullptr);
        toka_event_loop_timer_start(timer, 10);
        toka_event_loop_free(loop);
    });
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

// The timer belongs to the thread that allocated its loop, and a start from the spawned thread
// fails the check.
TEST(LoopTimer, UseFromAnotherThreadIsFatal) {
    RunResult result = run_on_board([] {
        // Static storage keeps the pointer valid even if the spawned thread runs after this body
        // has returned.
        static TokaEventLoopTimer* timer;
        TokaEventLoop* loop = toka_event_loop_alloc();
        timer = toka_event_loop_timer_alloc(loop, fire_a, TokaEventLoopTimerTypeOnce, nullptr);
        spawn([] { toka_event_loop_timer_start(timer, 1); }, TokaThreadPriorityHigh);
    });
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}
