/*
 * Pulses the module's reset line, optionally with boot-select low, then stops driving both pins.
 */
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_power.h>

namespace {

constexpr uint32_t kResetPulseMs = 20;
constexpr uint32_t kBootloaderSettleMs = 150;

}  // namespace

void toka_hal_power_reset_917(bool to_dfu) {
    // Levels are written before the pins become outputs, so neither line starts out driven low.
    toka_hal_gpio_write(&gpio_917_swo, true);
    toka_hal_gpio_write(&gpio_917_rst, true);
    toka_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    toka_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if (to_dfu) {
        // Boot-select low while reset is released starts the bootloader.
        toka_hal_gpio_write(&gpio_917_swo, false);
    }
    toka_hal_gpio_write(&gpio_917_rst, false);
    toka_delay_ms(kResetPulseMs);
    toka_hal_gpio_write(&gpio_917_rst, true);
    if (to_dfu) {
        toka_delay_ms(kBootloaderSettleMs);
    }
    // Boot-select is released only here, after the settle delay, so the bootloader start sees it
    // low throughout.
    toka_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    toka_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}
