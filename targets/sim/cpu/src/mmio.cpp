// Register windows and bus addresses.
#include <ll/core_regs.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace sim {
namespace {

// Covers base up to, but not including, base + size. The callbacks get offsets from base, not bus
// addresses. stable stays null until sim_mmio_set_stable() sets it.
struct Window {
    uint32_t base;
    uint32_t size;
    SimMmioRead read;
    SimMmioWrite write;
    void* ctx;
    SimMmioStable stable;
};

std::vector<Window> windows;  // sorted by base
// The two windows hit last, most recent first: a poll alternates between a
// status register and the cycle counter, and both stay found at once.
const Window* last_hit[2] = {nullptr, nullptr};

bool contains(const Window& w, uint32_t address, uint32_t bytes) {
    // The whole access must fit: 4 bytes starting 2 bytes before the window's end do not match.
    // The sums are 64-bit so that a window ending at 4 GiB does not wrap to 0.
    return address >= w.base &&
           static_cast<uint64_t>(address) + bytes <= static_cast<uint64_t>(w.base) + w.size;
}

const Window* find(uint32_t address, uint32_t bytes) {
    if (last_hit[0] != nullptr && contains(*last_hit[0], address, bytes)) return last_hit[0];
    if (last_hit[1] != nullptr && contains(*last_hit[1], address, bytes)) {
        std::swap(last_hit[0], last_hit[1]);
        return last_hit[0];
    }
    // Windows never overlap, so only the last one starting at or below the address can hold it.
    // With bases 0x1000 and 0x2000, address 0x1800 finds 0x2000 here and steps back to 0x1000.
    auto it = std::upper_bound(windows.begin(), windows.end(), address,
                               [](uint32_t a, const Window& w) { return a < w.base; });
    if (it == windows.begin()) return nullptr;
    --it;
    if (!contains(*it, address, bytes)) return nullptr;
    last_hit[1] = last_hit[0];
    last_hit[0] = &*it;
    return last_hit[0];
}

// The hits point into the vector's storage, so this must follow every insertion, sort or erase,
// which move the elements.
void forget_hits() { last_hit[0] = last_hit[1] = nullptr; }

[[noreturn]] void bus_fault(uint32_t address, uint32_t bytes, bool write) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "bus fault: %u-byte %s of unmapped address 0x%08X", bytes,
                  write ? "write" : "read", address);
    // Without a running firmware context there is nothing to deliver the fault to, so the whole
    // process stops.
    if (!cpu.running || !in_firmware_context()) {
        std::fprintf(stderr, "sim: %s\n", reason);
        std::abort();
    }
    // The fault may come from inside a model's callback. With the flag left set, the handler would
    // count as device code and end_run() would only record the outcome and return.
    cpu.in_device_context = false;
    // A precise bus fault, with its address, when the firmware enabled the
    // fault and installed its handler; otherwise the run halts on it.
    constexpr uint32_t kBusFault = 5;
    constexpr uint32_t kPreciseErr = 1u << 9;
    constexpr uint32_t kBfarValid = 1u << 15;
    SimVector handler = vector_of(kBusFault);
    if (handler != nullptr && (cpu.shcsr & ll::SCB_SHCSR_BUSFAULTENA) != 0) {
        // The handler is called directly here, not through a checkpoint, so the exception's entry
        // is recorded by hand: no longer pending, active, and innermost in the nesting.
        set_pending(kBusFault, false);
        cpu.exc[kBusFault].active = true;
        cpu.active.push_back(kBusFault);
        cpu.cfsr |= kPreciseErr | kBfarValid;
        cpu.bfar = address;
        handler();
    }
    // Reached without a usable handler, and also when the handler returns: the faulting access is
    // never retried, so the run halts either way.
    end_run(SimOutcome::Halt, reason);
    std::abort();
}

void check_width(uint32_t bytes) {
    if (bytes != 1 && bytes != 2 && bytes != 4) {
        std::fprintf(stderr, "sim: register access of %u bytes\n", bytes);
        std::abort();
    }
}

struct BusRange {
    uint32_t address;
    uintptr_t host;
    size_t length;
};
constexpr uint32_t kBusFirst = 0xC0000000u;
constexpr uint32_t kBusEnd = 0xE0000000u;
std::vector<BusRange> bus_ranges;
// Next unused bus address, 64-bit so that adding a large length cannot wrap past the limit check.
uint64_t bus_next = kBusFirst;

}  // namespace

uint64_t stat_accesses = 0;

// Finds the window as a normal access does, but neither counts the access nor advances time. When
// no window matches, both outputs are left untouched.
bool mmio_peek(uint32_t address, uint32_t bytes, uint32_t* value, uint64_t* stable_until) {
    const Window* w = find(address, bytes);
    if (w == nullptr) return false;
    device_call([&] {
        *value = w->read(w->ctx, address - w->base, bytes);
        *stable_until = w->stable != nullptr ? w->stable(w->ctx, address - w->base, bytes) : 0;
    });
    return true;
}

// Bus addresses last for one run only; the next run hands them out again from kBusFirst.
void mmio_run_end() {
    bus_ranges.clear();
    bus_next = kBusFirst;
}

}  // namespace sim

using sim::cpu;

void sim_mmio_map(uint32_t base, uint32_t size, SimMmioRead read, SimMmioWrite write, void* ctx) {
    // A window may end exactly at 4 GiB. Both callbacks are required because accesses call them
    // without a null check.
    if (size == 0 || static_cast<uint64_t>(base) + size > 0x100000000ull || read == nullptr ||
        write == nullptr) {
        std::fprintf(stderr, "sim: bad register window 0x%08X+0x%X\n", base, size);
        std::abort();
    }
    for (const auto& w : sim::windows) {
        // Two half-open ranges overlap when each starts before the other ends, so 0x1000+0x100 and
        // 0x1100+0x100 may sit side by side.
        if (base < static_cast<uint64_t>(w.base) + w.size &&
            w.base < static_cast<uint64_t>(base) + size) {
            std::fprintf(stderr, "sim: register window 0x%08X+0x%X overlaps 0x%08X+0x%X\n", base,
                         size, w.base, w.size);
            std::abort();
        }
    }
    sim::windows.push_back({base, size, read, write, ctx, nullptr});
    // find() searches by bisection and relies on this order.
    std::sort(sim::windows.begin(), sim::windows.end(),
              [](const auto& a, const auto& b) { return a.base < b.base; });
    sim::forget_hits();
}

void sim_mmio_unmap(uint32_t base) {
    for (size_t i = 0; i < sim::windows.size(); ++i) {
        if (sim::windows[i].base == base) {
            sim::windows.erase(sim::windows.begin() + static_cast<long>(i));
            break;
        }
    }
    sim::forget_hits();
}

// base must be the exact start of a mapped window; an address further inside it is not accepted
// and aborts.
void sim_mmio_set_stable(uint32_t base, SimMmioStable stable) {
    for (auto& w : sim::windows) {
        if (w.base == base) {
            w.stable = stable;
            return;
        }
    }
    std::fprintf(stderr, "sim: no register window at 0x%08X\n", base);
    std::abort();
}

uint32_t sim_mmio_read(uint32_t address, uint32_t bytes) {
    sim::check_width(bytes);
    const sim::Window* w = sim::find(address, bytes);
    if (w == nullptr) sim::bus_fault(address, bytes, false);
    const bool outer = cpu.in_device_context;
    const uint32_t value =
        sim::device_call([&] { return w->read(w->ctx, address - w->base, bytes); });
    // Only the outermost access costs time; registers a model reads from its own callback are free
    // and uncounted. The charge comes after the callback, so the model sees the cycle at which the
    // access began, and interrupts taken by the checkpoint cannot change the value already read.
    if (!outer) {
        sim::stat_accesses++;
        sim::charge(SIM_ACCESS_CYCLES);
    }
    return value;
}

void sim_mmio_write(uint32_t address, uint32_t value, uint32_t bytes) {
    sim::check_width(bytes);
    const sim::Window* w = sim::find(address, bytes);
    if (w == nullptr) sim::bus_fault(address, bytes, true);
    const bool outer = cpu.in_device_context;
    sim::device_call([&] { w->write(w->ctx, address - w->base, value, bytes); });
    // As for reads, time passes after the model has taken the value, so an event or interrupt that
    // the write makes due can run before this returns.
    if (!outer) {
        sim::stat_accesses++;
        sim::charge(SIM_ACCESS_CYCLES);
    }
}

// Reserves 4 GiB of host address space, one byte for each 32-bit address, on the first call and
// returns the same base afterwards. PROT_NONE makes any direct access to it fault until its
// protection is changed.
uintptr_t sim_mmio_window() {
    static const uintptr_t base = [] {
        void* p = mmap(nullptr, 0x100000000ull, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("sim: register address window");
            std::abort();
        }
        return reinterpret_cast<uintptr_t>(p);
    }();
    return base;
}

uint32_t sim_bus_address(const volatile void* host, size_t length) {
    uintptr_t h = reinterpret_cast<uintptr_t>(host);
    if (length == 0) length = 1;
    // A buffer lying wholly inside a known range gets the matching address within it, so repeated
    // calls agree. One that only partly overlaps a range gets a new range of its own.
    for (const auto& r : sim::bus_ranges) {
        if (h >= r.host && h + length <= r.host + r.length) {
            return r.address + static_cast<uint32_t>(h - r.host);
        }
    }
    // Keep the alignment of the host buffer modulo 64.
    uint64_t address = ((sim::bus_next + 63) & ~uint64_t{63}) + (h & 63);
    // With bus_next at 0xC0000010 and a host address 8 bytes past a 64-byte boundary, the result
    // is 0xC0000048.
    if (address + length > sim::kBusEnd) {
        std::fprintf(stderr, "sim: bus address space exhausted\n");
        std::abort();
    }
    sim::bus_ranges.push_back({static_cast<uint32_t>(address), h, length});
    sim::bus_next = address + length;
    return static_cast<uint32_t>(address);
}

// The inverse of sim_bus_address(): null unless a single range holds the whole span, even if two
// neighbouring ranges would cover it together.
void* sim_bus_pointer(uint32_t address, size_t length) {
    if (length == 0) length = 1;
    for (const auto& r : sim::bus_ranges) {
        if (address >= r.address && static_cast<uint64_t>(address) + length <=
                                        static_cast<uint64_t>(r.address) + r.length) {
            return reinterpret_cast<void*>(r.host + (address - r.address));
        }
    }
    return nullptr;
}
