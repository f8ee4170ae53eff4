// The graphics library's OS layer on the runtime core of the virtual board:
// threads at the mapped priorities, the one-signal thread sync, plain mutexes.
#include <toka/core/kernel.h>
#include <toka/core/thread.h>

#include <atomic>

#include "lvgl.h"
#include "storage_board.h"

using namespace storage_test;

namespace {

// Checks the graphics library's threads, thread sync and mutexes on the booted board. Each test
// passes a lambda to run(), which boots without naming a card image and expects a normal stop.
// record_self, signal_later and take_and_give are thread entry points: each gets a context struct,
// works on the sync or mutex reached through it, and two of them leave values there for the test
// body to check. Whatever a thread uses is static or on the heap, so it outlives the lambda's
// stack frame.
void run(std::function<void()> body) {
    BoardResult r = boot({.body = [&](Storage*) { body(); }});
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
}

// Filled in by the new thread and read by the test body. The fields are plain, so they may be read
// only after a wait on done has returned. The priority starts at Idle, which no case expects, so a
// thread that recorded nothing fails the check.
struct Seen {
    lv_thread_sync_t done;
    TokaThreadPriority priority = TokaThreadPriorityIdle;
    std::string name;
    void* user_data = nullptr;
};

void record_self(void* context) {
    Seen* seen = static_cast<Seen*>(context);
    seen->priority = toka_thread_get_current_priority();
    seen->name = toka_thread_get_name(nullptr);
    seen->user_data = context;
    // Must stay last: the signal releases the test body, which reads the fields at once.
    lv_thread_sync_signal(&seen->done);
}

}  // namespace

TEST(GfxBoardOsal, ThreadRunsWithItsNameAtTheMappedPriority) {
    run([] {
        const struct {
            lv_thread_prio_t lv;
            TokaThreadPriority toka;
        } cases[] = {
            {LV_THREAD_PRIO_LOWEST, TokaThreadPriorityLowest},
            {LV_THREAD_PRIO_LOW, TokaThreadPriorityLow},
            {LV_THREAD_PRIO_MID, TokaThreadPriorityNormal},
            {LV_THREAD_PRIO_HIGH, TokaThreadPriorityHigh},
            {LV_THREAD_PRIO_HIGHEST, TokaThreadPriorityHighest},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.lv));
            // Threads cannot be deleted: each keeps its object for the run.
            auto* thread = new lv_thread_t{};
            auto* seen = new Seen;
            // Must be ready before the thread starts, since a thread of higher priority may run
            // and signal before lv_thread_init returns. That early signal is not lost, because the
            // sync remembers it for the wait below.
            lv_thread_sync_init(&seen->done);
            EXPECT_EQ(lv_thread_init(thread, "swdraw", c.lv, record_self, 2048, seen),
                      LV_RESULT_OK);
            EXPECT_EQ(lv_thread_sync_wait(&seen->done), LV_RESULT_OK);
            EXPECT_EQ(seen->priority, c.toka);
            EXPECT_EQ(seen->name, "swdraw");
            EXPECT_EQ(seen->user_data, seen);
        }
    });
}

namespace {

struct Signaller {
    lv_thread_sync_t* sync;
    uint32_t delay_ms;
    int signals;
};

// The delay comes before each signal, so with 50 ms and 2 signals they come about 50 and 100 ms
// after the thread starts.
void signal_later(void* context) {
    Signaller* s = static_cast<Signaller*>(context);
    for (int i = 0; i < s->signals; i++) {
        toka_delay_ms(s->delay_ms);
        lv_thread_sync_signal(s->sync);
    }
}

}  // namespace

TEST(GfxBoardOsal, ThreadSyncRemembersOneSignalGivenBeforeTheWait) {
    run([] {
        static lv_thread_sync_t sync;
        EXPECT_EQ(lv_thread_sync_init(&sync), LV_RESULT_OK);
        // Two signals with nobody waiting are remembered as one.
        EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        EXPECT_EQ(lv_thread_sync_signal(&sync), LV_RESULT_OK);
        uint32_t start = toka_get_tick();
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        EXPECT_EQ(toka_get_tick() - start, 0u) << "the pending signal ends the wait at once";

        // The next waits block until the other thread signals; a signal
        // that wakes a waiter leaves nothing pending for the wait after it.
        static Signaller signaller{&sync, 50, 2};
        static lv_thread_t thread;
        lv_thread_init(&thread, "signaller", LV_THREAD_PRIO_LOW, signal_later, 2048, &signaller);
        // The first pass also proves that the two early signals counted as one: a second one still
        // pending would end this wait at once and fail the lower bound. The upper bound leaves 5
        // ticks for scheduling.
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            start = toka_get_tick();
            EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
            EXPECT_GE(toka_get_tick() - start, 50u);
            EXPECT_LE(toka_get_tick() - start, 55u);
        }
        EXPECT_EQ(lv_thread_sync_delete(&sync), LV_RESULT_OK);
    });
}

namespace {

// got_at is 0 until the thread holds the mutex. It is atomic because the test body reads it while
// the thread may still be waiting.
struct Contender {
    lv_mutex_t* mutex;
    std::atomic<uint32_t> got_at{0};
};

void take_and_give(void* context) {
    Contender* c = static_cast<Contender*>(context);
    EXPECT_EQ(lv_mutex_lock(c->mutex), LV_RESULT_OK);
    // Stored while the mutex is held, so the tick marks when it was taken, not when it was given
    // back.
    c->got_at = toka_get_tick();
    EXPECT_EQ(lv_mutex_unlock(c->mutex), LV_RESULT_OK);
}

}  // namespace

TEST(GfxBoardOsal, PlainMutexExcludesOtherThreadsAndDoesNotNest) {
    run([] {
        static lv_mutex_t mutex;
        ASSERT_EQ(lv_mutex_init(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_INVALID) << "not held";
        ASSERT_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
        // The _isr variant returns an error instead of waiting. lv_mutex_lock would block here, as
        // the caller itself holds the mutex and could never release it.
        EXPECT_EQ(lv_mutex_lock_isr(&mutex), LV_RESULT_INVALID) << "a plain mutex does not nest";

        // A higher-priority thread blocks on it until it is given back.
        static Contender contender{&mutex};
        static lv_thread_t thread;
        lv_thread_init(&thread, "contender", LV_THREAD_PRIO_HIGHEST, take_and_give, 2048,
                       &contender);
        // Gives the contender time to run and block. Its tick must still be 0 afterwards, which
        // shows that it waits for the mutex.
        toka_delay_ms(30);
        EXPECT_EQ(contender.got_at.load(), 0u);
        // Taken before the unlock. The contender has the higher priority, so it runs as soon as
        // the mutex is free and stores its tick before the unlock returns here; both ticks are
        // therefore equal.
        const uint32_t released = toka_get_tick();
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
        EXPECT_EQ(contender.got_at.load(), released) << "the waiter takes it at once";

        // Succeeds only if the contender has given the mutex back. It is released again before it
        // is deleted.
        ASSERT_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_delete(&mutex), LV_RESULT_OK);
    });
}
