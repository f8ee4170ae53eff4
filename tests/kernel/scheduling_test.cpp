// Scheduling: preemption, delays, time-outs, round robin, priority
// inheritance, task control, notifications and broken preconditions.
#include "board.h"

using kt::mark;
using kt::spawn;
using kt::trace;

namespace {

// Runs small task programs on a simulated board and checks which task runs when, mostly through
// the trace. A test hands a body to sim_run_in_task; the body runs as a task, spawns others and
// calls mark, which appends "tick:label " to the trace compared after the run. Bodies run at
// priority 10 unless a second argument says otherwise, so a task spawned at 12 runs inside spawn,
// while one at 5 waits until the body blocks. Control blocks are static and outlive a run, so each
// run creates its objects in them again and resets static counters by hand.
class Scheduling : public kt::Board {};

// high (12) outranks the body (10), so it runs inside spawn and again inside k_sem_give. That puts
// high-start before after-create and high-got before after-give. low (5) is ready from its
// creation but gets the processor only when the body blocks in its one-tick delay.
TEST_F(Scheduling, HigherPriorityTaskRunsAtOnce) {
    SimOutcome outcome = sim_run_in_task([] {
        static KStaticSemaphore block;
        KSemaphore* sem = k_sem_create_binary_static(&block);
        mark("create-high");
        spawn("high", 12, [sem] {
            mark("high-start");
            k_sem_take(sem, K_WAIT_FOREVER);
            mark("high-got");
        });
        mark("after-create");
        spawn("low", 5, [] { mark("low-run"); });
        mark("give");
        k_sem_give(sem);
        mark("after-give");
        k_task_delay(1);
        mark("back");
    });
    EXPECT_EQ(outcome, SimOutcome::Stopped);
    EXPECT_EQ(trace(),
              "0:create-high 0:high-start 0:after-create 0:give 0:high-got 0:after-give 0:low-run "
              "1:back ");
}

// An interrupt that wakes a higher-priority task switches on its return only
// when it asks to.
TEST_F(Scheduling, InterruptWakeSwitchesOnReturnWhenRequested) {
    // Both passes share one test, so the trace must be emptied between runs, or the second
    // comparison would also see the text of the first.
    for (bool request : {true, false}) {
        SCOPED_TRACE(request);
        trace().clear();
        sim_run_in_task([request] {
            static KStaticSemaphore block;
            KSemaphore* sem = k_sem_create_binary_static(&block);
            kt::install_irq<20>(8, [sem, request] {
                bool woken = false;
                k_sem_give_from_isr(sem, &woken);
                // Appended without mark, so there is no tick prefix and the expected text shows
                // order alone.
                trace() += woken ? "isr-woken " : "isr ";
                if (request) k_yield_from_isr(woken);
            });
            // high runs at once and blocks on the empty semaphore, so it is already waiting when
            // the interrupt gives it.
            spawn("high", 12, [sem] {
                k_sem_take(sem, K_WAIT_FOREVER);
                trace() += "high ";
            });
            // The interrupt falls 1000 cycles into the 5000-cycle busy stretch. With the request,
            // high runs before busy-done; without it, high is ready but gets its turn only when
            // the body blocks in k_task_delay.
            kt::at_cycle(sim_now() + 1000, [] { sim_irq_raise(20); });
            sim_advance(5000);  // busy: the interrupt arrives meanwhile
            trace() += "busy-done ";
            k_task_delay(1);
        });
        EXPECT_EQ(trace(), request ? "isr-woken high busy-done " : "isr-woken busy-done high ");
    }
}

TEST_F(Scheduling, DelayWakesAtTheNextTickBoundaries) {
    sim_run_in_task([] {
        k_task_delay(1);  // align to a tick boundary
        for (uint32_t ticks : {1u, 2u, 7u}) {
            // Start part-way into a tick: the first tick boundary already counts.
            sim_advance(SIM_CYCLES_PER_MS / 2);
            KTick before = k_tick_get();
            // A delay of 2 begun half a tick in ends at the second boundary, 1.5 ms later: less
            // than 2 ms and at least 1 ms, which are the two bounds checked below. It also ends on
            // a boundary, so the next round's half-tick advance again starts part-way into a tick.
            uint64_t cycles = sim_now();
            k_task_delay(ticks);
            EXPECT_EQ(k_tick_get(), before + ticks);
            EXPECT_LT(sim_now() - cycles, ticks * SIM_CYCLES_PER_MS);
            EXPECT_GE(sim_now() - cycles, (ticks - 1) * SIM_CYCLES_PER_MS);
        }
    });
}

TEST_F(Scheduling, DelayZeroYieldsToEqualPriority) {
    sim_run_in_task([] {
        // A new task of equal priority does not preempt its creator, so before is marked first.
        // The zero delay then lets the peer run without a tick passing: all three marks carry tick
        // 0.
        spawn("peer", 10, [] { mark("peer"); });
        mark("before");
        k_task_delay(0);
        mark("after");
    });
    EXPECT_EQ(trace(), "0:before 0:peer 0:after ");
}

// Every blocking call that times out returns at exactly start + timeout.
TEST_F(Scheduling, TimeoutsExpireAtExactTickCounts) {
    // Each wait that uses an object creates it inside the run, in a state where the call cannot
    // succeed: empty, full or with no bits set. Nothing else in the run changes that state, so
    // only the time-out can end the call.
    struct Case {
        const char* name;
        std::function<bool(KTick)> wait;  // false when it timed out
    };
    static KStaticSemaphore sem_block;
    static KStaticQueue queue_block;
    static uint8_t queue_storage[4];
    static KStaticEventGroup group_block;
    static KStaticStreamBuffer stream_block;
    // Nine bytes back a stream buffer of size 8. The other stream buffers in these tests also get
    // one byte more than their size, so keep that margin when changing a size.
    static uint8_t stream_storage[9];
    const Case cases[] = {
        {"semaphore",
         [](KTick t) { return k_sem_take(k_sem_create_binary_static(&sem_block), t); }},
        {"queue",
         [](KTick t) {
             uint32_t item;
             return k_queue_receive(k_queue_create_static(1, 4, queue_storage, &queue_block), &item,
                                    t);
         }},
        {"full queue",
         [](KTick t) {
             uint32_t item = 1;
             KQueue* q = k_queue_create_static(1, 4, queue_storage, &queue_block);
             // Fills the single slot, so that the next send has to wait for room that never comes.
             k_queue_send(q, &item, 0);
             return k_queue_send(q, &item, t);
         }},
        {"notification", [](KTick t) { return k_notify_wait(1, 0, 0, nullptr, t); }},
        {"event group",
         [](KTick t) {
             KEventGroup* g = k_event_group_create_static(&group_block);
             // This call returns the group's bits rather than a success flag, so a time-out shows
             // as bit 0 still being clear.
             return (k_event_group_wait_bits(g, 1, true, false, t) & 1) != 0;
         }},
        {"stream buffer",
         [](KTick t) {
             uint8_t byte;
             return k_stream_buffer_receive(
                        k_stream_buffer_create_static(8, 1, stream_storage, &stream_block), &byte,
                        1, t) != 0;
         }},
    };
    for (const Case& c : cases) {
        for (KTick timeout : {1u, 10u, 100u}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(timeout));
            KTick start = 0, end = 0;
            // Starts as true so that a run which never reaches the wait fails the check instead of
            // passing by default.
            bool result = true;
            sim_run_in_task([&] {
                // Moves off tick 0 and leaves the body on a tick boundary. With a time-out of 10,
                // start is 3 and end must be 13.
                k_task_delay(3);
                start = k_tick_get();
                result = c.wait(timeout);
                end = k_tick_get();
            });
            EXPECT_FALSE(result);
            EXPECT_EQ(end - start, timeout);
        }
    }
}

TEST_F(Scheduling, RoundRobinSwitchesEqualPrioritiesOnEachTick) {
    sim_run_in_task(
        [] {
            // Shared by both tasks so that a mark is written only when the running task differs
            // from the last one that marked. Without it, each 1000-cycle step would add an entry.
            static char last = 0;
            last = 0;
            // The body's priority of 20 keeps A from running before B exists; both are ready when
            // the body blocks, and they then share tick 0 onwards in creation order.
            for (char name : {'A', 'B'}) {
                spawn(name == 'A' ? "A" : "B", 5, [name] {
                    while (k_tick_get() < 4) {
                        if (last != name) {
                            last = name;
                            mark(std::string(1, name));
                        }
                        // Burns time without blocking, so a change between A and B can come only
                        // from the tick and not from a task giving up the processor.
                        sim_advance(1000);
                    }
                });
            }
            // The tasks leave their loops at tick 4, so waking at tick 6 lets both finish before
            // the run ends.
            k_task_delay(6);
        },
        20);
    EXPECT_EQ(trace(), "0:A 1:B 2:A 3:B ");
}

// Timeline: low takes the mutex at tick 0, high starts waiting for it at tick 1 and lifts low from
// 5 to 15, and low keeps running until tick 3 although medium (10) is ready. The body has priority
// 20, so it can look at low's priority at tick 2 without disturbing that order.
TEST_F(Scheduling, MutexHolderInheritsThePriorityOfItsWaiter) {
    sim_run_in_task(
        [] {
            static KStaticSemaphore block;
            KSemaphore* mutex = k_mutex_create_static(&block);
            KTask* low = spawn("low", 5, [mutex] {
                k_sem_take(mutex, K_WAIT_FOREVER);
                mark("low-took");
                // Busy while holding it: high starts waiting and medium becomes
                // ready meanwhile; medium must not get in between.
                while (k_tick_get() < 3) sim_advance(1000);
                mark("low-prio-" + std::to_string(k_task_priority_get(nullptr)));
                // Giving the mutex ends the inheritance before the call returns. low drops from 15
                // to 5, so high (15) and then medium (10) run first, and low reaches its next mark
                // last, at priority 5.
                k_sem_give(mutex);
                mark("low-gave-prio-" + std::to_string(k_task_priority_get(nullptr)));
            });
            k_task_delay(1);
            spawn("high", 15, [mutex] {
                mark("high-wait");
                EXPECT_TRUE(k_sem_take(mutex, K_WAIT_FOREVER));
                mark("high-got");
                k_sem_give(mutex);
            });
            spawn("medium", 10, [] { mark("medium"); });
            EXPECT_EQ(k_task_priority_get(low), 5u);  // high has not run yet
            k_task_delay(1);
            // Tick 2: high ran during the delay and blocked on the mutex, so low now carries its
            // priority.
            EXPECT_EQ(k_task_priority_get(low), 15u);
            k_task_delay(10);
        },
        20);
    EXPECT_EQ(trace(),
              "0:low-took 1:high-wait 3:low-prio-15 3:high-got 3:medium 3:low-gave-prio-5 ");
}

// The raise must last exactly as long as the wait that caused it. low holds the mutex throughout,
// sleeping for 100 ticks, so the only thing that can end the inheritance here is high giving up.
TEST_F(Scheduling, InheritedPriorityFallsBackWhenTheWaiterTimesOut) {
    sim_run_in_task(
        [] {
            static KStaticSemaphore block;
            KSemaphore* mutex = k_mutex_create_static(&block);
            KTask* low = spawn("low", 5, [mutex] {
                k_sem_take(mutex, K_WAIT_FOREVER);
                k_task_delay(100);
            });
            k_task_delay(1);
            spawn("high", 15, [mutex] { EXPECT_FALSE(k_sem_take(mutex, 5)); });
            k_task_delay(1);  // high waits from tick 1 to tick 6
            EXPECT_EQ(k_task_priority_get(low), 15u);
            // Lands on tick 6, when high's wait of 5 ticks from tick 1 is up. The body (20) still
            // runs before high (15), so high has not yet returned from its take and low is still
            // at 15.
            k_task_delay(4);
            EXPECT_EQ(k_task_priority_get(low), 15u);
            // By tick 7 high has run and its take has failed, which brings low back to 5.
            k_task_delay(1);
            EXPECT_EQ(k_task_priority_get(low), 5u);
            // The time-out changes low's priority, not the ownership.
            EXPECT_EQ(k_mutex_holder(mutex), low);
        },
        20);
}

TEST_F(Scheduling, MutexOwnershipRules) {
    sim_run_in_task([] {
        static KStaticSemaphore plain_block, recursive_block;
        KSemaphore* plain = k_mutex_create_static(&plain_block);
        KSemaphore* recursive = k_mutex_create_recursive_static(&recursive_block);
        EXPECT_FALSE(k_sem_give(plain));  // not taken
        EXPECT_TRUE(k_sem_take(plain, 0));
        EXPECT_FALSE(k_sem_take(plain, 0));  // not recursive
        EXPECT_EQ(k_mutex_holder(plain), k_task_current());
        // Starts as true so that the check below fails if the other task never runs.
        bool other_gave = true;
        // other (12) runs to its end inside spawn, so its captures by reference are still alive
        // and its result is ready on the next line. It owns neither mutex, so both of its gives
        // must be refused and plain must stay with the body.
        spawn("other", 12, [&] {
            other_gave = k_sem_give(plain);
            EXPECT_FALSE(k_mutex_give_recursive(recursive));
        });
        EXPECT_FALSE(other_gave);
        EXPECT_TRUE(k_sem_give(plain));
        EXPECT_EQ(k_mutex_holder(plain), nullptr);

        // Takes are counted: two takes need two gives before the holder becomes null, and a third
        // give has nothing left to release.
        EXPECT_TRUE(k_mutex_take_recursive(recursive, 0));
        EXPECT_TRUE(k_mutex_take_recursive(recursive, 0));
        EXPECT_TRUE(k_mutex_give_recursive(recursive));
        EXPECT_EQ(k_mutex_holder(recursive), k_task_current());  // one take left
        EXPECT_TRUE(k_mutex_give_recursive(recursive));
        EXPECT_EQ(k_mutex_holder(recursive), nullptr);
        EXPECT_FALSE(k_mutex_give_recursive(recursive));
    });
}

// The waits add up to the tick in the final trace: 3 + 5 + 2 + 1 + 5 = 16. Changing a delay here
// changes the expected text as well.
TEST_F(Scheduling, SuspendResumeDeleteAndPriorityChanges) {
    sim_run_in_task([] {
        static int runs = 0;
        runs = 0;
        KTask* worker = spawn("worker", 5, [] {
            for (;;) {
                runs++;
                k_task_delay(1);
            }
        });
        // The worker runs at ticks 0, 1 and 2. At tick 3 the body outranks it and looks first, so
        // at least three runs have been counted.
        k_task_delay(3);
        int seen = runs;
        EXPECT_GE(seen, 3);
        k_task_suspend(worker);
        k_task_delay(5);
        EXPECT_EQ(runs, seen);
        k_task_resume(worker);
        k_task_delay(2);
        EXPECT_GT(runs, seen);

        // Raising it above the caller runs it at once; lowering the caller
        // below a ready task gives that task the processor.
        k_task_suspend(worker);
        seen = runs;
        k_task_resume(worker);
        EXPECT_EQ(runs, seen);  // priority 5: waits for us to block
        // The worker's delay is already over, and only its priority holds it back. At 11 it
        // outranks the body, so it leaves the delay, counts once and blocks again before this call
        // returns.
        k_task_priority_set(worker, 11);
        EXPECT_EQ(runs, seen + 1);  // ran at once, now blocked in its delay
        // Lets the raised worker run once more at the next tick, so the count is read after that
        // run and before the delete.
        k_task_delay(1);
        seen = runs;
        k_task_delete(worker);
        k_task_delay(5);
        EXPECT_EQ(runs, seen);

        spawn("ready", 8, [] { mark("ready-ran"); });
        mark("lowering");
        // A null task means the caller. At 7 the body falls below ready (8), which therefore runs
        // before lowered is marked.
        k_task_priority_set(nullptr, 7);
        mark("lowered");
    });
    EXPECT_EQ(trace(), "16:lowering 16:ready-ran 16:lowered ");
}

TEST_F(Scheduling, TaskNamesTlsAndKernelTasks) {
    sim_run_in_task([] {
        // The name is cut to its first 31 characters. t ranks below the body, which does not block
        // here, so t has not yet run its empty function when its name and slot are read.
        KTask* t = spawn("a-name-that-is-much-longer-than-31-characters", 5, [] {});
        EXPECT_STREQ(k_task_name(t), "a-name-that-is-much-longer-than");
        EXPECT_STREQ(k_task_name(k_task_idle_handle()), "(-_-)");
        EXPECT_STREQ(k_task_name(k_task_timer_handle()), "TimersSrv");
        EXPECT_EQ(k_task_priority_get(k_task_timer_handle()), K_TIMER_TASK_PRIORITY);
        EXPECT_EQ(k_task_priority_get(k_task_idle_handle()), 0u);
        int value = 0;
        EXPECT_EQ(k_task_tls_get(nullptr, 1), nullptr);
        // Set through null and read back through the current handle: both mean the calling task.
        // The slot of t stays null, since each task has its own slots.
        k_task_tls_set(nullptr, 1, &value);
        EXPECT_EQ(k_task_tls_get(k_task_current(), 1), &value);
        EXPECT_EQ(k_task_tls_get(t, 1), nullptr);
        EXPECT_EQ(k_scheduler_state(), KSchedulerState::Running);
        k_scheduler_suspend();
        EXPECT_EQ(k_scheduler_state(), KSchedulerState::Suspended);
        k_scheduler_resume();
    });
}

TEST_F(Scheduling, SchedulerSuspensionDefersSwitchesAndTicks) {
    sim_run_in_task([] {
        static KStaticSemaphore block;
        KSemaphore* sem = k_sem_create_binary_static(&block);
        spawn("high", 12, [sem] {
            k_sem_take(sem, K_WAIT_FOREVER);
            mark("high");
        });
        k_scheduler_suspend();
        // high is ready from here on but cannot run until the scheduler resumes, although it
        // outranks the body.
        k_sem_give(sem);
        mark("still-here");
        sim_advance(SIM_CYCLES_PER_MS * 3);  // ticks arrive while suspended
        mark("suspended");
        // The three ticks that arrived meanwhile are held back, so suspended still carries tick 0.
        // Resuming counts them all and then switches to high before returning, so high and resumed
        // both carry tick 3.
        k_scheduler_resume();
        mark("resumed");
    });
    EXPECT_EQ(trace(), "0:still-here 0:suspended 3:high 3:resumed ");
}

TEST_F(Scheduling, StackHighWaterIsScaledToTheNominalStack) {
    // tiny starts at 1 because the expected answer is 0, so a value that was never written cannot
    // pass.
    uint32_t fresh = 0, deep = 0, tiny = 1;
    sim_run_in_task([&] {
        static KStaticTask big_block, small_block;
        // Both tasks are given this same four-word array, yet the reported figures follow the
        // sizes passed at creation, 8192 and 128 words.
        static uint32_t stack[4];
        KTask* big = k_task_create_static(
            [](void*) {
                // volatile keeps the compiler from dropping the writes. The buffer is 16384 bytes,
                // or 4096 words of 4 bytes, which is the least by which the free figure must
                // shrink.
                volatile uint8_t buffer[16 * 1024];
                for (auto& b : buffer) b = 1;
                // Suspending keeps the task in existence, so its stack figure can still be read
                // after it has used the buffer.
                k_task_suspend(nullptr);
            },
            "big", 8192, nullptr, 1, stack, &big_block);
        KTask* small = k_task_create_static(
            [](void*) {
                // 2048 bytes is four times the nominal 128 words (512 bytes), so the result must
                // stop at zero rather than wrap below it.
                volatile uint8_t buffer[2048];
                for (auto& b : buffer) b = 1;
                k_task_suspend(nullptr);
            },
            "small", 128, nullptr, 1, stack, &small_block);
        // Read before big has run, since priority 1 is below the body. The delay that follows
        // gives both tasks the processor.
        fresh = k_task_stack_high_water_words(big);
        k_task_delay(1);
        deep = k_task_stack_high_water_words(big);
        tiny = k_task_stack_high_water_words(small);
    });
    EXPECT_GE(fresh - deep, 16u * 1024 / 4);
    EXPECT_GT(deep, 0u);
    EXPECT_EQ(tiny, 0u);
}

TEST_F(Scheduling, NotificationActions) {
    // start is the slot's value beforehand and after the value expected at the end. For example,
    // SetBits turns 0x5 with 0x12 into 0x17. NoAction and Increment ignore value, and
    // OverwriteIfEmpty fails and keeps 7 when a notification is already pending.
    struct Case {
        KNotifyAction action;
        uint32_t start, value;
        bool pending_before;
        bool result;
        uint32_t after;
    };
    const Case cases[] = {
        {KNotifyAction::NoAction, 5, 9, false, true, 5},
        {KNotifyAction::SetBits, 0x5, 0x12, false, true, 0x17},
        {KNotifyAction::Increment, 7, 0, false, true, 8},
        {KNotifyAction::Overwrite, 7, 3, true, true, 3},
        {KNotifyAction::OverwriteIfEmpty, 7, 3, false, true, 3},
        {KNotifyAction::OverwriteIfEmpty, 7, 3, true, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        sim_run_in_task([&] {
            KTask* self = k_task_current();
            k_notify(self, 2, c.start, KNotifyAction::Overwrite, nullptr);
            // The overwrite above both stores start and marks the slot pending. Clearing the state
            // removes only the pending mark; the value stays.
            if (!c.pending_before) k_notify_state_clear(self, 2);
            uint32_t previous = 0;
            EXPECT_EQ(k_notify(self, 2, c.value, c.action, &previous), c.result);
            // The old value is reported even when the action is refused, as in the last case.
            EXPECT_EQ(previous, c.start);
            uint32_t value = 0;
            // Succeeds without waiting in all the cases, even for NoAction, because the slot is
            // pending: through the action or, where that was refused, through the earlier
            // overwrite.
            EXPECT_TRUE(k_notify_wait(2, 0, 0, &value, 0));
            EXPECT_EQ(value, c.after);
        });
    }
}

TEST_F(Scheduling, NotificationWaitClearsAndWakes) {
    sim_run_in_task([] {
        KTask* self = k_task_current();
        // clear_on_entry applies only when nothing is pending.
        k_notify(self, 1, 0xF0, KNotifyAction::SetBits, nullptr);
        uint32_t value = 0;
        // The value handed back is the one before the exit mask applies: 0xF0 is returned and 0xF0
        // without 0x30 leaves 0xC0 in the slot.
        EXPECT_TRUE(k_notify_wait(1, 0xFF, 0x30, &value, 0));
        EXPECT_EQ(value, 0xF0u);
        // A mask of 0 clears nothing, so this call simply reads the slot.
        EXPECT_EQ(k_notify_value_clear(self, 1, 0), 0xC0u);  // 0x30 cleared on exit
        EXPECT_FALSE(k_notify_state_clear(self, 1));
        // Nothing is pending now, so the entry mask wipes 0xC0 and the zero time-out expires at
        // once. The value is written even though the call returns false.
        EXPECT_FALSE(k_notify_wait(1, 0xFF, 0, &value, 0));
        EXPECT_EQ(value, 0u);  // cleared on entry

        // Slots are independent: a notification of slot 2 leaves a slot-1
        // waiter asleep.
        KTask* waiter = spawn("waiter", 12, [] {
            uint32_t v = 0;
            bool got = k_notify_wait(1, 0, 0, &v, 50);
            mark(std::string(got ? "got-" : "timeout-") + std::to_string(v));
        });
        // If this woke the waiter, it would mark got- at tick 0 ahead of notify.
        k_notify(waiter, 2, 1, KNotifyAction::SetBits, nullptr);
        k_task_delay(2);
        mark("notify");
        k_notify(waiter, 1, 42, KNotifyAction::Overwrite, nullptr);
        mark("after");
    });
    EXPECT_EQ(trace(), "2:notify 2:got-42 2:after ");
}

// main uses the kernel's objects (the log's mutex, for one) before it
// starts the scheduler: what needs no waiting works, a wait asserts.
TEST_F(Scheduling, ObjectsWorkBeforeTheSchedulerStarts) {
    static bool task_ran;
    task_ran = false;
    SimOutcome outcome = sim_board_run([] {
        static KStaticSemaphore mb, rb, sb;
        static KStaticTask tb;
        static uint32_t stack[4];
        KSemaphore* mutex = k_mutex_create_static(&mb);
        KSemaphore* recursive = k_mutex_create_recursive_static(&rb);
        // Waiting forever is allowed here because the mutex is free and the call has no need to
        // wait.
        EXPECT_TRUE(k_sem_take(mutex, K_WAIT_FOREVER));
        EXPECT_TRUE(k_sem_give(mutex));
        EXPECT_TRUE(k_mutex_take_recursive(recursive, K_WAIT_FOREVER));
        EXPECT_TRUE(k_mutex_take_recursive(recursive, K_WAIT_FOREVER));
        EXPECT_TRUE(k_mutex_give_recursive(recursive));
        EXPECT_TRUE(k_mutex_give_recursive(recursive));
        // No task is current yet, and a free mutex reports a null holder too, so comparing the two
        // could not refuse this give. The count of takes has to.
        EXPECT_FALSE(k_mutex_give_recursive(recursive));
        KSemaphore* sem = k_sem_create_counting_static(2, 1, &sb);
        EXPECT_TRUE(k_sem_take(sem, 100));
        EXPECT_EQ(k_task_current(), nullptr);
        EXPECT_EQ(k_scheduler_state(), KSchedulerState::NotStarted);
        // The task can run only once the scheduler starts. It then stops the simulation itself,
        // which is what gives the Stopped outcome.
        k_task_create_static(
            [](void*) {
                task_ran = true;
                sim_request_stop();
            },
            "after", 4, nullptr, 5, stack, &tb);
        k_scheduler_start();
    });
    EXPECT_EQ(outcome, SimOutcome::Stopped);
    EXPECT_TRUE(task_ran);
    // Waiting before the start is impossible.
    outcome = sim_board_run([] {
        static KStaticSemaphore sb;
        // A binary semaphore starts empty, so this take would have to wait.
        k_sem_take(k_sem_create_binary_static(&sb), 10);
    });
    EXPECT_TRUE(kt::asserted(outcome));
}

TEST_F(Scheduling, BrokenPreconditionsAssert) {
    // body is a plain function pointer because it travels to the task through a void* argument, so
    // the cases cannot capture anything. Each case gets its own run, as the expected assertion
    // ends it. Index cases use the first value out of range, such as K_TLS_SLOTS itself.
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"give null", [] { k_sem_give(nullptr); }},
        {"send null queue", [] { k_queue_send(nullptr, "x", 0); }},
        {"tls index", [] { k_task_tls_get(nullptr, K_TLS_SLOTS); }},
        {"priority 32", [] { k_task_priority_set(nullptr, K_PRIORITIES); }},
        {"notify slot 3", [] { k_notify_wait(3, 0, 0, nullptr, 0); }},
        {"event bit 24",
         [] {
             static KStaticEventGroup b;
             k_event_group_set_bits(k_event_group_create_static(&b), 0x1000000);
         }},
        {"trigger above size",
         [] {
             static KStaticStreamBuffer b;
             static uint8_t s[5];
             k_stream_buffer_create_static(4, 5, s, &b);
         }},
        {"counting initial above max",
         [] {
             static KStaticSemaphore b;
             k_sem_create_counting_static(2, 3, &b);
         }},
        {"mutex taken from isr",
         [] {
             static KStaticSemaphore b;
             static KSemaphore* m = k_mutex_create_static(&b);
             // The mutex is free, so it is the take from an interrupt that asserts, not a need to
             // wait.
             kt::install_irq<30>(8, [] { k_sem_take_from_isr(m, nullptr); });
             sim_irq_raise(30);
         }},
        {"blocking in an interrupt",
         [] {
             static KStaticSemaphore b;
             static KSemaphore* s = k_sem_create_binary_static(&b);
             kt::install_irq<30>(8, [] { k_sem_take(s, 10); });
             sim_irq_raise(30);
         }},
        {"delay in a critical section",
         [] {
             k_critical_enter();
             k_task_delay(1);
         }},
        {"blocking with the scheduler suspended",
         [] {
             k_scheduler_suspend();
             k_task_delay(1);
         }},
        {"task function returns",
         [] {
             static KStaticTask b;
             static uint32_t s[4];
             // A function passed straight to k_task_create_static must not return, unlike the
             // bodies given to spawn, which do so throughout these tests.
             k_task_create_static([](void*) {}, "returns", 4, nullptr, 12, s, &b);
         }},
        {"timer period 0",
         [] {
             static KStaticTimer b;
             k_timer_create_static(
                 "t", 0, false, nullptr, [](KTimer*) {}, &b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(kt::asserted(sim_run_task([](void* f) { reinterpret_cast<void (*)()>(f)(); },
                                              reinterpret_cast<void*>(c.body))))
            << sim_board_end_reason();
    }
}

}  // namespace
