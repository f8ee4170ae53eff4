// Threads, thread flags and delays on the virtual board.
#include <gtest/gtest.h>
#include <toka/core/kernel.h>
#include <toka/core/memmgr.h>
#include <toka/core/thread.h>
#include <toka/core/timer.h>

#include <string>
#include <vector>

#include "board.h"

using namespace core_b;

namespace {

// The context pointer is only converted to a number and never dereferenced, so a test picks a
// child's return code by passing a small integer as the context: a context of 5 comes back as
// return code 5.
int32_t return_context(void* context) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(context));
}

TokaThreadId self() { return toka_thread_get_current_id(); }

// Current value of the caller's flags (setting no bits changes nothing).
uint32_t own_flags() { return toka_thread_flags_set(self(), 0); }

}  // namespace

// Runs one thread object twice. Only the context changes between the runs, so the second code of 7
// shows that the return code is refreshed by each run and not kept from the first.
TEST(Thread, ReturnCodeAfterJoinAndRestart) {
    std::vector<int32_t> codes;
    TokaThreadState state_after_join = TokaThreadStateRunning;
    RunResult result = run_on_board([&] {
        TokaThread* thread =
            toka_thread_alloc_ex("Child", 1024, return_context, reinterpret_cast<void*>(5));
        toka_thread_start(thread);
        toka_thread_join(thread);
        // Read straight after the join, because the return code may only be asked for once the
        // thread is fully Stopped, not while it is still Stopping.
        state_after_join = toka_thread_get_state(thread);
        codes.push_back(toka_thread_get_return_code(thread));
        // A stopped thread can be configured again and restarted.
        toka_thread_set_context(thread, reinterpret_cast<void*>(7));
        // The callback and the 1024-byte stack from the allocation are still in place, so the
        // restart needs no further set-up.
        toka_thread_start(thread);
        toka_thread_join(thread);
        codes.push_back(toka_thread_get_return_code(thread));
        toka_thread_free(thread);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(state_after_join, TokaThreadStateStopped);
    EXPECT_EQ(codes, (std::vector<int32_t>{5, 7}));
}

// The priorities decide the outcome: child 20, this thread 19, reaper 18. Starting the child lets
// it preempt this thread and finish, but the move from Stopping to Stopped waits for the reaper,
// which stays ready and unscheduled while this thread keeps running.
TEST(Thread, ReturnCodeBeforeTheReaperRanIsFatal) {
    TokaThreadState state = TokaThreadStateStopped;
    RunResult result = run_on_board([&] {
        // Above the reaper (18): the child runs to its end at once, then the
        // reaper cannot run before this thread asks.
        toka_thread_set_current_priority(static_cast<TokaThreadPriority>(19));
        TokaThread* thread =
            toka_thread_alloc_ex("Child", 1024, return_context, reinterpret_cast<void*>(5));
        toka_thread_set_priority(thread, static_cast<TokaThreadPriority>(20));
        toka_thread_start(thread);
        // Saved before the next call, because that call ends the run. The variable lives in the
        // enclosing test, so the value can still be checked afterwards.
        state = toka_thread_get_state(thread);
        toka_thread_get_return_code(thread);
    });
    EXPECT_EQ(state, TokaThreadStateStopping);
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

// Checks the order of the four states and also which thread reports each one. The starter reports
// Starting, the child reports Running and Stopping for itself, and Stopped comes from Init, after
// the child's own code is over.
TEST(Thread, StateCallbackSeesEveryStateInItsThread) {
    struct Seen {
        TokaThreadState state;
        std::string thread;
    };
    // Static, so that the callback below can reach it without a capture and still convert to a
    // plain function pointer. It outlives one execution of the test, hence the clear before the
    // run.
    static std::vector<Seen> seen;
    seen.clear();
    RunResult result = run_on_board([&] {
        TokaThread* thread =
            toka_thread_alloc_ex("Child", 1024, return_context, reinterpret_cast<void*>(0));
        toka_thread_set_state_callback(thread, [](TokaThread*, TokaThreadState state, void*) {
            // The name is asked for with a null id, which the expectations below rely on to mean
            // the calling thread. Passing the child instead would give "Child" four times and hide
            // who made the call.
            seen.push_back({state, toka_thread_get_name(nullptr)});
        });
        toka_thread_start(thread);
        toka_thread_join(thread);
        toka_thread_free(thread);
    });
    EXPECT_FINISHED(result);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].state, TokaThreadStateStarting);
    EXPECT_EQ(seen[0].thread, "Test");
    EXPECT_EQ(seen[1].state, TokaThreadStateRunning);
    EXPECT_EQ(seen[1].thread, "Child");
    EXPECT_EQ(seen[2].state, TokaThreadStateStopping);
    EXPECT_EQ(seen[2].thread, "Child");
    EXPECT_EQ(seen[3].state, TokaThreadStateStopped);
    EXPECT_EQ(seen[3].thread, "Init");
}

// The child writes two pieces with no newline and no explicit flush, so the text can only be
// complete after the join if ending the thread pushes out what was still buffered.
TEST(Thread, StandardOutputIsFlushedWhenTheThreadEnds) {
    static std::string written;
    written.clear();
    RunResult result = run_on_board([&] {
        TokaThread* thread = toka_thread_alloc_ex(
            "Child", 1024,
            [](void*) -> int32_t {
                toka_thread_stdout_write("hello ", 6);
                toka_thread_stdout_write("world", 5);
                return 0;
            },
            nullptr);
        // The callback appends rather than assigns, so the test holds whether the output arrives
        // as one block of 11 bytes or as the separate pieces of 6 and 5. It has to be set before
        // the start, while the thread can still be configured.
        toka_thread_set_stdout_callback(
            thread, [](const char* data, size_t size, void*) { written.append(data, size); },
            nullptr);
        toka_thread_start(thread);
        toka_thread_join(thread);
        toka_thread_free(thread);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(written, "hello world");
}

// One requested stack size in bytes and whether setting it must succeed. A refused size is
// expected to end the run with a failed check, not to return an error.
struct StackCase {
    size_t size;
    bool accepted;
};

class ThreadStackSize : public testing::TestWithParam<StackCase> {};

TEST_P(ThreadStackSize, AcceptsOnlyNonZeroMultiplesOfFourUpTo262140) {
    const StackCase c = GetParam();
    size_t heap_used = 0;
    // Starts at -1 so that a child that never ran cannot be mistaken for one that returned the
    // expected 3.
    int32_t code = -1;
    RunResult result = run_on_board([&] {
        TokaThread* thread = toka_thread_alloc();
        toka_thread_set_callback(thread, return_context);
        toka_thread_set_context(thread, reinterpret_cast<void*>(3));
        // Taken after the thread object exists and directly before the size is set, so the
        // difference covers the stack allocation alone. For a refused size the run ends inside the
        // next call and nothing after it executes.
        const size_t before = xPortGetFreeHeapSize();
        toka_thread_set_stack_size(thread, c.size);
        heap_used = before - xPortGetFreeHeapSize();
        toka_thread_start(thread);
        toka_thread_join(thread);
        code = toka_thread_get_return_code(thread);
        toka_thread_free(thread);
    });
    if (c.accepted) {
        EXPECT_FINISHED(result);
        // A lower bound and not an equality, since an allocator may round up or add its own
        // bookkeeping to the requested size.
        EXPECT_GE(heap_used, c.size);  // the nominal stack lives in the firmware heap
        EXPECT_EQ(code, 3);
    } else {
        EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
    }
}

// The values sit on the edges of the rule. 262140 is 65535 * 4 and passes, while the next
// multiple, 262144, fails. 4 is the smallest accepted size, 0 is refused although it is a multiple
// of four, and 1002 leaves a remainder of 2.
INSTANTIATE_TEST_SUITE_P(Sizes, ThreadStackSize,
                         testing::Values(StackCase{262140, true}, StackCase{4, true},
                                         StackCase{262144, false}, StackCase{0, false},
                                         StackCase{1002, false}));

namespace {

// A thread that records its own application identifier into `context`.
TokaThread* appid_recorder(std::string* out) {
    // The thread is returned unstarted: the caller starts, joins and frees it. The string must
    // outlive the thread and should be read only after the join, because the thread writes to it
    // without a lock.
    return toka_thread_alloc_ex(
        "Recorder", 2048,
        [](void* context) -> int32_t {
            *static_cast<std::string*>(context) =
                toka_thread_get_appid(toka_thread_get_current_id());
            return 0;
        },
        out);
}

}  // namespace

// Covers four origins of an application identifier: a thread made in the before_start hook, a
// child of a thread with an explicit identifier, a child made by a timer callback, and the task
// that runs that callback.
TEST(Thread, ApplicationIdIsDriverBeforeStartInheritedAfterAndUnknownFromTheTimerTask) {
    static std::string before_start, inherited, from_timer_task, timer_task_itself;
    static TokaThread *early, *timer_child;
    before_start = inherited = from_timer_task = timer_task_itself = "";
    RunOptions options;
    // Creates and starts the thread outside the test body. The body can only join and free it,
    // which is why the pointer is static.
    options.before_start = [] {
        early = appid_recorder(&before_start);
        toka_thread_start(early);
    };
    RunResult result = run_on_board(
        [&] {
            toka_thread_join(early);
            toka_thread_free(early);

            TokaThread* parent = toka_thread_alloc_ex(
                "Parent", 2048,
                [](void*) -> int32_t {
                    TokaThread* child = appid_recorder(&inherited);
                    toka_thread_start(child);
                    toka_thread_join(child);
                    toka_thread_free(child);
                    return 0;
                },
                nullptr);
            // Set on the parent before it starts. The child is given no identifier of its own, so
            // "gui" can only reach it from the thread that created it.
            toka_thread_set_appid(parent, "gui");
            toka_thread_start(parent);
            toka_thread_join(parent);
            toka_thread_free(parent);

            // Null doubles as the signal that the timer callback has not finished yet. The loop
            // below polls it and sleeps one tick per round so that other tasks can run.
            timer_child = nullptr;
            TokaTimer* timer = toka_timer_alloc(
                [](void*) {
                    // Recorded next to the child's identifier to show that the two differ: the
                    // timer task itself is "system", yet a thread it creates is "unknown" and does
                    // not inherit that.
                    timer_task_itself = toka_thread_get_appid(toka_thread_get_current_id());
                    TokaThread* thread = appid_recorder(&from_timer_task);
                    toka_thread_start(thread);
                    // Published last, after the start. If the pointer were stored earlier, the
                    // polling body could join and free a thread that had not been started.
                    timer_child = thread;
                },
                TokaTimerTypeOnce, nullptr);
            toka_timer_start(timer, 5);
            while (!timer_child) toka_delay_tick(1);
            toka_thread_join(timer_child);
            toka_thread_free(timer_child);
        },
        options);
    EXPECT_FINISHED(result);
    EXPECT_EQ(before_start, "driver");
    EXPECT_EQ(inherited, "gui");
    EXPECT_EQ(from_timer_task, "unknown");
    EXPECT_EQ(timer_task_itself, "system");
}

TEST(Thread, TestThreadCreatedBeforeStartIsDriver) {
    std::string appid;
    RunResult result =
        run_on_board([&] { appid = toka_thread_get_appid(toka_thread_get_current_id()); });
    EXPECT_FINISHED(result);
    EXPECT_EQ(appid, "driver");
}

// ---- Thread flags ------------------------------------------------------------

TEST(ThreadFlags, WaitAllReturnsWhenBothBitsArrivedAndClearsOnlyThose) {
    uint32_t got = 0, waited = 0, left = 0;
    RunResult result = run_on_board([&] {
        TokaThreadId me = self();
        spawn(
            [me] {
                toka_delay_tick(10);
                toka_thread_flags_set(me, 0x1);
                toka_delay_tick(10);
                toka_thread_flags_set(me, 0x4 | 0x8);
            },
            TokaThreadPriorityNormal);
        const uint32_t start = toka_get_tick();
        // The wait begins at tick 0. At tick 10 the flags become 0x1, which lacks 0x4, so the wait
        // goes on. At tick 20 they become 0xD, which contains 0x5, so the call returns 0xD after
        // 20 ticks and clears 0x5, leaving 0x8.
        got = toka_thread_flags_wait(0x5, TokaFlagWaitAll, 100);
        waited = toka_get_tick() - start;
        left = own_flags();
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(got, 0xDu);  // both requested bits plus the other bit of the last wake
    EXPECT_EQ(waited, 20u);
    EXPECT_EQ(left, 0x8u);
}

TEST(ThreadFlags, NoClearLeavesTheBitsSet) {
    uint32_t got = 0, left = 0;
    RunResult result = run_on_board([&] {
        TokaThreadId me = self();
        // The helper has the higher priority, so it can set both bits before this thread goes on
        // to wait. The expected values are the same if the wait has already begun.
        spawn([me] { toka_thread_flags_set(me, 0x3); }, TokaThreadPriorityHigh);
        // The result holds all pending flags, 0x3, not just the requested 0x1. Without
        // TokaFlagNoClear the 0x1 would be consumed and only 0x2 would remain.
        got = toka_thread_flags_wait(0x1, TokaFlagWaitAny | TokaFlagNoClear, 100);
        left = own_flags();
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(got, 0x3u);
    EXPECT_EQ(left, 0x3u);
}

TEST(ThreadFlags, UnwantedWakesDoNotShortenATimedWait) {
    uint32_t got = 0, waited = 0;
    RunResult result = run_on_board([&] {
        TokaThreadId me = self();
        spawn(
            [me] {
                toka_delay_tick(50);
                toka_thread_flags_set(me, 0x2);
                toka_delay_tick(20);
                toka_thread_flags_set(me, 0x4);
            },
            TokaThreadPriorityNormal);
        const uint32_t start = toka_get_tick();
        // Bits 0x2 and 0x4 arrive at ticks 50 and 70, and neither satisfies 0x1. Each wake must
        // continue with the time that is left: a full restart after the second wake would end at
        // tick 170, and giving up on a wake would end at 50.
        got = toka_thread_flags_wait(0x1, TokaFlagWaitAny, 100);
        waited = toka_get_tick() - start;
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(got, (uint32_t)TokaFlagErrorTimeout);
    EXPECT_EQ(waited, 100u);
}

TEST(ThreadFlags, ForeverWaitStaysForeverAfterAnUnwantedWake) {
    uint32_t got = 0, waited = 0;
    RunResult result = run_on_board([&] {
        TokaThreadId me = self();
        spawn(
            [me] {
                toka_delay_tick(10);
                toka_thread_flags_set(me, 0x2);
                toka_delay_tick(490);
                toka_thread_flags_set(me, 0x1);
            },
            TokaThreadPriorityNormal);
        const uint32_t start = toka_get_tick();
        // The unwanted 0x2 at tick 10 must not turn the endless wait into a finite one, as
        // subtracting elapsed ticks from the timeout would. The wanted bit comes at 10 + 490 =
        // 500, and the result is 0x3 because 0x2 is still pending.
        got = toka_thread_flags_wait(0x1, TokaFlagWaitAny, TokaWaitForever);
        waited = toka_get_tick() - start;
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(got, 0x3u);
    EXPECT_EQ(waited, 500u);
}

TEST(ThreadFlags, ErrorResults) {
    uint32_t bit31 = 0, null_id = 0, untouched = 0, wait_bit31 = 0, no_wait = 0, from_isr = 0;
    RunResult result = run_on_board([&] {
        // Leaves a known flag pending, so that reading it back after the refused call shows that a
        // rejected set changes nothing.
        toka_thread_flags_set(self(), 0x10);
        bit31 = toka_thread_flags_set(self(), 0x80000000);
        untouched = own_flags();
        null_id = toka_thread_flags_set(nullptr, 0x1);
        wait_bit31 = toka_thread_flags_wait(0x80000000, TokaFlagWaitAny, 10);
        toka_thread_flags_wait(0x10, TokaFlagWaitAny, 0);  // consume the pending 0x10
        // With a timeout of zero a missing flag is reported as a resource error, not as a timeout.
        // Callers that poll have to test for that value.
        no_wait = toka_thread_flags_wait(0x1, TokaFlagWaitAny, 0);
        // Waiting is refused in an interrupt even with a zero timeout, which could never block.
        // The interrupt error takes precedence over the resource error seen just above.
        run_in_interrupt([&] { from_isr = toka_thread_flags_wait(0x1, TokaFlagWaitAny, 0); });
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(bit31, (uint32_t)TokaFlagErrorParameter);
    EXPECT_EQ(untouched, 0x10u);
    EXPECT_EQ(null_id, (uint32_t)TokaFlagErrorParameter);
    EXPECT_EQ(wait_bit31, (uint32_t)TokaFlagErrorParameter);
    EXPECT_EQ(no_wait, (uint32_t)TokaFlagErrorResource);
    EXPECT_EQ(from_isr, (uint32_t)TokaFlagErrorISR);
}

TEST(ThreadFlags, SetFromAnInterruptWakesTheWaiter) {
    uint32_t got = 0, returned = 0;
    RunResult result = run_on_board([&] {
        TokaThreadId me = self();
        // The low priority keeps the helper from running until this thread blocks in its wait, so
        // the interrupt finds a real waiter instead of leaving the flag pending beforehand.
        spawn(
            [me, &returned] {
                run_in_interrupt([me, &returned] { returned = toka_thread_flags_set(me, 0x20); });
            },
            TokaThreadPriorityLow);
        got = toka_thread_flags_wait(0x20, TokaFlagWaitAny, 100);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(returned, 0x20u);
    EXPECT_EQ(got, 0x20u);
}

// ---- Delays ----------------------------------------------------------------------

TEST(Delay, MillisecondsBlockOneTickMoreAndZeroYields) {
    uint32_t one = 0, ten = 0, zero = 0;
    std::vector<std::string> order;
    RunResult result = run_on_board([&] {
        uint32_t start = toka_get_tick();
        // A delay can begin in the middle of a tick, so one extra tick is needed to guarantee the
        // full time: 1 ms takes 2 ticks and 10 ms takes 11.
        toka_delay_ms(1);
        one = toka_get_tick() - start;
        start = toka_get_tick();
        toka_delay_ms(10);
        ten = toka_get_tick() - start;

        // A ready thread of equal priority runs when we yield.
        spawn([&order] { order.push_back("helper"); }, TokaThreadPriorityNormal);
        order.push_back("before");
        start = toka_get_tick();
        // Zero is the exception to the extra tick. The call gives way to the waiting helper and
        // returns within the same tick, which places "helper" between the other two entries.
        toka_delay_ms(0);
        zero = toka_get_tick() - start;
        order.push_back("after");
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(one, 2u);
    EXPECT_EQ(ten, 11u);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"before", "helper", "after"}));
}

TEST(Delay, MicrosecondsSpinOnTheCycleCounter) {
    uint32_t ticks = 0;
    RunResult result = run_on_board([&] {
        const uint32_t start = toka_get_tick();
        // 5000 microseconds span five tick periods. Depending on where in a tick the spin starts
        // and on the overhead around it, a sixth edge may be counted, hence the range of 5 to 6.
        toka_delay_us(5000);
        ticks = toka_get_tick() - start;
    });
    EXPECT_FINISHED(result);
    EXPECT_GE(ticks, 5u);
    EXPECT_LE(ticks, 6u);
}

// ---- Misuse ----------------------------------------------------------------------

struct MisuseCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // A plain function pointer, so a body cannot capture anything and has to build whatever it
    // needs itself.
    void (*body)();
};

class ThreadMisuse : public testing::TestWithParam<MisuseCase> {};

TEST_P(ThreadMisuse, IsFatal) {
    RunResult result = run_on_board(GetParam().body);
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

// Each body breaks a single rule, and its threads are not freed because the failed check ends the
// run. For the microsecond delay, 0xFFFFFFFF / 160 is 26843545. Multiplied by 160 that still fits
// in 32 bits, yet it must already be refused, so the limit is exclusive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadMisuse,
    testing::Values(
        MisuseCase{"FreeRunningThread", [] { toka_thread_free(toka_thread_get_current()); }},
        MisuseCase{"FreeServiceThread",
                   [] {
                       toka_thread_free(
                           toka_thread_alloc_service("Svc", 1024, return_context, nullptr));
                   }},
        MisuseCase{"StackSizeOfServiceThread",
                   [] {
                       // 2048 is a valid size and the thread has not been started, which leaves
                       // the service kind as the reason for the refusal.
                       toka_thread_set_stack_size(
                           toka_thread_alloc_service("Svc", 1024, return_context, nullptr), 2048);
                   }},
        MisuseCase{"JoinSelf", [] { toka_thread_join(toka_thread_get_current()); }},
        MisuseCase{"PriorityAbove31",
                   [] { toka_thread_set_priority(toka_thread_alloc(), (TokaThreadPriority)32); }},
        MisuseCase{"StartWithoutCallback",
                   [] {
                       TokaThread* thread = toka_thread_alloc();
                       // The stack is configured so that the missing callback is the only thing
                       // wrong at the start.
                       toka_thread_set_stack_size(thread, 1024);
                       toka_thread_start(thread);
                   }},
        MisuseCase{"SetterOnRunningThread",
                   [] { toka_thread_set_name(toka_thread_get_current(), "x"); }},
        MisuseCase{"DelayUsBeyondCounterRange", [] { toka_delay_us(0xFFFFFFFFU / 160); }},
        MisuseCase{"DelayTickFromInterrupt", [] { run_in_interrupt([] { toka_delay_tick(1); }); }}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

TEST(Thread, ServiceThreadThatReturnsCrashes) {
    RunResult result = run_on_board([] {
        TokaThread* service = toka_thread_alloc_service("Svc", 1024, return_context, nullptr);
        toka_thread_start(service);
        // Gives the service time to run and return. Its code is 0 because the context is null, so
        // even a return that looks successful is fatal.
        toka_delay_tick(10);
    });
    EXPECT_TRUE(crashed_with(result, "Service threads MUST NOT return")) << result.console;
}
