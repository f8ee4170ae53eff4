/*
 * Ties SPI1 to one bus object and one transmit-only device handle, and supplies the callbacks that
 * the generic bus functions call at each step. The bus callback keeps the mutex and switches the
 * clock; the handle callback sets up the pins, loads the preset and drives chip select. The early
 * init must run before the handle is acquired, because it creates the mutex that the Lock event
 * waits on.
 */
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/log.h>
#include <toka/core/mutex.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_spi_config.h>

namespace {

TokaMutex* toka_hal_spi_bus_1_mutex = nullptr;

void toka_hal_spi_bus_1_event(TokaHalSpiBus* bus, TokaHalSpiBusEvent event) {
    switch (event) {
        case TokaHalSpiBusEventInit:
            toka_hal_spi_bus_1_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
            bus->current_handle = nullptr;
            break;
        case TokaHalSpiBusEventDeinit:
            toka_mutex_free(toka_hal_spi_bus_1_mutex);
            toka_hal_spi_bus_1_mutex = nullptr;
            break;
        case TokaHalSpiBusEventLock:
            toka_check(toka_mutex_acquire(toka_hal_spi_bus_1_mutex, TokaWaitForever) ==
                       TokaStatusOk);
            break;
        case TokaHalSpiBusEventUnlock:
            toka_check(toka_mutex_release(toka_hal_spi_bus_1_mutex) == TokaStatusOk);
            break;
        // The braces end the guard's life with this case; without them the next case label would
        // jump past its initialisation, which does not compile.
        case TokaHalSpiBusEventActivate: {
            TokaCriticalSection critical;
            toka_hal_bus_enable(TokaHalBusSPI1);
            break;
        }
        case TokaHalSpiBusEventDeactivate: {
            TokaCriticalSection critical;
            toka_hal_bus_disable(TokaHalBusSPI1);
            break;
        }
    }
}

void toka_hal_spi_bus_handle_back_display_event(TokaHalSpiBusHandle* handle,
                                                TokaHalSpiBusHandleEvent event) {
    ll::SpiRegs* spi = handle->bus->spi;
    switch (event) {
        case TokaHalSpiBusHandleEventInit:
            // The level is set high before the pin becomes an output, so that chip select does not
            // dip low and select the device.
            toka_hal_gpio_write(handle->cs, true);
            toka_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
            toka_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo,
                                  GpioSpeedMedium, GpioAltFn5SPI1);
            toka_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo,
                                  GpioSpeedMedium, GpioAltFn5SPI1);
            break;
        case TokaHalSpiBusHandleEventDeinit:
            toka_hal_gpio_write(handle->cs, true);
            toka_hal_gpio_init(handle->cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
            break;
        case TokaHalSpiBusHandleEventActivate:
            // The preset must go in while SPE is clear, as set_config leaves an enabled peripheral
            // alone. CSTART needs SPE set, and chip select falls last, once the peripheral is
            // ready.
            toka_hal_spi_bus_set_config(spi, &toka_hal_spi_preset_back_display);
            spi->CR1.set(ll::SPI_CR1_SPE);
            if (toka_hal_spi_preset_back_display.mode == ll::SPI_MODE_MASTER) {
                spi->CR1.set(ll::SPI_CR1_CSTART);
            }
            toka_hal_gpio_write(handle->cs, false);
            break;
        case TokaHalSpiBusHandleEventDeactivate:
            // The device is deselected before the peripheral stops, so it does not take a change
            // on the clock line for data.
            toka_hal_gpio_write(handle->cs, true);
            spi->CR1.clear(ll::SPI_CR1_SPE);
            break;
    }
}

}  // namespace

TokaHalSpiBus toka_hal_spi_bus_1 = {SPI1, toka_hal_spi_bus_1_event, nullptr};

// The null is miso: the preset only transmits, so no input pin is set up.
TokaHalSpiBusHandle toka_hal_spi_bus_handle_back_display = {
    &toka_hal_spi_bus_1,
    toka_hal_spi_bus_handle_back_display_event,
    nullptr,
    &gpio_back_display_spi_sdin,
    &gpio_back_display_spi_sclk,
    &gpio_back_display_cs,
};

// Values follow the field order of TokaHalSpiBusCfg. The last one, crc_poly, is not written to the
// peripheral while crc_mode is disabled.
const TokaHalSpiBusCfg toka_hal_spi_preset_back_display = {
    ll::SPI_MODE_MASTER,
    ll::SPI_SIMPLEX_TX,
    ll::SPI_DATAWIDTH_8BIT,
    ll::SPI_POLARITY_HIGH,
    ll::SPI_PHASE_2EDGE,
    ll::SPI_NSS_SOFT,
    ll::SPI_BAUDRATEPRESCALER_2,
    ll::SPI_MSB_FIRST,
    ll::SPI_CRCCALCULATION_DISABLE,
    7,
};

// Neither call turns on the SPI1 clock; that waits for the Activate event of an acquire.
void toka_hal_spi_config_init_early(void) {
    toka_hal_spi_bus_init(&toka_hal_spi_bus_1);
    toka_hal_spi_bus_handle_init(&toka_hal_spi_bus_handle_back_display);
}

void toka_hal_spi_config_init(void) { TOKA_LOG_I("TokaHalSpiConfig", "Init OK"); }
