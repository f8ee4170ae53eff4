// Register and memory polls (ll/poll.h) on the virtual board: the one-step wait must end
// where the plain loop of the device ends, with the same result, deadline
// state, access count and interrupt instants, in every case of the table.
#include <ll/core_regs.h>
#include <ll/poll.h>

#include <iterator>
#include <vector>

#include "board.h"

namespace {

// A status register whose BUSY bit (bit 0) is set until something clears it:
// an event, an interrupt handler or another task writing 0.
constexpr uint32_t kBase = 0x40FF0000u;
constexpr uint32_t kBusy = 1u;
uint32_t status = kBusy;
// The same flag as a word in memory (ll::poll_memory): whatever clears the
// register clears it too.
volatile uint32_t memory_flag = kBusy;
void clear_both() {
    status = 0;
    memory_flag = 0;
}

struct StatusModel {
    StatusModel() {
        sim_mmio_map(
            kBase, 0x10, [](void*, uint32_t, uint32_t) { return status; },
            [](void*, uint32_t, uint32_t value, uint32_t) {
                status = value;
                memory_flag = value;
            },
            nullptr);
        sim_mmio_set_stable(kBase, [](void*, uint32_t, uint32_t) { return UINT64_MAX; });
    }
    ~StatusModel() { sim_mmio_unmap(kBase); }
};

// Events that a run may drop unrun (the poll ends first): plain functions,
// nothing to free.
void clear_status(void*) { clear_both(); }
void raise_line(void* line) {
    sim_irq_raise(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(line)));
}
void* line_arg(uintptr_t line) { return reinterpret_cast<void*>(line); }

ll::Reg32& status_reg() { return *ll::periph<ll::Reg32>(kBase); }

enum class Way { Primitive, Loop, MemoryPrimitive, MemoryLoop };

// The device's loop, access by access.
bool plain_loop(ll::PollDeadline& d) {
    for (;;) {
        if ((status_reg().read() & kBusy) == 0) return true;
        if (ll::poll_deadline_expired(d)) return false;
    }
}
bool plain_memory_loop(ll::PollDeadline& d) {
    for (;;) {
        if ((memory_flag & kBusy) == 0) return true;
        if (ll::poll_deadline_expired(d)) return false;
    }
}

struct Result {
    bool matched = false;
    uint64_t end = 0;  // cycle at which the poll returned
    uint64_t elapsed = 0;
    uint32_t last = 0;
    uint64_t accesses = 0;
    uint64_t handler_at = 0;  // cycle at which the interrupt handler ran (0: none)
    SimOutcome outcome = SimOutcome::Stopped;
    uint64_t end_cycles = 0;
    bool operator==(const Result&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "matched " << r.matched << " end " << r.end << " elapsed " << r.elapsed << " last "
              << r.last << " accesses " << r.accesses << " handler " << r.handler_at << " outcome "
              << sim_outcome_name(r.outcome) << " at " << r.end_cycles;
}

struct Case {
    const char* name;
    uint64_t clear_at;         // event clearing BUSY (0: none)
    uint64_t deadline_cycles;  // cycle-counter deadline (0: iterations, UINT64_MAX: forever)
    uint64_t iterations;       // iteration deadline when deadline_cycles is 0
    bool clear_in_handler;     // the event raises a line whose handler clears BUSY
    uint64_t irq_at;           // an unrelated interrupt during the poll (0: none)
    bool clear_by_task;        // a higher-priority task wakes after 3 ticks and clears BUSY
    uint64_t limit;            // the run's virtual-time limit (0: none)
};

Result run(const Case& c, Way way) {
    StatusModel model;
    Result r;
    status = kBusy;
    memory_flag = kBusy;
    sim_board_config(SimBoardConfig{c.limit, false});
    r.outcome = sim_run_in_task([&] {
        // The cycle counter runs.
        sim_mmio_write(ll::COREDEBUG_BASE + 0xC, ll::COREDEBUG_DEMCR_TRCENA, 4);
        sim_mmio_write(ll::DWT_BASE, ll::DWT_CTRL_CYCCNTENA, 4);
        if (c.clear_at != 0) {
            if (c.clear_in_handler) {
                kt::install_irq<40>(3, [] { status_reg().write(0); });
                sim_event_schedule(c.clear_at, raise_line, line_arg(40));
            } else {
                sim_event_schedule(c.clear_at, clear_status, nullptr);
            }
        }
        if (c.irq_at != 0) {
            kt::install_irq<41>(2, [&r] { r.handler_at = sim_now(); });
            sim_event_schedule(c.irq_at, raise_line, line_arg(41));
        }
        if (c.clear_by_task) {
            kt::spawn("clearer", 20, [] {
                k_task_delay(3);
                status_reg().write(0);
            });
        }
        ll::PollDeadline d = c.deadline_cycles == UINT64_MAX ? ll::poll_forever()
                             : c.deadline_cycles == 0
                                 ? ll::poll_deadline_iterations(c.iterations)
                                 : ll::poll_deadline_cycles(c.deadline_cycles, false);
        const uint64_t accesses = sim_stats().accesses;
        const auto idle = [](uint32_t v) { return (v & kBusy) == 0; };
        switch (way) {
            case Way::Primitive:
                r.matched = ll::poll(status_reg(), idle, d);
                break;
            case Way::Loop:
                r.matched = plain_loop(d);
                break;
            case Way::MemoryPrimitive:
                r.matched = ll::poll_memory(memory_flag, idle, d);
                break;
            case Way::MemoryLoop:
                r.matched = plain_memory_loop(d);
                break;
        }
        r.end = sim_now();
        r.accesses = sim_stats().accesses - accesses;
        r.elapsed = d.elapsed;
        r.last = d.last;
    });
    r.end_cycles = sim_board_end_cycles();
    sim_board_config(SimBoardConfig{});
    return r;
}

class Poll : public kt::Board {};

TEST_F(Poll, OneStepWaitEndsWhereTheDevicesLoopEnds) {
    const Case cases[] = {
        // A busy flag that clears at a device event.
        {"flag clears at an event", 100003, 200000, 0, false, 0, false, 0},
        {"flag clears at an event, no deadline", 54321, UINT64_MAX, 0, false, 0, false, 0},
        {"flag clears at an event, iteration limit", 70001, 0, 100000, false, 0, false, 0},
        // The time-out path: the deadline passes before the event.
        {"deadline expires before the event", 500000, 123457, 0, false, 0, false, 0},
        {"iteration limit before the event", 500000, 0, 5001, false, 0, false, 0},
        // Nothing pending at all: it ends at its deadline.
        {"no event pending", 0, 300001, 0, false, 0, false, 0},
        // Another context clears the flag: an interrupt handler, a task.
        {"handler clears the flag", 90017, 1000000, 0, true, 0, false, 0},
        {"task clears the flag", 0, 2000000, 0, false, 0, true, 0},
        // An interrupt during the poll runs at the same instant.
        {"interrupt during the poll", 400000, 1000000, 0, false, 123461, false, 0},
        // The run's limit inside a poll.
        {"limit inside the poll", 0, UINT64_MAX, 0, false, 0, false, 777777},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A deadline that expires before the event, at every alignment to the
    // iterations (16 cycles each) and of the iteration count.
    for (uint64_t offset = 1; offset < 17; offset++) {
        all.push_back(
            {"deadline expires before the event", 500000, 123440 + offset, 0, false, 0, false, 0});
        all.push_back(
            {"iteration limit before the event", 500000, 0, 5000 + offset, false, 0, false, 0});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.deadline_cycles) + " " +
                     std::to_string(c.iterations));
        const Result stepped = run(c, Way::Loop);
        const Result fast = run(c, Way::Primitive);
        EXPECT_EQ(fast, stepped);
        // The memory flag with a cycle-counter deadline (its reads take no
        // time, so only such a deadline bounds the wait).
        if (c.deadline_cycles != 0 && c.deadline_cycles != UINT64_MAX) {
            SCOPED_TRACE("memory flag");
            EXPECT_EQ(run(c, Way::MemoryPrimitive), run(c, Way::MemoryLoop));
        }
        // The instants themselves: the poll ends within one iteration after
        // what ends it.
        if (c.limit != 0) {
            EXPECT_EQ(stepped.outcome, SimOutcome::Limit);
            EXPECT_GE(stepped.end_cycles, c.limit);
            EXPECT_LT(stepped.end_cycles, c.limit + 16);
        } else if (c.clear_at != 0 && c.deadline_cycles != 0 && c.clear_at < c.deadline_cycles &&
                   !c.clear_in_handler) {
            EXPECT_TRUE(stepped.matched);
            EXPECT_GE(stepped.end, c.clear_at);
            EXPECT_LE(stepped.end, c.clear_at + 24);
        }
        if (c.irq_at != 0) {
            EXPECT_GE(stepped.handler_at, c.irq_at);
            EXPECT_LE(stepped.handler_at, c.irq_at + 16);
        }
        if (c.name == std::string("deadline expires before the event") ||
            c.name == std::string("no event pending")) {
            EXPECT_FALSE(stepped.matched);
            EXPECT_GT(stepped.elapsed, c.deadline_cycles);
            EXPECT_LE(stepped.elapsed, c.deadline_cycles + 16);
        }
    }
}

// ll::poll_between: a step between the reads that yields and checks a
// time-out in ticks (the wait of the RTC's shadow registers).
struct BetweenCase {
    const char* name;
    uint64_t clear_at;       // event clearing BUSY (0: none)
    uint32_t timeout_ticks;  // the step ends the wait once more ticks than this have passed
    bool peer;               // a task of the same priority reads the register and yields, 40 times
    bool clear_by_task;      // a higher-priority task wakes after 3 ticks and clears BUSY
    uint64_t irq_at;         // an unrelated interrupt during the poll (0: none)
    uint64_t limit;          // the run's virtual-time limit (0: none)
};

struct BetweenResult {
    Result r;
    uint64_t peer_reads = 0;
    bool operator==(const BetweenResult&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BetweenResult& b) {
    return os << b.r << " peer reads " << b.peer_reads;
}

BetweenResult run_between(const BetweenCase& c, bool primitive) {
    StatusModel model;
    BetweenResult b;
    Result& r = b.r;
    status = kBusy;
    sim_board_config(SimBoardConfig{c.limit, false});
    r.outcome = sim_run_in_task([&] {
        if (c.clear_at != 0) sim_event_schedule(c.clear_at, clear_status, nullptr);
        if (c.irq_at != 0) {
            kt::install_irq<41>(2, [&r] { r.handler_at = sim_now(); });
            sim_event_schedule(c.irq_at, raise_line, line_arg(41));
        }
        if (c.peer) {
            kt::spawn("peer", 10, [&b] {
                for (int i = 0; i < 40; i++) {
                    status_reg().read();
                    b.peer_reads++;
                    k_task_yield();
                }
                for (;;) k_task_delay(1000);
            });
        }
        if (c.clear_by_task) {
            kt::spawn("clearer", 20, [] {
                k_task_delay(3);
                status_reg().write(0);
            });
        }
        const uint32_t start = k_tick_get();
        const uint64_t accesses = sim_stats().accesses;
        const auto idle = [](uint32_t v) { return (v & kBusy) == 0; };
        const auto step = [&] {
            if (k_tick_get() - start > c.timeout_ticks) return false;
            k_task_yield();
            return true;
        };
        uint32_t last = 0;
        if (primitive) {
            r.matched = ll::poll_between(status_reg(), idle, step, &last);
        } else {
            for (;;) {
                last = status_reg().read();
                if (idle(last)) {
                    r.matched = true;
                    break;
                }
                if (!step()) break;
            }
        }
        r.end = sim_now();
        r.last = last;
        r.accesses = sim_stats().accesses - accesses;
    });
    r.end_cycles = sim_board_end_cycles();
    sim_board_config(SimBoardConfig{});
    return b;
}

TEST_F(Poll, WaitWithAStepBetweenReadsEndsWhereTheLoopEnds) {
    const BetweenCase cases[] = {
        {"flag clears at an event", 100003, 1000, false, false, 0, 0},
        {"time-out in ticks before the event", 5000000, 20, false, false, 0, 0},
        {"no event pending", 0, 7, false, false, 0, 0},
        {"a task of the same priority runs between the reads", 300001, 1000, true, false, 0, 0},
        {"task clears the flag", 0, 1000, false, true, 0, 0},
        {"interrupt during the poll", 400000, 1000, false, false, 123461, 0},
        {"limit inside the poll", 0, 100000, false, false, 0, 777777},
    };
    for (const BetweenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BetweenResult stepped = run_between(c, false);
        EXPECT_EQ(run_between(c, true), stepped);
        if (c.limit != 0) {
            EXPECT_EQ(stepped.r.outcome, SimOutcome::Limit);
        } else if (c.clear_at != 0 && c.clear_at < c.timeout_ticks * SIM_CYCLES_PER_MS) {
            EXPECT_TRUE(stepped.r.matched);
            EXPECT_GE(stepped.r.end, c.clear_at);
        }
        if (c.timeout_ticks < 100) {
            EXPECT_FALSE(stepped.r.matched);
            EXPECT_GT(stepped.r.end, c.timeout_ticks * SIM_CYCLES_PER_MS);
        }
        if (c.peer) {
            EXPECT_EQ(stepped.peer_reads, 40u);
        }
    }
}

}  // namespace

// ll::poll_steps: a wait whose every iteration sends a command and reads its
// answer (the card's status polls). The device answers "wait" until
// `ready_at` (or until a task makes it ready); its repeat hook replays the
// iterations that would be answered alike, counting their commands.
constexpr uint32_t kDeviceBase = 0x40FE0000u;
constexpr uint32_t kDone = 1u;
constexpr uint32_t kReady = 2u;
constexpr uint64_t kCommandCycles = 37;

struct CommandDevice {
    uint64_t ready_at = UINT64_MAX;
    uint32_t answer = 0;
    bool done = false;
    bool busy = false;
    uint64_t commands = 0;
    uint64_t last_command_at = 0, previous_command_at = 0;
    uint64_t repeated = 0;  // iterations the hook took

    static void on_done(void* ctx) {
        auto* d = static_cast<CommandDevice*>(ctx);
        d->busy = false;
        d->done = true;
    }
    static uint32_t read(void* ctx, uint32_t offset, uint32_t) {
        auto* d = static_cast<CommandDevice*>(ctx);
        return offset == 4 ? (d->done ? kDone : 0u) : d->answer;
    }
    static void write(void* ctx, uint32_t offset, uint32_t, uint32_t) {
        auto* d = static_cast<CommandDevice*>(ctx);
        if (offset == 0 && !d->busy) {
            d->commands++;
            d->previous_command_at = d->last_command_at;
            d->last_command_at = sim_now();
            d->answer = sim_now() >= d->ready_at ? kReady : 0u;
            d->busy = true;
            sim_event_schedule_in(kCommandCycles, on_done, d);
        } else if (offset == 0xC) {
            d->done = false;
        } else if (offset == 0x10) {
            d->ready_at = 0;  // ready from now on
        }
    }
    static uint64_t repeat(void* ctx, const SimRepeat& r) {
        auto* d = static_cast<CommandDevice*>(ctx);
        if (d->busy || d->answer != 0 || d->last_command_at < r.start ||
            d->previous_command_at >= r.start) {
            return 0;
        }
        uint64_t n = 0;
        while (n < r.iterations && d->last_command_at + (n + 1) * r.period < d->ready_at) n++;
        d->commands += n;
        d->previous_command_at = d->last_command_at + (n - 1) * r.period;
        d->last_command_at += n * r.period;
        d->repeated += n;
        return n;
    }
    CommandDevice() {
        sim_mmio_map(kDeviceBase, 0x20, read, write, this);
        sim_mmio_set_stable(kDeviceBase, [](void*, uint32_t, uint32_t) { return UINT64_MAX; });
        sim_mmio_set_repeat(kDeviceBase, 0x20, repeat, this);
    }
    ~CommandDevice() {
        sim_mmio_set_repeat(kDeviceBase, 0x20, nullptr, nullptr);
        sim_mmio_unmap(kDeviceBase);
    }
};

ll::Reg32& device_reg(uint32_t offset) { return *ll::periph<ll::Reg32>(kDeviceBase + offset); }

// One iteration's work: the command, the wait for its end, the answer.
bool command_step() {
    device_reg(0).write(1);
    ll::PollDeadline end = ll::poll_deadline_iterations(1000);
    if (!ll::poll(
            device_reg(4), [](uint32_t v) { return (v & kDone) != 0; }, end))
        return true;
    device_reg(0xC).write(kDone);
    return (device_reg(8).read() & kReady) != 0;
}

struct StepsCase {
    const char* name;
    uint64_t ready_at;         // the device answers "ready" from here (UINT64_MAX: never)
    uint64_t deadline_cycles;  // cycle-counter deadline (0: iterations)
    uint64_t iterations;       // iteration deadline when deadline_cycles is 0
    uint64_t irq_at;           // an unrelated interrupt during the wait (0: none)
    bool ready_by_task;        // a higher-priority task makes it ready after 3 ticks
    uint64_t limit;            // the run's virtual-time limit (0: none)
};

struct StepsResult {
    Result r;
    uint64_t commands = 0;
    bool operator==(const StepsResult&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StepsResult& s) {
    return os << s.r << " commands " << s.commands;
}

StepsResult run_steps(const StepsCase& c, bool primitive, uint64_t* repeated) {
    CommandDevice device;
    device.ready_at = c.ready_at;
    StepsResult s;
    Result& r = s.r;
    sim_board_config(SimBoardConfig{c.limit, false});
    r.outcome = sim_run_in_task([&] {
        sim_mmio_write(ll::COREDEBUG_BASE + 0xC, ll::COREDEBUG_DEMCR_TRCENA, 4);
        sim_mmio_write(ll::DWT_BASE, ll::DWT_CTRL_CYCCNTENA, 4);
        if (c.irq_at != 0) {
            kt::install_irq<41>(2, [&r] { r.handler_at = sim_now(); });
            sim_event_schedule(c.irq_at, raise_line, line_arg(41));
        }
        if (c.ready_by_task) {
            kt::spawn("readier", 20, [] {
                k_task_delay(3);
                device_reg(0x10).write(1);
            });
        }
        ll::PollDeadline d = c.deadline_cycles == 0
                                 ? ll::poll_deadline_iterations(c.iterations)
                                 : ll::poll_deadline_cycles(c.deadline_cycles, true);
        const uint64_t accesses = sim_stats().accesses;
        if (primitive) {
            r.matched = ll::poll_steps(device_reg(0), command_step, d);
        } else {
            for (;;) {
                if (command_step()) {
                    r.matched = true;
                    break;
                }
                if (ll::poll_deadline_expired(d)) break;
            }
        }
        r.end = sim_now();
        r.accesses = sim_stats().accesses - accesses;
        r.elapsed = d.elapsed;
        r.last = d.last;
    });
    r.end_cycles = sim_board_end_cycles();
    s.commands = device.commands;
    *repeated = device.repeated;
    sim_board_config(SimBoardConfig{});
    return s;
}

TEST_F(Poll, CommandPerIterationWaitEndsWhereTheLoopEnds) {
    const StepsCase cases[] = {
        {"device ready after many commands", 250003, 2000000, 0, 0, false, 0},
        {"ready at once", 0, 2000000, 0, 0, false, 0},
        {"iteration limit before ready", 900000, 0, 3001, 0, false, 0},
        {"never ready: ends at its deadline", UINT64_MAX, 400001, 0, 0, false, 0},
        {"interrupt during the wait", 700000, 2000000, 0, 123461, false, 0},
        {"a task makes the device ready", UINT64_MAX, 5000000, 0, 0, true, 0},
        {"limit inside the wait", UINT64_MAX, 5000000, 0, 0, false, 777777},
    };
    std::vector<StepsCase> all(std::begin(cases), std::end(cases));
    // The device ready at every alignment to an iteration (about 80
    // cycles), and the deadline just before it at several.
    for (uint64_t offset = 0; offset < 100; offset++) {
        all.push_back({"ready at an alignment", 50003 + offset, 2000000, 0, 0, false, 0});
        if (offset % 7 == 0) {
            all.push_back({"deadline just before ready", 300000, 299900 + offset, 0, 0, false, 0});
        }
    }
    for (const StepsCase& c : all) {
        SCOPED_TRACE(std::string(c.name) + " ready at " + std::to_string(c.ready_at) +
                     ", deadline " + std::to_string(c.deadline_cycles));
        uint64_t repeated_loop = 0, repeated = 0;
        const StepsResult stepped = run_steps(c, false, &repeated_loop);
        EXPECT_EQ(run_steps(c, true, &repeated), stepped);
        EXPECT_EQ(repeated_loop, 0u);
        // Long waits are taken in steps, not command by command.
        if (stepped.commands > 1000) {
            EXPECT_GT(repeated, stepped.commands / 2);
        }
        if (c.limit != 0) {
            EXPECT_EQ(stepped.r.outcome, SimOutcome::Limit);
        }
        if (c.irq_at != 0) {
            EXPECT_GE(stepped.r.handler_at, c.irq_at);
            EXPECT_TRUE(stepped.r.matched);
        }
        if (c.ready_at == 0) {
            EXPECT_EQ(stepped.commands, 1u);
        }
    }
}
