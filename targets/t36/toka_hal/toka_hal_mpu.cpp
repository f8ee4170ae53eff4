#include <ll/core_regs.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_mpu.h>

#define TAG "MPU"

namespace {

constexpr uint32_t kRegionCount = 3;
constexpr uint32_t kStackGuardSize = 32;
constexpr uint32_t kBkpSramBase = 0x40036400U;
constexpr uint32_t kBkpSramSize = 2048;

// Memory attribute indices: 0 and 1 device, 2 normal non-cacheable.
constexpr uint32_t kAttrDevice = 0;
constexpr uint32_t kAttrNormal = 2;

// The regions as programmed, for queries.
TokaHalMpuRegionConfig regions[kRegionCount];

// Each region is written with the MPU off, then the MPU comes back with the
// default memory map for privileged code.
void configure_region(TokaHalMpuRegion region, uint32_t base, uint32_t size, uint32_t access,
                      uint32_t attr) {
    toka_check(base % 32 == 0);
    toka_check(size != 0 && size % 32 == 0);
    ll::dmb();
    MPU->CTRL.write(0);
    MPU->RNR.write(region);
    MPU->RBAR.write(base | access);
    MPU->RLAR.write(((base + size - 1) & ~0x1FU) | (attr << ll::MPU_RLAR_ATTRINDX_POS) |
                    ll::MPU_RLAR_EN);
    MPU->CTRL.write(ll::MPU_CTRL_ENABLE | ll::MPU_CTRL_PRIVDEFENA);
    ll::dsb();
    ll::isb();
    regions[region] = TokaHalMpuRegionConfig{base, size, true};
}

}  // namespace

void toka_hal_mpu_init_early(void) {
    MPU->MAIR0.write(ll::MPU_MAIR_DEVICE_NGNRNE | (ll::MPU_MAIR_DEVICE_NGNRNE << 8) |
                     (ll::MPU_MAIR_NORMAL_NONCACHEABLE << 16));
    // Writes and instruction fetches through null or small pointers fault.
    configure_region(TokaHalMpuRegionNull, 0, 0x100000, ll::MPU_RBAR_XN | ll::MPU_RBAR_AP_RO,
                     kAttrDevice);
    configure_region(TokaHalMpuRegionBkpSram, kBkpSramBase, kBkpSramSize,
                     ll::MPU_RBAR_XN | ll::MPU_RBAR_AP_UNPRIVILEGED, kAttrNormal);
    TOKA_LOG_I(TAG, "Initialization successful");
}

void toka_hal_mpu_set_stack_protection(uint32_t* stack_pointer) {
    uint32_t base = memmgr_device_address(stack_pointer);
    base = (base + (kStackGuardSize - 1)) & ~(kStackGuardSize - 1);
    // Read-only at any privilege: a stack overflow faults on its first write.
    configure_region(TokaHalMpuRegionStack, base, kStackGuardSize,
                     ll::MPU_RBAR_AP_RO | ll::MPU_RBAR_AP_UNPRIVILEGED, kAttrDevice);
}

TokaHalMpuRegionConfig toka_hal_mpu_get_region(TokaHalMpuRegion region) {
    toka_check(region < kRegionCount);
    return regions[region];
}
