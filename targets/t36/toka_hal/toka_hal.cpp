/*
 * Brings the hardware up in two stages and can partly undo the first. The early stage, run before
 * the kernel, parks the APB peripherals in reset with the core at 4 MHz. The later stage runs on a
 * thread and relies on that parked state, since enabling an APB peripheral already on is fatal.
 */
#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_clock.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_dma.h>
#include <toka_hal/toka_hal_flash.h>
#include <toka_hal/toka_hal_i2c.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_mpu.h>
#include <toka_hal/toka_hal_os.h>
#include <toka_hal/toka_hal_random.h>
#include <toka_hal/toka_hal_resources.h>
#include <toka_hal/toka_hal_rtc.h>
#include <toka_hal/toka_hal_sai.h>
#include <toka_hal/toka_hal_sdmmc.h>
#include <toka_hal/toka_hal_serial_control.h>
#include <toka_hal/toka_hal_spi_config.h>
#include <toka_hal/toka_hal_usb.h>
#include <toka_hal/toka_hal_version.h>

void toka_hal_init_early(void) {
    toka_hal_cortex_init_early();
    toka_hal_mpu_init_early();
    toka_hal_clock_init_early();
    toka_hal_bus_init_early();
    toka_hal_dma_init_early();
    toka_hal_resources_init_early();
    toka_hal_os_init();
    toka_hal_spi_config_init_early();
    toka_hal_i2c_init_early();
    toka_hal_rtc_init_early();
    toka_hal_nvm_init_early();
    toka_hal_version_init();
}

void toka_hal_deinit_early(void) {
    // Roughly the reverse of the early start-up; the bus step follows its users because it clocks
    // and releases every APB peripheral.
    toka_hal_rtc_deinit_early();
    toka_hal_i2c_deinit_early();
    toka_hal_resources_deinit_early();
    toka_hal_dma_deinit_early();
    toka_hal_bus_deinit_early();
    toka_hal_clock_deinit_early();
}

void toka_hal_init(void) {
    // Raises the core to 160 MHz first; a second call would fail the check when SYSCFG is enabled
    // again.
    toka_hal_clock_init();
    toka_hal_serial_control_init();
    toka_hal_nvm_init();
    toka_hal_sdmmc_init(false);
    toka_hal_random_init();
    toka_hal_rtc_init();
    toka_hal_interrupt_init();
    toka_hal_flash_init();
    toka_hal_spi_config_init();
    toka_hal_i2c_init();
    toka_hal_usb_init();
    toka_hal_sai_init();
}
