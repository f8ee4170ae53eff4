// Runs of byte writes behind a status poll: the loop of the device, with the
// bytes that need no wait handed to the data register's model at once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace sim {
namespace {

struct BlockHook {
    uint32_t base;
    uint32_t size;
    SimMmioBlockWrite hook;
    void* ctx;
};
std::vector<BlockHook> hooks;

bool inside(const BlockHook& h, uint32_t address) {
    return address >= h.base && address - h.base < h.size;
}

const BlockHook* hook_for(uint32_t status, uint32_t data) {
    for (const BlockHook& h : hooks) {
        if (inside(h, status) && inside(h, data)) return &h;
    }
    return nullptr;
}

}  // namespace
}  // namespace sim

using sim::cpu;

void sim_mmio_set_block_write(uint32_t base, uint32_t size, SimMmioBlockWrite hook, void* ctx) {
    std::erase_if(sim::hooks, [base](const sim::BlockHook& h) { return h.base == base; });
    if (hook != nullptr) sim::hooks.push_back({base, size, hook, ctx});
}

size_t sim_mmio_write_block(uint32_t status, uint32_t status_bytes, SimPollMatch ready,
                            const void* ctx, SimPollDeadline* deadline, uint32_t data,
                            uint32_t data_bytes, const uint8_t* bytes, size_t size) {
    const sim::BlockHook* hook = sim::hook_for(status, data);
    size_t i = 0;
    while (i < size) {
        if (hook != nullptr && sim::firmware_ready() && sim::quiet_now()) {
            uint64_t horizon = sim::next_due();
            if (cpu.config.limit_cycles != 0 && cpu.config.limit_cycles < horizon) {
                horizon = cpu.config.limit_cycles;
            }
            // Without a deadline the waiting reads carry no state of the
            // loop's: the hook may take them too.
            uint64_t waits = 0;
            const bool may_wait = deadline->kind == SimPollLimit::Forever;
            const SimBlockWrite block{cpu.now,
                                      horizon,
                                      status - hook->base,
                                      status_bytes,
                                      ready,
                                      ctx,
                                      data - hook->base,
                                      bytes + i,
                                      size - i,
                                      may_wait ? &waits : nullptr};
            const size_t taken = sim::device_call([&] { return hook->hook(hook->ctx, block); });
            if (taken > 0) {
                if (taken > size - i) {
                    std::fprintf(stderr, "sim: block hook took %zu of %zu bytes\n", taken,
                                 size - i);
                    std::abort();
                }
                // Two accesses a byte and one a waiting read; the
                // checkpoints before the last one had nothing to do (the
                // hook's promise).
                cpu.now += (taken * 2 + waits) * SIM_ACCESS_CYCLES;
                sim::stat_accesses += taken * 2 + waits;
                i += taken;
                sim::checkpoint();
                continue;
            }
        }
        uint32_t value = 0;
        if (!sim_mmio_poll(status, status_bytes, ready, ctx, deadline, &value)) return i;
        sim_mmio_write(data, bytes[i], data_bytes);
        i++;
    }
    return size;
}
