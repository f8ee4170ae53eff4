#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_mpu.h>
#include <toka_hal/toka_hal_os.h>
#include <toka_hal/toka_hal_rtc.h>

// The modules of the board in their start-up order. Clock, bus, DMA,
// resources, SPI, I2C, the RTC clock, the version record, serial control,
// the SD host, random numbers, interrupts, flash, USB and audio take their
// places in these sequences as they are added.
void toka_hal_init_early(void) {
    toka_hal_cortex_init_early();
    toka_hal_mpu_init_early();
    toka_hal_os_init();
    toka_hal_nvm_init_early();
}

void toka_hal_init(void) { toka_hal_nvm_init(); }
