// Memory protection: null-pointer region, backup SRAM and the stack guard.
#pragma once

#include <cstdint>

typedef enum {
    TokaHalMpuRegionNull = 0,
    TokaHalMpuRegionStack = 1,
    TokaHalMpuRegionBkpSram = 2,
} TokaHalMpuRegion;

typedef struct {
    uint32_t base;  // device address
    uint32_t size;  // bytes
    bool enabled;
} TokaHalMpuRegionConfig;

void toka_hal_mpu_init_early(void);
// Makes the 32 bytes at the stack base (rounded up to 32) read-only.
void toka_hal_mpu_set_stack_protection(uint32_t* stack_pointer);
// The region as last programmed.
TokaHalMpuRegionConfig toka_hal_mpu_get_region(TokaHalMpuRegion region);
