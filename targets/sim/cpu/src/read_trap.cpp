// Read traps: guarded host pages of a model's memory. A read of one faults
// (SIGSEGV); the fault handler asks this module, which hands the access to
// the model's hook, opens the page and single-steps the instruction
// (x86-64 trap flag). The step's SIGTRAP closes the page again and takes
// an NMI the hook raised. Elsewhere than on x86-64 a trapped page stays
// open for the rest of the run after its first read.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace sim {
namespace {

struct TrapRange {
    uint32_t base;
    uint32_t size;
    SimReadTrap hook;
    void* ctx;
    std::vector<bool> guarded;  // per host page
};

std::vector<TrapRange> ranges;
// Pages opened for the instruction being stepped (a load may cross two).
uintptr_t stepping[4];
int nstepping = 0;
uint64_t trapped = 0;

uintptr_t page_size() {
    static const uintptr_t size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

TrapRange* range_of(uint32_t address) {
    for (TrapRange& r : ranges) {
        if (address >= r.base && address - r.base < r.size) return &r;
    }
    return nullptr;
}

void protect(uintptr_t host_page, bool guarded) {
    ::mprotect(reinterpret_cast<void*>(host_page), page_size(), guarded ? PROT_NONE : PROT_READ);
}

#if defined(__x86_64__)
constexpr greg_t kTrapFlag = 0x100;

// The width of the faulting instruction's memory operand, from its
// encoding (at least as wide as the access): EVEX/VEX vector loads by their
// length bits, legacy SSE (0F escapes) 16 bytes, zero/sign extensions 1 or
// 2, byte forms of the integer instructions 1, the others 2, 4 or 8 by
// their operand size (string instructions trap per element while stepped).
uint32_t load_width(const uint8_t* ip) {
    bool wide = false, half = false;
    int i = 0;
    for (; i < 14; i++) {
        const uint8_t b = ip[i];
        if (b >= 0x40 && b <= 0x4F) {
            wide = (b & 8) != 0;
        } else if (b == 0x66) {
            half = true;
        } else if (!(b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 ||
                     b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3)) {
            break;
        }
    }
    const uint8_t op = ip[i];
    const uint32_t full = wide ? 8 : half ? 2 : 4;
    switch (op) {
        case 0x62:
            return 16u << ((ip[i + 3] >> 5) & 3);
        case 0xC5:
            return (ip[i + 1] & 4) != 0 ? 32 : 16;
        case 0xC4:
            return (ip[i + 2] & 4) != 0 ? 32 : 16;
        case 0x0F:
            switch (ip[i + 1]) {
                case 0xB6:
                case 0xBE:
                    return 1;
                case 0xB7:
                case 0xBF:
                    return 2;
                default:
                    return 16;
            }
        case 0x80:
        case 0x82:
        case 0x84:
        case 0x86:
        case 0x88:
        case 0x8A:
        case 0xA4:
        case 0xA6:
        case 0xAC:
        case 0xAE:
        case 0xC6:
        case 0xF6:
        case 0xFE:
            return 1;
        default:
            if (op < 0x40 && (op & 7) < 4) return (op & 1) != 0 ? full : 1;
            return full;
    }
}
#endif

}  // namespace

bool read_trap_fault(void* fault_address, void* uc) {
    if (ranges.empty()) return false;
    const uintptr_t window = sim_mmio_window();
    const uintptr_t host = reinterpret_cast<uintptr_t>(fault_address);
    if (host < window || host - window >= 0x100000000ull) return false;
    const uint32_t address = static_cast<uint32_t>(host - window);
    TrapRange* r = range_of(address);
    if (r == nullptr) return false;
    const uintptr_t page = host & ~(page_size() - 1);
    if (!r->guarded[(address - r->base) / page_size()]) return false;  // not ours: a real fault
    trapped++;
    auto* context = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
    uint32_t bytes =
        load_width(reinterpret_cast<const uint8_t*>(context->uc_mcontext.gregs[REG_RIP]));
#else
    (void)context;
    uint32_t bytes = 64;
#endif
    const uintptr_t page_end = page + page_size();
    if (host + bytes > page_end) bytes = static_cast<uint32_t>(page_end - host);
    if (cpu.running && in_firmware_context()) {
        const bool outer = cpu.in_device_context;
        cpu.in_device_context = true;
        r->hook(r->ctx, address, bytes);
        cpu.in_device_context = outer;
    }
    protect(page, false);
#if defined(__x86_64__)
    if (nstepping < 4) stepping[nstepping++] = page;
    context->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
#else
    r->guarded[(address - r->base) / page_size()] = false;
#endif
    return true;
}

bool read_trap_step(void* uc) {
#if defined(__x86_64__)
    if (nstepping == 0) return false;
    auto* context = static_cast<ucontext_t*>(uc);
    context->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    const uintptr_t window = sim_mmio_window();
    for (int i = 0; i < nstepping; i++) {
        TrapRange* r = range_of(static_cast<uint32_t>(stepping[i] - window));
        if (r != nullptr && r->guarded[(stepping[i] - window - r->base) / page_size()]) {
            protect(stepping[i], true);
        }
    }
    nstepping = 0;
    if (cpu.running && in_firmware_context() && !cpu.in_device_context) take_nmi_now();
    return true;
#else
    (void)uc;
    return false;
#endif
}

}  // namespace sim

void sim_read_trap_map(uint32_t base, uint32_t size, SimReadTrap hook, void* ctx) {
    const uint32_t page = static_cast<uint32_t>(sim::page_size());
    if (hook == nullptr || size == 0 || base % page != 0 || sim::range_of(base) != nullptr) {
        std::fprintf(stderr, "sim: bad read trap range 0x%08X+0x%X\n", base, size);
        std::abort();
    }
    sim::ranges.push_back({base, size, hook, ctx, std::vector<bool>((size + page - 1) / page)});
}

void sim_read_trap_unmap(uint32_t base) {
    for (size_t i = 0; i < sim::ranges.size(); ++i) {
        if (sim::ranges[i].base != base) continue;
        sim_read_trap_guard(base, sim::ranges[i].size, false);
        sim::ranges.erase(sim::ranges.begin() + static_cast<long>(i));
        return;
    }
}

void sim_read_trap_guard(uint32_t address, uint32_t size, bool guarded) {
    sim::TrapRange* r = sim::range_of(address);
    if (r == nullptr || size == 0 || address - r->base + uint64_t{size} > r->size) {
        std::fprintf(stderr, "sim: read trap guard outside its range 0x%08X+0x%X\n", address, size);
        std::abort();
    }
    const uintptr_t page = sim::page_size();
    const uint32_t first = static_cast<uint32_t>((address - r->base) / page);
    const uint32_t last = static_cast<uint32_t>((address - r->base + size - 1) / page);
    for (uint32_t p = first; p <= last; p++) {
        if (r->guarded[p] == guarded) continue;
        r->guarded[p] = guarded;
        sim::protect(sim_mmio_window() + r->base + p * page, guarded);
    }
}

uint32_t sim_read_trap_page() { return static_cast<uint32_t>(sim::page_size()); }

uint64_t sim_read_trap_count() { return sim::trapped; }
