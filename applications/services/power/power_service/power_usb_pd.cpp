/*
 * Negotiates power as a USB Power Delivery sink: it answers a source's capability offers with
 * requests, follows them to a contract and reports the resulting voltage and current through a
 * callback. Interrupt entry points and timer callbacks only queue messages or set pending bits;
 * power_usb_pd_msg_handler takes one message per run, acts on it and then works off the bits. The
 * negotiation state has no lock of its own and belongs to the thread that called
 * power_usb_pd_alloc, while the capability list is shared under cap_mutex. Thread and interrupt
 * both transmit, so tx_idle_sem decides who holds the transmitter. Allocate on the thread that
 * will run the handler, then start once.
 */
#include "power_usb_pd.h"

#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/mutex.h>
#include <toka/core/semaphore.h>
#include <toka/core/thread.h>
#include <toka/core/timer.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#define TAG "UsbPD"

namespace {

constexpr uint32_t kQueueSlots = 16;
constexpr uint32_t kCcPollMs = 500;
// A PPS source expects the request to be repeated periodically. The timer is one-shot, and each
// PPS request arms it again.
constexpr uint32_t kKeepAliveMs = 10000;
constexpr uint32_t kWaitRetryMs = 100;
constexpr uint8_t kWaitRetriesMax = 3;
// Bounds both the wait for a free transmitter and the wait for Hard Reset signalling to finish.
constexpr uint32_t kTxDeadlineMs = 5;
constexpr uint8_t kHardResetsToPassive = 3;
constexpr uint32_t kSafeVoltage = 5000;
// Message ids run from 0 to 7, so -1 equals none of them and the next message is taken whatever
// its id.
constexpr int8_t kNoMessageId = -1;

// Events from places that must not wait for queue room (kernel timers, the
// interrupt). The bit is set before the wake-up message is queued; when the
// queue is full the bit alone survives and the next handler run picks it up.
enum : uint32_t {
    PendingCcPoll = 1U << 0,
    PendingKeepAlive = 1U << 1,
    PendingWaitRetry = 1U << 2,
    PendingHrst = 1U << 3,
    PendingCcState = 1U << 4,
};

}  // namespace

// Fields are used by the handler thread without a lock, except where the interrupt or the timers
// come in: caps goes through cap_mutex, pending is atomic, and cc_irq_last, src_rev_id and
// tx_pending are volatile because interrupt code writes them too.
struct PowerUsbPd {
    TokaMessageQueue* message_queue;
    TokaTimer* cc_poll_timer;
    TokaTimer* pps_keep_alive_timer;
    TokaTimer* wait_timer;
    TokaSemaphore* tx_idle_sem;    // 1: the transmitter is free
    TokaSemaphore* hrst_done_sem;  // released when Hard Reset signalling went out
    TokaMutex* cap_mutex;
    PowerUsbPdCapability caps;  // guarded by cap_mutex

    // The last request, and the contract in force.
    uint8_t req_cap_id;
    // The req_ voltage and current are in mV and mA. They are also what a keep-alive or a
    // repetition after Wait sends again, so they must be rolled back when a request fails.
    uint32_t req_voltage;
    uint32_t req_current;
    bool req_pps;
    bool contract_valid;
    bool contract_pps;
    uint8_t contract_cap_id;
    uint32_t contract_voltage;
    uint32_t contract_current;
    bool request_pending;  // sent, no answer yet
    bool accepted;         // Accept seen, PS_RDY to come
    // Repetitions already spent on the present request; pd_request sets it back to 0.
    uint8_t wait_count;
    bool wait_active;
    bool upgrade_asked;  // since the last Source_Capabilities
    // Voltages the source rejected. New capabilities do not clear the list, a line change does.
    uint32_t refused[PD_MSG_MAX_OBJECTS];
    uint8_t refused_count;

    uint8_t cc_line;
    uint8_t cc_line_level;
    // Last CC state seen, packed as cc1 * 4 + cc2, so that the interrupt can drop repeats.
    volatile uint8_t cc_irq_last;

    uint8_t tx_buf[PD_RX_BUFFER_SIZE];
    uint8_t goodcrc_buf[2];
    // Moves on only when the source's GoodCRC arrives, not when a message is sent.
    uint8_t tx_msg_id;
    volatile uint8_t src_rev_id;
    volatile bool tx_pending;  // a transmission holding tx_idle_sem is under way
    int8_t rx_msg_id_last;
    // Hard resets since the line last changed. A contract reached in between does not clear it.
    uint8_t hrst_count;
    bool started;
    // True while the request under way merely repeats the PPS contract, which keeps its PS_RDY
    // from being reported as news.
    bool pps_keep_alive;
    bool passive;
    std::atomic<uint32_t> pending;

    const PowerUsbPdPort* port;
    void* port_context;
    PowerUsbPdReport report;
    void* report_context;
    // The thread that called power_usb_pd_alloc; calls from it act directly instead of queueing.
    TokaThreadId thread;
};

namespace {

// ---- Small helpers -------------------------------------------------------------

void pd_lock(PowerUsbPd* pd) {
    toka_check(toka_mutex_acquire(pd->cap_mutex, TokaWaitForever) == TokaStatusOk);
}
void pd_unlock(PowerUsbPd* pd) { toka_check(toka_mutex_release(pd->cap_mutex) == TokaStatusOk); }

uint32_t level_current(uint8_t level) {
    switch (level) {
        case PdCClineLevel1500ma:
            return PdCClineCurrent1500ma;
        case PdCClineLevel3000ma:
            return PdCClineCurrent3000ma;
        default:
            return PdCClineCurrentUsb500ma;
    }
}

void choose_line(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    if (cc1 != 0 && cc2 == 0) {
        *line = 1;
        *level = cc1;
    } else if (cc1 == 0 && cc2 != 0) {
        *line = 2;
        *level = cc2;
    } else {
        *line = 0;
        *level = 0;
    }
}

// From timers and the interrupt: never waits.
void pd_raise(PowerUsbPd* pd, uint32_t bit, uint8_t event) {
    // fetch_or returns the old bits, so only the call that turns the bit on queues a wake-up.
    // Several timer ticks before the next handler run take one queue slot.
    if (pd->pending.fetch_or(bit) & bit) return;  // already on its way
    PdMessage message{};
    message.event = event;
    (void)toka_message_queue_put(pd->message_queue, &message, 0);
}

// Here the message goes first because it carries data, and the bit is only the substitute when the
// queue is full. A full queue means handler runs are still to come, and the next one sees the bit.
void pd_isr_put(PowerUsbPd* pd, const PdMessage& message, uint32_t lost_bit) {
    if (toka_message_queue_put(pd->message_queue, &message, 0) != TokaStatusOk) {
        pd->pending.fetch_or(lost_bit);
    }
}

// Called without cap_mutex held, so the callback may read the capabilities.
void pd_report(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    if (pd->report) pd->report(pd->report_context, voltage, current);
}

// ---- Transmitter -----------------------------------------------------------------

// The transmitter is free again whatever happened to a message under way
// (its interrupts may be off, or a hard reset cut it).
void pd_tx_restore(PowerUsbPd* pd) {
    // Cleared before the release, so that a late completion does not release again. The semaphore
    // counts to 1 at most; releasing it when already free fails, and that result is ignored.
    pd->tx_pending = false;
    (void)toka_semaphore_release(pd->tx_idle_sem);
}

// Both message id sequences start over and the transmitter becomes free. A soft reset must not use
// this, since the GoodCRC for it may still hold the transmitter.
void pd_reset_protocol(PowerUsbPd* pd) {
    pd->tx_msg_id = 0;
    pd->rx_msg_id_last = kNoMessageId;
    pd_tx_restore(pd);
}

// True means that the port took the message, not that the source received it. On success the
// semaphore stays taken until power_usb_pd_port_tx_done or a protocol reset gives it back.
bool pd_transmit(PowerUsbPd* pd, uint8_t type, uint8_t objects, const uint32_t* data) {
    if (toka_semaphore_acquire(pd->tx_idle_sem, kTxDeadlineMs) != TokaStatusOk) {
        TOKA_LOG_E(TAG, "Tx busy, msg %u dropped", type);
        return false;
    }
    // tx_buf may be written only once the semaphore is held, as an earlier transmission could
    // still be reading it. A request with one object takes 2 + 4 = 6 bytes.
    pd_put16(pd->tx_buf, pd_sink_header(type, pd->src_rev_id, pd->tx_msg_id, objects));
    for (uint8_t i = 0; i < objects; i++) pd_put32(pd->tx_buf + 2 + 4 * i, data[i]);
    // Set before the port is called, because the completion interrupt may come before transmit
    // returns and would otherwise leave the semaphore taken.
    pd->tx_pending = true;
    if (!pd->port->transmit(pd->port_context, pd->tx_buf, 2U + 4U * objects)) {
        pd_tx_restore(pd);
        TOKA_LOG_E(TAG, "Tx failed, msg %u dropped", type);
        return false;
    }
    return true;
}

bool pd_send_control(PowerUsbPd* pd, uint8_t type) { return pd_transmit(pd, type, 0, nullptr); }

// Not_Supported exists only from revision 3.0 on; an older source gets Reject.
void pd_send_not_supported(PowerUsbPd* pd) {
    pd_send_control(pd, pd->src_rev_id == PdRevision30 ? PdMsgNotSupported : PdMsgReject);
}

// Hard Reset signalling waits on its own completion, not on the transmitter.
void pd_send_hard_reset(PowerUsbPd* pd) {
    (void)toka_semaphore_acquire(pd->hrst_done_sem, 0);
    // Any completion left from an earlier reset has just been drained, so the wait below ends with
    // the signal for this one.
    if (!pd->port->transmit_hard_reset(pd->port_context) ||
        toka_semaphore_acquire(pd->hrst_done_sem, kTxDeadlineMs) != TokaStatusOk) {
        TOKA_LOG_E(TAG, "Hard reset not sent");
    }
    // Done even if the signalling failed, so that ids and transmitter start from a known state.
    pd_reset_protocol(pd);
}

// ---- Contract state ------------------------------------------------------------------

void pd_stop_keep_alive(PowerUsbPd* pd) {
    pd->pps_keep_alive = false;
    toka_timer_stop(pd->pps_keep_alive_timer);
}

void pd_stop_timers(PowerUsbPd* pd) {
    pd_stop_keep_alive(pd);
    toka_timer_stop(pd->wait_timer);
    pd->wait_active = false;
}

// The callers stop the timers first; otherwise a keep-alive or a Wait repetition could send the
// default values set here.
void pd_forget_contract(PowerUsbPd* pd) {
    pd->contract_valid = false;
    pd->contract_pps = false;
    pd->request_pending = false;
    pd->accepted = false;
    pd->req_pps = false;
    pd->req_voltage = kSafeVoltage;
    pd->req_current = 0;
}

// After a refused or abandoned request: the contract in force stays.
void pd_restore_contract(PowerUsbPd* pd) {
    pd->request_pending = false;
    pd->accepted = false;
    // Puts the req_ fields back to what the source is supplying. With a 5000 mV contract and 9000
    // mV rejected, req_voltage returns to 5000, so a later repetition does not ask for 9000 again.
    if (pd->contract_valid) {
        pd->req_cap_id = pd->contract_cap_id;
        pd->req_voltage = pd->contract_voltage;
        pd->req_current = pd->contract_current;
        pd->req_pps = pd->contract_pps;
    } else {
        pd->req_voltage = kSafeVoltage;
        pd->req_current = 0;
        pd->req_pps = false;
    }
    if (!pd->req_pps) pd_stop_keep_alive(pd);
}

bool pd_is_refused(PowerUsbPd* pd, uint32_t voltage) {
    for (uint8_t i = 0; i < pd->refused_count; i++) {
        if (pd->refused[i] == voltage) return true;
    }
    return false;
}

// A voltage is stored once, and a full list takes no more. Only power_usb_pd_request_upgrade
// consults the list; a direct request may still ask for a refused voltage.
void pd_mark_refused(PowerUsbPd* pd, uint32_t voltage) {
    if (pd_is_refused(pd, voltage) || pd->refused_count == PD_MSG_MAX_OBJECTS) return;
    pd->refused[pd->refused_count++] = voltage;
}

// Publishes a new line and current with an empty capability list.
void pd_publish_line(PowerUsbPd* pd, uint8_t line, uint32_t current) {
    // The fields change under one lock, so that a reader on another thread cannot see the new line
    // together with the old source's list.
    pd_lock(pd);
    pd->caps.cc_line = line;
    pd->caps.passive_mode_current = current;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    pd_unlock(pd);
}

// ---- Requests ----------------------------------------------------------------------

bool pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    // Fixed capabilities with exactly this voltage come first, and PPS ranges are tried only if
    // none fits. The loops do not stop at a match, so the last fitting entry wins.
    if (pd->cc_line == 0 || pd->passive) return false;
    const PowerUsbPdCap* chosen = nullptr;
    pd_lock(pd);
    for (uint8_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCap& cap = pd->caps.cap[i];
        if (cap.is_fixed && cap.voltage_max == voltage && cap.current_max >= current) {
            chosen = &cap;
        }
    }
    // For 8000 mV with no such fixed entry, a PPS range of 5000 to 11000 mV fits if its current is
    // sufficient.
    if (chosen == nullptr) {
        for (uint8_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCap& cap = pd->caps.cap[i];
            if (!cap.is_fixed && cap.voltage_min <= voltage && voltage <= cap.voltage_max &&
                cap.current_max >= current) {
                chosen = &cap;
            }
        }
    }
    // Nothing has been changed yet, so a request that matches no capability leaves the req_ fields
    // and the contract as they were.
    if (chosen == nullptr) {
        pd_unlock(pd);
        return false;
    }
    // A current of 0 passes every current comparison above and means all the capability gives: 0
    // against a 3000 mA entry becomes 3000.
    const uint32_t amps = current == 0 ? chosen->current_max : current;
    const bool fixed = chosen->is_fixed;
    // chosen points into caps, so its values are copied out before the lock is released.
    pd->req_voltage = voltage;
    pd->req_current = amps;
    pd->req_cap_id = chosen->pdo_id;
    pd->req_pps = !fixed;
    pd_unlock(pd);

    uint32_t rdo;
    if (fixed) {
        TOKA_LOG_D(TAG, "Request fixed cap %u", pd->req_cap_id);
        pd_stop_keep_alive(pd);
        rdo = pd_rdo_fixed(pd->req_cap_id, amps);
    } else {
        TOKA_LOG_D(TAG, "Request PPS cap %u", pd->req_cap_id);
        // Restarting the timer with each PPS request makes the keep-alive sustain itself: the
        // repetition sent after 10 s arms the next one.
        toka_check(toka_timer_start(pd->pps_keep_alive_timer, kKeepAliveMs) == TokaStatusOk);
        rdo = pd_rdo_pps(pd->req_cap_id, voltage, amps);
    }
    pd->accepted = false;
    // Setting this after the transmission loses no answer, because answers are handled by this
    // same thread. If sending failed it stays false and a stray answer is ignored.
    pd->request_pending = pd_transmit(pd, PdMsgRequest, 1, &rdo);
    return pd->request_pending;
}

// A new request (not a repetition after Wait).
bool pd_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    // A new request gets the full number of repetitions. Clearing wait_active also disarms a retry
    // whose timer has fired but whose pending bit has not been handled yet.
    pd->wait_count = 0;
    pd->wait_active = false;
    toka_timer_stop(pd->wait_timer);
    return pd_send_request(pd, voltage, current);
}

// ---- Line changes, hard resets, passive mode ---------------------------------------

void pd_cc_line_change(PowerUsbPd* pd, uint8_t line) {
    // Nothing learned from the previous source may carry over: timers, contract, passive mode and
    // refused voltages all go before the new line is published.
    pd_stop_timers(pd);
    pd_forget_contract(pd);
    pd->passive = false;
    pd->upgrade_asked = false;
    pd->refused_count = 0;
    uint32_t current = PdCClineCurrentUsb500ma;
    if (line == 0) {
        pd->port->set_line(pd->port_context, 0);
        pd_reset_protocol(pd);
    } else {
        // The protocol state is reset before the port gets the line, since messages may arrive
        // from then on.
        pd_reset_protocol(pd);
        // Revision 3.0 is assumed until an acknowledged message shows the source's own.
        pd->src_rev_id = PdRevision30;
        pd->port->set_line(pd->port_context, line);
        current = level_current(pd->cc_line_level);
    }
    pd_publish_line(pd, line, current);
    pd_report(pd, kSafeVoltage, current);
}

// Gives up negotiating but keeps cc_line. While passive is set, received messages, hard resets and
// requests are ignored; pd_cc_line_change clears it. The current comes from the CC level alone, at
// 5000 mV.
void pd_fallback(PowerUsbPd* pd) {
    pd->port->set_line(pd->port_context, 0);
    pd_stop_timers(pd);
    pd_forget_contract(pd);
    pd_reset_protocol(pd);
    pd->passive = true;
    const uint32_t current = level_current(pd->cc_line_level);
    pd_publish_line(pd, pd->cc_line, current);
    pd_report(pd, kSafeVoltage, current);
}

void pd_on_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line, level;
    choose_line(cc1, cc2, &line, &level);
    // The same state can arrive both as a message and through the pending bit. Only the line is
    // compared, so a new level on the same line starts nothing.
    if (line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    TOKA_LOG_D(TAG, "CC change line:%u level:%u", line, level);
    pd->hrst_count = 0;
    pd_cc_line_change(pd, line);
}

void pd_on_hard_reset(PowerUsbPd* pd) {
    if (pd->cc_line == 0 || pd->passive) return;
    pd_stop_timers(pd);
    pd_forget_contract(pd);
    pd_lock(pd);
    // The capability list itself stays until the source sends a new one; only the mark for the
    // active entry is removed.
    pd->caps.cap_id_current = 0;
    pd_unlock(pd);
    TOKA_LOG_W(TAG, "HRST");
    pd_reset_protocol(pd);
    // The first and second hard reset leave negotiation open, the third ends in passive mode.
    if (++pd->hrst_count >= kHardResetsToPassive) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        TOKA_LOG_W(TAG, "Fallback to passive mode");
    }
}

// Runs once, as a second start fails the check. The port is initialised before the CC pins are
// read, and the line found is set up even if it is 0, which publishes and reports the default
// current.
void pd_on_start(PowerUsbPd* pd) {
    toka_check(!pd->started);
    pd->port->init(pd->port_context, pd);
    // A source that already sent its capabilities starts over.
    uint8_t cc1 = 0, cc2 = 0, line, level;
    pd->port->read_cc(pd->port_context, &cc1, &cc2);
    choose_line(cc1, cc2, &line, &level);
    pd->cc_line = line;
    pd->cc_line_level = level;
    pd_cc_line_change(pd, line);
    if (line != 0) pd_send_hard_reset(pd);
    pd->port->set_cc_detect(pd->port_context, false);
    toka_check(toka_timer_start(pd->cc_poll_timer, kCcPollMs) == TokaStatusOk);
    pd->req_voltage = kSafeVoltage;
    pd->req_current = 0;
    pd->started = true;
}

// ---- Received messages -----------------------------------------------------------------

void pd_on_source_caps(PowerUsbPd* pd, const uint8_t* data, uint8_t objects) {
    // Entries are packed while positions are kept: if the second of three objects is not accepted,
    // slots 0 and 1 hold the objects at positions 1 and 3. A request needs that position, not the
    // slot.
    pd_lock(pd);
    pd->caps.cap_number = 0;
    for (uint8_t i = 0; i < objects; i++) {
        if (pd_pdo_parse(pd_get32(data + 2 + 4 * i), i + 1, &pd->caps.cap[pd->caps.cap_number])) {
            pd->caps.cap_number++;
        }
    }
    pd_unlock(pd);
    pd->upgrade_asked = false;
    // Every new list is answered with 5 V at the full current of that entry, even when a higher
    // contract was in force. A higher voltage needs a separate call afterwards.
    pd_request(pd, kSafeVoltage, 0);
}

// The contract takes effect here, not at Accept. The values copied are those pd_restore_contract
// returns to when a later request fails.
void pd_on_ps_rdy(PowerUsbPd* pd) {
    if (!pd->accepted) {
        TOKA_LOG_W(TAG, "PS_RDY without Accept");
        return;
    }
    pd->accepted = false;
    pd->contract_valid = true;
    pd->contract_pps = pd->req_pps;
    pd->contract_cap_id = pd->req_cap_id;
    pd->contract_voltage = pd->req_voltage;
    pd->contract_current = pd->req_current;
    if (pd->pps_keep_alive) {
        pd->pps_keep_alive = false;  // a keep-alive completed: nothing new
        return;
    }
    pd_report(pd, pd->req_voltage, pd->req_current);
}

// One answer settles one request. After a Wait, request_pending is false until the repetition is
// sent, so an Accept arriving in between is logged and dropped.
void pd_on_answer(PowerUsbPd* pd, uint8_t type) {
    if (!pd->request_pending) {
        TOKA_LOG_W(TAG, "Unexpected control msg %u", type);
        return;
    }
    pd->request_pending = false;
    switch (type) {
        case PdMsgAccept:
            pd->accepted = true;
            pd_lock(pd);
            pd->caps.cap_id_current = pd->req_cap_id;
            pd_unlock(pd);
            break;
        case PdMsgReject:
            TOKA_LOG_W(TAG, "Request %lumV rejected", static_cast<unsigned long>(pd->req_voltage));
            pd_mark_refused(pd, pd->req_voltage);
            pd_restore_contract(pd);
            break;
        default:  // Wait
            // The first three Waits raise the count from 0 to 3 and each schedules a repetition;
            // the fourth finds 3 and gives up. A request is therefore sent at most four times.
            if (pd->wait_count < kWaitRetriesMax) {
                pd->wait_count++;
                pd->wait_active = true;
                toka_check(toka_timer_start(pd->wait_timer, kWaitRetryMs) == TokaStatusOk);
            } else {
                TOKA_LOG_W(TAG, "Request %lumV given up after Wait",
                           static_cast<unsigned long>(pd->req_voltage));
                pd_restore_contract(pd);
            }
            break;
    }
}

void pd_msg_parse_sop0(PowerUsbPd* pd, const uint8_t* data, uint8_t size) {
    (void)size;
    const PdHeader h = pd_header_unpack(pd_get16(data));
    if (h.power_role != PdPowerRoleSrc || h.data_role != PdDataRoleDFP) return;
    // Handled before the acknowledgement check, as a GoodCRC is not itself acknowledged. Only the
    // matching id moves tx_msg_id on, and 7 wraps to 0.
    if (!h.extended && h.objects == 0 && h.type == PdMsgGoodCrc) {
        if (h.id == pd->tx_msg_id) pd->tx_msg_id = (pd->tx_msg_id + 1) & 7;
        return;
    }
    // What was not acknowledged was not received.
    if (!pd_is_ack_required(PdOrdSetSOP0, h)) return;
    // A soft reset restarts the source's ids, so its id may equal the last one seen. It must skip
    // the duplicate check or it could be lost as a retry.
    const bool soft_reset = !h.extended && h.objects == 0 && h.type == PdMsgSoftReset;
    if (!soft_reset) {
        if (h.id == pd->rx_msg_id_last) return;  // a retry of a message already taken
        pd->rx_msg_id_last = static_cast<int8_t>(h.id);
    }

    if (h.extended) {
        pd_send_not_supported(pd);
        TOKA_LOG_W(TAG, "Unsupported ext msg %u", h.type);
        return;
    }
    if (h.objects > 0) {
        if (h.type == PdMsgSourceCaps) {
            pd_on_source_caps(pd, data, h.objects);
        } else {
            pd_send_not_supported(pd);
            TOKA_LOG_W(TAG, "Unsupported data msg %u", h.type);
        }
        return;
    }
    switch (h.type) {
        case PdMsgAccept:
        case PdMsgReject:
        case PdMsgWait:
            pd_on_answer(pd, h.type);
            break;
        case PdMsgPsRdy:
            pd_on_ps_rdy(pd);
            break;
        case PdMsgPing:
            break;
        case PdMsgGetSinkCaps: {
            const uint32_t pdos[2] = {PD_SINK_PDO_5V, PD_SINK_PDO_9V};
            pd_transmit(pd, PdMsgSinkCaps, 2, pdos);
            break;
        }
        case PdMsgSoftReset:
            // Cleared before the Accept is sent, which therefore carries id 0. The contract
            // survives a soft reset, but a request under way is abandoned.
            pd->tx_msg_id = 0;
            pd->rx_msg_id_last = kNoMessageId;
            toka_timer_stop(pd->wait_timer);
            pd->wait_active = false;
            pd_restore_contract(pd);
            pd_send_control(pd, PdMsgAccept);
            break;
        default:
            pd_send_not_supported(pd);
            TOKA_LOG_W(TAG, "Unsupported control msg %u", h.type);
            break;
    }
}

// ---- Event processing ----------------------------------------------------------------------

void pd_process(PowerUsbPd* pd, const PdMessage& message) {
    switch (message.event) {
        case PdEventIdCCState:
            pd_on_cc_state(pd, message.cc_state.cc1, message.cc_state.cc2);
            break;
        case PdEventIdRxDone:
            // Messages queued before a detach or a fallback can still arrive here and no longer
            // apply.
            if (pd->cc_line == 0 || pd->passive) break;
            if (message.rx_done.ord_set_type != PdOrdSetSOP0) {
                TOKA_LOG_W(TAG, "Unknown Ordered Set type %u", message.rx_done.ord_set_type);
                break;
            }
            pd_msg_parse_sop0(pd, message.rx_done.data, message.rx_done.size);
            break;
        case PdEventIdRxError:
            TOKA_LOG_W(TAG, "Rx error");
            break;
        case PdEventIdHrst:
            pd_on_hard_reset(pd);
            break;
        case PdEventIdStart:
            pd_on_start(pd);
            break;
        case PdEventIdRequest:
            pd_request(pd, message.request_power.voltage_mv, message.request_power.current_ma);
            break;
        case PdEventIdCCPoll:
        case PdEventIdPpsKeepAlive:
        case PdEventIdWaitRetry:
            break;  // wake-ups: the pending bits say what is due
        default:
            toka_crash("Unknown PD event");
    }
}

void pd_process_pending(PowerUsbPd* pd) {
    // Reads and clears in one step, so a bit set during this run is kept for the next.
    const uint32_t bits = pd->pending.exchange(0);
    // The lost message's levels are gone, so the pins are read afresh. This comes first so that
    // the later steps see the present line: after a detach, cc_line is 0 and the hard reset and
    // keep-alive do nothing.
    if (bits & PendingCcState) {
        uint8_t cc1 = 0, cc2 = 0;
        pd->port->read_cc(pd->port_context, &cc1, &cc2);
        pd->cc_irq_last = static_cast<uint8_t>(cc1 * 4 + cc2);
        pd_on_cc_state(pd, cc1, cc2);
    }
    if (bits & PendingHrst) pd_on_hard_reset(pd);
    if ((bits & PendingCcPoll) && pd->started) pd->port->set_cc_detect(pd->port_context, true);
    if ((bits & PendingKeepAlive) && pd->cc_line != 0 && !pd->passive && pd->req_pps) {
        pd->pps_keep_alive = true;
        // If nothing was sent, the flag must not stay set, or the next real contract would go
        // unreported.
        if (!pd_send_request(pd, pd->req_voltage, pd->req_current)) pd->pps_keep_alive = false;
    }
    if ((bits & PendingWaitRetry) && pd->wait_active) {
        pd->wait_active = false;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
    }
}

// Like the other timer callbacks, it only raises a bit, because the negotiation state may be
// changed by the handler thread alone.
void pd_cc_poll_callback(void* context) {
    pd_raise(static_cast<PowerUsbPd*>(context), PendingCcPoll, PdEventIdCCPoll);
}

void pd_pps_keep_alive_callback(void* context) {
    pd_raise(static_cast<PowerUsbPd*>(context), PendingKeepAlive, PdEventIdPpsKeepAlive);
}

void pd_wait_callback(void* context) {
    pd_raise(static_cast<PowerUsbPd*>(context), PendingWaitRetry, PdEventIdWaitRetry);
}

bool pd_on_own_thread(PowerUsbPd* pd) { return toka_thread_get_current_id() == pd->thread; }

}  // namespace

// ---- Public interface ------------------------------------------------------------------------

PowerUsbPd* power_usb_pd_alloc(TokaMessageQueue** pd_queue, const PowerUsbPdPort* port,
                               void* port_context, PowerUsbPdReport report, void* report_context) {
    toka_check(pd_queue != nullptr && port != nullptr);
    void* memory = calloc(1, sizeof(PowerUsbPd));
    // Constructs the object in the allocated memory, which the atomic member needs; zeroed bytes
    // alone are not a constructed object.
    auto* pd = new (memory) PowerUsbPd{};
    pd->message_queue = toka_message_queue_alloc(kQueueSlots, sizeof(PdMessage));
    pd->cc_poll_timer = toka_timer_alloc(pd_cc_poll_callback, TokaTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = toka_timer_alloc(pd_pps_keep_alive_callback, TokaTimerTypeOnce, pd);
    pd->wait_timer = toka_timer_alloc(pd_wait_callback, TokaTimerTypeOnce, pd);
    // Starts at 1 because the transmitter is free, while hrst_done_sem starts at 0 because no
    // reset has completed.
    pd->tx_idle_sem = toka_semaphore_alloc(1, 1);
    pd->hrst_done_sem = toka_semaphore_alloc(1, 0);
    pd->cap_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    pd->port = port;
    pd->port_context = port_context;
    pd->report = report;
    pd->report_context = report_context;
    pd->thread = toka_thread_get_current_id();
    pd->rx_msg_id_last = kNoMessageId;
    pd->src_rev_id = PdRevision30;
    pd->req_voltage = kSafeVoltage;
    pd->caps.passive_mode_current = PdCClineCurrentUsb500ma;
    *pd_queue = pd->message_queue;
    return pd;
}

// Other threads wait for queue room. The owning thread cannot, so it runs the start directly when
// the queue is full.
void power_usb_pd_start(PowerUsbPd* pd) {
    toka_check(pd != nullptr);
    PdMessage message{};
    message.event = PdEventIdStart;
    if (pd_on_own_thread(pd)) {
        // Never wait on the queue that only this thread empties.
        if (toka_message_queue_put(pd->message_queue, &message, 0) != TokaStatusOk) {
            pd_on_start(pd);
        }
        return;
    }
    toka_check(toka_message_queue_put(pd->message_queue, &message, TokaWaitForever) ==
               TokaStatusOk);
}

// Returns no result: success shows later through the report callback. On the owning thread the
// request goes out at once; other threads queue it and may block until there is room.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    toka_check(pd != nullptr);
    if (pd_on_own_thread(pd)) {
        pd_request(pd, voltage_mv, current_ma);
        return;
    }
    PdMessage message{};
    message.event = PdEventIdRequest;
    message.request_power.voltage_mv = voltage_mv;
    message.request_power.current_ma = current_ma;
    toka_check(toka_message_queue_put(pd->message_queue, &message, TokaWaitForever) ==
               TokaStatusOk);
}

// Tries a higher voltage at most once per capability list, and only on the owning thread because
// it reads unlocked state. With 5000 and 9000 mV fixed entries, 9000 is requested; 12000 returns
// false and leaves the attempt unused.
bool power_usb_pd_request_upgrade(PowerUsbPd* pd, uint32_t voltage_mv) {
    toka_check(pd != nullptr);
    toka_check(pd_on_own_thread(pd));
    if (pd->cc_line == 0 || pd->passive || pd->upgrade_asked) return false;
    pd_lock(pd);
    const uint8_t count = pd->caps.cap_number;
    bool offered = false;
    for (uint8_t i = 0; i < count; i++) {
        const PowerUsbPdCap& cap = pd->caps.cap[i];
        if (cap.is_fixed ? cap.voltage_max == voltage_mv
                         : cap.voltage_min <= voltage_mv && voltage_mv <= cap.voltage_max) {
            offered = true;
        }
    }
    // Released before pd_request, which takes the same non-recursive mutex again.
    pd_unlock(pd);
    if (count < 2 || !offered || pd_is_refused(pd, voltage_mv)) return false;
    pd->upgrade_asked = true;
    return pd_request(pd, voltage_mv, 0);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    toka_check(pd != nullptr && caps != nullptr);
    pd_lock(pd);
    *caps = pd->caps;
    pd_unlock(pd);
}

void power_usb_pd_msg_handler(void* object, void* context) {
    (void)object;
    auto* pd = static_cast<PowerUsbPd*>(context);
    toka_check(pd != nullptr);
    PdMessage message;
    // The get does not wait and must succeed, so the handler may run only when the queue holds a
    // message.
    toka_check(toka_message_queue_get(pd->message_queue, &message, 0) == TokaStatusOk);
    pd_process(pd, message);
    pd_process_pending(pd);
}

// ---- Interrupt side --------------------------------------------------------------------------

void power_usb_pd_port_cc_event(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    // With levels from 0 to 3 each pair gets its own number: cc1 = 2 and cc2 = 0 give 8, the
    // reverse gives 2. The initial 0 stands for both pins open.
    const uint8_t state = static_cast<uint8_t>(cc1 * 4 + cc2);
    if (state == pd->cc_irq_last) return;
    pd->cc_irq_last = state;
    PdMessage message{};
    message.event = PdEventIdCCState;
    message.cc_state.cc1 = cc1;
    message.cc_state.cc2 = cc2;
    pd_isr_put(pd, message, PendingCcState);
}

// Runs in the interrupt. The message is queued before the GoodCRC goes out, so nothing is
// acknowledged that the thread will not see. If the GoodCRC cannot be sent, the source's retry is
// queued as well and pd_msg_parse_sop0 drops it by its id.
void power_usb_pd_port_rx(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data, size_t size) {
    // A message whose size disagrees with its header is dropped unacknowledged.
    if (!pd_size_matches(data, size)) {
        power_usb_pd_port_rx_error(pd);
        return;
    }
    const PdHeader header = pd_header_unpack(pd_get16(data));
    PdMessage message{};
    message.event = PdEventIdRxDone;
    message.rx_done.ord_set_type = ord_set;
    message.rx_done.size = static_cast<uint8_t>(size);
    memcpy(message.rx_done.data, data, size);
    // A message that finds no room is not acknowledged: the source retries.
    if (toka_message_queue_put(pd->message_queue, &message, 0) != TokaStatusOk) return;
    if (!pd_is_ack_required(ord_set, header)) return;
    pd->src_rev_id = header.revision;
    // The GoodCRC holds the transmitter too, so that the answer the thread
    // sends next waits for its end instead of colliding with it. A
    // transmitter already busy cannot send it: the source retries.
    if (toka_semaphore_acquire(pd->tx_idle_sem, 0) != TokaStatusOk) return;
    // The GoodCRC repeats the received id, by which the source recognises the message it confirms.
    pd_put16(pd->goodcrc_buf, pd_sink_header(PdMsgGoodCrc, header.revision, header.id, 0));
    pd->tx_pending = true;
    if (!pd->port->transmit(pd->port_context, pd->goodcrc_buf, sizeof(pd->goodcrc_buf))) {
        pd->tx_pending = false;
        (void)toka_semaphore_release(pd->tx_idle_sem);
    }
}

void power_usb_pd_port_rx_error(PowerUsbPd* pd) {
    PdMessage message{};
    message.event = PdEventIdRxError;
    (void)toka_message_queue_put(pd->message_queue, &message, 0);
}

// A hard reset carries no data, so the pending bit replaces a lost message completely.
void power_usb_pd_port_hard_reset(PowerUsbPd* pd) {
    PdMessage message{};
    message.event = PdEventIdHrst;
    pd_isr_put(pd, message, PendingHrst);
}

void power_usb_pd_port_tx_done(PowerUsbPd* pd, PdTxResult result) {
    if (result == PdTxHardResetSent) {
        (void)toka_semaphore_release(pd->hrst_done_sem);
        return;
    }
    // Any result other than a sent hard reset frees the transmitter, whether the message succeeded
    // or not. The flag keeps a completion from releasing it again after pd_tx_restore has done so.
    if (pd->tx_pending) {
        pd->tx_pending = false;
        (void)toka_semaphore_release(pd->tx_idle_sem);
    }
}
