// Settings of the host fallbacks for the hardware-layer calls the toolbox
// makes (device hardware target, cycle counter, flash size).
#pragma once

#include <cstdint>

void host_hal_set_hw_target(uint8_t target);
// Cycles the counter advances on every read (default 160: 1 us at 160 MHz).
void host_hal_set_cycle_step(uint32_t cycles_per_read);
void host_hal_set_cycle_count(uint32_t cycles);
void host_hal_set_flash_kib(uint32_t kib);

uint8_t toka_hal_version_get_hw_target(void);
uint32_t toka_hal_cpu_get_cycle_count(void);
uint32_t toka_hal_cpu_get_cycles_per_us(void);
uint32_t toka_hal_flash_get_page_size(void);
int16_t toka_hal_flash_get_page_number(uint32_t address);
