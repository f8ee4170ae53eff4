/*
 * Runs the I2C master as a state machine: state_ says what the bus is doing, and at most one
 * scheduled event, with step_ naming its handler, marks the end of the current phase. Register
 * writes start the work; address_done(), write_done() and read_done() then call the attached
 * device, log to the last entry of transfers_ and go on to the next byte or to chunk_done(). From
 * there the transfer waits for the firmware or passes through begin_stop() to stop_done() and
 * Idle. When the firmware is late with TXDR or RXDR no event is pending, and its register access
 * resumes the transfer.
 */
#include <ll/rcc_bits.h>
#include <sim/i2c/i2c_controller.h>
#include <sim/rcc/rcc.h>
#include <sim/trace/vcd.h>

#include <cmath>

namespace sim::i2c {

namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kTimingr = 0x10,
                   kTimeoutr = 0x14, kIsr = 0x18, kIcr = 0x1C, kRxdr = 0x24, kTxdr = 0x28;
constexpr uint32_t kRccCfgr2 = 0x20, kRccCcipr1 = 0xE0;
constexpr double kBitsPerByte = 9;

// AHB prescaler field (HPRE) to its divisor.
uint64_t ahb_divisor(uint32_t hpre) {
    // Codes below 8 leave the clock undivided; above that the low three bits index the table,
    // which has no 32. So 0xB gives index 3, a divisor of 16, and 0xC gives 64.
    if ((hpre & 0x8u) == 0) return 1;
    static const uint64_t divisors[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return divisors[hpre & 0x7u];
}

// Bit 2 turns the divider on and the low two bits pick 2, 4, 8 or 16: 0b101 gives 2 << 1 = 4.
uint64_t apb_divisor(uint32_t ppre) { return (ppre & 0x4u) == 0 ? 1 : 2ull << (ppre & 0x3u); }

}  // namespace

I2cController::I2cController(const sim::rcc::Rcc& rcc, uint32_t base) : rcc_(rcc), base_(base) {
    sim_mmio_map(base_, ll::I2C_BLOCK_SIZE, read, write, this);
    // ISR follows the transfer's state, which changes in events, register
    // writes and the fault calls (made from events or between transfers).
    sim_mmio_set_stable(base_, [](void*, uint32_t offset, uint32_t) -> uint64_t {
        return offset == kIsr ? UINT64_MAX : 0;
    });
    sim_on_run_start([](void* ctx) { static_cast<I2cController*>(ctx)->power_on(); }, this);
}

I2cController::~I2cController() {
    // A pending event carries `this`, so it must not fire after destruction.
    if (event_ != 0) sim_event_cancel(event_);
    sim_remove_run_hooks(this);
    sim_mmio_unmap(base_);
}

void I2cController::attach(uint8_t address, I2cDevice* device) {
    // The mask keeps the index within the 128 entries. A second attach at the same address
    // replaces the first device.
    devices_[address & 0x7Fu] = device;
}

void I2cController::detach(uint8_t address) { devices_[address & 0x7Fu] = nullptr; }

I2cDevice* I2cController::device_at(uint8_t address) const { return devices_[address & 0x7Fu]; }

void I2cController::power_on() {
    event_ = 0;  // events of the last run are gone
    cr1_ = cr2_ = oar1_ = oar2_ = timingr_ = timeoutr_ = 0;
    // TXDR starts empty; were this false, the first write transfer would send txdr_ without
    // waiting for the firmware.
    txe_ = true;
    txis_ = rxne_ = nackf_ = stopf_ = tc_ = tcr_ = false;
    txdr_ = rxdr_ = 0;
    bus_held_ = false;
    state_ = State::Idle;
    step_ = Step::None;
    device_ = nullptr;
    held_byte_ = false;
    transfers_.clear();
}

// Runs when PE goes from 1 to 0. The configuration registers and the transfer log survive; the
// flags and the state machine start over.
void I2cController::reset_controller() {
    if (event_ != 0) sim_event_cancel(event_);
    event_ = 0;
    if (state_ != State::Idle && state_ != State::PendingStart) {
        if (device_ != nullptr) device_->on_stop();
        // An end_cycle of 0 marks an open transfer. During the address phase the new entry has not
        // been pushed yet, so back() is an older, closed one and stays untouched.
        if (!transfers_.empty() && transfers_.back().end_cycle == 0) {
            transfers_.back().end_cycle = sim_now();
        }
        if (trace_ != nullptr) {
            const uint64_t at = sim::trace::cycle_ps(sim_now());
            trace_->change(sim::trace::BusSignal::Scl, at, true);
            trace_->change(sim::trace::BusSignal::Sda, at, true);
        }
    }
    device_ = nullptr;
    state_ = State::Idle;
    step_ = Step::None;
    held_byte_ = false;
    txe_ = true;
    txis_ = rxne_ = nackf_ = stopf_ = tc_ = tcr_ = false;
}

uint64_t I2cController::kernel_hz() const {
    const uint32_t sel = (rcc_.reg(kRccCcipr1) & ll::RCC_CCIPR1_I2C1SEL_MASK) >> 10;
    uint64_t sysclk = rcc_.sysclk_hz();
    // A clock rate of 0 would make bit_cycles() divide by zero.
    if (sysclk == 0) sysclk = 4000000;
    const uint32_t cfgr2 = rcc_.reg(kRccCfgr2);
    switch (sel) {
        case 0:
            // A 160 MHz SYSCLK with HPRE 0 and a PPRE of 0b100 gives 160 / 1 / 2 = 80 MHz.
            return sysclk / ahb_divisor(cfgr2 & 0xFu) / apb_divisor((cfgr2 >> 4) & 0x7u);
        case 1:
            return sysclk;
        case 2:
            return 16000000;
        default:
            return 4000000;
    }
}

double I2cController::bit_cycles() const {
    const uint32_t scll = timingr_ & 0xFFu;
    const uint32_t sclh = (timingr_ >> ll::I2C_TIMINGR_SCLH_POS) & 0xFFu;
    const uint32_t presc = timingr_ >> ll::I2C_TIMINGR_PRESC_POS;
    // TIMINGR 0x10F02A89 has SCLL 0x89, SCLH 0x2A and PRESC 1: (138 + 43) x 2 = 362 kernel clocks,
    // then scaled to CPU cycles.
    const double kernel_clocks = static_cast<double>((scll + 1 + sclh + 1) * (presc + 1));
    return kernel_clocks * static_cast<double>(SIM_CPU_HZ) / static_cast<double>(kernel_hz());
}

uint64_t I2cController::cycles_for_bits(double bits) const {
    // Rounds the whole span once instead of each bit: at 2.3 cycles per bit, nine bits take 21
    // cycles, not 18.
    return static_cast<uint64_t>(std::llround(bits * bit_cycles()));
}

uint32_t I2cController::isr() const {
    uint32_t v = 0;
    if (txe_) v |= ll::I2C_ISR_TXE;
    if (txis_) v |= ll::I2C_ISR_TXIS;
    if (rxne_) v |= ll::I2C_ISR_RXNE;
    if (nackf_) v |= ll::I2C_ISR_NACKF;
    if (stopf_) v |= ll::I2C_ISR_STOPF;
    if (tc_) v |= ll::I2C_ISR_TC;
    if (tcr_) v |= ll::I2C_ISR_TCR;
    // The waiting states count as busy too, including a start that has not reached the wire.
    if (bus_held_ || state_ != State::Idle) v |= ll::I2C_ISR_BUSY;
    return v;
}

// There is room for one pending event. Calling this while another is outstanding would lose that
// one's id and step.
void I2cController::schedule(uint64_t cycles, Step step) {
    step_ = step;
    event_ = sim_event_schedule_in(cycles, on_event, this);
}

void I2cController::on_event(void* ctx) {
    auto* self = static_cast<I2cController*>(ctx);
    // The id and the step are cleared before the handler runs, because the handler may call
    // schedule() for the next phase; clearing them afterwards would wipe out the new event.
    self->event_ = 0;
    const Step step = self->step_;
    self->step_ = Step::None;
    switch (step) {
        case Step::AddressDone:
            self->address_done();
            break;
        case Step::WriteDone:
            self->write_done();
            break;
        case Step::ReadDone:
            self->read_done();
            break;
        case Step::StopDone:
            self->stop_done();
            break;
        case Step::None:
            break;
    }
}

void I2cController::write_cr2(uint32_t value) {
    const bool start = (value & ll::I2C_CR2_START) != 0;
    const bool stop = (value & ll::I2C_CR2_STOP) != 0;
    // START and STOP act once and are not stored, so they read back as 0.
    cr2_ = value & ~(ll::I2C_CR2_START | ll::I2C_CR2_STOP);
    if ((cr1_ & ll::I2C_CR1_PE) == 0) return;
    const uint32_t nbytes = (cr2_ & ll::I2C_CR2_NBYTES_MASK) >> ll::I2C_CR2_NBYTES_POS;
    // From SoftEnd this makes a repeated start: the next address goes out with no stop before it.
    if (start && (state_ == State::Idle || state_ == State::SoftEnd)) {
        tc_ = false;
        begin_start();
    } else if (stop && state_ == State::SoftEnd) {
        tc_ = false;
        begin_stop();
    } else if (state_ == State::Reload) {
        // The next chunk of the same transfer.
        if (!transfers_.empty()) transfers_.back().chunks.push_back(value);
        tcr_ = false;
        // A 300-byte write, for instance, runs 255 bytes with RELOAD set, and then a CR2 write
        // with NBYTES 45 arrives here. Only the count starts again; the device and the log entry
        // stay the same.
        nbytes_ = nbytes;
        count_ = 0;
        if (nbytes_ == 0) {
            chunk_done();
        } else if (read_) {
            start_read_byte();
        } else if (!txe_) {
            // The firmware filled TXDR before it wrote CR2, so the byte can go out without raising
            // TXIS.
            start_write_byte();
        } else {
            txis_ = true;
            state_ = State::WaitTxdr;
        }
    }
}

void I2cController::begin_start() {
    if (bus_held_) {
        // Nothing is decoded yet; set_bus_held(false) calls this method again and cr2_ is read
        // then.
        state_ = State::PendingStart;
        return;
    }
    if (!transfers_.empty() && transfers_.back().end_cycle == 0) {
        transfers_.back().end_cycle = sim_now();  // a repeated start
    }
    // START was stripped from cr2_, so it is put back for the log.
    start_cr2_ = cr2_ | ll::I2C_CR2_START;
    read_ = (cr2_ & ll::I2C_CR2_RD_WRN) != 0;
    // Bits 7 to 1 of SADD hold the address: 0xA0 becomes 0x50.
    address_ = static_cast<uint8_t>((cr2_ & 0xFFu) >> 1);
    nbytes_ = (cr2_ & ll::I2C_CR2_NBYTES_MASK) >> ll::I2C_CR2_NBYTES_POS;
    count_ = 0;
    state_ = State::Address;
    byte_start_ = sim_now();
    // One bit for the start and nine for the address byte; the device is asked for its acknowledge
    // when all ten have passed.
    schedule(cycles_for_bits(1 + kBitsPerByte), Step::AddressDone);
}

void I2cController::address_done() {
    const uint8_t address_byte = static_cast<uint8_t>(address_ << 1 | (read_ ? 1 : 0));
    I2cDevice* device = device_at(address_);
    const bool ack = device != nullptr && device->on_address(read_);
    if (trace_ != nullptr) {
        const uint64_t at = sim::trace::cycle_ps(byte_start_);
        trace_start(at);
        trace_byte(at + sim::trace::cycle_ps(cycles_for_bits(1)), address_byte, ack);
    }
    I2cTransfer transfer;
    transfer.address = address_byte;
    transfer.address_acked = ack;
    transfer.start_cycle = byte_start_;
    transfer.chunks.push_back(start_cr2_);
    // Pushed before the acknowledge is acted on, because the later steps write to
    // transfers_.back().
    transfers_.push_back(std::move(transfer));
    if (!ack) {
        nackf_ = true;
        // With device_ null, stop_done() notifies no device. The stop goes out whatever AUTOEND
        // says.
        device_ = nullptr;
        begin_stop();
        return;
    }
    device_ = device;
    if (nbytes_ == 0) {
        chunk_done();
    } else if (read_) {
        start_read_byte();
    } else if (!txe_) {
        start_write_byte();
    } else {
        txis_ = true;
        state_ = State::WaitTxdr;
    }
}

// Expects a full TXDR and a device that has acknowledged its address. Moving the byte to shift_
// frees TXDR, so the firmware can supply the next one while this one is on the wire.
void I2cController::start_write_byte() {
    shift_ = txdr_;
    txe_ = true;
    // Asks only for bytes of this chunk: with nbytes_ 3, TXIS rises at count_ 0 and 1 but not at
    // 2.
    txis_ = count_ + 1 < nbytes_;
    const uint64_t stretch = device_->stretch_cycles();
    state_ = State::Writing;
    if (stretch == kStretchForever) {
        state_ = State::Stretched;
        // No event is scheduled; step_ tells release_stretch() which phase to finish.
        step_ = Step::WriteDone;
        return;
    }
    // The byte's clocking begins after the stretch, and the trace is drawn from this time.
    byte_start_ = sim_now() + stretch;
    schedule(stretch + cycles_for_bits(kBitsPerByte), Step::WriteDone);
}

void I2cController::write_done() {
    const bool ack = device_->on_write(shift_);
    if (trace_ != nullptr) trace_byte(sim::trace::cycle_ps(byte_start_), shift_, ack);
    transfers_.back().data.push_back(shift_);
    count_++;
    if (!ack) {
        transfers_.back().data_nacked = true;
        nackf_ = true;
        // TXIS may already be up for a following byte that will now not be requested.
        txis_ = false;
        begin_stop();
        return;
    }
    if (count_ < nbytes_) {
        if (!txe_) {
            start_write_byte();
        } else {
            // TXIS has been up since this byte began unless TXDR was filled and flushed again; the
            // next TXDR write restarts sending.
            state_ = State::WaitTxdr;
        }
    } else {
        chunk_done();
    }
}

void I2cController::start_read_byte() {
    const uint64_t stretch = device_->stretch_cycles();
    state_ = State::Reading;
    if (stretch == kStretchForever) {
        state_ = State::Stretched;
        step_ = Step::ReadDone;
        return;
    }
    byte_start_ = sim_now() + stretch;
    schedule(stretch + cycles_for_bits(kBitsPerByte), Step::ReadDone);
}

void I2cController::read_done() {
    shift_ = device_->on_read();
    // Only the last byte of the final chunk gets a NACK. With nbytes_ 2 and no RELOAD, count_ 0 is
    // acknowledged and 1 is not; with RELOAD both are, since more bytes follow.
    const bool ack = !(count_ + 1 == nbytes_ && (cr2_ & ll::I2C_CR2_RELOAD) == 0);
    device_->on_read_ack(ack);
    if (trace_ != nullptr) trace_byte(sim::trace::cycle_ps(byte_start_), shift_, ack);
    transfers_.back().data.push_back(shift_);
    if (rxne_) {
        // RXDR still full: SCL is held until the firmware reads it.
        held_byte_ = true;
        state_ = State::WaitRxdr;
        return;
    }
    deliver_read();
}

// Starts the next byte without waiting for the firmware to read this one. Reading therefore runs
// at most one byte ahead: one in rxdr_ and one held in shift_. count_ moves here and not in
// read_done(), so a held byte is not yet counted.
void I2cController::deliver_read() {
    held_byte_ = false;
    rxdr_ = shift_;
    rxne_ = true;
    count_++;
    if (count_ < nbytes_) {
        start_read_byte();
    } else {
        chunk_done();
    }
}

void I2cController::chunk_done() {
    // RELOAD is tested first and so wins over AUTOEND. With NBYTES 0 this follows the address
    // directly, so AUTOEND then gives an address probe with no data.
    if (cr2_ & ll::I2C_CR2_RELOAD) {
        tcr_ = true;
        state_ = State::Reload;
    } else if (cr2_ & ll::I2C_CR2_AUTOEND) {
        begin_stop();
    } else {
        tc_ = true;
        state_ = State::SoftEnd;
    }
}

void I2cController::begin_stop() {
    state_ = State::Stopping;
    // The stop is traced as it begins, with edges ahead of the current time, whereas address and
    // data bytes are traced once they are complete.
    if (trace_ != nullptr) trace_stop(sim::trace::cycle_ps(sim_now()));
    schedule(cycles_for_bits(1), Step::StopDone);
}

void I2cController::stop_done() {
    stopf_ = true;
    state_ = State::Idle;
    if (device_ != nullptr) device_->on_stop();
    device_ = nullptr;
    if (!transfers_.empty()) {
        transfers_.back().stopped = true;
        transfers_.back().end_cycle = sim_now();
    }
}

// Affects only starts: a transfer already under way continues, but its repeated start would wait.
void I2cController::set_bus_held(bool held) {
    bus_held_ = held;
    if (!held && state_ == State::PendingStart) {
        state_ = State::Idle;
        begin_start();
    }
}

void I2cController::release_stretch() {
    if (state_ != State::Stretched) return;
    // Taken from step_ because the stretched byte never had an event. It now gets its full nine
    // bits, counted from the release.
    const Step step = step_;
    state_ = step == Step::WriteDone ? State::Writing : State::Reading;
    byte_start_ = sim_now();
    schedule(cycles_for_bits(kBitsPerByte), step);
}

// ---- Trace ----------------------------------------------------------------------

void I2cController::trace_start(uint64_t at) {
    const uint64_t bit = sim::trace::cycle_ps(cycles_for_bits(1));
    using sim::trace::BusSignal;
    // SDA is raised first so that it can fall at half a bit while SCL is high, which is the start
    // condition. This also works for a repeated start, where SDA may have been left low.
    trace_->change(BusSignal::Sda, at, true);
    trace_->change(BusSignal::Scl, at + bit / 4, true);
    trace_->change(BusSignal::Sda, at + bit / 2, false);
    trace_->change(BusSignal::Scl, at + 3 * bit / 4, false);
}

uint64_t I2cController::trace_byte(uint64_t at, uint8_t byte, bool ack) {
    const uint64_t bit = sim::trace::cycle_ps(cycles_for_bits(1));
    using sim::trace::BusSignal;
    for (int i = 0; i < 9; ++i) {
        // Eight data bits go out highest first, then the acknowledge slot, where low means ACK.
        // SDA changes a quarter into each bit, while SCL is low, so no edge looks like a start or
        // a stop.
        const bool level = i < 8 ? ((byte >> (7 - i)) & 1u) != 0 : !ack;
        trace_->change(BusSignal::Scl, at, false);
        trace_->change(BusSignal::Sda, at + bit / 4, level);
        trace_->change(BusSignal::Scl, at + bit / 2, true);
        at += bit;
    }
    trace_->change(BusSignal::Scl, at, false);
    return at;
}

void I2cController::trace_stop(uint64_t at) {
    const uint64_t bit = sim::trace::cycle_ps(cycles_for_bits(1));
    using sim::trace::BusSignal;
    trace_->change(BusSignal::Scl, at, false);
    // SDA must be low before SCL rises, so that its rise at half a bit, with SCL high, forms the
    // stop condition.
    trace_->change(BusSignal::Sda, at + bit / 8, false);
    trace_->change(BusSignal::Scl, at + bit / 4, true);
    trace_->change(BusSignal::Sda, at + bit / 2, true);
}

// ---- Registers ------------------------------------------------------------------

uint32_t I2cController::read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<I2cController*>(ctx);
    switch (offset & ~3u) {
        case kCr1:
            return self->cr1_;
        case kCr2:
            return self->cr2_;
        case kOar1:
            return self->oar1_;
        case kOar2:
            return self->oar2_;
        case kTimingr:
            return self->timingr_;
        case kTimeoutr:
            return self->timeoutr_;
        case kIsr:
            return self->isr();
        case kRxdr: {
            // Copied first, because deliver_read() below overwrites rxdr_ with the held byte and
            // sets RXNE again.
            const uint8_t value = self->rxdr_;
            self->rxne_ = false;
            if (self->state_ == State::WaitRxdr && self->held_byte_) self->deliver_read();
            return value;
        }
        case kTxdr:
            return self->txdr_;
        default:
            return 0;
    }
}

void I2cController::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<I2cController*>(ctx);
    switch (offset & ~3u) {
        case kCr1: {
            const bool was_on = (self->cr1_ & ll::I2C_CR1_PE) != 0;
            self->cr1_ = value;
            if (was_on && (value & ll::I2C_CR1_PE) == 0) self->reset_controller();
            break;
        }
        case kCr2:
            self->write_cr2(value);
            break;
        case kOar1:
            self->oar1_ = value;
            break;
        case kOar2:
            self->oar2_ = value;
            break;
        case kTimingr:
            self->timingr_ = value;
            break;
        case kTimeoutr:
            self->timeoutr_ = value;
            break;
        case kIsr:
            if (value & ll::I2C_ISR_TXE) self->txe_ = true;  // flush TXDR
            break;
        case kIcr:
            if (value & ll::I2C_ICR_NACKCF) self->nackf_ = false;
            if (value & ll::I2C_ICR_STOPCF) self->stopf_ = false;
            break;
        case kTxdr:
            // With the controller off the byte is dropped and TXE stays as it was.
            if ((self->cr1_ & ll::I2C_CR1_PE) == 0) break;
            self->txdr_ = static_cast<uint8_t>(value);
            // Both flags fall before start_write_byte(), which sets TXE again as the byte moves
            // on. In any state but WaitTxdr the byte stays in TXDR until a later step picks it up.
            self->txe_ = false;
            self->txis_ = false;
            if (self->state_ == State::WaitTxdr) self->start_write_byte();
            break;
        default:
            break;
    }
}

}  // namespace sim::i2c
