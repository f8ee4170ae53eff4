// The few hardware-layer calls the toolbox makes. They come from the
// hardware layer's headers; declarations are repeated here for builds in
// which those headers are not present yet.
#pragma once

#include <cstdint>

#if __has_include(<toka_hal/toka_hal_cortex.h>)
#include <toka_hal/toka_hal_cortex.h>
#else
uint32_t toka_hal_cpu_get_cycle_count(void);
uint32_t toka_hal_cpu_get_cycles_per_us(void);
#endif

#if __has_include(<toka_hal/toka_hal_flash.h>)
#include <toka_hal/toka_hal_flash.h>
#else
uint32_t toka_hal_flash_get_page_size(void);
int16_t toka_hal_flash_get_page_number(uint32_t address);
#endif

#if __has_include(<toka_hal/toka_hal_version.h>)
#include <toka_hal/toka_hal_version.h>
#else
uint8_t toka_hal_version_get_hw_target(void);
#endif
