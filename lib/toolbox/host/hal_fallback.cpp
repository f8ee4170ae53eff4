// Fallbacks for the few hardware-layer calls the toolbox makes, for host
// builds without the hardware layer (tools, unit tests). They are weak: a
// linked hardware layer takes precedence.
#include <toolbox_host/host_hal.h>

namespace {
uint8_t g_hw_target = 0;
uint32_t g_cycles = 0;
uint32_t g_cycle_step = 160;  // one microsecond per read
uint32_t g_flash_kib = 4096;
}  // namespace

void host_hal_set_hw_target(uint8_t target) { g_hw_target = target; }
void host_hal_set_cycle_step(uint32_t cycles_per_read) { g_cycle_step = cycles_per_read; }
void host_hal_set_cycle_count(uint32_t cycles) { g_cycles = cycles; }
void host_hal_set_flash_kib(uint32_t kib) { g_flash_kib = kib; }

__attribute__((weak)) uint8_t toka_hal_version_get_hw_target(void) { return g_hw_target; }

__attribute__((weak)) uint32_t toka_hal_cpu_get_cycle_count(void) {
    uint32_t now = g_cycles;
    g_cycles += g_cycle_step;
    return now;
}

__attribute__((weak)) uint32_t toka_hal_cpu_get_cycles_per_us(void) { return 160; }

__attribute__((weak)) uint32_t toka_hal_flash_get_page_size(void) { return 8192; }

__attribute__((weak)) int16_t toka_hal_flash_get_page_number(uint32_t address) {
    const uint32_t base = 0x08000000u;
    if (address < base || address - base >= g_flash_kib * 1024u) return -1;
    return static_cast<int16_t>((address - base) / 8192u);
}
