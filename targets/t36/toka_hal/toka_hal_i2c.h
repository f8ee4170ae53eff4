// I2C buses: ownership of a bus by one device handle at a time, and master
// transactions split into chunks of at most 255 bytes.
//
// A driver acquires its handle, runs transactions and releases it. The bus
// and handle callbacks switch clocks, pins and controller settings. Device
// addresses are 8-bit (the 7-bit address shifted left by one).
// Transactions report failure (time-out, no acknowledge, bus held by
// another master) as false and leave the bus owned by the caller.
#pragma once

#include <ll/i2c.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    TokaHalI2cBusEventInit = 0,
    TokaHalI2cBusEventDeinit = 1,
    TokaHalI2cBusEventLock = 2,
    TokaHalI2cBusEventUnlock = 3,
    TokaHalI2cBusEventActivate = 4,
    TokaHalI2cBusEventDeactivate = 5,
} TokaHalI2cBusEvent;

typedef enum {
    TokaHalI2cBusHandleEventActivate = 0,
    TokaHalI2cBusHandleEventDeactivate = 1,
} TokaHalI2cBusHandleEvent;

typedef enum {
    TokaHalI2cBeginStart = 0,    // start condition
    TokaHalI2cBeginRestart = 1,  // repeated start
    TokaHalI2cBeginResume = 2,   // continue without a start
} TokaHalI2cBegin;

typedef enum {
    TokaHalI2cEndStop = 0,          // stop condition
    TokaHalI2cEndAwaitRestart = 1,  // hold the bus for a repeated start
    TokaHalI2cEndPause = 2,         // hold the bus to continue with Resume
} TokaHalI2cEnd;

typedef struct TokaHalI2cBus TokaHalI2cBus;
typedef struct TokaHalI2cBusHandle TokaHalI2cBusHandle;

typedef void (*TokaHalI2cBusEventCallback)(TokaHalI2cBus* bus, TokaHalI2cBusEvent event);
typedef void (*TokaHalI2cBusHandleEventCallback)(TokaHalI2cBusHandle* handle,
                                                 TokaHalI2cBusHandleEvent event);

struct TokaHalI2cBus {
    ll::I2cRegs* i2c;
    TokaHalI2cBusHandle* current_handle;
    TokaHalI2cBusEventCallback callback;
};

struct TokaHalI2cBusHandle {
    TokaHalI2cBus* bus;
    TokaHalI2cBusHandleEventCallback callback;
};

// Bus 1 (I2C1) and its one handle.
extern TokaHalI2cBus toka_hal_i2c_bus_1;
extern TokaHalI2cBusHandle toka_hal_i2c_handle_1;

// Init / Deinit of bus 1 (its mutex).
void toka_hal_i2c_init_early(void);
void toka_hal_i2c_deinit_early(void);
// Logs "Init OK".
void toka_hal_i2c_init(void);

// Waits for the bus without limit and makes `handle` its owner; an owned
// bus is fatal. Release: `handle` must own the bus (fatal otherwise).
void toka_hal_i2c_acquire(TokaHalI2cBusHandle* handle);
void toka_hal_i2c_release(TokaHalI2cBusHandle* handle);

// One transaction of `size` bytes (at least 1; `data` not null). `timeout`
// in milliseconds bounds the whole of it (at most what the cycle counter's
// deadline can hold, about 26.8 s at 160 MHz; more is fatal).
bool toka_hal_i2c_tx_ext(TokaHalI2cBusHandle* handle, uint16_t address, bool ten_bit,
                         const uint8_t* data, size_t size, TokaHalI2cBegin begin, TokaHalI2cEnd end,
                         uint32_t timeout);
bool toka_hal_i2c_rx_ext(TokaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, TokaHalI2cBegin begin, TokaHalI2cEnd end, uint32_t timeout);

// Start … Stop with 7-bit addressing; a zero time-out is fatal.
bool toka_hal_i2c_tx(TokaHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout);
// A write transaction, then a read transaction; false as soon as one fails.
bool toka_hal_i2c_trx(TokaHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data,
                      size_t tx_size, uint8_t* rx_data, size_t rx_size, uint32_t timeout);
bool toka_hal_i2c_read_reg_8(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr,
                             uint8_t* data, uint32_t timeout);
bool toka_hal_i2c_read_mem(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr,
                           uint8_t* data, size_t len, uint32_t timeout);
bool toka_hal_i2c_write_reg_8(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr,
                              uint8_t data, uint32_t timeout);
// [register, high byte, low byte].
bool toka_hal_i2c_write_reg_16(TokaHalI2cBusHandle* handle, uint8_t address, uint8_t reg_addr,
                               uint16_t data, uint32_t timeout);
