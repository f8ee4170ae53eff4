// Queues, semaphores, event groups, stream buffers and timers, including
// their interrupt paths (interrupts raised by scheduled device events).
#include <cstring>

#include "board.h"

using kt::mark;
using kt::spawn;
using kt::trace;

namespace {

// Exercises the kernel's queues, semaphores, event groups, stream buffers and timers between tasks
// of chosen priorities and from simulated interrupts. Bodies run under sim_run_in_task, and mark
// records "tick:label " entries whose order shows whether a woken task ran before or after the
// call that woke it. A waiter that outranks the body runs inside that call; one below it runs when
// the body blocks. Timer work, and event group changes made from interrupts, go through a queue to
// the timer task, so their effects appear only once that low-priority task gets to run.
class Sync : public kt::Board {};

// Raises interrupt line 40 at `cycle`, with `fn` as its handler (priority 8).
void interrupt_at(uint64_t cycle, std::function<void()> fn) {
    // The handler is installed right away and only the raise is put off until the given cycle.
    // Where a test calls this twice, the first interrupt has already run before the second call.
    kt::install_irq<40>(8, std::move(fn));
    kt::at_cycle(cycle, [] { sim_irq_raise(40); });
}

TEST_F(Sync, QueueCopiesItemsInOrderAndHonoursCapacity) {
    sim_run_in_task([] {
        static KStaticQueue block;
        // Item storage is length times item size, here 12 bytes for three items.
        static uint8_t storage[3 * sizeof(uint32_t)];
        KQueue* q = k_queue_create_static(3, sizeof(uint32_t), storage, &block);
        for (uint32_t v : {10u, 20u, 30u}) EXPECT_TRUE(k_queue_send(q, &v, 0));
        uint32_t extra = 40;
        // A refused send leaves the queue as it was: the value 40 is sent again below, and comes
        // out after 20 and 30.
        EXPECT_FALSE(k_queue_send(q, &extra, 0));
        EXPECT_EQ(k_queue_messages_waiting(q), 3u);
        EXPECT_EQ(k_queue_spaces_available(q), 0u);
        uint32_t out = 0;
        EXPECT_TRUE(k_queue_receive(q, &out, 0));
        EXPECT_EQ(out, 10u);
        EXPECT_TRUE(k_queue_send(q, &extra, 0));  // wraps around the storage
        for (uint32_t want : {20u, 30u, 40u}) {
            EXPECT_TRUE(k_queue_receive(q, &out, 0));
            EXPECT_EQ(out, want);
        }
        EXPECT_FALSE(k_queue_receive(q, &out, 0));
    });
}

TEST_F(Sync, BlockedReceiversAreServedByPriorityThenArrival) {
    // With the body at 20, all three items are sent before any waiter runs. During the next delay
    // high goes first and gets 1, then the two equal tasks get 2 and 3 in the order they began to
    // wait.
    sim_run_in_task(
        [] {
            static KStaticQueue block;
            static uint8_t storage[4];
            static KQueue* q;
            q = k_queue_create_static(4, 1, storage, &block);
            const std::pair<const char*, uint32_t> waiters[] = {
                {"low-a", 5}, {"high", 9}, {"low-b", 5}};
            for (auto [name, prio] : waiters) {
                spawn(name, prio, [name = std::string(name)] {
                    uint8_t item = 0;
                    k_queue_receive(q, &item, K_WAIT_FOREVER);
                    mark(name + "=" + std::to_string(item));
                });
            }
            k_task_delay(1);  // all three are waiting now
            for (uint8_t item = 1; item <= 3; ++item) k_queue_send(q, &item, 0);
            k_task_delay(1);
        },
        20);
    EXPECT_EQ(trace(), "1:high=1 1:low-a=2 1:low-b=3 ");
}

TEST_F(Sync, BlockedSenderResumesWhenSpaceAppears) {
    sim_run_in_task([] {
        static KStaticQueue block;
        static uint8_t storage[1];
        static KQueue* q;
        q = k_queue_create_static(1, 1, storage, &block);
        uint8_t first = 1;
        // Fills the only slot, so the sender spawned next blocks with up to 20 ticks to spare.
        k_queue_send(q, &first, 0);
        spawn("sender", 12, [] {
            uint8_t second = 2;
            mark(k_queue_send(q, &second, 20) ? "sent" : "failed");
        });
        k_task_delay(5);
        uint8_t out = 0;
        // Taking item 1 frees the slot, and the sender stores item 2 and marks sent before this
        // call returns. That is why sent comes ahead of received-1, and why the second receive
        // succeeds without waiting.
        k_queue_receive(q, &out, 0);  // the sender outranks us: it runs here
        mark("received-" + std::to_string(out));
        k_queue_receive(q, &out, 0);
        mark("received-" + std::to_string(out));
    });
    EXPECT_EQ(trace(), "5:sent 5:received-1 5:received-2 ");
}

TEST_F(Sync, SemaphoreCounts) {
    sim_run_in_task([] {
        static KStaticSemaphore b1, b2;
        KSemaphore* binary = k_sem_create_binary_static(&b1);
        EXPECT_EQ(k_sem_count(binary), 0u);
        EXPECT_FALSE(k_sem_take(binary, 0));
        EXPECT_TRUE(k_sem_give(binary));
        EXPECT_FALSE(k_sem_give(binary));  // already full
        EXPECT_TRUE(k_sem_take(binary, 0));

        // Created with a maximum of 3 and a count of 2, so there is room for exactly one give
        // before the next is refused.
        KSemaphore* counting = k_sem_create_counting_static(3, 2, &b2);
        EXPECT_EQ(k_sem_count(counting), 2u);
        EXPECT_TRUE(k_sem_give(counting));
        EXPECT_FALSE(k_sem_give(counting));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(k_sem_take(counting, 0));
        EXPECT_FALSE(k_sem_take(counting, 0));
        // A semaphore that is not a mutex has no holder, so the query gives null rather than
        // failing.
        EXPECT_EQ(k_mutex_holder(counting), nullptr);
    });
}

TEST_F(Sync, InterruptPathsWakeWaitingTasks) {
    // Each case runs the same scenario: setup, a waiter that blocks, an interrupt at tick 3 and a
    // wake-up in that same tick. The objects are static so that the setup, isr and wait functions
    // share them without captures.
    struct Case {
        const char* name;
        std::function<void()> setup;  // creates the object
        std::function<void()> isr;    // runs in the interrupt
        std::function<bool()> wait;   // in the task: true when the interrupt's data arrived
    };
    static KStaticQueue qb;
    static uint8_t qs[4];
    static KStaticSemaphore sb;
    static KStaticStreamBuffer bb;
    static uint8_t bs[17];
    static KQueue* queue;
    static KSemaphore* sem;
    static KStreamBuffer* stream;
    static KTask* waiter;
    // The switch must be asked for in the handler. Without it the woken task would be ready, but
    // would not take over as the interrupt returns.
    auto yield = [](bool woken) { k_yield_from_isr(woken); };
    const Case cases[] = {
        {"queue", [] { queue = k_queue_create_static(1, 4, qs, &qb); },
         [yield] {
             bool woken = false;
             uint32_t v = 77;
             EXPECT_TRUE(k_queue_send_from_isr(queue, &v, &woken));
             yield(woken);
         },
         [] {
             uint32_t v = 0;
             return k_queue_receive(queue, &v, 100) && v == 77;
         }},
        {"semaphore", [] { sem = k_sem_create_binary_static(&sb); },
         [yield] {
             bool woken = false;
             EXPECT_TRUE(k_sem_give_from_isr(sem, &woken));
             // The waiter cannot run until the interrupt is over, so the first give has not been
             // taken yet and the semaphore is full. This also shows that a null woken pointer is
             // accepted.
             EXPECT_FALSE(k_sem_give_from_isr(sem, nullptr));
             yield(woken);
         },
         [] { return k_sem_take(sem, 100); }},
        {"stream buffer", [] { stream = k_stream_buffer_create_static(16, 1, bs, &bb); },
         [yield] {
             bool woken = false;
             EXPECT_EQ(k_stream_buffer_send_from_isr(stream, "abc", 3, &woken), 3u);
             yield(woken);
         },
         [] {
             // One byte longer than the message and zeroed, so the three bytes received end in a
             // terminator for strcmp.
             char got[4] = {};
             return k_stream_buffer_receive(stream, got, 3, 100) == 3 &&
                    std::strcmp(got, "abc") == 0;
         }},
        {"notification", [] {},
         [yield] {
             bool woken = false;
             EXPECT_TRUE(k_notify_from_isr(waiter, 1, 5, KNotifyAction::SetBits, nullptr, &woken));
             yield(woken);
         },
         [] {
             uint32_t v = 0;
             // Clears the whole slot on exit but still hands back the value from before, so v is
             // 5.
             return k_notify_wait(1, 0, ~0u, &v, 100) && v == 5;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace().clear();
        bool arrived = false;
        sim_run_in_task([&] {
            // Must come before spawn: the waiter outranks the body and uses the object as soon as
            // it is created.
            c.setup();
            // spawn returns once the waiter has blocked, so the handle is stored well before the
            // interrupt needs it for the notification case.
            waiter = spawn("waiter", 12, [&] {
                arrived = c.wait();
                mark("woke");
            });
            // Three ticks and 5000 cycles ahead, so the interrupt arrives inside tick 3 and not on
            // a boundary.
            interrupt_at(sim_now() + 3 * SIM_CYCLES_PER_MS + 5000, [&] {
                mark("isr");
                c.isr();
            });
            // The body ends at tick 10, long before the waiter's time-out of 100, so an interrupt
            // that fails to wake it leaves arrived false.
            k_task_delay(10);
        });
        EXPECT_TRUE(arrived);
        EXPECT_EQ(trace(), "3:isr 3:woke ");
    }
}

TEST_F(Sync, EventGroupWaitsForAnyOrAll) {
    sim_run_in_task(
        [] {
            static KStaticEventGroup block;
            static KEventGroup* g;
            g = k_event_group_create_static(&block);
            // Condition already met: the bits before the clear come back.
            k_event_group_set_bits(g, 0x3);
            // The two flags are clear-on-exit and wait-for-all. Only the awaited bits are cleared:
            // the call returns 0x3 and leaves 0x2.
            EXPECT_EQ(k_event_group_wait_bits(g, 0x1, true, false, 0), 0x3u);
            EXPECT_EQ(k_event_group_get_bits(g), 0x2u);
            // All of 0x3 with only 0x2 set: not met, nothing cleared.
            EXPECT_EQ(k_event_group_wait_bits(g, 0x3, true, true, 0), 0x2u);
            EXPECT_EQ(k_event_group_get_bits(g), 0x2u);
            // Also returns the value from before the clear, and leaves the group empty for the two
            // waiters.
            EXPECT_EQ(k_event_group_clear_bits(g, 0x2), 0x2u);

            // all needs both 0x1 and 0x4 and clears them; any is content with 0x2 or 0x4 and
            // clears nothing. Both outrank the body (5), so they are blocked before the first set.
            spawn("all", 12, [] {
                uint32_t r = k_event_group_wait_bits(g, 0x5, true, true, K_WAIT_FOREVER);
                mark("all-" + std::to_string(r));
            });
            spawn("any", 11, [] {
                uint32_t r = k_event_group_wait_bits(g, 0x6, false, false, K_WAIT_FOREVER);
                mark("any-" + std::to_string(r));
            });
            k_task_delay(1);
            EXPECT_EQ(k_event_group_set_bits(g, 0x1), 0x1u);  // nobody satisfied
            k_task_delay(1);
            // Both wake; "all" clears its bits, so the set returns what is left.
            EXPECT_EQ(k_event_group_set_bits(g, 0x4 | 0x8), 0x8u);
            mark("set");
        },
        5);
    EXPECT_EQ(trace(), "2:all-13 2:any-13 2:set ");
}

TEST_F(Sync, EventGroupSetFromInterruptRunsInTheTimerTask) {
    sim_run_in_task([] {
        static KStaticEventGroup block;
        static KEventGroup* g;
        g = k_event_group_create_static(&block);
        // Blocks at once on bit 0x10, which is the 16 in woke-16.
        spawn("waiter", 12, [] {
            uint32_t r = k_event_group_wait_bits(g, 0x10, true, false, K_WAIT_FOREVER);
            mark("woke-" + std::to_string(r));
        });
        interrupt_at(sim_now() + 2 * SIM_CYCLES_PER_MS + 100, [] {
            bool woken = false;
            // True means only that the request was queued. The bit is set later by the timer task,
            // once the handler has returned and the body is still asleep.
            EXPECT_TRUE(k_event_group_set_bits_from_isr(g, 0x10, &woken));
            EXPECT_EQ(k_event_group_get_bits(g), 0u);  // not yet: deferred
            // A pended call runs in the same task, after the set.
            k_timer_pend_function_call_from_isr(
                [](void*, uint32_t v) {
                    // A null task names the caller, so the mark proves which task ran the
                    // function. It comes after woke-16 because the waiter outranks the timer task
                    // and runs as soon as the bit is set.
                    mark(std::string(k_task_name(nullptr)) + "-" + std::to_string(v));
                },
                nullptr, 7, &woken);
            mark("isr");
            k_yield_from_isr(woken);
        });
        k_task_delay(5);
        // The timer task runs below us: nothing happened while we were busy.
        interrupt_at(sim_now() + 100, [] {
            // Fills the timer queue from the handler. The interrupted body stays busy and keeps
            // the timer task from emptying it, so the next request finds no room.
            for (uint32_t i = 0; i < K_TIMER_QUEUE_LENGTH; ++i) {
                EXPECT_TRUE(k_event_group_clear_bits_from_isr(g, 0x1));
            }
            EXPECT_FALSE(k_event_group_set_bits_from_isr(g, 0x1, nullptr));  // queue full
        });
        sim_advance(1000);
    });
    EXPECT_EQ(trace(), "2:isr 2:woke-16 2:TimersSrv-7 ");
}

TEST_F(Sync, StreamBufferCapacityAndTriggerLevel) {
    sim_run_in_task(
        [] {
            static KStaticStreamBuffer block;
            static uint8_t storage[17];
            static KStreamBuffer* sb;
            sb = k_stream_buffer_create_static(16, 4, storage, &block);
            uint8_t data[20];
            for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
            // With no time to wait, a send stores what fits, 16 of the 20 bytes, and returns that
            // count.
            EXPECT_EQ(k_stream_buffer_send(sb, data, 20, 0), 16u);
            EXPECT_EQ(k_stream_buffer_spaces_available(sb), 0u);
            uint8_t out[20] = {};
            EXPECT_EQ(k_stream_buffer_receive(sb, out, 20, 0), 16u);
            EXPECT_EQ(std::memcmp(out, data, 16), 0);

            // A blocked receiver wakes only at the trigger level...
            spawn("reader", 12, [] {
                uint8_t got[8];
                size_t n = k_stream_buffer_receive(sb, got, sizeof got, 50);
                mark("read-" + std::to_string(n));
                // ...or with what arrived when its time runs out.
                n = k_stream_buffer_receive(sb, got, sizeof got, 5);
                mark("read-" + std::to_string(n));
            });
            k_task_delay(1);
            k_stream_buffer_send(sb, data, 2, 0);
            mark("sent-2");
            k_task_delay(1);
            k_stream_buffer_send(sb, data, 2, 0);
            mark("sent-4");
            k_task_delay(1);
            k_stream_buffer_send(sb, data, 1, 0);
            k_task_delay(10);

            // A sender waits until its whole message fits.
            k_stream_buffer_send(sb, data, 16, 0);
            spawn("writer", 12, [&] {
                // Unlike the send without a time-out above, this one does not store a part. One
                // free byte at tick 13 is not enough for 3; two more at tick 14 are, and the
                // writer finishes before took-2 is marked.
                size_t n = k_stream_buffer_send(sb, data, 3, K_WAIT_FOREVER);
                mark("wrote-" + std::to_string(n));
            });
            k_stream_buffer_receive(sb, out, 1, 0);
            mark("took-1");
            k_task_delay(1);
            k_stream_buffer_receive(sb, out, 2, 0);
            mark("took-2");
        },
        5);
    EXPECT_EQ(trace(), "1:sent-2 2:read-4 2:sent-4 7:read-1 13:took-1 14:wrote-3 14:took-2 ");
}

TEST_F(Sync, TimersFireAtExactTicksInTheTimerTask) {
    sim_run_in_task([] {
        static KStaticTimer one_block, periodic_block, changed_block;
        // Shared by all three timers: the id given at creation serves as the label, and the task
        // name shows where the callback runs.
        auto record = [](KTimer* t) {
            mark(std::string(static_cast<const char*>(k_timer_get_id(t))) + "@" +
                 k_task_name(nullptr));
        };
        KTimer* one = k_timer_create_static("one", 10, false, (void*)"one", record, &one_block);
        KTimer* periodic =
            k_timer_create_static("periodic", 4, true, (void*)"per", record, &periodic_block);
        KTimer* changed =
            k_timer_create_static("changed", 100, false, (void*)"chg", record, &changed_block);
        k_task_delay(1);
        // Starts are only queued here, but they count from tick 1, when they were issued. one is
        // due at 1 + 10 = 11 and periodic at 5, 9 and 13.
        EXPECT_TRUE(k_timer_start(one, 0));
        EXPECT_TRUE(k_timer_start(periodic, 0));
        EXPECT_TRUE(k_timer_start(changed, 0));
        EXPECT_FALSE(k_timer_is_active(one));  // the timer task has not run yet
        k_task_delay(1);
        EXPECT_TRUE(k_timer_is_active(one));
        EXPECT_TRUE(k_timer_change_period(changed, 3, 0));  // restarts from now: fires at 5
        k_task_delay(12);                                   // tick 14
        EXPECT_FALSE(k_timer_is_active(one));
        EXPECT_TRUE(k_timer_is_active(periodic));
        // Issued at tick 14, ahead of the next expiry at 17, so the ten ticks that follow add
        // nothing to the trace.
        EXPECT_TRUE(k_timer_stop(periodic, 0));
        k_task_delay(10);
        EXPECT_FALSE(k_timer_is_active(periodic));
        EXPECT_TRUE(k_timer_delete(changed, 0));
    });
    EXPECT_EQ(trace(),
              "5:per@TimersSrv 5:chg@TimersSrv 9:per@TimersSrv 11:one@TimersSrv "
              "13:per@TimersSrv ");
}

TEST_F(Sync, TimerCommandsWaitForRoomInTheQueue) {
    sim_run_in_task(
        [] {
            static KStaticTimer block;
            KTimer* t = k_timer_create_static(
                "t", 5, false, nullptr, [](KTimer*) {}, &block);
            // The timer task (priority 2) cannot drain its queue while we run.
            for (uint32_t i = 0; i < K_TIMER_QUEUE_LENGTH; ++i) EXPECT_TRUE(k_timer_stop(t, 0));
            EXPECT_FALSE(k_timer_start(t, 0));
            // Waiting lets it run; the command goes in as soon as there is room.
            KTick before = k_tick_get();
            // Blocking hands the processor to the timer task. As soon as it takes one command the
            // start fits and the body wakes, all within the same tick.
            EXPECT_TRUE(k_timer_start(t, 3));
            EXPECT_EQ(k_tick_get(), before);
            // The accepted start still has to be carried out by the timer task. One tick is enough
            // for that, and with a period of 5 the timer has not yet expired when it is checked.
            k_task_delay(1);
            EXPECT_TRUE(k_timer_is_active(t));
        },
        10);
}

}  // namespace
