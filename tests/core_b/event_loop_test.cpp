// Event loop: subscriptions, dispatch order, tick, custom events, stop.
#include <gtest/gtest.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/event_loop_timer.h>
#include <toka/core/kernel.h>
#include <toka/core/message_queue.h>
#include <toka/core/semaphore.h>
#include <toka/core/stream_buffer.h>
#include <toka/core/thread.h>
#include <toka/core/timer.h>

#include <string>
#include <vector>

#include "board.h"

using namespace core_b;

namespace {

// What the callbacks of one test saw.
struct Trace {
    // Must be set before the loop runs, because add uses it to stop the loop.
    TokaEventLoop* loop = nullptr;
    std::vector<std::string> calls;
    int limit = 50;  // a runaway loop stops here instead of spinning
    void add(const std::string& call) {
        calls.push_back(call);
        // The call that reaches the limit is still recorded, so a limit of 3 yields exactly 3
        // entries when enough work arrives.
        if ((int)calls.size() >= limit) toka_event_loop_stop(loop);
    }
};

// Level callback that takes one message and records it.
void take_one(void* object, void* context) {
    Trace* trace = static_cast<Trace*>(context);
    uint32_t value = 0;
    // A zero timeout with a fatal check turns a call without a waiting message into a crash of the
    // board. The queue must hold 4-byte messages to match value.
    toka_check(toka_message_queue_get(static_cast<TokaMessageQueue*>(object), &value, 0) ==
               TokaStatusOk);
    trace->add(std::to_string(value));
}

// Never waits: a full queue is fatal, so tests have to size their queues for what they put in.
void put(TokaMessageQueue* queue, uint32_t value) {
    toka_check(toka_message_queue_put(queue, &value, 0) == TokaStatusOk);
}

}  // namespace

// Both queues have messages before the loop starts. Taking one message per iteration and moving on
// gives 1 from a, 10 from b and then 2 from a; draining a queue in one go would give 1, 2, 10.
TEST(EventLoop, LevelSubscriptionDrainsOneMessagePerIterationInterleaved) {
    Trace trace;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaMessageQueue* a = toka_message_queue_alloc(4, 4);
        TokaMessageQueue* b = toka_message_queue_alloc(4, 4);
        put(a, 1);
        put(a, 2);
        put(b, 10);
        toka_event_loop_subscribe_message_queue(trace.loop, a, TokaEventLoopEventIn, take_one,
                                                &trace);
        toka_event_loop_subscribe_message_queue(trace.loop, b, TokaEventLoopEventIn, take_one,
                                                &trace);
        // Equal to the number of messages, so the loop stops with both queues empty.
        trace.limit = 3;
        toka_event_loop_run(trace.loop);
        // Subscriptions are removed before the loop is freed, the order the other tests keep too;
        // freeing a loop that still has a waiting item is fatal.
        toka_event_loop_unsubscribe(trace.loop, a);
        toka_event_loop_unsubscribe(trace.loop, b);
        toka_event_loop_free(trace.loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"1", "10", "2"}));
}

TEST(EventLoop, LevelCallbackThatDoesNotConsumeDoesNotStarveOthers) {
    // Static because the lambda below must convert to a plain function pointer and so can't
    // capture, and its context is already taken by the trace.
    static TokaMessageQueue* b;
    Trace trace;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaMessageQueue* a = toka_message_queue_alloc(4, 4);
        b = toka_message_queue_alloc(4, 4);
        put(a, 1);
        toka_event_loop_subscribe_message_queue(
            trace.loop, a, TokaEventLoopEventIn,
            [](void*, void* context) {
                Trace* t = static_cast<Trace*>(context);
                t->add("A");
                // The callback leaves its message in the queue, so it stays ready. Filling b
                // during the second call shows that b gets its turn before the third "A".
                if (t->calls.size() == 2) put(b, 7);
            },
            &trace);
        toka_event_loop_subscribe_message_queue(trace.loop, b, TokaEventLoopEventIn, take_one,
                                                &trace);
        trace.limit = 5;
        toka_event_loop_run(trace.loop);
        toka_event_loop_unsubscribe(trace.loop, a);
        toka_event_loop_unsubscribe(trace.loop, b);
        toka_event_loop_free(trace.loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"A", "A", "7", "A", "A"}));
}

// An edge subscription reacts to puts, not to waiting messages. One message waits beforehand and
// three are put later, so 3 calls are expected; none of them takes a message, so 4 are left.
TEST(EventLoop, EdgeSubscriptionCallsOncePerPut) {
    Trace trace;
    uint32_t waiting = 0;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaMessageQueue* queue = toka_message_queue_alloc(8, 4);
        put(queue, 1);  // already waiting: an edge subscription is not told
        // Combining two enumerators with | gives an integer, hence the cast back to the event
        // type.
        toka_event_loop_subscribe_message_queue(
            trace.loop, queue,
            static_cast<TokaEventLoopEvent>(TokaEventLoopEventIn | TokaEventLoopEventFlagEdge),
            [](void*, void* context) { static_cast<Trace*>(context)->add("edge"); }, &trace);
        TokaEventLoop* loop = trace.loop;
        // Lower priority than the loop: every put is dispatched before the next.
        spawn(
            [queue, loop] {
                for (uint32_t i = 2; i <= 4; i++) put(queue, i);
                // The helper runs only while the loop thread is blocked, so each put has been
                // handled by now; the pause keeps the stop apart from the last of them.
                toka_delay_tick(5);
                toka_event_loop_stop(loop);
            },
            TokaThreadPriorityLow);
        toka_event_loop_run(trace.loop);
        waiting = toka_message_queue_get_count(queue);
        toka_event_loop_unsubscribe(trace.loop, queue);
        toka_event_loop_free(trace.loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls.size(), 3u);
    EXPECT_EQ(waiting, 4u);
}

// The first message uses up the subscription. The second arrives with nobody subscribed and stays
// in the queue, which the count of 1 confirms.
TEST(EventLoop, OnceSubscriptionRunsOnceAndIsReleased) {
    Trace trace;
    uint32_t waiting = 0;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaMessageQueue* queue = toka_message_queue_alloc(8, 4);
        toka_event_loop_subscribe_message_queue(
            trace.loop, queue,
            static_cast<TokaEventLoopEvent>(TokaEventLoopEventIn | TokaEventLoopEventFlagOnce),
            take_one, &trace);
        TokaEventLoop* loop = trace.loop;
        spawn(
            [queue, loop] {
                put(queue, 1);
                toka_delay_tick(2);
                put(queue, 2);
                toka_delay_tick(2);
                toka_event_loop_stop(loop);
            },
            TokaThreadPriorityLow);
        toka_event_loop_run(trace.loop);
        waiting = toka_message_queue_get_count(queue);
        // Already unsubscribed: a new subscription of the same object is allowed.
        toka_event_loop_subscribe_message_queue(trace.loop, queue, TokaEventLoopEventIn, take_one,
                                                &trace);
        // Message 2 still waits in the queue, so this new level subscription has to go before the
        // loop is freed.
        toka_event_loop_unsubscribe(trace.loop, queue);
        toka_event_loop_free(trace.loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"1"}));
    EXPECT_EQ(waiting, 1u);
}

// Two messages wait, but the callback removes its own subscription after the first. The second
// must neither trigger a call nor count as unfinished work when the loop is freed without another
// unsubscribe.
TEST(EventLoop, UnsubscribeInsideOwnCallback) {
    static Trace* current;
    Trace trace;
    current = &trace;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaMessageQueue* queue = toka_message_queue_alloc(8, 4);
        put(queue, 1);
        put(queue, 2);
        toka_event_loop_subscribe_message_queue(
            trace.loop, queue, TokaEventLoopEventIn,
            [](void* object, void* context) {
                take_one(object, context);
                // The subscription being removed is the one whose callback is running, so the loop
                // has to cope with the item going away during the call.
                toka_event_loop_unsubscribe(current->loop, object);
                toka_event_loop_stop(current->loop);
            },
            &trace);
        toka_event_loop_run(trace.loop);
        toka_event_loop_free(trace.loop);  // nothing may be left waiting
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"1"}));
}

TEST(EventLoop, StopFromAnotherThreadAndFromAnInterrupt) {
    uint32_t stopped_by_thread = 0, stopped_by_isr = 0;
    // Starts as Running so that the later check for Stopped can't pass on the initial value.
    TokaEventLoopState state = TokaEventLoopStateRunning;
    RunResult result = run_on_board([&] {
        TokaEventLoop* loop = toka_event_loop_alloc();
        // The loop has no other work, so the elapsed ticks equal the helper's delay only if the
        // stop wakes the loop at once.
        uint32_t start = toka_get_tick();
        spawn(
            [loop] {
                toka_delay_tick(15);
                toka_event_loop_stop(loop);
            },
            TokaThreadPriorityLow);
        toka_event_loop_run(loop);
        stopped_by_thread = toka_get_tick() - start;
        state = toka_event_loop_get_state(loop);

        start = toka_get_tick();
        // The same loop is run a second time, which also shows that an earlier stop doesn't linger
        // and end the new run immediately.
        spawn(
            [loop] {
                toka_delay_tick(9);
                // The helper thread just raises the interrupt; the stop itself is called from the
                // handler, where blocking isn't allowed.
                run_in_interrupt([loop] { toka_event_loop_stop(loop); });
            },
            TokaThreadPriorityLow);
        toka_event_loop_run(loop);
        stopped_by_isr = toka_get_tick() - start;
        toka_event_loop_free(loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(stopped_by_thread, 15u);
    EXPECT_EQ(state, TokaEventLoopStateStopped);
    EXPECT_EQ(stopped_by_isr, 9u);
}

TEST(EventLoop, MissedTicksAreDeliveredOnePerIteration) {
    // Static storage because the tick callback can't capture. It outlives the test, so it is
    // cleared first in case the test is repeated in one process.
    static std::vector<uint32_t> ticks;
    static TokaEventLoop* loop;
    ticks.clear();
    uint32_t start = 0;
    RunResult result = run_on_board([&] {
        loop = toka_event_loop_alloc();
        toka_event_loop_tick_set(
            loop, 8,
            [](void*) {
                ticks.push_back(toka_get_tick());
                // The first call comes at tick 8 and keeps the loop busy until 38. The boundaries
                // 16, 24 and 32 pass meanwhile and are made up for at 38.
                if (ticks.size() == 1) toka_delay_tick(30);  // the loop is busy for 30 ticks
                if (ticks.size() == 6) toka_event_loop_stop(loop);
            },
            nullptr);
        start = toka_get_tick();
        toka_event_loop_run(loop);
        toka_event_loop_free(loop);
    });
    EXPECT_FINISHED(result);
    // Fixed phase: boundaries at 8, 16, 24, 32, 40, 48; the three missed
    // during the busy spell come on the next three iterations.
    std::vector<uint32_t> relative;
    for (uint32_t t : ticks) relative.push_back(t - start);
    // After the catch-up the next call comes at 40, not at 46, so the phase follows the first
    // start and not the last call.
    EXPECT_EQ(relative, (std::vector<uint32_t>{8, 38, 38, 38, 40, 48}));
}

TEST(EventLoop, CustomEventsAccumulateUntilACallbackIsSet) {
    static std::vector<uint32_t> received;
    static TokaEventLoop* loop;
    received.clear();
    RunResult result = run_on_board([&] {
        loop = toka_event_loop_alloc();
        // Set while there is no callback. The two values are merged into 0x1 | 0x4 = 0x5 and
        // handed over in a single call once the loop runs.
        toka_event_loop_set_custom_event(loop, 0x1);
        toka_event_loop_set_custom_event(loop, 0x4);
        toka_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void*) {
                received.push_back(events);
                if (received.size() == 2) toka_event_loop_stop(loop);
            },
            nullptr);
        // At low priority the helper gets the processor when the loop thread blocks, which is
        // after 0x5 was delivered. Its 0x100 therefore arrives as a separate second call.
        spawn([] { run_in_interrupt([] { toka_event_loop_set_custom_event(loop, 0x100); }); },
              TokaThreadPriorityLow);
        toka_event_loop_run(loop);
        toka_event_loop_free(loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(received, (std::vector<uint32_t>{0x5, 0x100}));
}

TEST(EventLoop, SemaphoreAndStreamBufferFedFromInterrupts) {
    static Trace* trace_ptr;
    Trace trace;
    trace_ptr = &trace;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaSemaphore* sem = toka_semaphore_alloc(4, 0);
        TokaStreamBuffer* sb = toka_stream_buffer_alloc(16, 1);
        toka_event_loop_subscribe_semaphore(
            trace.loop, sem, TokaEventLoopEventIn,
            [](void* object, void*) {
                // The callback must take the count, or the level subscription would stay ready and
                // call it again, using up the trace limit with extra "sem" entries.
                toka_semaphore_acquire(static_cast<TokaSemaphore*>(object), 0);
                trace_ptr->add("sem");
            },
            nullptr);
        toka_event_loop_subscribe_stream_buffer(
            trace.loop, sb, TokaEventLoopEventIn,
            [](void* object, void*) {
                char data[16];
                // The received bytes carry no terminator, so the string is built from the returned
                // count.
                size_t n =
                    toka_stream_buffer_receive(static_cast<TokaStreamBuffer*>(object), data, 16, 0);
                trace_ptr->add(std::string(data, n));
            },
            nullptr);
        // One entry for each of the three interrupts below; the third stops the loop.
        trace.limit = 3;
        // Each event is raised from an interrupt with a zero timeout where one is taken. The
        // 3-tick pauses let the loop handle one event before the next arrives, which fixes the
        // order "sem", "hey", "sem".
        spawn(
            [sem, sb] {
                run_in_interrupt([sem] { toka_semaphore_release(sem); });
                toka_delay_tick(3);
                run_in_interrupt([sb] { toka_stream_buffer_send(sb, "hey", 3, 0); });
                toka_delay_tick(3);
                run_in_interrupt([sem] { toka_semaphore_release(sem); });
            },
            TokaThreadPriorityLow);
        toka_event_loop_run(trace.loop);
        toka_event_loop_unsubscribe(trace.loop, sem);
        toka_event_loop_unsubscribe(trace.loop, sb);
        toka_event_loop_free(trace.loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"sem", "hey", "sem"}));
}

// When a stop and new work are seen together, the stop wins and the work is kept. The first run
// therefore ends without calling take_one, and the second run delivers the message 5.
TEST(EventLoop, WorkArrivingWithAStopIsHandledByTheNextRun) {
    Trace trace;
    RunResult result = run_on_board([&] {
        trace.loop = toka_event_loop_alloc();
        TokaMessageQueue* queue = toka_message_queue_alloc(4, 4);
        toka_event_loop_subscribe_message_queue(trace.loop, queue, TokaEventLoopEventIn, take_one,
                                                &trace);
        TokaEventLoop* loop = trace.loop;
        // Higher priority: the message and the stop land in the same wake.
        spawn(
            [queue, loop] {
                // Lets the loop thread enter its run and block. When the helper wakes, its higher
                // priority lets it make both calls before the loop thread can run.
                toka_delay_tick(1);
                put(queue, 5);
                toka_event_loop_stop(loop);
            },
            TokaThreadPriorityHigh);
        toka_event_loop_run(trace.loop);
        // Marks the border between the two runs in the trace. It counts as an entry, so with a
        // limit of 2 the message that follows stops the second run.
        trace.calls.push_back("stopped");
        trace.limit = 2;
        toka_event_loop_run(trace.loop);
        toka_event_loop_unsubscribe(trace.loop, queue);
        toka_event_loop_free(trace.loop);
    });
    EXPECT_FINISHED(result);
    EXPECT_EQ(trace.calls, (std::vector<std::string>{"stopped", "5"}));
}

TEST(EventLoop, FreeingWithUnprocessedBitsLogsThem) {
    RunOptions options;
    // The message is logged at Debug level and wouldn't appear at the default Info level.
    options.log_level = TokaLogLevelDebug;
    RunResult result = run_on_board(
        [] {
            TokaEventLoop* loop = toka_event_loop_alloc();
            // The value 0x1 is the custom event itself, while the 0x10 in the expected line is the
            // loop's own bit saying that custom events are pending.
            toka_event_loop_set_custom_event(loop, 0x1);  // no callback: the Custom bit stays
            toka_event_loop_free(loop);
        },
        options);
    EXPECT_FINISHED(result);
    EXPECT_NE(
        result.console.find("[D][TokaEventLoop] \x1b[0mSome events were not processed: 0x10\r\n"),
        std::string::npos)
        << result.console;
}

TEST(EventLoop, SignalExitStopsTheLoop) {
    // Each starts as the opposite of what is expected, so the checks pass only if the callback
    // really returned these values.
    bool handled = false, other = true;
    RunResult result = run_on_board([&] {
        TokaEventLoop* loop = toka_event_loop_alloc();
        // Allocating a loop installs a signal callback on the current thread. The test calls it
        // directly with the loop as its context, as if a signal had arrived.
        TokaThreadSignalCallback callback =
            toka_thread_get_signal_callback(toka_thread_get_current());
        ASSERT_NE(callback, nullptr);
        // A signal other than Exit must be reported as not handled.
        other = callback(TokaSignalCustom, nullptr, loop);
        handled = callback(TokaSignalExit, nullptr, loop);
        toka_event_loop_run(loop);  // returns at once: the stop is pending
        toka_event_loop_free(loop);
        // Freeing the loop has to remove the callback again, or the thread would keep one that
        // refers to a freed loop.
        ASSERT_EQ(toka_thread_get_signal_callback(toka_thread_get_current()), nullptr);
    });
    EXPECT_FINISHED(result);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(other);
}

// One wrong use of the API. The body is a plain function pointer, so the cases below can't capture
// anything and create their own objects.
struct LoopMisuse {
    const char* name;
    void (*body)();
};

// Runs every case on a board of its own, because a failed check resets the board and nothing after
// it could run.
class EventLoopMisuse : public testing::TestWithParam<LoopMisuse> {};

TEST_P(EventLoopMisuse, IsFatal) {
    RunResult result = run_on_board(GetParam().body);
    // A body that returns normally ends the run as Finished, so a misuse that goes unnoticed fails
    // here.
    EXPECT_TRUE(crashed_with(result, "toka_check failed")) << result.console;
}

namespace {
// Serves the cases that need a valid callback but are about subscribing, unsubscribing or freeing,
// not about dispatch.
void ignore(void*, void*) {}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopMisuse,
    testing::Values(LoopMisuse{"SubscribeTwice",
                               [] {
                                   TokaEventLoop* loop = toka_event_loop_alloc();
                                   TokaMessageQueue* queue = toka_message_queue_alloc(1, 1);
                                   toka_event_loop_subscribe_message_queue(
                                       loop, queue, TokaEventLoopEventIn, ignore, nullptr);
                                   // The same object, loop and event as in the call above, which
                                   // is what makes it fatal; after an unsubscribe it would be
                                   // allowed.
                                   toka_event_loop_subscribe_message_queue(
                                       loop, queue, TokaEventLoopEventIn, ignore, nullptr);
                               }},
                    LoopMisuse{"SameDirectionOnTwoLoops",
                               [] {
                                   static TokaMessageQueue* queue;
                                   queue = toka_message_queue_alloc(1, 1);
                                   TokaEventLoop* loop = toka_event_loop_alloc();
                                   toka_event_loop_subscribe_message_queue(
                                       loop, queue, TokaEventLoopEventIn, ignore, nullptr);
                                   // The high priority makes the helper run before the test body
                                   // can return and end the run as Finished.
                                   spawn(
                                       [] {
                                           // Allocated inside the helper, so this loop belongs to
                                           // the helper's thread and the second subscription for
                                           // the same direction is the one thing wrong.
                                           TokaEventLoop* other = toka_event_loop_alloc();
                                           toka_event_loop_subscribe_message_queue(
                                               other, queue, TokaEventLoopEventIn, ignore, nullptr);
                                       },
                                       TokaThreadPriorityHigh);
                               }},
                    LoopMisuse{"UnsubscribeUnknown",
                               [] {
                                   TokaEventLoop* loop = toka_event_loop_alloc();
                                   // The queue is valid but was never subscribed to this loop.
                                   toka_event_loop_unsubscribe(loop,
                                                               toka_message_queue_alloc(1, 1));
                               }},
                    LoopMisuse{"RunFromAnotherThread",
                               [] {
                                   static TokaEventLoop* loop;
                                   // The loop belongs to the thread that allocates it, here the
                                   // test thread, while the helper is the one that tries to run
                                   // it.
                                   loop = toka_event_loop_alloc();
                                   spawn([] { toka_event_loop_run(loop); }, TokaThreadPriorityHigh);
                               }},
                    LoopMisuse{"FreeWithWaitingItem",
                               [] {
                                   TokaEventLoop* loop = toka_event_loop_alloc();
                                   TokaMessageQueue* queue = toka_message_queue_alloc(1, 4);
                                   // Put before subscribing, so the level subscription already has
                                   // work waiting when the loop is freed.
                                   put(queue, 1);
                                   toka_event_loop_subscribe_message_queue(
                                       loop, queue, TokaEventLoopEventIn, ignore, nullptr);
                                   toka_event_loop_free(loop);
                               }},
                    LoopMisuse{"FreeQueueStillSubscribed",
                               [] {
                                   TokaEventLoop* loop = toka_event_loop_alloc();
                                   TokaMessageQueue* queue = toka_message_queue_alloc(1, 4);
                                   toka_event_loop_subscribe_message_queue(
                                       loop, queue, TokaEventLoopEventIn, ignore, nullptr);
                                   // The queue is empty, so the remaining subscription alone must
                                   // be enough to make freeing it fatal.
                                   toka_message_queue_free(queue);
                               }},
                    LoopMisuse{"TickWithoutInterval",
                               [] {
                                   // An interval of 0 ticks would give no boundary to wait for and
                                   // is refused when it is set, before the loop runs.
                                   toka_event_loop_tick_set(
                                       toka_event_loop_alloc(), 0, [](void*) {}, nullptr);
                               }},
                    LoopMisuse{"AllocOutsideAThread",
                               [] {
                                   // A timer callback doesn't run in a thread created through
                                   // toka_thread_alloc_ex, so there is no thread for the new loop
                                   // to belong to.
                                   TokaTimer* timer =
                                       toka_timer_alloc([](void*) { toka_event_loop_alloc(); },
                                                        TokaTimerTypeOnce, nullptr);
                                   toka_timer_start(timer, 1);
                                   // The timer fires after 1 tick; waiting 5 keeps the run alive
                                   // until then.
                                   toka_delay_tick(5);
                               }}),
    [](const testing::TestParamInfo<LoopMisuse>& info) { return std::string(info.param.name); });
