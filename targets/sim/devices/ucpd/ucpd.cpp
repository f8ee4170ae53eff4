/*
 * Firmware register accesses enter through `read` and `write`, and the far end of the cable enters
 * through `cc_levels`, `frame` and `hard_reset`; both sides meet in `flags_`, the receive FIFO and
 * `line_end_`. A transmission runs from `start_tx` through the TXDR writes to `begin_frame`, which
 * may wait for `gap_end_event`, then `put_frame` and `tx_end_event`. A received frame fills the
 * FIFO in `frame` and is closed by `rx_end_event`. Code that changes flags or the FIFO must follow
 * with `update_irq` or `update_requests`, because the interrupt and DMA lines are recomputed from
 * state there.
 */
#include <sim/ucpd/bmc_line.h>
#include <sim/ucpd/ucpd.h>

namespace sim::ucpd {

namespace {

using namespace ll;

// The flags ICR clears (the status bits RXNE, TXIS, RXERR and the levels
// follow the state instead).
constexpr uint32_t kEventFlags =
    UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGSENT | UCPD_SR_TXMSGABT | UCPD_SR_HRSTDISC | UCPD_SR_HRSTSENT |
    UCPD_SR_TXUND | UCPD_SR_RXORDDET | UCPD_SR_RXHRSTDET | UCPD_SR_RXOVR | UCPD_SR_RXMSGEND |
    UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2 | UCPD_SR_FRSEVT;
// From the end of a frame on the line to its message-end flag.
constexpr uint64_t kRxEndCycles = sim_us_to_cycles(1);
// The transmitter keeps the inter-frame gap after the last activity on the
// line, in either direction.
constexpr uint64_t kInterFrameGap = sim_us_to_cycles(25);

}  // namespace

Ucpd::Ucpd(uint32_t base) : base_(base) {
    sim_mmio_map(base_, UCPD_BLOCK_SIZE, read, write, this);
    sim_on_run_start([](void* ctx) { static_cast<Ucpd*>(ctx)->power_on(); }, this);
}

// Both registrations carry a raw `this`, so they have to be withdrawn before the object goes away.
Ucpd::~Ucpd() {
    sim_remove_run_hooks(this);
    sim_mmio_unmap(base_);
}

// The wiring (source, trace, DMA callback) and the levels in `cc_` are left alone; register
// contents, transfer state and counters start over.
void Ucpd::power_on() {
    cfg1_ = cfg2_ = cfg3_ = cr_ = imr_ = flags_ = 0;
    tx_ordset_ = tx_paysz_ = rx_ordset_ = rx_paysz_ = 0;
    // Zero means open, so the first non-zero level an enabled detector sees counts as a change and
    // raises its event.
    flagged_[0] = flagged_[1] = 0;
    rx_fifo_.clear();
    rx_active_ = tx_loading_ = tx_waiting_ = tx_active_ = hrst_active_ = false;
    line_end_ = 0;
    tx_event_ = hrst_event_ = 0;
    tx_bytes_.clear();
    rx_request_ = tx_request_ = false;
    counters_ = UcpdCounters{};
}

// A line that is switched off reads as 0, the same as an open one. Clearing its CCENABLE bit
// therefore looks like a detach to `detect`.
uint8_t Ucpd::vstate(unsigned line) const {
    if ((cfg1_ & UCPD_CFG1_UCPDEN) == 0 || (cr_ & UCPD_CR_ANAMODE) == 0) return 0;
    if ((cr_ & (1u << (UCPD_CR_CCENABLE_POS + line))) == 0) return 0;
    return cc_[line];
}

// Has to run after anything that can alter `vstate`: CFG1, CR or the source's levels. The
// comparison is with the last flagged level, not the previous one, so a line going 3, 0, 3 while
// its detector is off raises nothing when it is turned back on, whereas 3 to 0 does.
void Ucpd::detect() {
    const uint32_t disabled[2] = {UCPD_CR_CC1TCDIS, UCPD_CR_CC2TCDIS};
    const uint32_t events[2] = {UCPD_SR_TYPECEVT1, UCPD_SR_TYPECEVT2};
    uint32_t raised = 0;
    for (unsigned line = 0; line < 2; line++) {
        if ((cr_ & disabled[line]) != 0 || (cfg1_ & UCPD_CFG1_UCPDEN) == 0) continue;
        const uint8_t level = vstate(line);
        if (level == flagged_[line]) continue;
        flagged_[line] = level;
        raised |= events[line];
    }
    if (raised != 0) set_flags(raised);
}

uint8_t Ucpd::selected_line() const { return (cr_ & UCPD_CR_PHYCCSEL) != 0 ? 2 : 1; }

// `ordset_bit` is relative to the RXORDSETEN field, hence the shift of CFG1. The null test must
// stay ahead of the calls on `source_`.
bool Ucpd::receiving(uint32_t ordset_bit) const {
    return (cfg1_ & UCPD_CFG1_UCPDEN) != 0 && (cr_ & UCPD_CR_PHYRXEN) != 0 &&
           ((cfg1_ >> UCPD_CFG1_RXORDSETEN_POS) & ordset_bit) != 0 && source_ != nullptr &&
           source_->plugged() && source_->profile().cc_pin == selected_line();
}

void Ucpd::set_flags(uint32_t flags) {
    flags_ |= flags;
    update_irq();
}

// The level is worked out afresh from flags, FIFO and mask, so clearing a flag or popping the last
// byte can lower it just as setting one raises it.
void Ucpd::update_irq() {
    uint32_t sr = flags_;
    if (!rx_fifo_.empty()) sr |= UCPD_SR_RXNE;
    sim_irq_set_level(UCPD1_IRQ, (sr & imr_) != 0);
}

// The callback hears changes only, not repeated states. The new state is stored before the call,
// so a callback that reads RXDR and so re-enters here compares against the current value.
void Ucpd::update_requests() {
    const bool rx = !rx_fifo_.empty() && (cfg1_ & UCPD_CFG1_RXDMAEN) != 0;
    const bool tx = tx_loading_ && (cfg1_ & UCPD_CFG1_TXDMAEN) != 0;
    if (rx != rx_request_) {
        rx_request_ = rx;
        if (dma_request_) dma_request_(UCPD1_RX_DMA_REQUEST, rx);
    }
    if (tx != tx_request_) {
        tx_request_ = tx;
        if (dma_request_) dma_request_(UCPD1_TX_DMA_REQUEST, tx);
    }
}

// ---- Registers -------------------------------------------------------------------

uint32_t Ucpd::read(void* ctx, uint32_t offset, uint32_t) {
    auto* m = static_cast<Ucpd*>(ctx);
    switch (offset) {
        case 0x00:
            return m->cfg1_;
        case 0x04:
            return m->cfg2_;
        case 0x08:
            return m->cfg3_;
        case 0x0C:
            return m->cr_;
        case 0x10:
            return m->imr_;
        case 0x14: {
            // RXNE, TXIS and the two line levels are merged in at read time and never stored in
            // `flags_`, so they cannot go stale.
            uint32_t sr = m->flags_;
            if (!m->rx_fifo_.empty()) sr |= UCPD_SR_RXNE;
            if (m->tx_loading_) sr |= UCPD_SR_TXIS;
            sr |= static_cast<uint32_t>(m->vstate(0)) << UCPD_SR_VSTATE_CC1_POS;
            sr |= static_cast<uint32_t>(m->vstate(1)) << UCPD_SR_VSTATE_CC2_POS;
            return sr;
        }
        case 0x1C:
            return m->tx_ordset_;
        case 0x20:
            return m->tx_paysz_;
        case 0x28:
            return m->rx_ordset_;
        case 0x2C:
            return m->rx_paysz_;
        // Reading has a side effect: one byte leaves the FIFO whatever the access width. Taking
        // the last one drops the DMA request and RXNE; an empty FIFO gives 0 and changes nothing.
        case 0x30: {
            if (m->rx_fifo_.empty()) return 0;
            const uint8_t byte = m->rx_fifo_.front();
            m->rx_fifo_.pop_front();
            m->update_requests();
            m->update_irq();
            return byte;
        }
        default:
            return 0;
    }
}

void Ucpd::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* m = static_cast<Ucpd*>(ctx);
    switch (offset) {
        case 0x00:
            m->cfg1_ = value;
            m->detect();
            // The DMA enable bits gate the requests, so setting RXDMAEN with bytes already waiting
            // raises the request at once.
            m->update_requests();
            break;
        case 0x04:
            m->cfg2_ = value;
            break;
        case 0x08:
            m->cfg3_ = value;
            break;
        case 0x0C:
            m->write_cr(value);
            break;
        case 0x10:
            m->imr_ = value;
            m->update_irq();
            break;
        case 0x18:
            // Writing a one clears; the mask keeps a write from touching flags outside
            // `kEventFlags`, such as RXERR.
            m->flags_ &= ~(value & kEventFlags);
            m->update_irq();
            break;
        case 0x1C:
            m->tx_ordset_ = value & 0xFFFFF;
            break;
        case 0x20:
            m->tx_paysz_ = value & 0x3FF;
            break;
        case 0x24:
            if (!m->tx_loading_) {
                m->set_flags(UCPD_SR_TXUND);  // a byte nobody asked for
                break;
            }
            m->tx_bytes_.push_back(static_cast<uint8_t>(value));
            // TX_PAYSZ is compared live after each byte: with 6 set, the sixth write starts the
            // frame. If it is lowered during loading, the next byte ends the loading.
            if (m->tx_bytes_.size() >= m->tx_paysz_) m->begin_frame();
            break;
        default:
            break;
    }
}

void Ucpd::write_cr(uint32_t value) {
    const bool send = (value & UCPD_CR_TXSEND) != 0;
    const bool hrst = (value & UCPD_CR_TXHRST) != 0;
    // Stored before the commands run, so a TXSEND written together with a new PHYCCSEL already
    // uses the new line. When both commands are set, the hard reset wins and the send is dropped.
    cr_ = value & ~(UCPD_CR_TXSEND | UCPD_CR_TXHRST);  // commands, not state
    if (hrst) {
        start_hard_reset();
    } else if (send) {
        start_tx();
    }
    detect();
}

// ---- Transmit --------------------------------------------------------------------

void Ucpd::start_tx() {
    if ((cfg1_ & UCPD_CFG1_UCPDEN) == 0) return;
    // The refusal leaves the transmission under way untouched; only the new request is lost.
    if (tx_loading_ || tx_waiting_ || tx_active_ || hrst_active_) {
        counters_.discarded++;
        set_flags(UCPD_SR_TXMSGDISC);
        return;
    }
    tx_bytes_.clear();
    tx_loading_ = true;
    // With no bytes to load, no TXDR write would come to start the frame, so it starts here.
    if (tx_paysz_ == 0) {
        begin_frame();
        return;
    }
    update_requests();
}

void Ucpd::begin_frame() {
    // Cleared first because `update_requests` derives the transmit request from it.
    tx_loading_ = false;
    update_requests();
    const uint64_t now = sim_now();
    // If the line went quiet at 100 us and the bytes are in at 110 us, the frame waits until 125
    // us. At exactly 125 us it goes out at once.
    if (now < line_end_ + kInterFrameGap) {
        tx_waiting_ = true;
        tx_event_ = sim_event_schedule(line_end_ + kInterFrameGap, gap_end_event, this);
        return;
    }
    put_frame();
}

void Ucpd::gap_end_event(void* ctx) {
    auto* m = static_cast<Ucpd*>(ctx);
    m->tx_waiting_ = false;
    // `put_frame` stores its own end event in the same variable, so this one is cleared before the
    // call.
    m->tx_event_ = 0;
    m->put_frame();
}

void Ucpd::put_frame() {
    const uint64_t now = sim_now();
    // The plain wire time is the default; a source that hears the frame gets a pointer to `end`
    // and may set it.
    uint64_t end = now + sim::usbpd::frame_cycles(tx_bytes_.size());
    // A frame that is not heard skips the source but still occupies the line and finishes with
    // TXMSGSENT.
    const bool heard = source_ != nullptr && source_->plugged() &&
                       source_->profile().cc_pin == selected_line() &&
                       tx_ordset_ == UCPD_ORDSET_SOP;
    if (heard && !source_->sink_transmit(tx_bytes_.data(), tx_bytes_.size(), &end)) {
        counters_.discarded++;
        set_flags(UCPD_SR_TXMSGDISC);
        return;
    }
    // Drawn only after the source has accepted, so a discarded frame leaves no waveform.
    if (trace_ != nullptr) {
        bmc_frame(*trace_, sim::trace::cycle_ps(now), tx_bytes_.data(), tx_bytes_.size());
    }
    tx_active_ = true;
    line_end_ = end;
    tx_event_ = sim_event_schedule(end, tx_end_event, this);
}

void Ucpd::tx_end_event(void* ctx) {
    auto* m = static_cast<Ucpd*>(ctx);
    m->tx_active_ = false;
    m->tx_event_ = 0;
    m->counters_.frames_sent++;
    m->set_flags(UCPD_SR_TXMSGSENT);
}

// Loading has no event pending, so dropping the request is enough. Waiting and sending share
// `tx_event_`, which is cancelled so that neither the frame nor TXMSGSENT can follow the abort.
// With nothing under way no flag is raised.
void Ucpd::abort_tx() {
    if (tx_loading_) {
        tx_loading_ = false;
        update_requests();
        set_flags(UCPD_SR_TXMSGABT);
    }
    if (tx_active_ || tx_waiting_) {
        sim_event_cancel(tx_event_);
        tx_event_ = 0;
        tx_active_ = tx_waiting_ = false;
        set_flags(UCPD_SR_TXMSGABT);
    }
}

void Ucpd::start_hard_reset() {
    if ((cfg1_ & UCPD_CFG1_UCPDEN) == 0 || hrst_active_) return;
    // The reset takes the line immediately, without the inter-frame gap, so any transmission must
    // be gone first. From here `hrst_active_` turns away TXSEND until HRSTSENT.
    abort_tx();
    const uint64_t now = sim_now();
    uint64_t end = now + sim::usbpd::hard_reset_cycles();
    if (source_ != nullptr && source_->plugged() && source_->profile().cc_pin == selected_line()) {
        source_->sink_hard_reset(&end);
    }
    if (trace_ != nullptr) bmc_hard_reset(*trace_, sim::trace::cycle_ps(now));
    hrst_active_ = true;
    line_end_ = end;
    hrst_event_ = sim_event_schedule(end, hrst_end_event, this);
}

void Ucpd::hrst_end_event(void* ctx) {
    auto* m = static_cast<Ucpd*>(ctx);
    m->hrst_active_ = false;
    m->hrst_event_ = 0;
    m->counters_.hard_resets_sent++;
    m->set_flags(UCPD_SR_HRSTSENT);
}

// ---- The source's side -----------------------------------------------------------

void Ucpd::cc_levels(uint8_t cc1, uint8_t cc2) {
    cc_[0] = cc1;
    cc_[1] = cc2;
    detect();
}

void Ucpd::frame(const uint8_t* data, size_t size) {
    const uint64_t now = sim_now();
    // Recorded before the receive checks, since a frame the receiver ignores still occupies the
    // line and delays the next transmission.
    if (now > line_end_) line_end_ = now;
    if (trace_ != nullptr) {
        // The call comes at the frame's end, so its start is counted back by the wire time.
        const uint64_t start = now - sim::usbpd::frame_cycles(size);
        bmc_frame(*trace_, sim::trace::cycle_ps(start), data, size);
    }
    if (!receiving(UCPD_ORDSETEN_SOP)) return;
    // An earlier message is still open even when its bytes are all taken, until RXMSGEND; a new
    // frame then replaces it and counts as an overrun.
    if (rx_active_ || !rx_fifo_.empty()) {
        counters_.overruns++;
        rx_fifo_.clear();
        set_flags(UCPD_SR_RXOVR);
    }
    rx_fifo_.assign(data, data + size);
    rx_ordset_ = 0;  // SOP
    rx_paysz_ = static_cast<uint32_t>(size);
    rx_active_ = true;
    flags_ &= ~UCPD_SR_RXERR;
    set_flags(UCPD_SR_RXORDDET);
    update_requests();
    sim_event_schedule(now + kRxEndCycles, rx_end_event, this);
}

void Ucpd::rx_end_event(void* ctx) {
    auto* m = static_cast<Ucpd*>(ctx);
    if (!m->rx_active_) return;
    m->rx_active_ = false;
    // Flags are gathered and set together, so RXMSGEND never shows without the error flags that
    // belong to it. A message with leftovers adds one overrun, however many bytes remained.
    uint32_t flags = UCPD_SR_RXMSGEND;
    if (!m->rx_fifo_.empty()) {
        // The receive DMA did not keep up: the message is lost.
        m->counters_.overruns++;
        m->rx_fifo_.clear();
        m->update_requests();
        flags |= UCPD_SR_RXOVR | UCPD_SR_RXERR;
    } else {
        m->counters_.frames_received++;
    }
    m->set_flags(flags);
}

void Ucpd::hard_reset() {
    if (sim_now() > line_end_) line_end_ = sim_now();
    if (trace_ != nullptr) {
        const uint64_t start = sim_now() - sim::usbpd::hard_reset_cycles();
        bmc_hard_reset(*trace_, sim::trace::cycle_ps(start));
    }
    // With Hard Reset reception off, the signalling is still traced and timed, but a transmission
    // under way carries on.
    if (!receiving(UCPD_ORDSETEN_HARD_RESET)) return;
    abort_tx();
    counters_.hard_resets_received++;
    set_flags(UCPD_SR_RXHRSTDET);
}

}  // namespace sim::ucpd
