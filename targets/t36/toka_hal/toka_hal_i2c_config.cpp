// Bus 1 (I2C1, the charger's bus) and its handle: the callbacks that switch
// the mutex, the clock, the pins and the controller settings.
#include <ll/rcc.h>
#include <ll/rcc_bits.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka/core/mutex.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_i2c.h>

namespace {

// Exists only between the Init and Deinit events; Lock and Unlock depend on it.
TokaMutex* toka_hal_i2c_bus_1_mutex = nullptr;

void toka_hal_i2c_bus_1_event(TokaHalI2cBus* bus, TokaHalI2cBusEvent event) {
    switch (event) {
        case TokaHalI2cBusEventInit:
            toka_hal_i2c_bus_1_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
            bus->current_handle = nullptr;
            break;
        case TokaHalI2cBusEventDeinit:
            toka_mutex_free(toka_hal_i2c_bus_1_mutex);
            toka_hal_i2c_bus_1_mutex = nullptr;
            break;
        case TokaHalI2cBusEventLock:
            // The wait has no limit, so any status other than OK is treated as fatal instead of
            // being passed to the caller.
            toka_check(toka_mutex_acquire(toka_hal_i2c_bus_1_mutex, TokaWaitForever) ==
                       TokaStatusOk);
            break;
        case TokaHalI2cBusEventUnlock:
            toka_check(toka_mutex_release(toka_hal_i2c_bus_1_mutex) == TokaStatusOk);
            break;
        case TokaHalI2cBusEventActivate: {
            // The clock selection is a read-modify-write of a register shared with other
            // peripherals; an interruption in the middle could lose someone else's change.
            TokaCriticalSection critical;
            toka_hal_bus_enable(TokaHalBusI2C1);
            RCC->CCIPR1.clear(ll::RCC_CCIPR1_I2C1SEL_MASK);  // the peripheral bus clock
            break;
        }
        case TokaHalI2cBusEventDeactivate: {
            TokaCriticalSection critical;
            toka_hal_bus_disable(TokaHalBusI2C1);
            break;
        }
    }
}

// Runs between the bus's Activate and Deactivate events, while the controller's clock is on. The
// settings are written anew on each activation.
void toka_hal_i2c_bus_handle_1_event(TokaHalI2cBusHandle* handle, TokaHalI2cBusHandleEvent event) {
    ll::I2cRegs* i2c = handle->bus->i2c;
    if (event == TokaHalI2cBusHandleEventActivate) {
        toka_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow,
                              GpioAltFn4I2C1);
        toka_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow,
                              GpioAltFn4I2C1);
        // I2C mode, timing, analog filter on, digital filter off, own
        // address 0, acknowledge on.
        i2c->CR1.clear(ll::I2C_CR1_PE);
        // Timing and filter settings may only change while PE is clear, hence their place before
        // it is set.
        i2c->TIMINGR.write(ll::I2C_TIMING_400KHZ_160MHZ);
        i2c->CR1.modify(ll::I2C_CR1_ANFOFF | ll::I2C_CR1_DNF_MASK, 0);
        i2c->OAR1.write(0);  // address 0: own address left disabled
        i2c->CR1.set(ll::I2C_CR1_PE);
        // Clears NACK and sets AUTOEND. Each transfer chunk later writes the whole of CR2, so this
        // choice does not carry over into transactions.
        i2c->CR2.modify(ll::I2C_CR2_NACK, ll::I2C_CR2_AUTOEND);
        i2c->OAR2.write(0);
        i2c->CR1.clear(ll::I2C_CR1_GCEN | ll::I2C_CR1_NOSTRETCH);
    } else {
        // The controller is switched off before its pins are taken away and left in analog mode.
        i2c->CR1.clear(ll::I2C_CR1_PE);
        toka_hal_gpio_write(&gpio_i2c_sda, true);
        toka_hal_gpio_write(&gpio_i2c_scl, true);
        toka_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        toka_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

}  // namespace

// Statically filled in without an owner, but not ready for acquire until the Init event has
// created the mutex.
TokaHalI2cBus toka_hal_i2c_bus_1 = {I2C1, nullptr, toka_hal_i2c_bus_1_event};
TokaHalI2cBusHandle toka_hal_i2c_handle_1 = {&toka_hal_i2c_bus_1, toka_hal_i2c_bus_handle_1_event};
