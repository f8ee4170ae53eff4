// Message queue, publish/subscribe and the synchronous call idiom.
#include <gtest/gtest.h>
#include <toka/core/api_lock.h>
#include <toka/core/kernel.h>
#include <toka/core/message_queue.h>
#include <toka/core/pubsub.h>
#include <toka/core/thread.h>

#include <string>
#include <vector>

#include "board.h"

using namespace core_b;

// Nine puts go into eight places. With a timeout of 0 the ninth is refused at once, and reading 1
// first shows that the refused message did not push out the oldest one.
TEST(MessageQueue, BoundedFirstInFirstOut) {
    std::vector<TokaStatus> puts;
    uint32_t first = 0, count = 0, space = 0;
    RunResult result = run_on_board([&] {
        // Room for 8 messages of 4 bytes, the size of the uint32_t values passed by address. The
        // queue copies them, so reusing `i` for each put does no harm.
        TokaMessageQueue* queue = toka_message_queue_alloc(8, 4);
        for (uint32_t i = 1; i <= 9; i++) puts.push_back(toka_message_queue_put(queue, &i, 0));
        count = toka_message_queue_get_count(queue);
        toka_message_queue_get(queue, &first, 0);
        space = toka_message_queue_get_space(queue);
    });
    EXPECT_FINISHED(result);
    std::vector<TokaStatus> expected(8, TokaStatusOk);
    expected.push_back(TokaStatusErrorResource);
    EXPECT_EQ(puts, expected);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(space, 1u);
}

TEST(MessageQueue, TimeoutsAndBadArguments) {
    // Each status starts with a value that differs from the expected one, so a call that did not
    // happen cannot pass as a success.
    TokaStatus timed = TokaStatusOk, empty = TokaStatusOk, null_put = TokaStatusOk,
               null_get = TokaStatusOk, full = TokaStatusOk;
    uint32_t waited = 0, waited_full = 0;
    RunResult result = run_on_board([&] {
        TokaMessageQueue* queue = toka_message_queue_alloc(1, 4);
        uint32_t value = 0;
        uint32_t start = toka_get_tick();
        // Waiting out a timeout on an empty queue gives a timeout error, while the same call with
        // 0 ticks gives a resource error. Callers can therefore tell "gave up waiting" from
        // "nothing there now".
        timed = toka_message_queue_get(queue, &value, 100);
        waited = toka_get_tick() - start;
        empty = toka_message_queue_get(queue, &value, 0);
        null_put = toka_message_queue_put(queue, nullptr, 0);
        // The queue is empty here, yet a parameter error is expected, not a resource error: the
        // pointer is checked before the contents.
        null_get = toka_message_queue_get(queue, nullptr, 0);
        // Takes the only place, so the next put has to wait its full 25 ticks for a reader that
        // does not come.
        toka_message_queue_put(queue, &value, 0);
        start = toka_get_tick();
        full = toka_message_queue_put(queue, &value, 25);
        waited_full = toka_get_tick() - start;
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(timed, TokaStatusErrorTimeout);
    EXPECT_EQ(waited, 100u);
    EXPECT_EQ(empty, TokaStatusErrorResource);
    EXPECT_EQ(null_put, TokaStatusErrorParameter);
    EXPECT_EQ(null_get, TokaStatusErrorParameter);
    EXPECT_EQ(full, TokaStatusErrorTimeout);
    EXPECT_EQ(waited_full, 25u);
}

// An interrupt cannot block, so a nonzero timeout is refused as a bad parameter even though the
// queue has room. With a timeout of 0, both put and get work as they do in a thread.
TEST(MessageQueue, FromAnInterruptOnlyWithoutTimeout) {
    TokaStatus with_timeout = TokaStatusOk, put = TokaStatusError, get = TokaStatusError,
               get_empty = TokaStatusOk;
    // The 99 cannot be a real count here, so the expected 0 proves the query ran and the refused
    // put stored nothing.
    uint32_t count_after_refused = 99, got = 0, space_in_isr = 0;
    RunResult result = run_on_board([&] {
        TokaMessageQueue* queue = toka_message_queue_alloc(2, 4);
        run_in_interrupt([&] {
            const uint32_t value = 42;
            with_timeout = toka_message_queue_put(queue, &value, 10);
            count_after_refused = toka_message_queue_get_count(queue);
            put = toka_message_queue_put(queue, &value, 0);
            // One of the two places is taken at this point, which leaves 1.
            space_in_isr = toka_message_queue_get_space(queue);
            get = toka_message_queue_get(queue, &got, 0);
            get_empty = toka_message_queue_get(queue, &got, 0);
        });
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(with_timeout, TokaStatusErrorParameter);
    EXPECT_EQ(count_after_refused, 0u);
    EXPECT_EQ(put, TokaStatusOk);
    EXPECT_EQ(space_in_isr, 1u);
    EXPECT_EQ(get, TokaStatusOk);
    EXPECT_EQ(got, 42u);
    EXPECT_EQ(get_empty, TokaStatusErrorResource);
}

TEST(MessageQueue, PutFromAnInterruptWakesAWaitingReader) {
    uint32_t got = 0;
    TokaStatus status = TokaStatusError;
    RunResult result = run_on_board([&] {
        TokaMessageQueue* queue = toka_message_queue_alloc(2, 4);
        spawn(
            [queue] {
                run_in_interrupt([queue] {
                    const uint32_t value = 7;
                    toka_message_queue_put(queue, &value, 0);
                });
            },
            TokaThreadPriorityLow);
        // While this thread waits, the low priority thread can run and raise the interrupt. An Ok
        // status instead of a timeout shows that the message put there ended the wait within the
        // 50 ticks.
        status = toka_message_queue_get(queue, &got, 50);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(status, TokaStatusOk);
    EXPECT_EQ(got, 7u);
}

// One call that must stop the firmware. `body` is a plain function pointer, so the lambdas in the
// list below cannot capture anything and have to set up what they need themselves.
struct QueueMisuse {
    // Becomes the test's name suffix, so it must be unique in the list and made of letters, digits
    // or underscores.
    const char* name;
    void (*body)();
};

class QueueMisuseTest : public testing::TestWithParam<QueueMisuse> {};

// A run that finishes normally fails this test, and so does a crash with a different message.
TEST_P(QueueMisuseTest, IsFatal) {
    RunResult result = run_on_board(GetParam().body);
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueMisuseTest,
    testing::Values(QueueMisuse{"ZeroCount", [] { toka_message_queue_alloc(0, 4); }},
                    QueueMisuse{"ZeroSize", [] { toka_message_queue_alloc(4, 0); }},
                    QueueMisuse{"AllocFromInterrupt",
                                [] { run_in_interrupt([] { toka_message_queue_alloc(1, 1); }); }},
                    QueueMisuse{"NullQueue",
                                [] {
                                    // A valid message, which leaves the null queue as the only
                                    // thing wrong with the call.
                                    uint32_t v = 0;
                                    toka_message_queue_put(nullptr, &v, 0);
                                }},
                    QueueMisuse{"DoubleUnsubscribe",
                                [] {
                                    TokaPubSub* hub = toka_pubsub_alloc();
                                    TokaPubSubSubscription* s = toka_pubsub_subscribe(
                                        hub, [](const void*, void*) {}, nullptr);
                                    toka_pubsub_unsubscribe(hub, s);
                                    // The first unsubscribe has already removed `s`, so the hub no
                                    // longer knows this subscription.
                                    toka_pubsub_unsubscribe(hub, s);
                                }},
                    QueueMisuse{
                        "SubscribeWithoutCallback",
                        [] { toka_pubsub_subscribe(toka_pubsub_alloc(), nullptr, nullptr); }}),
    [](const testing::TestParamInfo<QueueMisuse>& info) { return std::string(info.param.name); });

// Three subscribers receive message 1 as C, B, A. After B leaves, message 2 reaches C and then A,
// so removing an entry from the middle keeps the order of the others.
TEST(PubSub, NewestSubscriberFirstAndUnsubscribeStopsDelivery) {
    // Static, because `record` must not capture if it is to be passed as a plain callback. Static
    // data also outlives a repeated run of the test, hence the clear.
    static std::vector<std::string> calls;
    calls.clear();
    RunResult result = run_on_board([&] {
        TokaPubSub* hub = toka_pubsub_alloc();
        auto record = [](const void* message, void* context) {
            calls.push_back(std::string(static_cast<const char*>(context)) + ":" +
                            std::to_string(*static_cast<const int*>(message)));
        };
        TokaPubSubSubscription* a = toka_pubsub_subscribe(hub, record, (void*)"A");
        TokaPubSubSubscription* b = toka_pubsub_subscribe(hub, record, (void*)"B");
        TokaPubSubSubscription* c = toka_pubsub_subscribe(hub, record, (void*)"C");
        int message = 1;
        toka_pubsub_publish(hub, &message);
        toka_pubsub_unsubscribe(hub, b);
        // The same variable is reused and only its address is published. The first round still
        // records 1, so the subscribers must have run before the first publish returned.
        message = 2;
        toka_pubsub_publish(hub, &message);
        toka_pubsub_unsubscribe(hub, a);
        toka_pubsub_unsubscribe(hub, c);
        toka_pubsub_free(hub);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(calls, (std::vector<std::string>{"C:1", "B:1", "A:1", "C:2", "A:2"}));
}

// The synchronous call: a request message carries the lock and a place for
// the result; the serving thread answers and unlocks.
namespace {
// The request is copied into the queue, but `result` points at a variable of the caller. That
// variable has to stay alive until the lock is released, which is why the caller waits before
// leaving its scope.
struct AddRequest {
    TokaApiLock lock;
    int a;
    int b;
    int* result;
};
}  // namespace

TEST(ApiLock, SynchronousCallThroughAQueue) {
    std::vector<int> results;
    RunResult result = run_on_board([&] {
        static TokaMessageQueue* requests;
        requests = toka_message_queue_alloc(4, sizeof(AddRequest));
        spawn(
            [] {
                // Must match the number of requests made below: with fewer, the caller would wait
                // forever on an unanswered lock.
                for (int i = 0; i < 3; i++) {
                    AddRequest request;
                    toka_check(toka_message_queue_get(requests, &request, TokaWaitForever) ==
                               TokaStatusOk);
                    // Delays the answer, so a caller that did not really wait would pick up the -1
                    // that `sum` starts with.
                    toka_delay_tick(3);
                    *request.result = request.a + request.b;
                    // Has to be the last step. Once unlocked, the caller may free the lock and let
                    // `sum` go out of scope, so the result must be written before.
                    toka_api_lock_unlock(request.lock);
                }
            },
            TokaThreadPriorityLow, "Server");
        for (int i = 0; i < 3; i++) {
            int sum = -1;
            // The lock is created already locked, so the wait below blocks even if the server has
            // not looked at the request yet. The sums are i + 10 * i, giving 0, 11 and 22.
            AddRequest request = {toka_api_lock_alloc_locked(), i, 10 * i, &sum};
            toka_check(toka_message_queue_put(requests, &request, TokaWaitForever) == TokaStatusOk);
            // The caller allocated the lock and gives it up here; the server only unlocks it.
            toka_api_lock_wait_unlock_and_free(request.lock);
            results.push_back(sum);
        }
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(results, (std::vector<int>{0, 11, 22}));
}
