// What the USB-PD sink needs of its PHY (the UCPD peripheral on the device,
// a model in tests), and the entry points through which the PHY's interrupt
// hands events to the sink.
//
// Operations are called from the power thread, except `transmit`, which the
// sink also calls from inside `power_usb_pd_port_rx` (the GoodCRC).
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct PowerUsbPd PowerUsbPd;

typedef struct {
    // Peripheral set-up, once at start (pins, clocks, DMA, interrupts). Waits
    // at most 50 ms for the first Type-C event, then carries on detached.
    void (*init)(void* context, PowerUsbPd* pd);
    // Both CC lines' Type-C level now (PdCClineLevel each).
    void (*read_cc)(void* context, uint8_t* cc1, uint8_t* cc2);
    // Turns both Type-C detectors on or off (the interrupt turns them off
    // after each CC event).
    void (*set_cc_detect)(void* context, bool enabled);
    // 1 or 2: selects that CC line, arms reception of SOP messages and Hard
    // Reset, enables the receive and transmit interrupts and the receiver.
    // 0: receiver, reception and those interrupts off.
    void (*set_line)(void* context, uint8_t line);
    // Starts sending `size` bytes (header and data objects) with the SOP
    // ordered set; false when the transmitter cannot take it now. The end
    // is reported through power_usb_pd_port_tx_done.
    bool (*transmit)(void* context, const uint8_t* data, size_t size);
    // Starts sending Hard Reset signalling; false when it cannot start. The
    // end is reported as PdTxHardResetSent.
    bool (*transmit_hard_reset)(void* context);
} PowerUsbPdPort;

typedef enum : uint8_t {
    PdTxSent = 0,
    PdTxDiscarded = 1,  // not sent: the line was busy
    PdTxAborted = 2,    // cut short (hard reset)
    PdTxHardResetSent = 3,
} PdTxResult;

// Interrupt-context entry points (the PHY's interrupt handler calls them).
// A Type-C event: both CC lines' levels as read by the handler.
void power_usb_pd_port_cc_event(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2);
// A received message: its ordered set and its `size` bytes (header first,
// CRC removed). Acknowledged with GoodCRC from here when required.
void power_usb_pd_port_rx(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data, size_t size);
// A message received with an error (CRC, overrun).
void power_usb_pd_port_rx_error(PowerUsbPd* pd);
// Hard Reset signalling received.
void power_usb_pd_port_hard_reset(PowerUsbPd* pd);
// A transmission ended.
void power_usb_pd_port_tx_done(PowerUsbPd* pd, PdTxResult result);
