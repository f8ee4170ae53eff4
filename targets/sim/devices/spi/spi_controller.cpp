#include <sim/rcc/rcc.h>
#include <sim/spi/spi_controller.h>
#include <sim/trace/vcd.h>

#include <algorithm>

namespace sim::spi {

namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kCfg1 = 0x08, kCfg2 = 0x0C, kIer = 0x10, kSr = 0x14,
                   kIfcr = 0x18, kAutocr = 0x1C, kTxdr = 0x20, kRxdr = 0x30, kCrcpoly = 0x40;
constexpr uint32_t kRccCfgr2 = 0x20;
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kPsPerCycle = sim::trace::cycle_ps(1);
constexpr uint32_t kCfg1Reset = 0x00070007u;
constexpr uint32_t kCrcpolyReset = 0x107u;
constexpr unsigned kCsPin = 6;                           // PA6
constexpr unsigned kDcPin = 4;                           // PC4
constexpr uint64_t kFlushSlackPs = 50ull * 1000 * 1000;  // 50 us

uint64_t ahb_divisor(uint32_t hpre) {
    if ((hpre & 0x8u) == 0) return 1;
    static const uint64_t divisors[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return divisors[hpre & 0x7u];
}

uint64_t apb_divisor(uint32_t ppre) { return (ppre & 0x4u) == 0 ? 1 : 2ull << (ppre & 0x3u); }

uint64_t ps_to_cycle_ceil(uint64_t ps) { return (ps + kPsPerCycle - 1) / kPsPerCycle; }

}  // namespace

SpiController::SpiController(const sim::rcc::Rcc& rcc, sim::gpio::GpioBank& gpio, uint32_t base)
    : rcc_(rcc), gpio_(gpio), base_(base) {
    sim_mmio_map(base_, ll::SPI_BLOCK_SIZE, read, write, this);
    sim_mmio_set_stable(base_, [](void* ctx, uint32_t offset, uint32_t) -> uint64_t {
        return offset == kSr ? static_cast<const SpiController*>(ctx)->sr_stable_until() : 0;
    });
    sim_mmio_set_block_write(base_, ll::SPI_BLOCK_SIZE, write_block, this);
    sim_on_run_start([](void* ctx) { static_cast<SpiController*>(ctx)->power_on(); }, this);
    gpio_.add_listener(
        sim::gpio::Port::A, kCsPin,
        [this](uint64_t cycle, bool level, bool) { pin_changed(true, cycle, level); }, this);
    gpio_.add_listener(
        sim::gpio::Port::C, kDcPin,
        [this](uint64_t cycle, bool level, bool) { pin_changed(false, cycle, level); }, this);
    cs_ = gpio_.level(sim::gpio::Port::A, kCsPin);
    dc_ = gpio_.level(sim::gpio::Port::C, kDcPin);
    cfg1_ = kCfg1Reset;
    crcpoly_ = kCrcpolyReset;
}

SpiController::~SpiController() {
    if (event_ != 0) sim_event_cancel(event_);
    gpio_.remove_listeners(this);
    sim_remove_run_hooks(this);
    sim_mmio_set_block_write(base_, ll::SPI_BLOCK_SIZE, nullptr, nullptr);
    sim_mmio_unmap(base_);
}

void SpiController::add_listener(SpiListener listener, const void* owner) {
    listeners_.emplace_back(owner, [listener = std::move(listener)](const SpiRun& run) {
        for (size_t i = 0; i < run.size; ++i) listener(run.byte(i));
    });
}

void SpiController::add_run_listener(SpiRunListener listener, const void* owner) {
    listeners_.emplace_back(owner, std::move(listener));
}

void SpiController::remove_listeners(const void* owner) {
    std::erase_if(listeners_, [owner](const auto& entry) { return entry.first == owner; });
}

void SpiController::power_on() {
    event_ = 0;
    cr1_ = cr2_ = cfg2_ = ier_ = autocr_ = 0;
    cfg1_ = kCfg1Reset;
    crcpoly_ = kCrcpolyReset;
    eot_ = ovr_ = started_ = stalled_ = request_ = false;
    sent_in_transfer_ = 0;
    fifo_.clear();
    line_free_ps_ = 0;
    frames_sent_ = 0;
    cs_ = gpio_.level(sim::gpio::Port::A, kCsPin);
    dc_ = gpio_.level(sim::gpio::Port::C, kDcPin);
}

uint64_t SpiController::kernel_hz() const {
    uint64_t sysclk = rcc_.sysclk_hz();
    if (sysclk == 0) sysclk = 4000000;
    const uint32_t cfgr2 = rcc_.reg(kRccCfgr2);
    return sysclk / ahb_divisor(cfgr2 & 0xFu) / apb_divisor((cfgr2 >> 8) & 0x7u);
}

uint64_t SpiController::bit_ps() const {
    const uint64_t divisor =
        (cfg1_ & ll::SPI_CFG1_BPASS) ? 1 : 2ull << ((cfg1_ & ll::SPI_CFG1_MBR_MASK) >> 28);
    return 1000000000000ull * divisor / kernel_hz();
}

void SpiController::set_stall(bool stall) {
    catch_up();
    stalled_ = stall;
    if (!stall) {
        schedule_waiting(sim::trace::cycle_ps(sim_now()));
        update_request();
    }
}

// Gives times to frames not yet scheduled, back to back from `from_ps`.
void SpiController::schedule_waiting(uint64_t from_ps) {
    if (!started_ || stalled_) return;
    if (fifo_.empty() || fifo_.back().start_ps != kNever) return;
    for (size_t i = 0; i < fifo_.size(); ++i) {
        Frame& frame = fifo_[i];
        if (frame.start_ps != kNever) continue;
        frame.start_ps = std::max(line_free_ps_, from_ps);
        frame.end_ps = frame.start_ps + frame_ps_;
        line_free_ps_ = frame.end_ps;
    }
    flush_later();
}

// Frames that nobody looks at are handed out by an event a little after
// the last one has left (the firmware's next look, or a pin change, hands
// them out sooner), so a steady stream costs few events.
void SpiController::flush_later() {
    if (!fifo_.empty() && fifo_.back().end_ps != kNever) {
        wake_at(fifo_.back().end_ps + kFlushSlackPs);
    }
}

void SpiController::push(uint8_t value, uint64_t now_ps) {
    if (waiting(now_ps) >= ll::SPI1_FIFO_BYTES) return;  // FIFO full: the frame is lost
    if (started_ && !stalled_) {
        const uint64_t start = std::max(line_free_ps_, now_ps);
        line_free_ps_ = start + frame_ps_;
        fifo_.push_back(Frame{value, start, line_free_ps_});
        if (event_ == 0) flush_later();
    } else {
        fifo_.push_back(Frame{value, kNever, kNever});
    }
}

size_t SpiController::waiting(uint64_t now_ps) const {
    size_t n = 0;
    while (n < fifo_.size() && fifo_[fifo_.size() - 1 - n].start_ps > now_ps) n++;
    return n;
}

void SpiController::catch_up() { catch_up(sim::trace::cycle_ps(sim_now())); }

void SpiController::catch_up(uint64_t now_ps) {
    while (!fifo_.empty() && fifo_.front().end_ps <= now_ps) {
        const Frame frame = fifo_.front();
        fifo_.pop_front();
        deliver(frame);
    }
}

void SpiController::deliver(const Frame& frame) {
    const uint8_t mode = static_cast<uint8_t>(((cfg2_ & ll::SPI_CFG2_CPOL) ? 2 : 0) |
                                              ((cfg2_ & ll::SPI_CFG2_CPHA) ? 1 : 0));
    const bool lsb_first = (cfg2_ & ll::SPI_CFG2_LSBFRST) != 0;
    frames_sent_++;
    sent_in_transfer_++;
    const uint32_t tsize = cr2_ & 0xFFFFu;
    if (tsize != 0 && sent_in_transfer_ >= tsize && fifo_.empty()) {
        eot_ = true;
        started_ = false;
        cr1_ &= ~ll::SPI_CR1_CSTART;
    }
    emit(frame, mode, lsb_first);
}

void SpiController::emit(const Frame& frame, uint8_t mode, bool lsb_first) {
    if (trace_ != nullptr) trace_frame(frame, mode, lsb_first);
    emit_run(SpiRun{&frame.value, 1, cs_, dc_, mode, lsb_first, frame.end_ps, 0});
}

void SpiController::emit_run(const SpiRun& run) {
    for (auto& [owner, listener] : listeners_) listener(run);
}

void SpiController::trace_frame(const Frame& frame, uint8_t mode, bool lsb_first) {
    {
        using sim::trace::BusSignal;
        const bool idle = (mode & 2) != 0;
        const bool cpha = (mode & 1) != 0;
        const uint64_t bit = (frame.end_ps - frame.start_ps) / 8;
        uint64_t at = frame.start_ps;
        for (int i = 0; i < 8; ++i) {
            const int shift = lsb_first ? i : 7 - i;
            const bool level = ((frame.value >> shift) & 1u) != 0;
            if (cpha) {
                trace_->change(BusSignal::Sclk, at, !idle);
                trace_->change(BusSignal::Mosi, at, level);
                trace_->change(BusSignal::Sclk, at + bit / 2, idle);
            } else {
                trace_->change(BusSignal::Mosi, at, level);
                trace_->change(BusSignal::Sclk, at + bit / 2, !idle);
                trace_->change(BusSignal::Sclk, at + bit, idle);
            }
            at += bit;
        }
    }
}

uint32_t SpiController::sr() { return sr(sim::trace::cycle_ps(sim_now())); }

uint32_t SpiController::sr(uint64_t now_ps) {
    catch_up(now_ps);
    uint32_t v = 0;
    const size_t packet = ((cfg1_ >> 5) & 0xFu) + 1;
    if ((cr1_ & ll::SPI_CR1_SPE) && waiting(now_ps) + packet <= ll::SPI1_FIFO_BYTES) {
        v |= ll::SPI_SR_TXP;
    }
    if (eot_) v |= ll::SPI_SR_EOT;
    if (ovr_) v |= ll::SPI_SR_OVR;
    if (fifo_.empty()) v |= ll::SPI_SR_TXC;
    return v;
}

// SR changes with time only when a waiting frame starts (room in the FIFO:
// TXP) or the last frame has left (TXC, EOT); frames that have left but are
// not handed out yet read the same as once they are.
uint64_t SpiController::sr_stable_until() const {
    const uint64_t now_ps = sim::trace::cycle_ps(sim_now());
    if (fifo_.empty()) return kNever;
    uint64_t until = kNever;
    const size_t first_waiting = fifo_.size() - waiting(now_ps);
    if (first_waiting < fifo_.size() && fifo_[first_waiting].start_ps != kNever) {
        until = ps_to_cycle_ceil(fifo_[first_waiting].start_ps);
    }
    if (fifo_.back().end_ps != kNever)
        until = std::min(until, ps_to_cycle_ceil(fifo_.back().end_ps));
    return until;
}

void SpiController::update_request() {
    const bool active = (cfg1_ & ll::SPI_CFG1_TXDMAEN) && (sr() & ll::SPI_SR_TXP) != 0;
    if (active != request_) {
        request_ = active;
        if (dma_request_) dma_request_(active);
    }
    if ((cfg1_ & ll::SPI_CFG1_TXDMAEN) && !request_ && !stalled_) {
        // Wake when a packet's worth of room is free again.
        const size_t packet = ((cfg1_ >> 5) & 0xFu) + 1;
        const uint64_t now_ps = sim::trace::cycle_ps(sim_now());
        const size_t wait = waiting(now_ps);
        if (wait + packet > ll::SPI1_FIFO_BYTES) {
            const size_t index = fifo_.size() - wait + (wait + packet - ll::SPI1_FIFO_BYTES - 1);
            if (index < fifo_.size() && fifo_[index].start_ps != kNever) {
                wake_at(fifo_[index].start_ps + 1);
            }
        }
    }
}

void SpiController::wake_at(uint64_t ps) {
    const uint64_t cycle = ps_to_cycle_ceil(ps);
    if (event_ != 0) {
        if (event_cycle_ <= cycle) return;
        sim_event_cancel(event_);
    }
    event_cycle_ = cycle;
    event_ = sim_event_schedule(cycle, on_event, this);
}

void SpiController::on_event(void* ctx) {
    auto* self = static_cast<SpiController*>(ctx);
    self->event_ = 0;
    self->catch_up();
    self->flush_later();
    self->update_request();
}

void SpiController::pin_changed(bool is_cs, uint64_t cycle, bool level) {
    catch_up();
    if (is_cs) {
        cs_ = level;
    } else {
        dc_ = level;
    }
    if (trace_ != nullptr) {
        trace_->change(is_cs ? sim::trace::BusSignal::Cs : sim::trace::BusSignal::Dc,
                       sim::trace::cycle_ps(cycle), level);
    }
}

uint32_t SpiController::read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<SpiController*>(ctx);
    switch (offset & ~3u) {
        case kCr1:
            return self->cr1_;
        case kCr2:
            return self->cr2_;
        case kCfg1:
            return self->cfg1_;
        case kCfg2:
            return self->cfg2_;
        case kIer:
            return self->ier_;
        case kSr:
            return self->sr();
        case kAutocr:
            return self->autocr_;
        case kRxdr:
            return 0;
        case kCrcpoly:
            return self->crcpoly_;
        default:
            return 0;
    }
}

void SpiController::write_txdr(uint32_t value, uint32_t bytes, uint64_t now_ps) {
    if ((cr1_ & ll::SPI_CR1_SPE) == 0) return;
    catch_up(now_ps);
    // 8-bit frames: a wider access queues one frame per byte.
    for (uint32_t i = 0; i < bytes; ++i) push(static_cast<uint8_t>(value >> (8 * i)), now_ps);
    update_request();
}

// The transmit loop's run of status reads and data writes, each at the cycle
// the loop makes it: the same calls as the register accesses, in order.
size_t SpiController::write_block(void* ctx, const SimBlockWrite& block) {
    auto* self = static_cast<SpiController*>(ctx);
    // A DMA request would change with the writes: left to the loop.
    if (block.status_offset != kSr || block.data_offset != kTxdr ||
        (self->cfg1_ & ll::SPI_CFG1_TXDMAEN) != 0) {
        return 0;
    }
    if (self->started_ && !self->stalled_ && (self->cr1_ & ll::SPI_CR1_SPE) != 0 &&
        (self->cr2_ & 0xFFFFu) == 0) {
        return self->stream(block);
    }
    size_t taken = 0;
    for (; taken < block.size; ++taken) {
        const uint64_t read_at = block.start + 2 * SIM_ACCESS_CYCLES * taken;
        uint64_t horizon = block.horizon;
        if (self->event_ != 0 && self->event_cycle_ < horizon) horizon = self->event_cycle_;
        if (read_at + SIM_ACCESS_CYCLES >= horizon) break;
        if (!block.ready(block.ready_ctx, self->sr(sim::trace::cycle_ps(read_at)))) break;
        self->write_txdr(block.bytes[taken], 1, sim::trace::cycle_ps(read_at + SIM_ACCESS_CYCLES));
    }
    return taken;
}

// write_block while a transfer without an end runs: the same reads and writes
// with what cannot change inside the run (configuration, EOT and OVR, every
// frame already timed) taken once.
size_t SpiController::stream(const SimBlockWrite& block) {
    constexpr uint64_t kAccessPs = sim::trace::cycle_ps(SIM_ACCESS_CYCLES);
    constexpr uint64_t kLoopPs = 2 * kAccessPs;
    const uint8_t mode = static_cast<uint8_t>(((cfg2_ & ll::SPI_CFG2_CPOL) ? 2 : 0) |
                                              ((cfg2_ & ll::SPI_CFG2_CPHA) ? 1 : 0));
    const bool lsb_first = (cfg2_ & ll::SPI_CFG2_LSBFRST) != 0;
    const size_t packet = ((cfg1_ >> 5) & 0xFu) + 1;
    const uint32_t flags = (eot_ ? ll::SPI_SR_EOT : 0u) | (ovr_ ? ll::SPI_SR_OVR : 0u);
    // Frames that have left by `ps`, to the listeners (the pins hold
    // inside the run).
    const auto hand_out = [&](uint64_t ps) {
        while (!fifo_.empty() && fifo_.front().end_ps <= ps) {
            const Frame frame = fifo_.front();
            fifo_.pop_front();
            frames_sent_++;
            sent_in_transfer_++;
            emit(frame, mode, lsb_first);
        }
    };
    size_t taken = 0;
    uint64_t read_at = block.start;
    for (; taken < block.size; ++taken, read_at += 2 * SIM_ACCESS_CYCLES) {
        uint64_t horizon = block.horizon;
        if (event_ != 0 && event_cycle_ < horizon) horizon = event_cycle_;
        if (read_at + SIM_ACCESS_CYCLES >= horizon) break;
        const uint64_t read_ps = sim::trace::cycle_ps(read_at);
        hand_out(read_ps);
        uint32_t sr = flags;
        if (waiting(read_ps) + packet <= ll::SPI1_FIFO_BYTES) sr |= ll::SPI_SR_TXP;
        if (fifo_.empty()) sr |= ll::SPI_SR_TXC;
        if (!block.ready(block.ready_ctx, sr)) break;
        const uint64_t write_ps = read_ps + kAccessPs;
        hand_out(write_ps);
        if (waiting(write_ps) >= ll::SPI1_FIFO_BYTES) continue;  // FIFO full: the frame is lost
        const uint64_t start = std::max(line_free_ps_, write_ps);
        line_free_ps_ = start + frame_ps_;
        fifo_.push_back(Frame{block.bytes[taken], start, line_free_ps_});
        if (event_ == 0) flush_later();
        // The frame went out at once and the line is as fast as the loop:
        // every later byte meets the same status, so the rest of the run has
        // a closed form.
        if (start == write_ps && frame_ps_ <= kLoopPs) {
            const size_t end = steady_run(block, taken + 1, flags, mode, lsb_first);
            if (end > taken + 1) return end;
        }
    }
    return taken;
}

// Bytes `next`.. of a stream in which byte `next - 1` was just written and
// started at once, the FIFO holding only it: with frames no longer than an
// iteration of the loop, each later byte is read as room and the FIFO
// emptied or not by the same margin, and leaves one loop period after the
// one before. Takes them up to the block's end or horizon; gives the end
// (`next` when none is taken).
size_t SpiController::steady_run(const SimBlockWrite& block, size_t next, uint32_t flags,
                                 uint8_t mode, bool lsb_first) {
    constexpr uint64_t kAccessPs = sim::trace::cycle_ps(SIM_ACCESS_CYCLES);
    constexpr uint64_t kLoopPs = 2 * kAccessPs;
    constexpr uint64_t kLoopCycles = 2 * SIM_ACCESS_CYCLES;
    const size_t packet = ((cfg1_ >> 5) & 0xFu) + 1;
    uint32_t sr = flags;
    if (packet <= ll::SPI1_FIFO_BYTES) sr |= ll::SPI_SR_TXP;
    if (frame_ps_ + kAccessPs <= kLoopPs) sr |= ll::SPI_SR_TXC;
    if (next >= block.size || !block.ready(block.ready_ctx, sr)) return next;
    uint64_t horizon = block.horizon;
    if (event_ != 0 && event_cycle_ < horizon) horizon = event_cycle_;
    // Byte k is taken while its read leaves room for its checkpoint:
    // start + k * kLoopCycles + SIM_ACCESS_CYCLES < horizon.
    size_t end = 0;
    if (horizon > block.start + SIM_ACCESS_CYCLES) {
        end = static_cast<size_t>(std::min<uint64_t>(
            block.size,
            (horizon - block.start - SIM_ACCESS_CYCLES + kLoopCycles - 1) / kLoopCycles));
    }
    if (end <= next) return next;
    // Every frame but the last one leaves before the last write: frames
    // next - 1 .. end - 2 to the listeners at once, the last one stays.
    const Frame first = fifo_.front();
    fifo_.pop_front();
    const size_t count = end - next;
    frames_sent_ += count;
    sent_in_transfer_ += static_cast<uint32_t>(count);
    if (trace_ != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            const uint64_t start = first.start_ps + i * kLoopPs;
            trace_frame(Frame{block.bytes[next - 1 + i], start, start + frame_ps_}, mode,
                        lsb_first);
        }
    }
    emit_run(
        SpiRun{block.bytes + next - 1, count, cs_, dc_, mode, lsb_first, first.end_ps, kLoopPs});
    const uint64_t last_start = first.start_ps + count * kLoopPs;
    line_free_ps_ = last_start + frame_ps_;
    fifo_.push_back(Frame{block.bytes[end - 1], last_start, line_free_ps_});
    return end;
}

void SpiController::write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes) {
    auto* self = static_cast<SpiController*>(ctx);
    switch (offset & ~3u) {
        case kCr1: {
            self->catch_up();
            const bool was_on = (self->cr1_ & ll::SPI_CR1_SPE) != 0;
            const bool on = (value & ll::SPI_CR1_SPE) != 0;
            self->cr1_ = value;
            if (was_on && !on) {
                // Disabling drops what has not left yet.
                self->fifo_.clear();
                self->started_ = false;
                self->cr1_ &= ~ll::SPI_CR1_CSTART;
            } else if (on && (value & ll::SPI_CR1_CSTART) && !self->started_ &&
                       (self->cfg2_ & ll::SPI_CFG2_MASTER)) {
                self->started_ = true;
                self->frame_ps_ = self->bit_ps() * ((self->cfg1_ & ll::SPI_CFG1_DSIZE_MASK) + 1);
                self->sent_in_transfer_ = 0;
                self->eot_ = false;
                self->schedule_waiting(sim::trace::cycle_ps(sim_now()));
            }
            if (!on) self->cr1_ &= ~ll::SPI_CR1_CSTART;
            self->update_request();
            break;
        }
        case kCr2:
            self->cr2_ = value;
            break;
        case kCfg1:
            if ((self->cr1_ & ll::SPI_CR1_SPE) == 0) self->cfg1_ = value;
            self->update_request();
            break;
        case kCfg2:
            if ((self->cr1_ & ll::SPI_CR1_SPE) == 0) self->cfg2_ = value;
            break;
        case kIer:
            self->ier_ = value;
            break;
        case kIfcr:
            if (value & ll::SPI_IFCR_EOTC) self->eot_ = false;
            if (value & ll::SPI_IFCR_OVRC) self->ovr_ = false;
            break;
        case kAutocr:
            self->autocr_ = value;
            break;
        case kTxdr:
            self->write_txdr(value, bytes, sim::trace::cycle_ps(sim_now()));
            break;
        case kCrcpoly:
            self->crcpoly_ = value;
            break;
        default:
            break;
    }
}

}  // namespace sim::spi
