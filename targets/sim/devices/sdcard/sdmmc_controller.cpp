/*
 * Emulates the SDMMC register block: register writes drive a command path and a data path, and
 * both finish through timed simulator events. A command is put to the card as soon as it is
 * written, but its response and flags are held back until on_command_done, which may then start
 * the data path. From there on_data_step handles one block per event and schedules the next, until
 * finish_data ends the transfer. Both paths meet in flags_, which update_irq combines with the
 * mask to set the interrupt line. An event id of zero means that no event is pending, so each
 * callback clears its id before doing anything else.
 */
#include <ll/sdmmc.h>
#include <sim/cpu.h>
#include <sim/sdcard/sdmmc_controller.h>

#include <algorithm>
#include <cstring>

namespace sim::sdcard {

namespace {

constexpr uint32_t kWindowSize = 0x400;
constexpr uint32_t kCommandBits = 48;
constexpr uint32_t kTurnaroundClocks = 8;
constexpr uint32_t kNoResponseClocks = 64;
constexpr uint32_t kCrcStatusClocks = 8;
// Sets only the thresholds of the status flags. The deques themselves are not capped at it,
// because a whole block passes through them in one step: a 512-byte read block is appended at
// once.
constexpr uint32_t kFifoBytes = 64;

}  // namespace

SdmmcController::SdmmcController(ControllerConfig config) : config_(config) {
    sim_mmio_map(config_.base, kWindowSize, &SdmmcController::mmio_read,
                 &SdmmcController::mmio_write, this);
    // STA follows the state machines and FIFOs, which change in events and writes.
    sim_mmio_set_stable(config_.base, [](void*, uint32_t offset, uint32_t) -> uint64_t {
        // Only the status register is declared stable. Other reads can have effects of their own;
        // a FIFO read, for one, takes bytes out of rx_fifo_.
        return offset == 0x34 ? UINT64_MAX : 0;
    });
    sim_mmio_set_repeat(config_.base, kWindowSize, &SdmmcController::repeat, this);
    sim_on_run_start(&SdmmcController::on_run_start, this);
    power_on_reset();
}

// The events, the run hook and the register mapping all carry this pointer, so each has to be
// withdrawn before the object goes away.
SdmmcController::~SdmmcController() {
    if (command_event_ != 0) sim_event_cancel(command_event_);
    if (data_event_ != 0) sim_event_cancel(data_event_);
    sim_remove_run_hooks(this);
    sim_mmio_set_repeat(config_.base, kWindowSize, nullptr, nullptr);
    sim_mmio_unmap(config_.base);
}

void SdmmcController::on_run_start(void* ctx) {
    auto* self = static_cast<SdmmcController*>(ctx);
    // A new run is a power-on: events of the last run are gone.
    self->command_event_ = 0;
    self->data_event_ = 0;
    self->power_on_reset();
    if (self->card_ != nullptr) self->card_->power_on_reset();
}

// Leaves the inserted card, the counters and the event ids alone; on_run_start drops the ids
// itself before calling this. occupied_until_ has to go back to zero, since occupy() discards
// whatever lies before it and would otherwise swallow the first spans of a new run.
void SdmmcController::power_on_reset() {
    occupied_until_ = 0;
    use_ = Use::Other;
    power_ = clkcr_ = arg_ = cmd_ = respcmd_ = 0;
    std::memset(resp_, 0, sizeof(resp_));
    dtimer_ = dlen_ = dctrl_ = dcount_ = 0;
    flags_ = mask_ = acktime_ = 0;
    idmactrl_ = idmabsize_ = idmabase0_ = idmabase1_ = 0;
    cpsm_active_ = false;
    dpsm_active_ = false;
    pending_data_ = false;
    last_command_at_ = previous_command_at_ = 0;
    last_command_ = last_argument_ = 0;
    last_command_cycles_ = 0;
    rx_fifo_.clear();
    tx_fifo_.clear();
}

// The division truncates, so this is for reporting; clocks_to_cycles works from the divider
// directly. With a 160 MHz kernel clock, CLKDIV 2 gives 40 MHz.
uint64_t SdmmcController::card_clock_hz() const {
    const uint32_t div = clkcr_ & SDMMC_CLKCR_CLKDIV;
    return div == 0 ? config_.kernel_clock_hz : config_.kernel_clock_hz / (2ull * div);
}

// Rounds up, so a nonzero number of clocks never becomes a delay of zero cycles. With CLKDIV 2, 48
// card clocks are 48 * 4 = 192 kernel clocks, which are then scaled to CPU cycles.
uint64_t SdmmcController::clocks_to_cycles(uint64_t clocks) const {
    const uint32_t div = clkcr_ & SDMMC_CLKCR_CLKDIV;
    const uint64_t kernel_clocks = clocks * (div == 0 ? 1ull : 2ull * div);
    return (kernel_clocks * SIM_CPU_HZ + config_.kernel_clock_hz - 1) / config_.kernel_clock_hz;
}

uint32_t SdmmcController::bus_width() const {
    switch (clkcr_ & SDMMC_CLKCR_WIDBUS) {
        case SDMMC_CLKCR_WIDBUS_4:
            return 4;
        case SDMMC_CLKCR_WIDBUS_8:
            return 8;
        default:
            return 1;
    }
}

bool SdmmcController::ddr() const { return (clkcr_ & SDMMC_CLKCR_DDR) != 0; }

// The register field holds the exponent: 9 stands for 512 bytes.
uint32_t SdmmcController::block_size() const {
    return 1u << ((dctrl_ & SDMMC_DCTRL_DBLOCKSIZE) >> SDMMC_DCTRL_DBLOCKSIZE_SHIFT);
}

// 512 bytes on 4 lines take 1024 clocks plus 18 for CRC and framing, 1042 in all. DDR halves only
// the data part, giving 512 + 18 = 530.
uint64_t SdmmcController::block_cycles(uint32_t bytes) const {
    uint64_t data_clocks = uint64_t{bytes} * 8 / bus_width();
    if (ddr()) data_clocks /= 2;
    return clocks_to_cycles(data_clocks + 16 + 2);
}

// The FIFO and state machine bits are worked out on each read instead of being kept in flags_, so
// a write to the clear register cannot remove them. With the 64-byte limit, the receive side
// counts as half full from 32 bytes, and the transmit side as half empty below 32.
uint32_t SdmmcController::status() const {
    uint32_t sta = flags_;
    if (cpsm_active_) sta |= SDMMC_STA_CPSMACT;
    if (dpsm_active_) sta |= SDMMC_STA_DPSMACT;
    if (rx_fifo_.empty()) sta |= SDMMC_STA_RXFIFOE;
    if (rx_fifo_.size() >= kFifoBytes / 2) sta |= SDMMC_STA_RXFIFOHF;
    if (rx_fifo_.size() >= kFifoBytes) sta |= SDMMC_STA_RXFIFOF;
    if (tx_fifo_.empty()) sta |= SDMMC_STA_TXFIFOE;
    if (tx_fifo_.size() < kFifoBytes / 2) sta |= SDMMC_STA_TXFIFOHE;
    if (tx_fifo_.size() >= kFifoBytes) sta |= SDMMC_STA_TXFIFOF;
    return sta;
}

// The line is a level, not a pulse, and is recomputed from scratch. Code that changes flags_,
// mask_, a FIFO or an active bit must end up here, or the line keeps its old state.
void SdmmcController::update_irq() { sim_irq_set_level(config_.irq_line, (status() & mask_) != 0); }

uint32_t SdmmcController::mmio_read(void* ctx, uint32_t offset, uint32_t /*bytes*/) {
    auto* self = static_cast<SdmmcController*>(ctx);
    switch (offset) {
        case 0x00:
            return self->power_;
        case 0x04:
            return self->clkcr_;
        case 0x08:
            return self->arg_;
        case 0x0C:
            return self->cmd_;
        case 0x10:
            return self->respcmd_;
        case 0x14:
        case 0x18:
        case 0x1C:
        case 0x20:
            return self->resp_[(offset - 0x14) / 4];
        case 0x24:
            return self->dtimer_;
        case 0x28:
            return self->dlen_;
        case 0x2C:
            return self->dctrl_;
        case 0x30:
            // Remaining bytes are derived from the progress so far. The clamp matters when the
            // length is no multiple of the block size: 700 bytes in 512-byte blocks end with
            // data_done_ at 1024.
            return self->dlen_ > self->data_done_ ? self->dlen_ - self->data_done_ : 0;
        case 0x34:
            return self->status();
        case 0x3C:
            return self->mask_;
        case 0x40:
            return self->acktime_;
        case 0x50:
            return self->idmactrl_;
        case 0x54:
            return self->idmabsize_;
        case 0x58:
            return self->idmabase0_;
        case 0x5C:
            return self->idmabase1_;
        default:
            if (offset >= 0x80 && offset < 0x100) {
                // FIFO: consecutive bytes of the data stream, first byte lowest.
                uint32_t word = 0;
                // Missing bytes read as zero: with only 0x11 and 0x22 queued, the word is
                // 0x00002211. An empty FIFO gives 0.
                for (int i = 0; i < 4 && !self->rx_fifo_.empty(); ++i) {
                    word |= uint32_t{self->rx_fifo_.front()} << (8 * i);
                    self->rx_fifo_.pop_front();
                }
                // Taking bytes out can drop the FIFO below a threshold whose flag is unmasked, so
                // even a read may lower the interrupt line.
                self->update_irq();
                return word;
            }
            return 0;
    }
}

void SdmmcController::mmio_write(void* ctx, uint32_t offset, uint32_t value, uint32_t /*bytes*/) {
    auto* self = static_cast<SdmmcController*>(ctx);
    switch (offset) {
        case 0x00:
            self->power_ = value & 0x1F;
            if ((value & SDMMC_POWER_PWRCTRL) != SDMMC_POWER_ON) {
                // Power off stops both state machines.
                if (self->command_event_ != 0) sim_event_cancel(self->command_event_);
                self->command_event_ = 0;
                self->cpsm_active_ = false;
                // The transfer ends with DABORT raised, whereas the cancelled command above
                // vanishes without a flag.
                if (self->dpsm_active_) self->abort_data();
            }
            break;
        case 0x04:
            // Delays are computed from this register when an event is scheduled, so a change here
            // affects later spans and leaves pending events where they are.
            self->clkcr_ = value & 0x003FF3FF;
            break;
        case 0x08:
            self->arg_ = value;
            break;
        case 0x0C:
            self->write_cmd(value);
            break;
        case 0x24:
            self->dtimer_ = value;
            break;
        case 0x28:
            self->dlen_ = value & 0x1FFFFFF;
            break;
        case 0x2C:
            if (value & SDMMC_DCTRL_FIFORST) {
                self->rx_fifo_.clear();
                self->tx_fifo_.clear();
            }
            if (self->dpsm_active_ && (value & SDMMC_DCTRL_DTEN) == 0) {
                // Reprogramming the data path drops a transfer still waiting.
                if (self->data_event_ != 0) sim_event_cancel(self->data_event_);
                // finish_data is bypassed on purpose here: this way of stopping raises no DABORT
                // flag.
                self->data_event_ = 0;
                self->dpsm_active_ = false;
            }
            // The FIFO reset bit acts once and is not stored, so it reads back as zero.
            self->dctrl_ = value & ~SDMMC_DCTRL_FIFORST;
            // DTEN starts a transfer directly only while both paths are idle. With a command in
            // flight the bit is merely stored, and a CMDTRANS command starts the data when it
            // completes.
            if ((value & SDMMC_DCTRL_DTEN) && !self->dpsm_active_ && !self->cpsm_active_) {
                self->start_data();
            }
            break;
        case 0x38:
            // Writing a one clears that flag; bits outside the static set are ignored.
            self->flags_ &= ~(value & SDMMC_STATIC_FLAGS);
            break;
        case 0x3C:
            self->mask_ = value;
            break;
        case 0x40:
            self->acktime_ = value;
            break;
        case 0x50:
            self->idmactrl_ = value & 0x7;
            break;
        case 0x54:
            self->idmabsize_ = value;
            break;
        case 0x58:
            self->idmabase0_ = value;
            break;
        case 0x5C:
            self->idmabase1_ = value;
            break;
        default:
            if (offset >= 0x80 && offset < 0x100) {
                // The lowest byte goes first, matching the order in which the read side builds its
                // words.
                for (int i = 0; i < 4; ++i) {
                    self->tx_fifo_.push_back(static_cast<uint8_t>(value >> (8 * i)));
                }
            }
            break;
    }
    // Runs after every register write, since the mask, the flags or the FIFO levels may have
    // changed.
    self->update_irq();
}

// The value is stored even when no command starts. A start needs CPSMEN, power on and no command
// still in flight; otherwise the write has no further effect.
void SdmmcController::write_cmd(uint32_t value) {
    cmd_ = value & 0x1FFFF;
    if ((value & SDMMC_CMD_CPSMEN) == 0) return;
    if ((power_ & SDMMC_POWER_PWRCTRL) != SDMMC_POWER_ON || cpsm_active_) return;
    // The enable bit is taken out of the readable register once the command has been accepted.
    cmd_ &= ~SDMMC_CMD_CPSMEN;
    counters_.commands++;
    const uint8_t index = static_cast<uint8_t>(value & SDMMC_CMD_CMDINDEX);
    const uint32_t wait = value & SDMMC_CMD_WAITRESP;

    // A stop command ends the running transfer before the card sees it, so no further data step
    // can follow the stop.
    if ((value & SDMMC_CMD_CMDSTOP) && dpsm_active_) abort_data();

    Response r;
    // The card acts on the command now, at its start. The firmware sees the outcome only when
    // on_command_done publishes the pending response and flags.
    if (card_ != nullptr) r = card_->command(index, arg_, sim_now_ns());
    pending_response_ = r;

    uint64_t clocks = kCommandBits;
    uint64_t latency_ns = 0;
    // The totals are 48 + 8 = 56 clocks with no response expected, 48 + 64 = 112 for a timeout, 48
    // + 8 + 48 = 104 for a short response and 48 + 8 + 136 = 192 for a long one. The card's
    // latency is added to the last two.
    if (wait == SDMMC_CMD_WAITRESP_NONE) {
        clocks += kTurnaroundClocks;
        pending_flags_ = SDMMC_STA_CMDSENT;
    } else if (r.kind == Response::Kind::None) {
        clocks += kNoResponseClocks;
        pending_flags_ = SDMMC_STA_CTIMEOUT;
    } else {
        const bool long_response = r.kind == Response::Kind::Long;
        clocks += kTurnaroundClocks + (long_response ? 136 : 48);
        latency_ns = card_->config().timing.command_latency_ns;
        const bool want_long = wait == SDMMC_CMD_WAITRESP_LONG;
        const bool check_crc = wait != SDMMC_CMD_WAITRESP_SHORT_NOCRC;
        // R3 carries all ones where the CRC would be.
        const bool no_crc_response = !long_response && r.index == 0x3F;
        // A response of the wrong length counts as a CRC failure. Responses without a usable CRC
        // pass only if the firmware chose the NOCRC wait mode.
        if (want_long != long_response || (check_crc && (!r.crc_valid || no_crc_response))) {
            pending_flags_ = SDMMC_STA_CCRCFAIL;
        } else {
            pending_flags_ = SDMMC_STA_CMDREND;
        }
    }
    pending_data_ = (value & SDMMC_CMD_CMDTRANS) != 0 && wait != SDMMC_CMD_WAITRESP_NONE;
    cpsm_active_ = true;
    const uint64_t command_cycles = clocks_to_cycles(clocks) + sim_ns_to_cycles(latency_ns);
    command_event_ = sim_event_schedule_in(command_cycles, &SdmmcController::on_command_done, this);
    // repeat() uses these two times to tell whether a loop iteration sent exactly one command, so
    // both must move together.
    previous_command_at_ = last_command_at_;
    last_command_at_ = sim_now();
    last_command_ = value;
    last_argument_ = arg_;
    last_command_cycles_ = command_cycles;
    // An unanswered command takes up no card time and leaves the current use_ unchanged.
    if (r.kind != Response::Kind::None) {
        if (index == 17 || index == 18) {
            use_ = Use::Read;
        } else if (index == 24 || index == 25) {
            use_ = Use::Write;
        } else if (index != 12) {
            use_ = Use::Other;  // a stop belongs to the transfer it ends
        }
        // The busy span below starts at the same instant, but occupy() clips it, so only the part
        // that outlasts the command is added.
        occupy(sim_now(), sim_now() + command_cycles);
        occupy_card_busy(sim_now());  // R1b: CMD12 after a write, SWITCH, select
    }
}

// Spans must arrive in order of their start. After 100 to 200, a span from 150 to 260 adds only 60
// cycles, and one that ends by 200 adds nothing.
void SdmmcController::occupy(uint64_t start, uint64_t end) {
    start = std::max(start, occupied_until_);
    if (end <= start) return;
    counters_.card_cycles += end - start;
    if (use_ == Use::Read) counters_.card_read_cycles += end - start;
    if (use_ == Use::Write) counters_.card_write_cycles += end - start;
    occupied_until_ = end;
}

// The card reports its busy end in nanoseconds, so the remaining time is converted and attached to
// the given cycle. A busy end that has passed, or an empty slot, adds nothing.
void SdmmcController::occupy_card_busy(uint64_t at) {
    const uint64_t until_ns = card_ != nullptr ? card_->busy_until_ns() : 0;
    const uint64_t at_ns = sim_cycles_to_ns(at);
    if (until_ns > at_ns) occupy(at, at + sim_ns_to_cycles(until_ns - at_ns));
}

// Lets the simulator skip iterations of a status polling loop. Returns how many further iterations
// have been accounted for here, with zero meaning that none may be skipped.
uint64_t SdmmcController::repeat(void* ctx, const SimRepeat& repeat) {
    auto* self = static_cast<SdmmcController*>(ctx);
    // The iteration sent one status command (CMD13, short response, no data)
    // that has been answered, and the data path is idle.
    const uint32_t cmd = self->last_command_;
    // The two timestamps prove that exactly one command was started since repeat.start: the last
    // one lies inside the iteration and the one before it lies outside.
    if (self->card_ == nullptr || self->cpsm_active_ || self->dpsm_active_ || self->pending_data_ ||
        self->command_event_ != 0 || self->data_event_ != 0 ||
        self->last_command_at_ < repeat.start || self->previous_command_at_ >= repeat.start ||
        (cmd & SDMMC_CMD_CMDINDEX) != 13 ||
        (cmd & SDMMC_CMD_WAITRESP) != SDMMC_CMD_WAITRESP_SHORT ||
        (cmd & (SDMMC_CMD_CMDTRANS | SDMMC_CMD_CMDSTOP)) != 0 ||
        self->pending_flags_ != SDMMC_STA_CMDREND ||
        self->pending_response_.kind != Response::Kind::Short) {
        return 0;
    }
    // Zero means the card cannot promise the same answer again; UINT64_MAX means the answer does
    // not change with time.
    const uint64_t until_ns = self->card_->status_repeats_until_ns(self->last_argument_);
    if (until_ns == 0) return 0;
    // Repeat j sends its command at last + j * period; the card must get it
    // before `until_ns`.
    const uint64_t last = self->last_command_at_;
    const auto answered_alike = [&](uint64_t j) {
        return until_ns == UINT64_MAX || sim_cycles_to_ns(last + j * repeat.period) < until_ns;
    };
    uint64_t n = repeat.iterations;
    if (until_ns != UINT64_MAX) {
        const uint64_t limit_cycle = sim_ns_to_cycles(until_ns);  // first cycle at or past it
        // The division gives an estimate, and the loops after it settle the exact edge. With last
        // 1000, period 300 and limit 2000, n is 3, because the fourth repeat would come at 2200.
        // With period 250 the estimate is 4, but that repeat lands on the limit itself and is
        // dropped, leaving 3.
        n = limit_cycle > last ? std::min(n, (limit_cycle - last) / repeat.period) : 0;
        while (n < repeat.iterations && answered_alike(n + 1)) n++;
        while (n > 0 && !answered_alike(n)) n--;
    }
    // The skipped commands are charged one by one, because the overlap between a command and the
    // card's busy time has to be clipped for each.
    for (uint64_t j = 1; j <= n; j++) {
        const uint64_t at = last + j * repeat.period;
        self->occupy(at, at + self->last_command_cycles_);
        self->occupy_card_busy(at);
    }
    // Must come before the updates below, where n - 1 would wrap around.
    if (n == 0) return 0;
    self->counters_.commands += n;
    self->card_->count_repeated_status(n);
    // Leaves the timestamps as if the commands had really run, so that the next call can judge its
    // own iteration. For n = 1 the old last command becomes the previous one.
    self->previous_command_at_ = last + (n - 1) * repeat.period;
    self->last_command_at_ = last + n * repeat.period;
    return n;
}

void SdmmcController::on_command_done(void* ctx) {
    auto* self = static_cast<SdmmcController*>(ctx);
    self->command_event_ = 0;
    self->cpsm_active_ = false;
    const Response& r = self->pending_response_;
    // A response that failed its check is still copied to the registers. After a timeout or a
    // command without response they keep their old contents.
    if (self->pending_flags_ & (SDMMC_STA_CMDREND | SDMMC_STA_CCRCFAIL)) {
        if (r.kind == Response::Kind::Long) {
            self->respcmd_ = 0x3F;
            for (int i = 0; i < 4; ++i) self->resp_[i] = r.words[i];
            self->resp_[3] &= ~1u;
        } else {
            // A short response replaces only the first response word; the other three stay as they
            // were.
            self->respcmd_ = r.index;
            self->resp_[0] = r.words[0];
        }
    }
    self->flags_ |= self->pending_flags_;
    // The data path starts after the response has ended, so the card's access time is counted from
    // here.
    if (self->pending_data_ && !self->dpsm_active_) {
        self->pending_data_ = false;
        self->start_data();
    }
    self->update_irq();
}

void SdmmcController::start_data() {
    dpsm_active_ = true;
    dctrl_ |= SDMMC_DCTRL_DTEN;
    // The direction is latched for the whole transfer; later writes to the control register do not
    // turn it round.
    data_to_host_ = (dctrl_ & SDMMC_DCTRL_DTDIR) != 0;
    data_done_ = 0;
    first_block_ = true;
    const uint32_t bs = block_size();
    // An empty transfer completes on the spot, without an event or a block.
    if (dlen_ == 0) {
        finish_data(SDMMC_STA_DATAEND);
        return;
    }
    // The first event falls at the end of the first block, once its bits have crossed the bus. An
    // absent card adds no access time here; on_data_step notices it and lets the data timer run.
    if (data_to_host_) {
        const uint64_t access =
            card_ != nullptr && card_->present() ? sim_ns_to_cycles(card_->data_access_ns()) : 0;
        schedule_data_step(access + block_cycles(bs));
    } else {
        // For 512 bytes on 4 lines without DDR this is 2 + 1042 + 8 = 1052 card clocks.
        schedule_data_step(clocks_to_cycles(2) + block_cycles(bs) +
                           clocks_to_cycles(kCrcStatusClocks));
    }
}

// Expects no data event to be pending, because the stored id is overwritten. The whole delay is
// charged as card time when it is scheduled.
void SdmmcController::schedule_data_step(uint64_t delay_cycles) {
    data_event_ = sim_event_schedule_in(delay_cycles, &SdmmcController::on_data_step, this);
    occupy(sim_now(), sim_now() + delay_cycles);
}

// Common end of a transfer, for success, error and abort. A callback must have cleared data_event_
// beforehand, or the event now running would be cancelled here.
void SdmmcController::finish_data(uint32_t flags) {
    if (data_event_ != 0) sim_event_cancel(data_event_);
    data_event_ = 0;
    dpsm_active_ = false;
    dctrl_ &= ~SDMMC_DCTRL_DTEN;
    flags_ |= flags;
    update_irq();
}

void SdmmcController::abort_data() { finish_data(SDMMC_STA_DABORT); }

// The data path stays active meanwhile, so the firmware sees a transfer still in progress. This
// bypasses schedule_data_step, so the wait is not charged as card time.
void SdmmcController::fail_data_after_timeout() {
    // Nothing arrives; the data timer runs out DTIMER card clocks later.
    data_event_ =
        sim_event_schedule_in(clocks_to_cycles(dtimer_), &SdmmcController::on_data_timeout, this);
}

void SdmmcController::on_data_timeout(void* ctx) {
    auto* self = static_cast<SdmmcController*>(ctx);
    self->data_event_ = 0;
    self->finish_data(SDMMC_STA_DTIMEOUT);
}

// Runs when a block's time on the bus is over and moves that block in one go. Each path through it
// either ends the transfer, starts the timeout or schedules the next step.
void SdmmcController::on_data_step(void* ctx) {
    auto* self = static_cast<SdmmcController*>(ctx);
    self->data_event_ = 0;
    Card* card = self->card_;
    const uint32_t bs = self->block_size();
    // A write comes back here after its last block, once the card's busy time has passed, so
    // DATAEND follows the programming. A read ends further down instead.
    if (self->data_done_ >= self->dlen_) {
        self->finish_data(SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND);
        return;
    }
    if (card == nullptr || !card->present()) {
        self->fail_data_after_timeout();
        return;
    }
    // Framing the card and the controller disagree on shows up as CRC errors.
    const bool framing_ok = card->data_unit() == bs && card->bus_width() == self->bus_width() &&
                            card->ddr() == self->ddr();
    const uint64_t now_ns = sim_now_ns();
    const bool idma = (self->idmactrl_ & SDMMC_IDMA_IDMAEN) != 0;
    self->counters_.data_blocks++;
    self->counters_.bus_cycles += self->block_cycles(bs);

    if (self->data_to_host_) {
        // Sized by the card's unit, not the controller's, because read_unit fills the buffer with
        // what the card sends.
        self->block_.resize(card->data_unit());
        const DataResult result = card->read_unit(self->block_.data(), now_ns);
        if (result == DataResult::Timeout || result == DataResult::Absent) {
            self->fail_data_after_timeout();
            return;
        }
        // Has to precede the copies below: they take bs bytes, and the buffer may be shorter when
        // the two sizes differ.
        if (!framing_ok) {
            self->finish_data(SDMMC_STA_DCRCFAIL);
            return;
        }
        if (idma) {
            // Blocks are laid end to end from the first buffer address. A null pointer becomes a
            // DMA transfer error.
            void* dst = sim_bus_pointer(self->idmabase0_ + self->data_done_, bs);
            if (dst == nullptr) {
                self->finish_data(SDMMC_STA_IDMATE);
                return;
            }
            std::memcpy(dst, self->block_.data(), bs);
        } else {
            self->rx_fifo_.insert(self->rx_fifo_.end(), self->block_.begin(),
                                  self->block_.begin() + bs);
        }
        // A block with a bad CRC has already been delivered and is counted before the error is
        // raised.
        self->data_done_ += bs;
        if (result == DataResult::CrcError) {
            self->finish_data(SDMMC_STA_DCRCFAIL);
            return;
        }
        if (self->data_done_ >= self->dlen_) {
            self->finish_data(SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND);
            return;
        }
        self->schedule_data_step(sim_ns_to_cycles(card->data_gap_ns()) + self->block_cycles(bs));
        // No flag was set, but the FIFO level may have crossed a threshold.
        self->update_irq();
        return;
    }

    // Host to card.
    self->block_.resize(bs);
    if (idma) {
        const void* src = sim_bus_pointer(self->idmabase0_ + self->data_done_, bs);
        if (src == nullptr) {
            self->finish_data(SDMMC_STA_IDMATE);
            return;
        }
        std::memcpy(self->block_.data(), src, bs);
    } else {
        // The whole block must be queued by now; with 512-byte blocks, 511 bytes still count as an
        // underrun.
        if (self->tx_fifo_.size() < bs) {
            self->finish_data(SDMMC_STA_TXUNDERR);
            return;
        }
        for (uint32_t i = 0; i < bs; ++i) {
            self->block_[i] = self->tx_fifo_.front();
            self->tx_fifo_.pop_front();
        }
    }
    if (!framing_ok) {
        self->finish_data(SDMMC_STA_DCRCFAIL);
        return;
    }
    const DataResult result = card->write_unit(self->block_.data(), now_ns);
    if (result == DataResult::Timeout || result == DataResult::Absent) {
        self->fail_data_after_timeout();
        return;
    }
    if (result == DataResult::CrcError) {
        self->finish_data(SDMMC_STA_DCRCFAIL);
        return;
    }
    // Only blocks the card accepted are counted, so the remaining count does not move on a failed
    // write.
    self->data_done_ += bs;
    self->occupy_card_busy(sim_now());  // the last block of a single-block write
    uint64_t next = sim_ns_to_cycles(card->write_busy_ns());
    // Another block waits out the busy time before its own bus time. After the last block only the
    // busy time remains, and the next step finishes the transfer.
    if (self->data_done_ < self->dlen_) {
        next += self->clocks_to_cycles(2) + self->block_cycles(bs) +
                self->clocks_to_cycles(kCrcStatusClocks);
    }
    self->schedule_data_step(next);
}

}  // namespace sim::sdcard
