// SPI buses: ownership of a bus by one device handle at a time, the
// peripheral's configuration and polled transmission.
//
// A driver acquires its handle (which drives its chip select low), sends,
// and releases it. The bus and handle callbacks switch the mutex, the clock,
// the pins and the configuration.
#pragma once

#include <ll/spi.h>
#include <toka_hal/toka_hal_gpio.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    TokaHalSpiBusEventInit = 0,
    TokaHalSpiBusEventDeinit = 1,
    TokaHalSpiBusEventLock = 2,
    TokaHalSpiBusEventUnlock = 3,
    TokaHalSpiBusEventActivate = 4,
    TokaHalSpiBusEventDeactivate = 5,
} TokaHalSpiBusEvent;

typedef enum {
    TokaHalSpiBusHandleEventInit = 0,
    TokaHalSpiBusHandleEventDeinit = 1,
    TokaHalSpiBusHandleEventActivate = 2,
    TokaHalSpiBusHandleEventDeactivate = 3,
} TokaHalSpiBusHandleEvent;

typedef struct TokaHalSpiBus TokaHalSpiBus;
typedef struct TokaHalSpiBusHandle TokaHalSpiBusHandle;

typedef void (*TokaHalSpiBusEventCallback)(TokaHalSpiBus* bus, TokaHalSpiBusEvent event);
typedef void (*TokaHalSpiBusHandleEventCallback)(TokaHalSpiBusHandle* handle,
                                                 TokaHalSpiBusHandleEvent event);

struct TokaHalSpiBus {
    ll::SpiRegs* spi;
    TokaHalSpiBusEventCallback callback;
    TokaHalSpiBusHandle* current_handle;
};

struct TokaHalSpiBusHandle {
    TokaHalSpiBus* bus;
    TokaHalSpiBusHandleEventCallback callback;
    const GpioPin* miso;  // may be null
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

// Each field in the peripheral's register encoding (ll/spi.h).
typedef struct {
    uint32_t mode;  // master or slave
    uint32_t transfer_dir;
    uint32_t data_width;
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t nss_mode;
    uint32_t baud_prescaller;
    uint32_t bit_order;
    uint32_t crc_mode;
    uint32_t crc_poly;
} TokaHalSpiBusCfg;

// Bus and handle Init / Deinit.
void toka_hal_spi_bus_init(TokaHalSpiBus* bus);
void toka_hal_spi_bus_deinit(TokaHalSpiBus* bus);
void toka_hal_spi_bus_handle_init(TokaHalSpiBusHandle* handle);
void toka_hal_spi_bus_handle_deinit(TokaHalSpiBusHandle* handle);

// Waits for the bus without limit and makes `handle` its owner (an owned
// bus is fatal). Release: `handle` must own the bus (fatal otherwise).
void toka_hal_spi_acquire(TokaHalSpiBusHandle* handle);
void toka_hal_spi_release(TokaHalSpiBusHandle* handle);

// Sends `size` bytes and waits until the last has left. A null handle or
// buffer, a zero size or a handle that does not own the bus is fatal.
// `timeout` (ms) bounds the call: on expiry it logs "SPI1 tx timeout" and
// returns false, leaving release to the caller.
bool toka_hal_spi_bus_tx(TokaHalSpiBusHandle* handle, const uint8_t* buffer, size_t size,
                         uint32_t timeout);

// Programs `cfg`; an enabled peripheral is left unchanged.
void toka_hal_spi_bus_set_config(ll::SpiRegs* spi, const TokaHalSpiBusCfg* cfg);
