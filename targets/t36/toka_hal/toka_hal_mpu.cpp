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

// TODO: program MPU->RNR/RBAR/RLAR and MAIR once the register layer describes
// the MPU block. On the virtual board the stack guard itself is the CPU's
// guard region below every task's host stack; here the regions are kept so
// that their bounds and checks are those of the board.
TokaHalMpuRegionConfig regions[kRegionCount];

void configure_region(TokaHalMpuRegion region, uint32_t base, uint32_t size) {
    toka_check(base % 32 == 0);
    toka_check(size != 0 && size % 32 == 0);
    regions[region] = TokaHalMpuRegionConfig{base, size, true};
}

}  // namespace

void toka_hal_mpu_init_early(void) {
    configure_region(TokaHalMpuRegionNull, 0, 0x100000);
    configure_region(TokaHalMpuRegionBkpSram, kBkpSramBase, kBkpSramSize);
    TOKA_LOG_I(TAG, "Initialization successful");
}

void toka_hal_mpu_set_stack_protection(uint32_t* stack_pointer) {
    uint32_t base = memmgr_device_address(stack_pointer);
    base = (base + (kStackGuardSize - 1)) & ~(kStackGuardSize - 1);
    configure_region(TokaHalMpuRegionStack, base, kStackGuardSize);
}

TokaHalMpuRegionConfig toka_hal_mpu_get_region(TokaHalMpuRegion region) {
    toka_check(region < kRegionCount);
    return regions[region];
}
