/*
 * Connects the sink's port to the UCPD hardware layer in both directions: the port table forwards
 * the sink's operations down, and the handlers pass hardware events up to the sink's port entry
 * points. ucpd_init joins the two by registering the handlers together with the sink pointer,
 * which each handler then gets back as its context.
 */
#include "power_usb_pd_ucpd.h"

#include <toka_hal/toka_hal_ucpd.h>

namespace {

// How long start-up waits for the first Type-C event before it carries on
// detached (a cable pulled meanwhile must not hang the power thread).
constexpr uint32_t kFirstEventWaitMs = 50;

void on_cc(void* context, uint8_t cc1, uint8_t cc2) {
    power_usb_pd_port_cc_event(static_cast<PowerUsbPd*>(context), cc1, cc2);
}

void on_rx(void* context, uint8_t ord_set, const uint8_t* data, size_t size) {
    power_usb_pd_port_rx(static_cast<PowerUsbPd*>(context), ord_set, data, size);
}

void on_rx_error(void* context) { power_usb_pd_port_rx_error(static_cast<PowerUsbPd*>(context)); }

void on_hard_reset(void* context) {
    power_usb_pd_port_hard_reset(static_cast<PowerUsbPd*>(context));
}

void on_tx_done(void* context, TokaHalUcpdTx result) {
    PdTxResult sink = PdTxSent;
    // Results are translated by name, so the numbering of the two enums does not have to agree.
    switch (result) {
        case TokaHalUcpdTxSent:
            sink = PdTxSent;
            break;
        case TokaHalUcpdTxDiscarded:
            sink = PdTxDiscarded;
            break;
        case TokaHalUcpdTxAborted:
            sink = PdTxAborted;
            break;
        case TokaHalUcpdTxHardResetSent:
            sink = PdTxHardResetSent;
            break;
    }
    power_usb_pd_port_tx_done(static_cast<PowerUsbPd*>(context), sink);
}

// The entries are positional and must keep the field order of TokaHalUcpdHandlers. The table has
// static lifetime, so its address stays valid after ucpd_init returns.
const TokaHalUcpdHandlers kHandlers = {on_cc, on_rx, on_rx_error, on_hard_reset, on_tx_done};

void ucpd_init(void*, PowerUsbPd* pd) {
    (void)toka_hal_ucpd_init(&kHandlers, pd, kFirstEventWaitMs);
}

void ucpd_read_cc(void*, uint8_t* cc1, uint8_t* cc2) { toka_hal_ucpd_read_cc(cc1, cc2); }

void ucpd_set_cc_detect(void*, bool enabled) { toka_hal_ucpd_set_cc_detect(enabled); }

void ucpd_set_line(void*, uint8_t line) { toka_hal_ucpd_set_line(line); }

bool ucpd_transmit(void*, const uint8_t* data, size_t size) {
    return toka_hal_ucpd_transmit(data, size);
}

bool ucpd_transmit_hard_reset(void*) { return toka_hal_ucpd_transmit_hard_reset(); }

}  // namespace

// Also positional: the order must follow the fields of PowerUsbPdPort.
const PowerUsbPdPort power_usb_pd_ucpd = {
    ucpd_init,     ucpd_read_cc,  ucpd_set_cc_detect,
    ucpd_set_line, ucpd_transmit, ucpd_transmit_hard_reset,
};
