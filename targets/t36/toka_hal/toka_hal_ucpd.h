// UCPD1 as a USB-PD sink's PHY: Type-C detection on the CC pins (PA15,
// PB15), reception of SOP messages and Hard Reset through a receive DMA
// channel, transmission of SOP messages through a transmit DMA channel and
// of Hard Reset signalling. Events reach the owner through handlers called
// from the UCPD interrupt (priority Highest).
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    TokaHalUcpdTxSent = 0,
    TokaHalUcpdTxDiscarded = 1,  // not sent: the line was busy
    TokaHalUcpdTxAborted = 2,    // cut short by a hard reset
    TokaHalUcpdTxHardResetSent = 3,
} TokaHalUcpdTx;

typedef struct {
    // A Type-C event: both lines' levels (0 open, 1 default USB, 2 1.5 A,
    // 3 3 A). Both detectors are off when it is called.
    void (*cc_event)(void* context, uint8_t cc1, uint8_t cc2);
    // A received message: its ordered set (0 SOP) and the `size` bytes that
    // arrived (header first, CRC removed; at most 32).
    void (*rx)(void* context, uint8_t ord_set, const uint8_t* data, size_t size);
    // A message received with an error (CRC, overrun).
    void (*rx_error)(void* context);
    // Hard Reset signalling received.
    void (*hard_reset)(void* context);
    // A transmission ended.
    void (*tx_done)(void* context, TokaHalUcpdTx result);
} TokaHalUcpdHandlers;

// Set-up, once: CC pins analog, UCPD and CRC clocks, the PHY in sink mode
// on both lines, two GPDMA channels (none free is fatal), SOP and Hard
// Reset reception armed. Waits at most `first_event_wait_ms` for the first
// Type-C event (false when none came), then installs the interrupt.
bool toka_hal_ucpd_init(const TokaHalUcpdHandlers* handlers, void* context,
                        uint32_t first_event_wait_ms);
// Both lines' Type-C level now.
void toka_hal_ucpd_read_cc(uint8_t* cc1, uint8_t* cc2);
// Both Type-C detectors on or off.
void toka_hal_ucpd_set_cc_detect(bool enabled);
// 1 or 2: that line for the PHY, receive DMA armed, receive and transmit
// interrupts and the receiver on. 0: receiver, receive DMA and those
// interrupts off; a transmission under way ends unreported.
void toka_hal_ucpd_set_line(uint8_t line);
// Starts sending `size` bytes (at most 32) with the SOP ordered set; false
// when no line is selected or the transmitter is busy.
bool toka_hal_ucpd_transmit(const uint8_t* data, size_t size);
// Starts Hard Reset signalling; false when no line is selected.
bool toka_hal_ucpd_transmit_hard_reset(void);
