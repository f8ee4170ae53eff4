// Polls of a register: the loop of the device, with the stretches in which
// nothing can change taken in one step.
#include <ll/core_regs.h>

#include <vector>

#include "internal.h"

namespace sim {
namespace {

constexpr uint32_t kCyccntAddress = ll::DWT_BASE + 4;

// Iterations from now (an iteration boundary, after a checkpoint) that can
// be taken in one step: each reads `value` again, fires nothing at its
// checkpoints and does not expire the deadline.
// The counter check of an iteration starts `sample` cycles into it.
uint64_t skippable(uint64_t stable_until, const SimPollDeadline& d, uint64_t period,
                   uint64_t sample) {
    uint64_t horizon = next_due();
    if (stable_until < horizon) horizon = stable_until;
    if (cpu.config.limit_cycles != 0 && cpu.config.limit_cycles < horizon) {
        horizon = cpu.config.limit_cycles;
    }
    if (horizon <= cpu.now) return 0;
    // Every checkpoint of the k iterations, the last at now + k * period,
    // must lie before the horizon.
    uint64_t k = (horizon - cpu.now - 1) / period;
    switch (d.kind) {
        case SimPollLimit::Forever:
            break;
        case SimPollLimit::CycleCounter: {
            // After iteration j the elapsed count is e0 + j * period (the
            // counter advances by one period between checks) when it runs.
            const uint64_t e0 =
                d.elapsed + static_cast<uint32_t>(cyccnt_at(cpu.now + sample) - d.last);
            if (e0 >= d.expire_at) return 0;
            if (cyccnt_running()) {
                const uint64_t first_expiring = (d.expire_at - e0 + period - 1) / period;
                if (first_expiring < k) k = first_expiring;
            }
            break;
        }
        case SimPollLimit::Iterations: {
            // After iteration j the count is elapsed + j + 1.
            if (d.elapsed + 1 >= d.expire_at) return 0;
            const uint64_t first_expiring = d.expire_at - d.elapsed - 1;
            if (first_expiring < k) k = first_expiring;
            break;
        }
    }
    return k;
}

// Takes k iterations of `period` cycles whose deadline check reads the
// counter `sample` cycles in, each costing `accesses` register accesses.
void take_in_one_step(uint64_t k, SimPollDeadline* d, uint64_t period, uint64_t sample,
                      uint64_t accesses) {
    const uint64_t start = cpu.now;
    switch (d->kind) {
        case SimPollLimit::Forever:
            break;
        case SimPollLimit::CycleCounter: {
            const uint32_t first = cyccnt_at(start + sample);
            const uint32_t last = cyccnt_at(start + sample + (k - 1) * period);
            d->elapsed += static_cast<uint32_t>(first - d->last);
            if (cyccnt_running()) d->elapsed += (k - 1) * period;
            d->last = last;
            break;
        }
        case SimPollLimit::Iterations:
            d->elapsed += k;
            break;
    }
    cpu.now = start + k * period;
    stat_accesses += k * accesses;
}

struct RepeatHook {
    uint32_t base;
    uint32_t size;
    SimMmioRepeat hook;
    void* ctx;
};
std::vector<RepeatHook> repeat_hooks;

const RepeatHook* repeat_hook(uint32_t address) {
    for (const RepeatHook& h : repeat_hooks) {
        if (address >= h.base && address - h.base < h.size) return &h;
    }
    return nullptr;
}

}  // namespace
}  // namespace sim

using sim::cpu;

// The loop's deadline check after one iteration: reads the cycle counter or
// counts the iteration, and tells whether the deadline has passed.
static bool deadline_passed(SimPollDeadline* deadline) {
    switch (deadline->kind) {
        case SimPollLimit::Forever:
            return false;
        case SimPollLimit::CycleCounter: {
            const uint32_t c = sim_mmio_read(sim::kCyccntAddress, 4);
            deadline->elapsed += static_cast<uint32_t>(c - deadline->last);
            deadline->last = c;
            break;
        }
        case SimPollLimit::Iterations:
            deadline->elapsed++;
            break;
    }
    return deadline->elapsed >= deadline->expire_at;
}

bool sim_mmio_poll(uint32_t address, uint32_t bytes, SimPollMatch match, const void* ctx,
                   SimPollDeadline* deadline, uint32_t* value) {
    const uint64_t period =
        deadline->kind == SimPollLimit::CycleCounter ? 2 * SIM_ACCESS_CYCLES : SIM_ACCESS_CYCLES;
    for (;;) {
        // One iteration, access by access: most polls match at once, so the
        // look at the register's stability comes after the first miss.
        uint32_t v = sim_mmio_read(address, bytes);
        *value = v;
        if (match(ctx, v)) return true;
        sim::end_if_waiting_in_device_context();
        if (deadline_passed(deadline)) return false;
        uint64_t stable_until = 0;
        if (sim::firmware_ready() && sim::quiet_now() &&
            sim::mmio_peek(address, bytes, &v, &stable_until) && stable_until > cpu.now &&
            !match(ctx, v)) {
            const uint64_t k = sim::skippable(stable_until, *deadline, period, SIM_ACCESS_CYCLES);
            if (k > 0) {
                sim::take_in_one_step(k, deadline, period, SIM_ACCESS_CYCLES,
                                      period / SIM_ACCESS_CYCLES);
            }
        }
    }
}

bool sim_memory_poll(const volatile uint32_t* word, SimPollMatch match, const void* ctx,
                     SimPollDeadline* deadline, uint32_t* value) {
    // An iteration is the memory read (no bus cost) and the counter check.
    const uint64_t period = SIM_ACCESS_CYCLES;
    for (;;) {
        const uint32_t v = *word;
        *value = v;
        if (match(ctx, v)) return true;
        sim::end_if_waiting_in_device_context();
        // Memory changes only when another context or a handler runs, and
        // neither can before the next event while nothing is pending.
        if (deadline->kind == SimPollLimit::CycleCounter && sim::firmware_ready() &&
            sim::quiet_now()) {
            const uint64_t k = sim::skippable(UINT64_MAX, *deadline, period, 0);
            if (k > 0) {
                sim::take_in_one_step(k, deadline, period, 0, period / SIM_ACCESS_CYCLES);
                continue;
            }
        }
        if (deadline_passed(deadline)) return false;
    }
}

bool sim_mmio_poll_between(uint32_t address, uint32_t bytes, SimPollMatch match, const void* ctx,
                           SimPollBetween between, void* between_ctx, uint32_t* value) {
    // The cost of the last iteration, when it was one that repeats as it
    // was: started quiet, fired nothing and ran no other context.
    bool repeats = false;
    uint64_t period = 0, accesses = 0, exceptions = 0;
    const SimPollDeadline forever{};
    for (;;) {
        const bool quiet = sim::firmware_ready() && sim::quiet_now();
        uint32_t v = 0;
        uint64_t stable_until = 0;
        if (repeats && quiet && sim::mmio_peek(address, bytes, &v, &stable_until) &&
            stable_until > cpu.now && !match(ctx, v)) {
            const uint64_t k = sim::skippable(stable_until, forever, period, 0);
            if (k > 0) {
                cpu.now += k * period;
                sim::stat_accesses += k * accesses;
                sim::stat_exceptions += k * exceptions;
                continue;
            }
        }
        const uint64_t start = cpu.now;
        const uint64_t systick = cpu.systick_next;
        const SimStats before = sim_stats();
        v = sim_mmio_read(address, bytes);
        *value = v;
        if (match(ctx, v)) return true;
        sim::end_if_waiting_in_device_context();
        if (!between(between_ctx)) return false;
        const SimStats after = sim_stats();
        repeats = quiet && after.events == before.events && after.switches == before.switches &&
                  cpu.systick_next == systick && cpu.now > start;
        period = cpu.now - start;
        accesses = after.accesses - before.accesses;
        exceptions = after.exceptions - before.exceptions;
    }
}

void sim_mmio_set_repeat(uint32_t base, uint32_t size, SimMmioRepeat hook, void* ctx) {
    auto& hooks = sim::repeat_hooks;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (it->base == base) {
            hooks.erase(it);
            break;
        }
    }
    if (hook != nullptr) hooks.push_back({base, size, hook, ctx});
}

bool sim_mmio_poll_steps(uint32_t address, SimPollStep step, void* step_ctx,
                         SimPollDeadline* deadline) {
    for (;;) {
        const bool quiet = sim::firmware_ready() && sim::quiet_now();
        const uint64_t start = cpu.now;
        const uint64_t systick = cpu.systick_next;
        const SimStats before = sim_stats();
        if (step(step_ctx)) return true;
        // The deadline's counter read starts here, `sample` cycles in.
        const uint64_t sample = cpu.now - start;
        if (deadline_passed(deadline)) return false;
        const SimStats after = sim_stats();
        if (!quiet || after.events != before.events + 1 || after.switches != before.switches ||
            after.exceptions != before.exceptions || cpu.systick_next != systick ||
            cpu.now <= start || !sim::quiet_now()) {
            continue;
        }
        const sim::RepeatHook* h = sim::repeat_hook(address);
        if (h == nullptr) continue;
        const uint64_t period = cpu.now - start;
        const uint64_t k = sim::skippable(UINT64_MAX, *deadline, period, sample);
        if (k == 0) continue;
        const uint64_t n = h->hook(h->ctx, SimRepeat{start, period, k});
        if (n > 0) {
            sim::take_in_one_step(n, deadline, period, sample, after.accesses - before.accesses);
        }
    }
}
