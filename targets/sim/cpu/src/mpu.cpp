/*
 * Models the registers of a memory protection unit and answers questions about the regions they
 * describe. Register accesses reach mpu_read() and mpu_write() through the window that
 * mpu_install() maps, and both work on one shared register set. The query functions evaluate that
 * set afresh on each call, so a register write takes effect at the next query. Nothing here blocks
 * an access itself; that is up to the callers.
 */
#include "mpu.h"

#include <sim/cpu.h>

namespace sim {
namespace {

constexpr uint32_t kBase = 0xE000ED90u;
constexpr uint32_t kRegions = 8;
constexpr uint32_t kType = kRegions << 8;  // DREGION
constexpr uint32_t kCtrlEnable = 1u << 0;
constexpr uint32_t kRbarReadOnly = 1u << 2;  // AP[1]
constexpr uint32_t kRlarEnable = 1u << 0;
// Regions are made of 32-byte units; the low five bits of both region registers carry flags, not
// address.
constexpr uint32_t kAddressMask = ~0x1Fu;

struct Mpu {
    uint32_t ctrl = 0;
    uint32_t rnr = 0;
    uint32_t rbar[kRegions] = {};
    uint32_t rlar[kRegions] = {};
    uint32_t mair[2] = {};
};
Mpu mpu;

bool region_enabled(uint32_t r) { return (mpu.rlar[r] & kRlarEnable) != 0; }
bool region_contains(uint32_t r, uint32_t address) {
    // The limit is inclusive and covers its whole last unit: 0x20000041 in rlar, enable bit
    // included, reaches 0x2000005F.
    return address >= (mpu.rbar[r] & kAddressMask) && address <= (mpu.rlar[r] | 0x1Fu);
}

uint32_t mpu_read(void*, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x00:
            return kType;
        case 0x04:
            return mpu.ctrl;
        case 0x08:
            return mpu.rnr;
        case 0x0C:
            return mpu.rbar[mpu.rnr];
        case 0x10:
            return mpu.rlar[mpu.rnr];
        case 0x30:
            return mpu.mair[0];
        case 0x34:
            return mpu.mair[1];
        default:
            return 0;
    }
}

void mpu_write(void*, uint32_t offset, uint32_t value, uint32_t) {
    switch (offset) {
        case 0x04:
            mpu.ctrl = value & 7u;
            break;
        case 0x08:
            // Keeps rnr within 0..7, so the region registers can be indexed without a check;
            // writing 9 selects region 1.
            mpu.rnr = value % kRegions;
            break;
        case 0x0C:
            mpu.rbar[mpu.rnr] = value;
            break;
        case 0x10:
            mpu.rlar[mpu.rnr] = value & ~0x10u;
            break;
        case 0x30:
            mpu.mair[0] = value;
            break;
        case 0x34:
            mpu.mair[1] = value;
            break;
        default:
            break;
    }
}

}  // namespace

void mpu_install() {
    mpu = Mpu{};
    // The size takes in the last register, at 0x34. Installing again while the window is still
    // mapped aborts on the overlap.
    sim_mmio_map(kBase, 0x38, mpu_read, mpu_write, nullptr);
}

bool mpu_denies_write(uint32_t address) {
    if ((mpu.ctrl & kCtrlEnable) == 0) return false;
    for (uint32_t r = 0; r < kRegions; ++r) {
        // One enabled read-only region is enough to deny, even where a writable region overlaps
        // it.
        if (region_enabled(r) && region_contains(r, address) &&
            (mpu.rbar[r] & kRbarReadOnly) != 0) {
            return true;
        }
    }
    return false;
}

bool mpu_stack_guard(uint32_t* base) {
    if ((mpu.ctrl & kCtrlEnable) == 0) return false;
    bool found = false;
    uint32_t best = 0;
    for (uint32_t r = 0; r < kRegions; ++r) {
        if (!region_enabled(r) || (mpu.rbar[r] & kRbarReadOnly) == 0) continue;
        const uint32_t size = (mpu.rlar[r] | 0x1Fu) - (mpu.rbar[r] & kAddressMask);
        // Picks the smallest enabled read-only region; among equals the lowest number wins. size
        // is one less than the byte count, which does not affect the comparison. *base is written
        // only when a region is found.
        if (!found || size < best) {
            found = true;
            best = size;
            *base = mpu.rbar[r] & kAddressMask;
        }
    }
    return found;
}

}  // namespace sim
