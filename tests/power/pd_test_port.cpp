/*
 * Simulates the USB-PD port of a sink, with the firmware on one side and a source peer on the
 * other. Firmware calls enter through the static op_ functions and the peer's through cc_levels(),
 * frame() and hard_reset(); both meet in one event queue. push() appends an event and raises the
 * UCPD interrupt, and isr() drains the queue into the power_usb_pd_port_ handlers in order.
 * Transmissions end through events scheduled on the virtual clock. Until op_init() has stored the
 * sink, isr() returns early and leaves the queue untouched.
 */
#include "pd_test_port.h"

#include <sim/cpu.h>
#include <toka_hal/toka_hal_interrupt.h>

namespace power_test {
namespace {

// The interrupt vector carries no context, so isr() finds its port here; the port constructed last
// gets the interrupts.
PdTestPort* g_port = nullptr;

uint32_t irq_line() { return toka_hal_interrupt_irqn[TokaHalInterruptIdUCPD1]; }

}  // namespace

const PowerUsbPdPort PdTestPort::kOps = {
    op_init, op_read_cc, op_set_cc_detect, op_set_line, op_transmit, op_transmit_hard_reset,
};

PdTestPort::PdTestPort() { g_port = this; }

PdTestPort::~PdTestPort() {
    // A newer port may already have taken over, and must keep its interrupts.
    if (g_port == this) g_port = nullptr;
}

// Reads the two header bytes, low byte first, so size must be at least 2. For 0x82 0x10 the type
// is 0x82 & 0x1F = 2 and the object count is 1, hence a data message. Each match uses up one of
// count.
bool PdTestPort::Fault::matches(const uint8_t* bytes) {
    const bool is_data = ((bytes[1] >> 4) & 7) != 0;
    if (count == 0 || (bytes[0] & 0x1F) != type || is_data != data) return false;
    count--;
    return true;
}

void PdTestPort::push(Event event) {
    events_.push_back(std::move(event));
    sim_irq_raise(irq_line());
}

// ---- Firmware side -------------------------------------------------------------

void PdTestPort::op_init(void* context, PowerUsbPd* pd) {
    auto* port = static_cast<PdTestPort*>(context);
    port->pd_ = pd;
    // The UCPD line at the highest priority the kernel still masks.
    sim_set_vector(SIM_EXC_IRQ0 + irq_line(), isr);
    sim_irq_set_priority(irq_line(), 10 - TokaHalInterruptPriorityHighest);
    sim_irq_enable(irq_line(), true);
    // Interrupts raised before pd_ was set delivered nothing, so events already queued need a new
    // one.
    if (!port->events_.empty()) sim_irq_raise(irq_line());
}

void PdTestPort::op_read_cc(void* context, uint8_t* cc1, uint8_t* cc2) {
    auto* port = static_cast<PdTestPort*>(context);
    *cc1 = port->cc1_;
    *cc2 = port->cc2_;
}

void PdTestPort::op_set_cc_detect(void* context, bool enabled) {
    auto* port = static_cast<PdTestPort*>(context);
    port->detect_ = enabled;
    // cc_levels() queues nothing while detection is off, so a change made meanwhile is caught up
    // here. The pair is packed as one number: levels 0 and 3 give 3, levels 3 and 0 give 12.
    if (enabled && port->cc1_ * 4 + port->cc2_ != port->reported_) port->push({Event::Cc});
}

void PdTestPort::op_set_line(void* context, uint8_t line) {
    auto* port = static_cast<PdTestPort*>(context);
    // Set before abort_tx(), which reports PdTxAborted only while a line is selected.
    port->line_ = line;
    if (line == 0) {
        // Receive and transmit interrupts off: what is under way ends unseen.
        port->abort_tx();
        for (auto it = port->events_.begin(); it != port->events_.end();) {
            it = it->kind == Event::Rx || it->kind == Event::TxDone ? port->events_.erase(it)
                                                                    : it + 1;
        }
    }
}

bool PdTestPort::op_transmit(void* context, const uint8_t* data, size_t size) {
    auto* port = static_cast<PdTestPort*>(context);
    if (port->line_ == 0 || port->tx_busy_) return false;
    // Recorded ahead of the discard check, so discarded frames appear in sent too.
    port->sent.push_back({static_cast<uint32_t>(sim_now() / SIM_CYCLES_PER_MS),
                          std::vector<uint8_t>(data, data + size)});
    uint64_t end = sim_now() + sim::usbpd::frame_cycles(size);
    const bool heard = port->source_ != nullptr && port->source_->plugged();
    // With nobody on the cable the frame still takes its time on the line.
    if (port->discard.matches(data) || (heard && !port->source_->sink_transmit(data, size, &end))) {
        port->push({Event::TxDone, 0, {}, PdTxDiscarded});
        return true;
    }
    port->tx_busy_ = true;
    // Decided at the start because tx_end_event() no longer has the bytes; a discarded frame does
    // not use up this fault.
    port->tx_lose_done_ = port->lose_tx_done.matches(data);
    port->tx_event_ = sim_event_schedule(end, tx_end_event, port);
    return true;
}

bool PdTestPort::op_transmit_hard_reset(void* context) {
    auto* port = static_cast<PdTestPort*>(context);
    if (port->line_ == 0) return false;
    port->abort_tx();
    port->hard_resets_sent++;
    uint64_t end = sim_now() + sim::usbpd::hard_reset_cycles();
    if (port->source_ != nullptr) port->source_->sink_hard_reset(&end);
    sim_event_schedule(end, hrst_end_event, port);
    return true;
}

void PdTestPort::abort_tx() {
    if (!tx_busy_) return;
    sim_event_cancel(tx_event_);
    tx_busy_ = false;
    if (line_ != 0) push({Event::TxDone, 0, {}, PdTxAborted});
}

void PdTestPort::tx_end_event(void* context) {
    auto* port = static_cast<PdTestPort*>(context);
    // Cleared even when the report is lost, so the port accepts another frame although the
    // firmware heard of no end.
    port->tx_busy_ = false;
    if (!port->tx_lose_done_) port->push({Event::TxDone, 0, {}, PdTxSent});
}

void PdTestPort::hrst_end_event(void* context) {
    static_cast<PdTestPort*>(context)->push({Event::TxDone, 0, {}, PdTxHardResetSent});
}

void PdTestPort::isr() {
    PdTestPort* port = g_port;
    if (port == nullptr || port->pd_ == nullptr) return;
    while (!port->events_.empty()) {
        Event event = std::move(port->events_.front());
        // Removed before the handler runs, since a handler that calls back into the port can
        // append to the queue or erase from it. Events added that way are drained by this same
        // loop.
        port->events_.pop_front();
        switch (event.kind) {
            case Event::Cc:
                // The handler reads both lines and turns the detectors off.
                port->detect_ = false;
                // Stored before the handler runs: if it turns detection back on with unchanged
                // levels, op_set_cc_detect() finds them equal and queues no repeat.
                port->reported_ = static_cast<uint8_t>(port->cc1_ * 4 + port->cc2_);
                power_usb_pd_port_cc_event(port->pd_, port->cc1_, port->cc2_);
                break;
            case Event::Rx:
                // The bytes belong to the local event and are gone after this iteration.
                power_usb_pd_port_rx(port->pd_, event.ord_set, event.bytes.data(),
                                     event.bytes.size());
                break;
            case Event::RxError:
                power_usb_pd_port_rx_error(port->pd_);
                break;
            case Event::HardReset:
                power_usb_pd_port_hard_reset(port->pd_);
                break;
            case Event::TxDone:
                power_usb_pd_port_tx_done(port->pd_, event.result);
                break;
        }
    }
}

// ---- Device side ---------------------------------------------------------------

void PdTestPort::cc_levels(uint8_t cc1, uint8_t cc2) {
    cc1_ = cc1;
    cc2_ = cc2;
    if (detect_) push({Event::Cc});
}

void PdTestPort::frame(const uint8_t* data, size_t size) {
    // Received only on the selected line, with the receiver on.
    const uint8_t pin = source_ ? source_->profile().cc_pin : 1;
    if (line_ == 0 || line_ != pin) return;
    push({Event::Rx, PdOrdSetSOP0, std::vector<uint8_t>(data, data + size)});
}

void PdTestPort::hard_reset() {
    if (line_ == 0) return;
    // Queues PdTxAborted ahead of the reset, so the firmware sees its transmission end first.
    abort_tx();
    push({Event::HardReset});
}

// Unlike frame(), this does not compare the selected line with the source's pin.
void PdTestPort::inject_rx(uint8_t ord_set, const std::vector<uint8_t>& bytes) {
    if (line_ == 0) return;
    push({Event::Rx, ord_set, bytes});
}

void PdTestPort::inject_rx_error() {
    if (line_ != 0) push({Event::RxError});
}

// Needs neither a selected line nor a transmission under way, so a test can deliver an unexpected
// result.
void PdTestPort::inject_tx_done(PdTxResult result) { push({Event::TxDone, 0, {}, result}); }

}  // namespace power_test
