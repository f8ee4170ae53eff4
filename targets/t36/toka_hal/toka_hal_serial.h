// The microcontroller's U(S)ART ports: configuration, polled sending and
// interrupt-driven reception handed to a callback. Only the holder of a
// handle (from serial control) uses a port.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    TokaHalSerialIdUsart1 = 0,
    TokaHalSerialIdUsart2 = 1,
    TokaHalSerialIdUsart3 = 2,
    TokaHalSerialIdUart4 = 3,
    TokaHalSerialIdUart5 = 4,
    TokaHalSerialIdUsart6 = 5,
    TokaHalSerialIdMax = 6,
} TokaHalSerialId;

typedef struct {
    TokaHalSerialId id;
    bool in_use;
} TokaHalSerialHandle;

typedef enum {
    TokaHalSerialRxEventData = 1,
    TokaHalSerialRxEventIdle = 2,
    TokaHalSerialRxEventFrameError = 4,
    TokaHalSerialRxEventNoiseError = 8,
    TokaHalSerialRxEventParityError = 16,
    TokaHalSerialRxEventOverrunError = 32,
} TokaHalSerialRxEvent;

typedef enum {
    TokaHalSerialAutoBaudRateModeStartBit = 0,
    TokaHalSerialAutoBaudRateModeFallingEdge = 1,
    TokaHalSerialAutoBaudRateMode0x7FFrame = 2,
    TokaHalSerialAutoBaudRateMode0x55Frame = 3,
} TokaHalSerialAutoBaudRateMode;

typedef enum {
    TokaHalSerialDirectionNone = 0,
    TokaHalSerialDirectionTx = 1,
    TokaHalSerialDirectionRx = 2,
    TokaHalSerialDirectionTxRx = 3,
} TokaHalSerialDirection;

typedef enum {
    TokaHalSerialDataBits7 = 0,
    TokaHalSerialDataBits8 = 1,
    TokaHalSerialDataBits9 = 2,
} TokaHalSerialDataBits;

typedef enum {
    TokaHalSerialParityNone = 0,
    TokaHalSerialParityEven = 1,
    TokaHalSerialParityOdd = 2,
} TokaHalSerialParity;

typedef enum {
    TokaHalSerialStopBits0_5 = 0,
    TokaHalSerialStopBits1 = 1,
    TokaHalSerialStopBits1_5 = 2,
    TokaHalSerialStopBits2 = 3,
} TokaHalSerialStopBits;

typedef enum {
    TokaHalSerialHwFlowControlNone = 0,
    TokaHalSerialHwFlowControlRts = 1,
    TokaHalSerialHwFlowControlCts = 2,
    TokaHalSerialHwFlowControlRtsCts = 3,
} TokaHalSerialHwFlowControl;

// Runs in interrupt context; takes the waiting bytes with rx_available/rx.
typedef void (*TokaHalSerialRxCallback)(TokaHalSerialHandle* handle, TokaHalSerialRxEvent event,
                                        void* context);
typedef void (*TokaHalSerialTxCallback)(TokaHalSerialHandle* handle, void* context);

// 8 data bits, no parity, 1 stop bit, no flow control, FIFO on, both
// directions enabled and flushed. Initialising a port twice is fatal.
void toka_hal_serial_init(TokaHalSerialHandle* handle, uint32_t baud_rate);
void toka_hal_serial_deinit(TokaHalSerialHandle* handle);
// Start-up: no port is initialised (as after a reset).
void toka_hal_serial_forget_all(void);
bool toka_hal_serial_is_initialized(TokaHalSerialHandle* handle);

void toka_hal_serial_set_baud_rate(TokaHalSerialHandle* handle, uint32_t baud_rate);
uint32_t toka_hal_serial_get_baud_rate(TokaHalSerialHandle* handle);
// 10..20000000.
bool toka_hal_serial_is_baud_rate_supported(TokaHalSerialHandle* handle, uint32_t baud_rate);
// Measures the rate on the next received frame; waits (yielding) up to
// `timeout` ms. False only when the hardware flagged a detection error.
bool toka_hal_serial_set_auto_baud_rate(TokaHalSerialHandle* handle,
                                        TokaHalSerialAutoBaudRateMode mode, uint32_t timeout);
void toka_hal_serial_set_config(TokaHalSerialHandle* handle, TokaHalSerialDataBits data_bits,
                                TokaHalSerialParity parity, TokaHalSerialStopBits stop_bits);
// Ignored on ports without RTS/CTS pins.
void toka_hal_serial_set_hw_flow_control(TokaHalSerialHandle* handle,
                                         TokaHalSerialHwFlowControl flow_control);

// Sends by polling; returns the bytes sent. `timeout` in ms bounds the whole
// call; 0xFFFFFFFF waits without limit.
size_t toka_hal_serial_tx(TokaHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size,
                          uint32_t timeout);
// Waits until every byte handed over has left the line (transmission
// complete), at most `timeout` ms; false when the deadline passed first.
bool toka_hal_serial_wait_sent(TokaHalSerialHandle* handle, uint32_t timeout);

void toka_hal_serial_set_rx_callback(TokaHalSerialHandle* handle, TokaHalSerialRxCallback callback,
                                     void* context);
void toka_hal_serial_async_rx_start(TokaHalSerialHandle* handle, bool report_errors);
void toka_hal_serial_async_rx_stop(TokaHalSerialHandle* handle);
bool toka_hal_serial_rx_available(TokaHalSerialHandle* handle);
uint8_t toka_hal_serial_rx(TokaHalSerialHandle* handle);

// Flushes the transmit and/or receive FIFO.
void toka_hal_serial_clear(TokaHalSerialHandle* handle, TokaHalSerialDirection direction);
void toka_hal_serial_suspend(TokaHalSerialHandle* handle);
void toka_hal_serial_resume(TokaHalSerialHandle* handle);
