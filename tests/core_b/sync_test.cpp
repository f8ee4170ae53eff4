// Mutex, semaphore, event flags, stream buffer, kernel timer and critical
// sections on the virtual board.
#include <gtest/gtest.h>
#include <toka/core/critical.h>
#include <toka/core/event_flag.h>
#include <toka/core/kernel.h>
#include <toka/core/mutex.h>
#include <toka/core/semaphore.h>
#include <toka/core/stream_buffer.h>
#include <toka/core/thread.h>
#include <toka/core/timer.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"

using namespace core_b;

// ---- Mutex -----------------------------------------------------------------------

struct MutexCase {
    TokaMutexType type;
    // What the owner gets when it acquires again: a normal mutex refuses, a recursive one counts
    // another level.
    TokaStatus second_acquire;
};

class MutexTwice : public testing::TestWithParam<MutexCase> {};

// For a normal mutex the statuses are Ok, refused, Ok, refused. For a recursive one they are four
// times Ok and then refused. The final release checks that a mutex without an owner cannot be
// released.
TEST_P(MutexTwice, SecondAcquireBySameThread) {
    const MutexCase c = GetParam();
    std::vector<TokaStatus> statuses;
    bool owner_is_self = false, free_after = false;
    RunResult result = run_on_board([&] {
        TokaMutex* mutex = toka_mutex_alloc(c.type);
        statuses.push_back(toka_mutex_acquire(mutex, 0));
        // The timeout of 0 matters for the normal type: the thread would otherwise be waiting for
        // itself.
        statuses.push_back(toka_mutex_acquire(mutex, 0));
        owner_is_self = toka_mutex_get_owner(mutex) == toka_thread_get_current_id();
        // One release for each acquire that succeeded; the refused second acquire of a normal
        // mutex adds no level.
        const int releases = c.type == TokaMutexTypeRecursive ? 2 : 1;
        for (int i = 0; i < releases; i++) statuses.push_back(toka_mutex_release(mutex));
        // For the recursive type the owner disappears only with the second release, when the last
        // level is given back.
        free_after = toka_mutex_get_owner(mutex) == nullptr;
        statuses.push_back(toka_mutex_release(mutex));  // not taken any more
        toka_mutex_free(mutex);
    });
    EXPECT_FINISHED(result);
    std::vector<TokaStatus> expected = {TokaStatusOk, c.second_acquire, TokaStatusOk};
    // The recursive case makes one release more, so its list is one entry longer.
    if (c.type == TokaMutexTypeRecursive) expected.push_back(TokaStatusOk);
    expected.push_back(TokaStatusErrorResource);
    EXPECT_EQ(statuses, expected);
    EXPECT_TRUE(owner_is_self);
    EXPECT_TRUE(free_after);
}

INSTANTIATE_TEST_SUITE_P(Types, MutexTwice,
                         testing::Values(MutexCase{TokaMutexTypeNormal, TokaStatusErrorResource},
                                         MutexCase{TokaMutexTypeRecursive, TokaStatusOk}));

TEST(Mutex, HeldByAnotherThread) {
    TokaStatus timed = TokaStatusOk, foreign_release = TokaStatusOk;
    uint32_t waited = 0;
    RunResult result = run_on_board([&] {
        TokaMutex* mutex = toka_mutex_alloc(TokaMutexTypeNormal);
        toka_mutex_acquire(mutex, TokaWaitForever);
        // Shared by both threads. Volatile makes the loop below read it again on each pass, and
        // the delay in that loop gives the other thread time to run.
        volatile bool done = false;
        spawn(
            [&] {
                const uint32_t start = toka_get_tick();
                // The mutex stays with the first thread during all 5 ticks, so this has to end in
                // a timeout.
                timed = toka_mutex_acquire(mutex, 5);
                waited = toka_get_tick() - start;
                // Only the owner may release. This thread did not get the mutex, so it is refused
                // with a resource error and the first thread keeps it.
                foreign_release = toka_mutex_release(mutex);
                // Set last, because the first thread then releases and frees the mutex that this
                // lambda still uses by reference.
                done = true;
            },
            TokaThreadPriorityHigh);
        while (!done) toka_delay_tick(1);
        toka_mutex_release(mutex);
        toka_mutex_free(mutex);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(timed, TokaStatusErrorTimeout);
    EXPECT_EQ(waited, 5u);
    EXPECT_EQ(foreign_release, TokaStatusErrorResource);
}

// Mutexes belong to threads, so in an interrupt even an acquire with a timeout of 0 is refused,
// with an error of its own. Queues and semaphores differ: they work there as long as the timeout
// is 0.
TEST(Mutex, FromAnInterruptIsRefusedWithoutTouchingIt) {
    TokaStatus acquire = TokaStatusOk, release = TokaStatusOk, later = TokaStatusError;
    // Any non-null value will do, since null is the expected answer and must be seen to come from
    // the query.
    TokaThreadId owner_in_isr = reinterpret_cast<TokaThreadId>(1);
    RunResult result = run_on_board([&] {
        TokaMutex* mutex = toka_mutex_alloc(TokaMutexTypeNormal);
        run_in_interrupt([&] {
            acquire = toka_mutex_acquire(mutex, 0);
            release = toka_mutex_release(mutex);
            owner_in_isr = toka_mutex_get_owner(mutex);
        });
        // Succeeds without waiting, which shows that the refused calls left the mutex free.
        later = toka_mutex_acquire(mutex, 0);
        toka_mutex_release(mutex);
        toka_mutex_free(mutex);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(acquire, TokaStatusErrorISR);
    EXPECT_EQ(release, TokaStatusErrorISR);
    EXPECT_EQ(owner_in_isr, nullptr);
    EXPECT_EQ(later, TokaStatusOk);
}

// ---- Semaphore -------------------------------------------------------------------

TEST(Semaphore, BinaryGivenOnceAndCountingLimits) {
    std::vector<TokaStatus> binary, counting;
    uint32_t count = 0, space = 0;
    RunResult result = run_on_board([&] {
        // The arguments are the maximum and then the initial count, so this semaphore starts out
        // available and the first acquire succeeds.
        TokaSemaphore* sem = toka_semaphore_alloc(1, 1);
        binary.push_back(toka_semaphore_acquire(sem, 0));
        binary.push_back(toka_semaphore_acquire(sem, 0));
        binary.push_back(toka_semaphore_release(sem));
        binary.push_back(toka_semaphore_release(sem));  // already at its maximum

        // Starts at 2 of 3, so one release fits and the second is refused without raising the
        // count. Exactly three acquires then succeed and the fourth finds it empty.
        TokaSemaphore* counter = toka_semaphore_alloc(3, 2);
        count = toka_semaphore_get_count(counter);
        space = toka_semaphore_get_space(counter);
        counting.push_back(toka_semaphore_release(counter));
        counting.push_back(toka_semaphore_release(counter));
        for (int i = 0; i < 3; i++) counting.push_back(toka_semaphore_acquire(counter, 0));
        counting.push_back(toka_semaphore_acquire(counter, 0));
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(binary, (std::vector<TokaStatus>{TokaStatusOk, TokaStatusErrorResource, TokaStatusOk,
                                               TokaStatusErrorResource}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(space, 1u);
    EXPECT_EQ(counting,
              (std::vector<TokaStatus>{TokaStatusOk, TokaStatusErrorResource, TokaStatusOk,
                                       TokaStatusOk, TokaStatusOk, TokaStatusErrorResource}));
}

TEST(Semaphore, TimedAcquireAndInterruptRules) {
    TokaStatus timed = TokaStatusOk, isr_wait = TokaStatusOk, isr_empty = TokaStatusOk,
               isr_give = TokaStatusError, isr_take = TokaStatusError;
    uint32_t waited = 0, space_in_isr = 0;
    RunResult result = run_on_board([&] {
        // Starts empty and nobody releases it, so the timed acquire has to run its full 7 ticks.
        TokaSemaphore* sem = toka_semaphore_alloc(2, 0);
        const uint32_t start = toka_get_tick();
        timed = toka_semaphore_acquire(sem, 7);
        waited = toka_get_tick() - start;
        run_in_interrupt([&] {
            // The count is 0 for this call and the next, yet the errors differ: a nonzero timeout
            // is a bad parameter in an interrupt, while 0 ticks on an empty semaphore is a
            // resource error.
            isr_wait = toka_semaphore_acquire(sem, 5);
            isr_empty = toka_semaphore_acquire(sem, 0);
            isr_give = toka_semaphore_release(sem);
            // The release raised the count to 1 of 2, which leaves space for 1.
            space_in_isr = toka_semaphore_get_space(sem);
            isr_take = toka_semaphore_acquire(sem, 0);
        });
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(timed, TokaStatusErrorTimeout);
    EXPECT_EQ(waited, 7u);
    EXPECT_EQ(isr_wait, TokaStatusErrorParameter);
    EXPECT_EQ(isr_empty, TokaStatusErrorResource);
    EXPECT_EQ(isr_give, TokaStatusOk);
    EXPECT_EQ(space_in_isr, 1u);
    EXPECT_EQ(isr_take, TokaStatusOk);
}

// ---- Event flags -----------------------------------------------------------------

TEST(EventFlag, Bit23IsAcceptedAndWaitAllWithoutTimeoutLeavesBitsAlone) {
    uint32_t set23 = 0, partial = 0, left = 0, all = 0, after_all = 0, kept = 0, cleared = 0;
    RunResult result = run_on_board([&] {
        TokaEventFlag* flag = toka_event_flag_alloc();
        // Bit 23 is the highest flag that can be used; bit 24 is fatal, as the misuse cases below
        // show. The set returns the flags as they are after it.
        set23 = toka_event_flag_set(flag, 0x800000);
        // Back to no flags, so that the exact values read below are not mixed with bit 23.
        toka_event_flag_clear(flag, 0x800000);

        toka_event_flag_set(flag, 0x1);
        // Only one of the two wanted bits is set, so waiting for all of them fails at once. The
        // bit that is there must not be consumed, which is why `left` still reads 0x1.
        partial = toka_event_flag_wait(flag, 0x3, TokaFlagWaitAll, 0);
        left = toka_event_flag_get(flag);
        toka_event_flag_set(flag, 0x2);
        // Now both bits are set. The wait returns them as 0x3 and clears them in the same call, so
        // the next read gives 0.
        all = toka_event_flag_wait(flag, 0x3, TokaFlagWaitAll, 0);
        after_all = toka_event_flag_get(flag);

        toka_event_flag_set(flag, 0x4);
        // Without the no-clear option this wait would consume 0x4, as the one above did with its
        // bits.
        toka_event_flag_wait(flag, 0x4, TokaFlagWaitAny | TokaFlagNoClear, 0);
        kept = toka_event_flag_get(flag);
        cleared = toka_event_flag_clear(flag, 0x4);
        toka_event_flag_free(flag);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(set23, 0x800000u);
    // Errors come back through the same unsigned value as flags, hence the cast for the
    // comparison.
    EXPECT_EQ(partial, (uint32_t)TokaFlagErrorResource);
    EXPECT_EQ(left, 0x1u);
    EXPECT_EQ(all, 0x3u);
    EXPECT_EQ(after_all, 0u);
    EXPECT_EQ(kept, 0x4u);
    EXPECT_EQ(cleared, 0x4u);  // the flags before clearing
}

TEST(EventFlag, TimedWaitAndDeferredSetFromAnInterrupt) {
    uint32_t timed = 0, waited = 0, from_isr = 0, seen_by_thread = 0;
    RunResult result = run_on_board([&] {
        TokaEventFlag* flag = toka_event_flag_alloc();
        const uint32_t start = toka_get_tick();
        // Nobody sets the flag, so the wait lasts all 12 ticks and returns a timeout error instead
        // of flags.
        timed = toka_event_flag_wait(flag, 0x1, TokaFlagWaitAny, 12);
        waited = toka_get_tick() - start;
        // In an interrupt the return value is the requested bits, not proof that they are set
        // already. The thread therefore waits for the flag below instead of reading it straight
        // away.
        run_in_interrupt([&] { from_isr = toka_event_flag_set(flag, 0x40); });
        // The set is carried out later by the kernel's timer task.
        seen_by_thread = toka_event_flag_wait(flag, 0x40, TokaFlagWaitAny, 10);
        toka_event_flag_free(flag);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(timed, (uint32_t)TokaFlagErrorTimeout);
    EXPECT_EQ(waited, 12u);
    EXPECT_EQ(from_isr, 0x40u);
    EXPECT_EQ(seen_by_thread, 0x40u);
}

// Uses a bare event flag as the lock: the caller waits for bit 0 and the other thread sets it when
// the work is done. Both times must be equal, so the waiter wakes in the very tick of the release.
TEST(ApiLock, ServerReleasesTheWaitingCaller) {
    uint32_t woke_at = 0, released_at = 0;
    RunResult result = run_on_board([&] {
        TokaEventFlag* lock = toka_event_flag_alloc();
        spawn(
            [&] {
                toka_delay_tick(30);
                // Noted before the set, because setting the flag may let the waiting thread run at
                // once.
                released_at = toka_get_tick();
                toka_event_flag_set(lock, 1);
            },
            TokaThreadPriorityNormal);
        toka_event_flag_wait(lock, 1, TokaFlagWaitAny, TokaWaitForever);
        woke_at = toka_get_tick();
        toka_event_flag_free(lock);
    });
    EXPECT_FINISHED(result);
    // Both ticks start at 0, so without this check the comparison below could pass on values that
    // were not written.
    EXPECT_NE(released_at, 0u);
    EXPECT_EQ(woke_at, released_at);
}

// ---- Stream buffer ---------------------------------------------------------------

TEST(StreamBuffer, SixteenBytesOfTwentyFit) {
    size_t sent = 0, available = 0, received = 0, more = 0;
    std::string data;
    RunResult result = run_on_board([&] {
        TokaStreamBuffer* sb = toka_stream_buffer_alloc(16, 1);
        const char text[] = "abcdefghijklmnopqrst";
        // Sends the 20 letters without the terminating zero. With no timeout the call stores what
        // fits and returns 16, so a sender has to handle a partial result.
        sent = toka_stream_buffer_send(sb, text, 20, 0);
        available = toka_stream_buffer_bytes_available(sb);
        more = toka_stream_buffer_send(sb, text, 1, 0);
        char out[32] = {};
        // Asks for 32 bytes and gets the 16 that are there: the size is an upper limit, not a
        // demand.
        received = toka_stream_buffer_receive(sb, out, sizeof(out), 0);
        // Uses the received length, since the data carries no terminator of its own.
        data.assign(out, received);
        toka_stream_buffer_free(sb);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(sent, 16u);
    EXPECT_EQ(available, 16u);
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(received, 16u);
    EXPECT_EQ(data, "abcdefghijklmnop");
}

TEST(StreamBuffer, ReceiverWakesAtTheTriggerLevel) {
    uint32_t woke_after = 0;
    size_t received = 0;
    RunResult result = run_on_board([&] {
        // The second argument is the trigger level: a receiver waiting on the empty buffer is
        // woken when 4 bytes are in it, not by the first one.
        TokaStreamBuffer* sb = toka_stream_buffer_alloc(32, 4);
        spawn(
            [sb] {
                for (int i = 0; i < 4; i++) {
                    toka_delay_tick(5);
                    // One byte every 5 ticks, so the fourth arrives at tick 20. The send passes a
                    // timeout of 100 from an interrupt, which the message queue would refuse; here
                    // the bytes still arrive.
                    run_in_interrupt([sb] { toka_stream_buffer_send(sb, "x", 1, 100); });
                }
            },
            TokaThreadPriorityLow);
        // The expected 20 ticks hold if the sender begins its first delay in this same tick.
        const uint32_t start = toka_get_tick();
        char out[8];
        // Returns at the trigger level with 4 bytes, though 8 were asked for and 80 ticks of the
        // timeout are left.
        received = toka_stream_buffer_receive(sb, out, sizeof(out), 100);
        woke_after = toka_get_tick() - start;
        toka_stream_buffer_free(sb);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(woke_after, 20u);
}

// ---- Kernel timer ----------------------------------------------------------------

TEST(Timer, OnceAndPeriodicRunInTheTimerTask) {
    // Static, because the timer callbacks are captureless lambdas. The vectors are cleared since
    // static data would carry over into a repeated run.
    static std::vector<uint32_t> once_ticks, periodic_ticks;
    static std::string thread_name;
    static bool is_toka_thread;
    once_ticks.clear();
    periodic_ticks.clear();
    uint32_t start = 0;
    bool running_after_stop = true;
    RunResult result = run_on_board([&] {
        TokaTimer* once = toka_timer_alloc(
            [](void*) {
                once_ticks.push_back(toka_get_tick());
                thread_name = toka_thread_get_name(nullptr);
                // Null here, because the callbacks run in the kernel's own timer task, which is
                // not one of the Toka threads. Code in a timer callback cannot count on having a
                // current thread object.
                is_toka_thread = toka_thread_get_current() != nullptr;
            },
            TokaTimerTypeOnce, nullptr);
        TokaTimer* periodic =
            toka_timer_alloc([](void*) { periodic_ticks.push_back(toka_get_tick()); },
                             TokaTimerTypePeriodic, nullptr);
        start = toka_get_tick();
        toka_timer_start(once, 10);
        toka_timer_start(periodic, 7);
        // Covers the periodic firings at 7, 14, 21 and 28; the next would be due at 35, after the
        // stop at 30.
        toka_delay_tick(30);
        toka_timer_stop(periodic);
        // Runs well past tick 35, so a timer that was not really stopped would add more entries. A
        // one-shot timer that repeated would show up as well.
        toka_delay_tick(30);
        running_after_stop = toka_timer_is_running(periodic);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(once_ticks, (std::vector<uint32_t>{start + 10}));
    EXPECT_EQ(periodic_ticks,
              (std::vector<uint32_t>{start + 7, start + 14, start + 21, start + 28}));
    EXPECT_EQ(thread_name, "TimersSrv");
    EXPECT_FALSE(is_toka_thread);
    EXPECT_FALSE(running_after_stop);
}

// ---- Critical sections -----------------------------------------------------------

TEST(Critical, NestedSectionsUnmaskOnlyAtTheOutermostExit) {
    bool outer = false, inner = false, after_inner = false, after_outer = true;
    RunResult result = run_on_board([&] {
        // Each enter returns the state that its matching exit needs, so the sections must be left
        // in reverse order: first `b`, then `a`.
        __TokaCriticalInfo a = __toka_critical_enter();
        outer = toka_kernel_is_irq_or_masked();
        __TokaCriticalInfo b = __toka_critical_enter();
        inner = toka_kernel_is_irq_or_masked();
        __toka_critical_exit(b);
        // Still masked, because the inner exit restores the state found on its entry, and that was
        // already masked by the outer section.
        after_inner = toka_kernel_is_irq_or_masked();
        __toka_critical_exit(a);
        // Read inside the board body, after the last exit. False shows that the outermost exit
        // really unmasks the interrupts again.
        after_outer = toka_kernel_is_irq_or_masked();
    });
    EXPECT_FINISHED(result);
    EXPECT_TRUE(outer);
    EXPECT_TRUE(inner);
    EXPECT_TRUE(after_inner);
    EXPECT_FALSE(after_outer);
}

// ---- Misuse ----------------------------------------------------------------------

struct SyncMisuse {
    // Used as the test's name suffix, so it has to be unique among the cases.
    const char* name;
    void (*body)();
};

class SyncMisuseTest : public testing::TestWithParam<SyncMisuse> {};

// The case's body must end in a failed toka_check; returning an error status would let the run
// finish and fail the test.
TEST_P(SyncMisuseTest, IsFatal) {
    RunResult result = run_on_board(GetParam().body);
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

// These are errors of the programmer, not conditions to handle at run time, so no status comes
// back. The limits sit just past valid values: bit 24 follows the accepted bit 23, and an initial
// count of 3 exceeds a maximum of 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMisuseTest,
    testing::Values(
        SyncMisuse{"EventFlagBit24",
                   [] { toka_event_flag_set(toka_event_flag_alloc(), 0x1000000); }},
        SyncMisuse{"EventFlagWaitBit24",
                   [] { toka_event_flag_wait(toka_event_flag_alloc(), 0x1000000, 0, 0); }},
        SyncMisuse{"SemaphoreInitialAboveMax", [] { toka_semaphore_alloc(2, 3); }},
        SyncMisuse{"SemaphoreMaxZero", [] { toka_semaphore_alloc(0, 0); }},
        SyncMisuse{"StreamBufferSizeZero", [] { toka_stream_buffer_alloc(0, 1); }},
        SyncMisuse{"TimerStartForever",
                   [] {
                       // The wait-forever value is no valid interval for a timer, although other
                       // calls accept it as a timeout.
                       toka_timer_start(toka_timer_alloc([](void*) {}, TokaTimerTypeOnce, nullptr),
                                        TokaWaitForever);
                   }},
        SyncMisuse{"TimerWithoutCallback",
                   [] { toka_timer_alloc(nullptr, TokaTimerTypeOnce, nullptr); }},
        SyncMisuse{"MutexAllocFromInterrupt",
                   [] { run_in_interrupt([] { toka_mutex_alloc(TokaMutexTypeNormal); }); }}),
    [](const testing::TestParamInfo<SyncMisuse>& info) { return std::string(info.param.name); });

// Kept apart from the misuse cases because the console text differs: 2 is neither the normal nor
// the recursive type, and it ends in a plain fatal error instead of a failed toka_check.
TEST(Mutex, UnknownTypeCrashesWithoutMessage) {
    RunResult result = run_on_board([] { toka_mutex_alloc(static_cast<TokaMutexType>(2)); });
    EXPECT_TRUE(crashed_with(result, "Fatal Error")) << result.console;
}
