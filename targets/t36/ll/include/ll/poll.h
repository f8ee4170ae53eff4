// "Wait until a register matches, or a deadline passes": the one busy wait
// every driver uses.
//
//     ll::PollDeadline d = ll::poll_deadline_cycles(timeout_cycles);
//     if (!ll::poll(FLASH->NSSR, [](uint32_t sr) { return (sr & BSY) == 0; }, d)) { time-out }
//
// Each iteration reads the register; when `match` accepts the value the poll
// returns true. Otherwise the deadline is checked: a cycle-counter deadline
// reads DWT->CYCCNT and adds its advance since the last check to `elapsed`
// (so limits beyond one counter wrap work), an iteration deadline counts the
// iteration, and once `elapsed` reaches `expire_at` the poll returns false.
// On the device this is the loop itself. On the virtual board it is one
// event-driven wait that ends at exactly the iteration boundary the loop
// would end at, having charged the cycles its accesses cost (sim_mmio_poll).
// `match` must be a pure function of the value, and the register must be
// one whose reads have no side effect.
#pragma once

#include <ll/core_regs.h>
#include <ll/mmio.h>

#include <cstdint>

namespace ll {

#if defined(__arm__)
enum class PollLimit : uint8_t { Forever, CycleCounter, Iterations };
struct PollDeadline {
    PollLimit kind = PollLimit::Forever;
    uint32_t last = 0;
    uint64_t elapsed = 0;
    uint64_t expire_at = 0;
};
#else
using PollLimit = SimPollLimit;
using PollDeadline = SimPollDeadline;
#endif

// A deadline `cycles` from now (one counter read): expired once `cycles`
// have passed when `inclusive`, once more than `cycles` have passed if not.
inline PollDeadline poll_deadline_cycles(uint64_t cycles, bool inclusive) {
    PollDeadline d;
    d.kind = PollLimit::CycleCounter;
    d.last = DWT->CYCCNT.read();
    d.expire_at = inclusive ? cycles : cycles + 1;
    return d;
}
inline PollDeadline poll_deadline_iterations(uint64_t iterations) {
    PollDeadline d;
    d.kind = PollLimit::Iterations;
    d.expire_at = iterations;
    return d;
}
inline PollDeadline poll_forever() { return PollDeadline{}; }

// One check of a cycle-counter deadline (for waits that are not register
// polls); the same arithmetic as the poll's.
inline bool poll_deadline_expired(PollDeadline& d) {
    switch (d.kind) {
        case PollLimit::Forever:
            return false;
        case PollLimit::CycleCounter: {
            const uint32_t now = DWT->CYCCNT.read();
            d.elapsed += static_cast<uint32_t>(now - d.last);
            d.last = now;
            break;
        }
        case PollLimit::Iterations:
            d.elapsed++;
            break;
    }
    return d.elapsed >= d.expire_at;
}

template <class T, class Match>
bool poll(const Reg<T>& reg, Match match, PollDeadline& d, T* last_value = nullptr) {
#if defined(__arm__)
    for (;;) {
        const T v = reg.read();
        if (last_value != nullptr) *last_value = v;
        if (match(v)) return true;
        if (poll_deadline_expired(d)) return false;
    }
#else
    uint32_t v = 0;
    const bool matched = sim_mmio_poll(
        reg.address(), sizeof(T),
        [](const void* ctx, uint32_t value) {
            return (*static_cast<const Match*>(ctx))(static_cast<T>(value));
        },
        &match, &d, &v);
    if (last_value != nullptr) *last_value = static_cast<T>(v);
    return matched;
#endif
}

// The wait of `poll` without a cycle-counter deadline, with a step between
// the reads: `between()` runs after each read that does not match; it may
// yield the processor (other tasks run meanwhile) and check a time-out that
// moves with the kernel tick, and ends the wait by returning false. It must
// have no other effect. On the virtual board the iterations in which nothing
// else runs and the register holds are taken in one step, as by `poll`.
template <class T, class Match, class Between>
bool poll_between(const Reg<T>& reg, Match match, Between between, T* last_value = nullptr) {
#if defined(__arm__)
    for (;;) {
        const T v = reg.read();
        if (last_value != nullptr) *last_value = v;
        if (match(v)) return true;
        if (!between()) return false;
    }
#else
    uint32_t v = 0;
    const bool matched = sim_mmio_poll_between(
        reg.address(), sizeof(T),
        [](const void* ctx, uint32_t value) {
            return (*static_cast<const Match*>(ctx))(static_cast<T>(value));
        },
        &match, [](void* ctx) { return (*static_cast<Between*>(ctx))(); }, &between, &v);
    if (last_value != nullptr) *last_value = static_cast<T>(v);
    return matched;
#endif
}

// A wait whose every iteration works a device and then checks the deadline
// (the card status polls: a command per iteration): `step()` runs one
// iteration's work on the device that holds register `device` and returns
// true when the wait is over. It must do the same each time the device
// answers the same. On the device this is the loop; on the virtual board the
// iterations that the device's model can repeat exactly are taken in one
// step (sim_mmio_poll_steps), ending where the loop ends.
template <class T, class Step>
bool poll_steps(const Reg<T>& device, Step step, PollDeadline& d) {
#if defined(__arm__)
    (void)device;
    for (;;) {
        if (step()) return true;
        if (poll_deadline_expired(d)) return false;
    }
#else
    return sim_mmio_poll_steps(
        device.address(), [](void* ctx) { return (*static_cast<Step*>(ctx))(); }, &step, &d);
#endif
}

// The same wait on a word of memory that an interrupt handler or another
// context sets (a volatile flag): each iteration reads the word, then checks
// the deadline. Use a cycle-counter deadline; the read itself takes no time.
template <class Match>
bool poll_memory(const volatile uint32_t& word, Match match, PollDeadline& d,
                 uint32_t* last_value = nullptr) {
#if defined(__arm__)
    for (;;) {
        const uint32_t v = word;
        if (last_value != nullptr) *last_value = v;
        if (match(v)) return true;
        if (poll_deadline_expired(d)) return false;
    }
#else
    uint32_t v = 0;
    const bool matched = sim_memory_poll(
        &word,
        [](const void* ctx, uint32_t value) { return (*static_cast<const Match*>(ctx))(value); },
        &match, &d, &v);
    if (last_value != nullptr) *last_value = v;
    return matched;
#endif
}

}  // namespace ll
