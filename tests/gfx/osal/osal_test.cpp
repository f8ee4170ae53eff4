// The library's OS layer on the runtime core: threads with mapped
// priorities, plain mutexes, and the thread sync that remembers one signal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lvgl.h"
#include "thread_stand_in.h"

namespace {

std::atomic<int> g_runs{0};
void body(void* arg) { g_runs += *static_cast<int*>(arg); }

TEST(Osal, ThreadsGetNameStackAndMappedPriority) {
    struct Case {
        lv_thread_prio_t prio;
        TokaThreadPriority expected;
        const char* name;
    } cases[] = {{LV_THREAD_PRIO_LOWEST, TokaThreadPriorityLowest, "t-lowest"},
                 {LV_THREAD_PRIO_LOW, TokaThreadPriorityLow, "t-low"},
                 {LV_THREAD_PRIO_MID, TokaThreadPriorityNormal, "t-mid"},
                 {LV_THREAD_PRIO_HIGH, TokaThreadPriorityHigh, "swdraw"},
                 {LV_THREAD_PRIO_HIGHEST, TokaThreadPriorityHighest, "t-highest"}};
    // A failed ASSERT returns from the test while started threads may still read this through
    // their argument, so it must outlive the function.
    static int one = 1;
    static lv_thread_t threads[5];
    g_runs = 0;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(LV_RESULT_OK,
                  lv_thread_init(&threads[i], cases[i].name, cases[i].prio, body, 4096, &one));
        TokaThread* t = stand_in_thread_by_name(cases[i].name);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(cases[i].expected, stand_in_thread_priority(t));
        EXPECT_EQ(4096u, stand_in_thread_stack(t));
    }
    while (g_runs < 5) std::this_thread::yield();
}

TEST(Osal, MutexIsPlain) {
    lv_mutex_t m;
    ASSERT_EQ(LV_RESULT_OK, lv_mutex_init(&m));
    EXPECT_EQ(TokaMutexTypeNormal, stand_in_mutex_type(m.toka_mutex));
    EXPECT_EQ(LV_RESULT_OK, lv_mutex_lock(&m));
    EXPECT_EQ(LV_RESULT_INVALID, lv_mutex_lock_isr(&m));  // taken: no second hold
    EXPECT_EQ(LV_RESULT_OK, lv_mutex_unlock(&m));
    EXPECT_EQ(LV_RESULT_OK, lv_mutex_delete(&m));
}

TEST(Osal, SignalBeforeWaitIsRememberedOnce) {
    lv_thread_sync_t sync;
    lv_thread_sync_init(&sync);
    lv_thread_sync_signal(&sync);
    lv_thread_sync_signal(&sync);  // still one pending signal
    EXPECT_TRUE(sync.sync_pending);
    EXPECT_EQ(LV_RESULT_OK, lv_thread_sync_wait(&sync));  // returns at once
    EXPECT_FALSE(sync.sync_pending);

    // The second wait blocks until a signal arrives.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        lv_thread_sync_wait(&sync);
        woke = true;
    });
    while (sync.sync_thread == nullptr) std::this_thread::yield();
    // The waiter has registered itself, but the one remembered signal is used up and no other was
    // sent, so it cannot have returned.
    EXPECT_FALSE(woke);
    lv_thread_sync_signal(&sync);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(nullptr, sync.sync_thread);
    EXPECT_FALSE(sync.sync_pending);
    lv_thread_sync_delete(&sync);
}

TEST(OsalDeath, ThreadsCannotBeDeletedAndNullArgumentsStop) {
    // This style runs the test binary afresh for each death statement, so the child does not
    // depend on threads left by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lv_thread_t t{};
    EXPECT_DEATH(lv_thread_delete(&t), "TokaOsal: Cannot delete threads");
    EXPECT_DEATH(lv_thread_init(nullptr, "x", LV_THREAD_PRIO_MID, body, 1024, nullptr),
                 "toka_check failed");
    EXPECT_DEATH(lv_thread_sync_wait(nullptr), "toka_check failed");
    EXPECT_DEATH(lv_mutex_lock(nullptr), "toka_check failed");
    EXPECT_DEATH(lv_assert_handler(), "LVGL Assert");
}

}  // namespace
