#include <ll/usart.h>
#include <sim/cpu.h>
#include <sim/uart/uart.h>

#include <cmath>

namespace sim::uart {
namespace {

constexpr uint32_t kWindow = 0x400;
constexpr uint32_t kIsr = 0x1C;
constexpr uint32_t kTdr = 0x28;
constexpr size_t kFifoDepth = 8;
constexpr uint32_t kConfigBitsCr1 = ll::USART_CR1_M0 | ll::USART_CR1_M1 | ll::USART_CR1_OVER8 |
                                    ll::USART_CR1_PCE | ll::USART_CR1_PS | ll::USART_CR1_FIFOEN;
constexpr uint32_t kStickyFlags = ll::USART_ISR_PE | ll::USART_ISR_FE | ll::USART_ISR_NE |
                                  ll::USART_ISR_ORE | ll::USART_ISR_IDLE | ll::USART_ISR_ABRE |
                                  ll::USART_ISR_ABRF;
constexpr uint32_t kFallbackBaud = 9600;

UartConfig make(const char* name, uint32_t base, uint32_t irq) {
    UartConfig c;
    c.name = name;
    c.base = base;
    c.irq_line = irq;
    return c;
}

}  // namespace

UartConfig usart1_config() { return make("USART1", ll::USART1_BASE, 61); }
UartConfig usart2_config() { return make("USART2", ll::USART2_BASE, 62); }
UartConfig usart3_config() { return make("USART3", ll::USART3_BASE, 63); }
UartConfig uart4_config() { return make("UART4", ll::UART4_BASE, 64); }
UartConfig uart5_config() { return make("UART5", ll::UART5_BASE, 65); }
UartConfig usart6_config() { return make("USART6", ll::USART6_BASE, 126); }

Uart::Uart(UartConfig config) : config_(config) {
    // Room for a long console up front: growing the record by doubling
    // copies it and touches fresh pages in the middle of a run. Reserved
    // memory is not touched until used.
    transmitted_.reserve(1u << 16);
    power_on();
    sim_mmio_map(config_.base, kWindow, reg_read, reg_write, this);
    // ISR follows the receive side's events and writes, and the transmit
    // side's frames: it holds until the frame on the line ends.
    sim_mmio_set_stable(config_.base, [](void* ctx, uint32_t offset, uint32_t) -> uint64_t {
        if (offset != kIsr) return 0;
        const auto* self = static_cast<const Uart*>(ctx);
        const uint64_t now = sim_now();
        bool busy = false;
        self->fifo_level(now, &busy);
        return busy ? self->frames_[self->started_ - 1].end : UINT64_MAX;
    });
    sim_mmio_set_block_write(config_.base, kWindow, write_block, this);
    sim_on_run_start([](void* ctx) { static_cast<Uart*>(ctx)->power_on(); }, this);
    // The bytes that ended before the run did reach the far end.
    sim_on_run_end([](void* ctx) { static_cast<Uart*>(ctx)->flush(sim_now()); }, this);
}

Uart::~Uart() {
    sim_remove_run_hooks(this);
    sim_mmio_set_block_write(config_.base, kWindow, nullptr, nullptr);
    sim_mmio_unmap(config_.base);
}

void Uart::power_on() {
    // Reset values; events of an earlier run are gone with it.
    cr1_ = cr2_ = cr3_ = brr_ = presc_ = gtpr_ = rtor_ = 0;
    flags_ = 0;
    frames_.clear();
    started_ = 0;
    level_until_ = 0;
    classified_ = quiet_left_ = 0;
    quiet_stop_ = -1;
    quiet_stops_.reset();
    urgent_ = false;
    rx_fifo_.clear();
    rx_queue_.clear();
    rx_busy_ = false;
    tx_event_ = rx_event_ = idle_event_ = 0;
    last_rx_end_ = rx_end_ = tx_line_free_ = 0;
    autobaud_armed_ = false;
    refresh_timing();
}

bool Uart::enabled() const { return (cr1_ & ll::USART_CR1_UE) != 0; }

uint32_t Uart::baud_rate() const { return baud_; }

void Uart::refresh_timing() {
    baud_ = compute_baud_rate();
    const uint32_t word = (cr1_ & ll::USART_CR1_M1) != 0   ? 7
                          : (cr1_ & ll::USART_CR1_M0) != 0 ? 9
                                                           : 8;
    static const uint32_t kStopHalfBits[4] = {2, 1, 4, 3};
    frame_half_bits_ = 2 * (1 + word) + kStopHalfBits[(cr2_ & ll::USART_CR2_STOP_MASK) >> 12];
    frame_cycles_ = compute_frame_cycles(0);
}

uint32_t Uart::compute_baud_rate() const {
    const uint64_t presc = ll::USART_PRESCALERS[presc_ < 11 ? presc_ : 11];
    const uint64_t clock = config_.kernel_clock_hz / presc;
    if ((cr1_ & ll::USART_CR1_OVER8) != 0) {
        const uint64_t div = (brr_ & 0xFFF0u) | ((brr_ & 7u) << 1);
        return div < 16 ? 0 : static_cast<uint32_t>((2 * clock + div / 2) / div);
    }
    return brr_ < 16 ? 0 : static_cast<uint32_t>((clock + brr_ / 2) / brr_);
}

uint32_t Uart::frame_half_bits() const { return frame_half_bits_; }

uint64_t Uart::frame_cycles(uint32_t baud) const {
    return baud == 0 ? frame_cycles_ : compute_frame_cycles(baud);
}

uint64_t Uart::compute_frame_cycles(uint32_t baud) const {
    const uint64_t half_bits = frame_half_bits();
    if (baud == 0 && baud_rate() != 0) {
        // The port's own bit time, exactly as the divider makes it: BRR (x2
        // for 8-times oversampling's encoding) prescaled kernel clocks.
        const uint64_t presc = ll::USART_PRESCALERS[presc_ < 11 ? presc_ : 11];
        const bool over8 = (cr1_ & ll::USART_CR1_OVER8) != 0;
        const uint64_t div = over8 ? ((brr_ & 0xFFF0u) | ((brr_ & 7u) << 1)) : brr_;
        // Kernel clocks per half bit: over16 presc * div / 2, over8 presc * div / 4.
        const uint64_t kernel_per_frame_x4 = half_bits * presc * div * (over8 ? 1 : 2);
        const uint64_t denominator = 4 * config_.kernel_clock_hz;
        return (kernel_per_frame_x4 * SIM_CPU_HZ + denominator - 1) / denominator;
    }
    uint64_t b = baud != 0 ? baud : kFallbackBaud;
    return (half_bits * SIM_CPU_HZ + 2 * b - 1) / (2 * b);
}

uint32_t Uart::brr_for(uint32_t baud) const {
    const uint64_t presc = ll::USART_PRESCALERS[presc_ < 11 ? presc_ : 11];
    const uint64_t clock = config_.kernel_clock_hz / presc;
    if ((cr1_ & ll::USART_CR1_OVER8) != 0) {
        const uint64_t div = (2 * clock + baud / 2) / baud;
        return static_cast<uint32_t>((div & 0xFFF0u) | ((div & 0xFu) >> 1));
    }
    return static_cast<uint32_t>((clock + baud / 2) / baud);
}

uint8_t Uart::sample(uint8_t byte, uint32_t peer_baud, bool* framing_error) const {
    const uint32_t own = baud_rate() != 0 ? baud_rate() : kFallbackBaud;
    const uint32_t word = (frame_half_bits() - 2) / 2 - 1;  // bits between start and stop
    // The peer's line, in its own bit times from the start edge.
    auto line = [&](double t) {
        const long i = static_cast<long>(std::floor(t));
        if (i <= 0) return 0;
        if (i <= 8 && i <= static_cast<long>(word)) return (byte >> (i - 1)) & 1;
        if (i <= static_cast<long>(word)) return 0;
        return 1;
    };
    const double ratio = static_cast<double>(peer_baud) / static_cast<double>(own);
    uint8_t value = 0;
    for (uint32_t k = 1; k <= word && k <= 8; k++) {
        if (line((k + 0.5) * ratio) != 0) value = static_cast<uint8_t>(value | (1u << (k - 1)));
    }
    *framing_error = line((word + 1 + 0.5) * ratio) == 0;
    return value;
}

// Bytes in the transmit FIFO at `now` (the frames not yet started), and
// whether one is on the line.
size_t Uart::fifo_level(uint64_t now, bool* busy) const {
    // Time only moves on: the frames that have started stay started, and
    // nothing changes before the frame on the line ends.
    if (now < level_until_) {
        *busy = true;
        return frames_.size() - started_;
    }
    while (started_ < frames_.size() && frames_[started_].start <= now) started_++;
    *busy = started_ > 0 && frames_[started_ - 1].end > now;
    level_until_ = *busy ? frames_[started_ - 1].end : 0;
    return frames_.size() - started_;
}

uint32_t Uart::isr(uint64_t now) const {
    uint32_t value = flags_;
    bool tx_busy = false;
    const size_t tx_level = fifo_level(now, &tx_busy);
    if (!rx_fifo_.empty()) value |= ll::USART_ISR_RXFNE;
    if (tx_level < kFifoDepth) value |= ll::USART_ISR_TXFNF;
    if (tx_level == 0) value |= ll::USART_ISR_TXFE;
    if (tx_level == 0 && !tx_busy) value |= ll::USART_ISR_TC;
    if (rx_busy_) value |= ll::USART_ISR_BUSY;
    if (enabled() && (cr1_ & ll::USART_CR1_TE) != 0) value |= ll::USART_ISR_TEACK;
    if (enabled() && (cr1_ & ll::USART_CR1_RE) != 0) value |= ll::USART_ISR_REACK;
    return value;
}

void Uart::update_irq() {
    const uint32_t s = isr(sim_now());
    const bool errors = (s & (ll::USART_ISR_FE | ll::USART_ISR_NE | ll::USART_ISR_ORE)) != 0;
    const bool asserted =
        enabled() && (((cr1_ & ll::USART_CR1_RXFNEIE) != 0 &&
                       (s & (ll::USART_ISR_RXFNE | ll::USART_ISR_ORE)) != 0) ||
                      ((cr1_ & ll::USART_CR1_TCIE) != 0 && (s & ll::USART_ISR_TC) != 0) ||
                      ((cr1_ & ll::USART_CR1_TXFNFIE) != 0 && (s & ll::USART_ISR_TXFNF) != 0) ||
                      ((cr1_ & ll::USART_CR1_IDLEIE) != 0 && (s & ll::USART_ISR_IDLE) != 0) ||
                      ((cr1_ & ll::USART_CR1_PEIE) != 0 && (s & ll::USART_ISR_PE) != 0) ||
                      ((cr3_ & ll::USART_CR3_EIE) != 0 && errors));
    sim_irq_set_level(config_.irq_line, asserted);
}

void Uart::disable() {
    // Everything in flight is dropped (the frame on the line is cut off);
    // bytes still coming from the peer are lost on a disabled receiver when
    // they arrive.
    drop_frames_after(sim_now(), true);
    rx_fifo_.clear();
    flags_ = 0;
}

// Drops the frames still in the FIFO and, with `started_too`, the one on the
// line.
void Uart::drop_frames_after(uint64_t now, bool started_too) {
    bool dropped = false, cut = false;
    while (!frames_.empty() &&
           (frames_.back().start > now || (started_too && frames_.back().end > now))) {
        cut = cut || frames_.back().start <= now;
        frames_.pop_back();
        if (started_ > frames_.size()) started_ = frames_.size();
        level_until_ = 0;
        dropped = true;
    }
    if (!dropped) return;
    // The line is free when the frame left on it ends, or now.
    tx_line_free_ = !cut && !frames_.empty() && frames_.back().end > now ? frames_.back().end : now;
    peer_changed();
}

void Uart::push_frame(uint8_t byte, uint64_t now) {
    // Back to back with the previous frame when the FIFO kept the line busy.
    const uint64_t start = tx_line_free_ > now ? tx_line_free_ : now;
    tx_line_free_ = start + frame_cycles();
    frames_.push_back(
        Frame{byte, baud_rate() != 0 ? baud_rate() : kFallbackBaud, start, tx_line_free_});
    if (peer_ != nullptr) classify();
    schedule_tx_event();
}

// Every frame ends at its own instant by an event when a listener or a
// transmit interrupt must see it then; otherwise only the peer's urgent one.
bool Uart::chained() const {
    return !listeners_.empty() || (cr1_ & (ll::USART_CR1_TCIE | ll::USART_CR1_TXFNFIE)) != 0;
}

// Looks for the first byte the peer must see at its instant.
void Uart::classify() {
    while (!urgent_ && classified_ < frames_.size()) {
        const Frame& f = frames_[classified_];
        if (quiet_left_ == 0 || static_cast<int>(f.byte) == quiet_stop_ ||
            quiet_stops_.test(f.byte)) {
            urgent_ = true;
            urgent_at_ = f.end;
            break;
        }
        quiet_left_--;
        classified_++;
    }
}

void Uart::schedule_tx_event() {
    uint64_t at = UINT64_MAX;
    if (chained() && !frames_.empty()) {
        at = frames_.front().end;
    } else if (peer_ != nullptr && urgent_) {
        at = urgent_at_;
    }
    if (tx_event_ != 0 && tx_event_at_ == at) return;
    if (tx_event_ != 0) sim_event_cancel(tx_event_);
    tx_event_ = 0;
    if (at == UINT64_MAX) return;
    tx_event_at_ = at;
    tx_event_ = sim_event_schedule(at, tx_event, this);
}

void Uart::tx_event(void* ctx) {
    auto* self = static_cast<Uart*>(ctx);
    self->tx_event_ = 0;
    self->flush(self->tx_event_at_);
    self->schedule_tx_event();
    self->update_irq();
}

// Hands over every frame that ended by `up_to`: to the log, the listeners
// and the peer.
void Uart::flush(uint64_t up_to) {
    size_t n = 0;
    batch_.clear();
    while (!frames_.empty() && frames_.front().end <= up_to) {
        const Frame f = frames_.front();
        frames_.pop_front();
        if (started_ > 0) started_--;
        n++;
        transmitted_.push_back({f.byte, f.end});
        for (auto& listener : listeners_) listener(f.byte, f.end);
        if (peer_ != nullptr) batch_.push_back(PeerByte{f.byte, f.baud, f.end});
    }
    if (n == 0) return;
    classified_ = classified_ > n ? classified_ - n : 0;
    if (peer_ != nullptr) {
        peer_->take(batch_);
        peer_changed();
    }
}

void Uart::deliver(uint64_t up_to) { flush(up_to); }

void Uart::peer_changed() {
    if (peer_ != nullptr) {
        const LinePeer::Quiet q = peer_->quiet();
        quiet_left_ = q.count;
        quiet_stop_ = q.stop;
        quiet_stops_ = q.stops;
        classified_ = 0;
        urgent_ = false;
        classify();
    }
    if (sim_board_running()) schedule_tx_event();
}

void Uart::set_peer(LinePeer* peer) {
    peer_ = peer;
    peer_changed();
}

void Uart::add_listener(ByteListener listener) { listeners_.push_back(std::move(listener)); }

const std::vector<LineByte>& Uart::transmitted() const {
    // Frames that ended but were held have ended all the same (handing them
    // to the peer now is as late as it allows).
    const_cast<Uart*>(this)->flush(sim_now());
    return transmitted_;
}

std::string Uart::transmitted_text() const {
    std::string text;
    for (const LineByte& b : transmitted()) text.push_back(static_cast<char>(b.byte));
    return text;
}

void Uart::send(const uint8_t* data, size_t size, uint32_t peer_baud) {
    for (size_t i = 0; i < size; i++) rx_queue_.push_back({data[i], peer_baud});
    start_rx(sim_now());
}

void Uart::send(const std::string& text, uint32_t peer_baud) {
    send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), peer_baud);
}

void Uart::start_rx(uint64_t earliest) {
    if (rx_busy_ || rx_queue_.empty()) return;
    rx_current_ = rx_queue_.front();
    rx_queue_.pop_front();
    if (rx_current_.peer_baud == 0) {
        rx_current_.peer_baud = baud_rate() != 0 ? baud_rate() : kFallbackBaud;
    }
    rx_busy_ = true;
    const uint64_t start = last_rx_end_ > earliest ? last_rx_end_ : earliest;
    rx_end_ = start + frame_cycles(rx_current_.peer_baud);
    rx_event_ = sim_event_schedule(rx_end_, rx_done, this);
}

void Uart::rx_done(void* ctx) {
    auto* self = static_cast<Uart*>(ctx);
    const uint64_t now = self->rx_end_;
    self->rx_busy_ = false;
    self->last_rx_end_ = now;
    const Pending byte = self->rx_current_;
    if (self->enabled() && (self->cr1_ & ll::USART_CR1_RE) != 0) {
        uint8_t value = byte.byte;
        bool framing_error = false;
        if (self->autobaud_armed_) {
            self->autobaud_armed_ = false;
            static const uint8_t kMask[4] = {0x01, 0x03, 0xFF, 0xFF};
            static const uint8_t kPattern[4] = {0x01, 0x01, 0x7F, 0x55};
            const uint32_t mode = (self->cr2_ & ll::USART_CR2_ABRMOD_MASK) >> 21;
            if ((byte.byte & kMask[mode]) == kPattern[mode]) {
                self->brr_ = self->brr_for(byte.peer_baud);
                self->refresh_timing();
                self->flags_ |= ll::USART_ISR_ABRF;
            } else {
                self->flags_ |= ll::USART_ISR_ABRF | ll::USART_ISR_ABRE;
                value = self->sample(byte.byte, byte.peer_baud, &framing_error);
            }
        } else {
            value = self->sample(byte.byte, byte.peer_baud, &framing_error);
        }
        if (framing_error) {
            self->flags_ |= ll::USART_ISR_FE;
            self->framing_errors_++;
        }
        if (self->rx_fifo_.size() >= kFifoDepth) {
            self->flags_ |= ll::USART_ISR_ORE;
            self->overruns_++;
        } else {
            self->rx_fifo_.push_back(value);
            self->received_.push_back({value, now});
        }
        self->idle_event_ = sim_event_schedule_in(self->frame_cycles(), idle_check, self);
    }
    self->start_rx(now);
    self->update_irq();
}

void Uart::idle_check(void* ctx) {
    auto* self = static_cast<Uart*>(ctx);
    // A whole frame time of silence after the last byte.
    if (!self->rx_busy_ && self->enabled() &&
        sim_now() >= self->last_rx_end_ + self->frame_cycles()) {
        self->flags_ |= ll::USART_ISR_IDLE;
        self->update_irq();
    }
}

uint32_t Uart::reg_read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<Uart*>(ctx);
    switch (offset) {
        case 0x00:
            return self->cr1_;
        case 0x04:
            return self->cr2_;
        case 0x08:
            return self->cr3_;
        case 0x0C:
            return self->brr_;
        case 0x10:
            return self->gtpr_;
        case 0x14:
            return self->rtor_;
        case kIsr:
            return self->isr(sim_now());
        case 0x24: {
            if (self->rx_fifo_.empty()) return 0;
            const uint8_t value = self->rx_fifo_.front();
            self->rx_fifo_.pop_front();
            self->update_irq();
            return value;
        }
        case 0x2C:
            return self->presc_;
        default:
            return 0;
    }
}

void Uart::reg_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Uart*>(ctx);
    const bool was_enabled = self->enabled();
    switch (offset) {
        case 0x00: {
            uint32_t next = value;
            if (was_enabled && (value & ll::USART_CR1_UE) != 0) {
                next = (value & ~kConfigBitsCr1) | (self->cr1_ & kConfigBitsCr1);
            }
            self->cr1_ = next;
            self->refresh_timing();
            if (was_enabled && !self->enabled()) self->disable();
            if (!was_enabled && self->enabled() && (self->cr2_ & ll::USART_CR2_ABREN) != 0) {
                self->autobaud_armed_ = true;
                self->flags_ &= ~(ll::USART_ISR_ABRF | ll::USART_ISR_ABRE);
            }
            // A transmit interrupt enabled or disabled changes which
            // frames need an event.
            self->schedule_tx_event();
            break;
        }
        case 0x04:
            if (!was_enabled) self->cr2_ = value;
            self->refresh_timing();
            break;
        case 0x08:
            self->cr3_ = value;
            break;
        case 0x0C:
            if (!was_enabled) self->brr_ = value & 0xFFFFu;
            self->refresh_timing();
            break;
        case 0x10:
            self->gtpr_ = value;
            break;
        case 0x14:
            self->rtor_ = value;
            break;
        case 0x18:  // RQR
            if ((value & ll::USART_RQR_ABRRQ) != 0 && (self->cr2_ & ll::USART_CR2_ABREN) != 0) {
                self->autobaud_armed_ = true;
                self->flags_ &= ~(ll::USART_ISR_ABRF | ll::USART_ISR_ABRE);
            }
            if ((value & ll::USART_RQR_RXFRQ) != 0) self->rx_fifo_.clear();
            if ((value & ll::USART_RQR_TXFRQ) != 0) self->drop_frames_after(sim_now(), false);
            break;
        case 0x20: {  // ICR
            uint32_t clear = 0;
            if ((value & ll::USART_ICR_PECF) != 0) clear |= ll::USART_ISR_PE;
            if ((value & ll::USART_ICR_FECF) != 0) clear |= ll::USART_ISR_FE;
            if ((value & ll::USART_ICR_NECF) != 0) clear |= ll::USART_ISR_NE;
            if ((value & ll::USART_ICR_ORECF) != 0) clear |= ll::USART_ISR_ORE;
            if ((value & ll::USART_ICR_IDLECF) != 0) clear |= ll::USART_ISR_IDLE;
            self->flags_ &= ~(clear & kStickyFlags);
            break;
        }
        case kTdr:
            if (was_enabled && (self->cr1_ & ll::USART_CR1_TE) != 0) {
                bool busy = false;
                if (self->fifo_level(sim_now(), &busy) < kFifoDepth) {
                    self->push_frame(static_cast<uint8_t>(value), sim_now());
                    if (self->write_listener_) {
                        self->write_listener_(static_cast<uint8_t>(value), sim_now());
                    }
                }
            }
            break;
        case 0x2C:
            if (!was_enabled) self->presc_ = value & 0xFu;
            self->refresh_timing();
            break;
        default:
            break;
    }
    self->update_irq();
}

// The transmit loop's status reads and TDR writes, each at the cycle the
// loop makes it; without a deadline also the reads that wait for room,
// taken in closed form: ISR holds until the frame on the line ends.
size_t Uart::write_block(void* ctx, const SimBlockWrite& block) {
    auto* self = static_cast<Uart*>(ctx);
    // With a listener or a transmit interrupt every frame ends by an event
    // (and the line may change), and a write listener sees each write at its
    // instant: left to the loop, as is a port that drops the writes.
    if (block.status_offset != kIsr || block.data_offset != kTdr || self->chained() ||
        self->write_listener_ || !self->enabled() || (self->cr1_ & ll::USART_CR1_TE) == 0) {
        return 0;
    }
    constexpr uint64_t kAccess = SIM_ACCESS_CYCLES;
    size_t taken = 0;
    uint64_t waits = 0;
    uint64_t read_at = block.start;
    for (; taken < block.size; ++taken) {
        // The peer's byte that must be seen at its instant ends the run.
        uint64_t horizon = block.horizon;
        if (self->tx_event_ != 0 && self->tx_event_at_ < horizon) horizon = self->tx_event_at_;
        uint64_t at = read_at;
        uint64_t waited = 0;
        bool ready = false;
        // fifo_level() moves its cursor to the instants looked at: a byte
        // not taken must leave it where the loop will look next.
        const size_t started = self->started_;
        const uint64_t level_until = self->level_until_;
        while (at + kAccess < horizon) {
            if (block.ready(block.ready_ctx, self->isr(at))) {
                ready = true;
                break;
            }
            // The value holds while the frame on the line does (isr() has
            // just looked at `at`); with the line idle it holds for good.
            if (block.waits == nullptr || self->level_until_ <= at) break;
            const uint64_t reads = (self->level_until_ - at + kAccess - 1) / kAccess;
            at += reads * kAccess;
            waited += reads;
        }
        if (!ready) {
            self->started_ = started;
            self->level_until_ = level_until;
            break;
        }
        const uint64_t write_at = at + kAccess;
        bool busy = false;
        if (self->fifo_level(write_at, &busy) < kFifoDepth) {
            self->push_frame(block.bytes[taken], write_at);
        }
        waits += waited;
        read_at = write_at + kAccess;
    }
    if (block.waits != nullptr) *block.waits += waits;
    return taken;
}

}  // namespace sim::uart
