/*
 * Works out which scan line the panel shows, from the firmware's writes to TIM5, TIM8 and SPI2.
 * Enabling TIM5 starts a chain of update events, one a period; each first settles the scan latch
 * of the period that ends, then counts the grayscale pulses, fires the trigger and schedules the
 * next. The latch takes the byte SPI2 has finished shifting and from its code decides whether the
 * scan is on. If the LED chain reports a full frame in the middle of a period, a latch already due
 * is taken first, and latched_ keeps the update from taking it again.
 */
#include "front_panel/panel_scan.h"

#include <ll/spi.h>
#include <ll/tim.h>

#include <cstdio>

namespace sim::front_panel {

namespace {
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                   kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28,
                   kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kCcr4 = 0x40, kBdtr = 0x44;
constexpr uint32_t kSpiCr1 = 0x00, kSpiCfg1 = 0x08, kSpiCfg2 = 0x0C, kSpiSr = 0x14, kSpiTxdr = 0x20;
constexpr uint32_t kSpiKernelDiv = 2;  // MBR n divides by 2^(n+1)
}  // namespace

const std::array<uint8_t, 24> PanelScan::kCodes = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02,
                                                   0x12, 0x0A, 0x1A, 0x06, 0x16, 0x0E, 0x1E, 0x40,
                                                   0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};

PanelScan::PanelScan(LedChain& chain) : chain_(chain) {
    chain.add_memory_filled_listener(
        [this](uint64_t cycle) {
            // A scan latch before the frame is reported first.
            latch_due(cycle);
            // With the scan off the glass stays dark whatever the memory holds, so a new frame
            // changes nothing to see.
            if (scan_on_ && on_glass_change_) on_glass_change_(cycle);
        },
        this);
    sim_mmio_map(ll::TIM5_BASE, ll::TIM_BLOCK_SIZE, tim5_read, tim5_write, this);
    sim_mmio_map(ll::TIM8_BASE, ll::TIM_BLOCK_SIZE, tim8_read, tim8_write, this);
    sim_mmio_map(ll::SPI2_BASE, ll::SPI_BLOCK_SIZE, spi_read, spi_write, this);
    sim_on_run_start([](void* ctx) { static_cast<PanelScan*>(ctx)->power_on(); }, this);
}

PanelScan::~PanelScan() {
    // The chain is used here, so it must outlive this object.
    chain_.remove_memory_filled_listeners(this);
    if (update_event_ != 0) sim_event_cancel(update_event_);
    if (cc1_event_ != 0) sim_event_cancel(cc1_event_);
    sim_remove_run_hooks(this);
    sim_mmio_unmap(ll::SPI2_BASE);
    sim_mmio_unmap(ll::TIM8_BASE);
    sim_mmio_unmap(ll::TIM5_BASE);
}

// Runs at the start of each run and puts the timers, SPI2 and the counters back to reset. The
// callbacks stay wired, and the chain keeps its own state.
void PanelScan::power_on() {
    tim5_ = Tim{};
    tim8_ = Tim{};
    spi_cr1_ = spi_cfg1_ = spi_cfg2_ = 0;
    period_start_ = shifted_at_ = 0;
    byte_pending_ = false;
    shifted_ = code_ = kCodeOff;
    scan_on_ = false;
    next_line_ = 0;
    latched_ = false;
    updates_ = latches_ = lit_latches_ = gclks_ = first_lit_ns_ = 0;
    first_lit_vsyncs_ = first_lit_data_latches_ = 0;
    update_event_ = cc1_event_ = 0;
    violations_.clear();
}

void PanelScan::violation(uint64_t at_cycle, const std::string& what) {
    // Takes the cycle of the fault, not the present one, because a latch is often worked out after
    // its instant.
    const uint64_t ns = at_cycle * 1000 / SIM_CYCLES_PER_US;
    char at[48];
    snprintf(at, sizeof at, "at %llu.%03llu us: ", static_cast<unsigned long long>(ns / 1000),
             static_cast<unsigned long long>(ns % 1000));
    violations_.push_back(at + what);
}

uint64_t PanelScan::line_period_cycles() const {
    // PSC 0 and ARR 15999 give 16000 cycles, 100 us at 160 MHz. The cast makes the product 64 bits
    // wide.
    return static_cast<uint64_t>(tim5_.psc + 1) * (tim5_.arr + 1);
}

uint32_t PanelScan::gclks_per_start() const {
    const bool one_pulse = (tim8_.cr1 & ll::TIM_CR1_OPM) != 0;
    const bool triggered =
        (tim8_.smcr & ll::TIM_SMCR_SMS_MASK) == ll::TIM_SMCR_SMS_TRIGGER &&
        (tim8_.smcr & ll::TIM_SMCR_TS_MASK) == ll::tim_smcr_ts(ll::TIM8_ITR_TIM5);
    const bool output = (tim8_.ccer & ll::tim_ccer_ccne(4)) && (tim8_.bdtr & ll::TIM_BDTR_MOE);
    // With any of these settings missing TIM8 would put out no pulses on a trigger, so the count
    // is 0. An RCR of 255 gives 256 pulses.
    return one_pulse && triggered && output ? tim8_.rcr + 1 : 0;
}

uint64_t PanelScan::gclk_pulse_cycles() const {
    return static_cast<uint64_t>(tim8_.psc + 1) * (tim8_.arr + 1);
}

uint32_t PanelScan::tim_read(Tim& t, uint32_t offset) {
    switch (offset) {
        case kCr1:
            return t.cr1;
        case kCr2:
            return t.cr2;
        case kSmcr:
            return t.smcr;
        case kDier:
            return t.dier;
        case kSr:
            return t.sr;
        case kCcmr1:
            return t.ccmr1;
        case kCcmr2:
            return t.ccmr2;
        case kCcer:
            return t.ccer;
        case kPsc:
            return t.psc;
        case kArr:
            return t.arr;
        case kRcr:
            return t.rcr;
        case kBdtr:
            return t.bdtr;
        default:
            // The four compare registers lie in a row: offset 0x38 gives index 1, which is compare
            // 2.
            if (offset >= kCcr1 && offset <= kCcr4) return t.ccr[(offset - kCcr1) / 4];
            return 0;
    }
}

void PanelScan::tim_write(Tim& t, uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCr1:
            t.cr1 = value;
            break;
        case kCr2:
            t.cr2 = value;
            break;
        case kSmcr:
            t.smcr = value;
            break;
        case kDier:
            t.dier = value;
            break;
        case kSr:
            // A write can clear flags but not set them: writing all ones except UIF clears UIF and
            // leaves the others.
            t.sr &= value;  // write 0 to clear
            break;
        case kCcmr1:
            t.ccmr1 = value;
            break;
        case kCcmr2:
            t.ccmr2 = value;
            break;
        case kCcer:
            t.ccer = value;
            break;
        case kPsc:
            // PSC and RCR keep 16 bits, while ARR and the compare values keep all 32.
            t.psc = value & 0xFFFFu;
            break;
        case kArr:
            t.arr = value;
            break;
        case kRcr:
            t.rcr = value & 0xFFFFu;
            break;
        case kBdtr:
            t.bdtr = value;
            break;
        default:
            if (offset >= kCcr1 && offset <= kCcr4) t.ccr[(offset - kCcr1) / 4] = value;
            break;
    }
}

uint32_t PanelScan::tim5_read(void* ctx, uint32_t offset, uint32_t) {
    auto* s = static_cast<PanelScan*>(ctx);
    if (offset == kCnt) {
        if ((s->tim5_.cr1 & ll::TIM_CR1_CEN) == 0) return 0;
        // The counter is not stored but derived from the time since the period began: 320 cycles
        // with PSC 3 read as 80.
        return static_cast<uint32_t>((sim_now() - s->period_start_) / (s->tim5_.psc + 1));
    }
    return tim_read(s->tim5_, offset);
}

void PanelScan::tim5_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* s = static_cast<PanelScan*>(ctx);
    // Read before the write, so that only a change of CEN starts or stops the timer. Writing CR1
    // again with CEN still set leaves the period running.
    const bool was_on = (s->tim5_.cr1 & ll::TIM_CR1_CEN) != 0;
    if (offset == kEgr) return;  // UG: the registers are read where they are used
    // A new PSC or ARR does not move the update already scheduled; the period after it is the
    // first of the new length.
    tim_write(s->tim5_, offset, value);
    if (offset == kCr1) {
        const bool on = (value & ll::TIM_CR1_CEN) != 0;
        if (on && !was_on) s->start_tim5();
        if (!on && was_on) {
            // Both events go, so the period under way ends without its update, and a latch not yet
            // taken is dropped.
            if (s->update_event_ != 0) sim_event_cancel(s->update_event_);
            if (s->cc1_event_ != 0) sim_event_cancel(s->cc1_event_);
            s->update_event_ = s->cc1_event_ = 0;
            // No scan, no lit line.
            s->set_scan_on(false, sim_now());
            s->code_ = kCodeOff;
        }
    }
    if (offset == kDier) s->schedule_cc1();
    // Clearing a flag or its enable bit must also lower the interrupt line.
    if (offset == kDier || offset == kSr) s->update_irq();
}

uint32_t PanelScan::tim8_read(void* ctx, uint32_t offset, uint32_t) {
    return tim_read(static_cast<PanelScan*>(ctx)->tim8_, offset);
}

void PanelScan::tim8_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    // Storing is enough: TIM8's settings are looked at when TIM5 updates.
    if (offset != kEgr) tim_write(static_cast<PanelScan*>(ctx)->tim8_, offset, value);
}

uint32_t PanelScan::spi_read(void* ctx, uint32_t offset, uint32_t) {
    auto* s = static_cast<PanelScan*>(ctx);
    switch (offset) {
        case kSpiCr1:
            return s->spi_cr1_;
        case kSpiCfg1:
            return s->spi_cfg1_;
        case kSpiCfg2:
            return s->spi_cfg2_;
        case kSpiSr:
            // Firmware that polls finds room and completion at once. The real duration of the byte
            // is kept in shifted_at_ and matters at the latch.
            return ll::SPI_SR_TXP | ll::SPI_SR_TXC;
        default:
            return 0;
    }
}

void PanelScan::spi_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* s = static_cast<PanelScan*>(ctx);
    switch (offset) {
        case kSpiCr1:
            // CSTART is not kept, so it reads back as 0.
            s->spi_cr1_ = value & ~ll::SPI_CR1_CSTART;
            break;
        case kSpiCfg1:
            s->spi_cfg1_ = value;
            break;
        case kSpiCfg2:
            s->spi_cfg2_ = value;
            break;
        case kSpiTxdr: {
            if ((s->spi_cr1_ & ll::SPI_CR1_SPE) == 0) {
                s->violation(sim_now(), "SPI2 written while disabled");
                return;
            }
            const uint32_t mbr = (s->spi_cfg1_ & ll::SPI_CFG1_MBR_MASK) >> ll::SPI_CFG1_MBR_POS;
            // MBR 3 gives 16 cycles a bit, so a byte needs 128 cycles.
            const uint64_t bit_cycles = static_cast<uint64_t>(kSpiKernelDiv) << mbr;
            // There is one byte of state: a second write before the latch replaces the first.
            s->shifted_ = static_cast<uint8_t>(value);
            s->shifted_at_ = sim_now() + 8 * bit_cycles;
            s->byte_pending_ = true;
            break;
        }
        default:
            break;
    }
    // Passes on the level after each accepted write, changed or not, so a byte just taken asks for
    // the next one.
    if (s->spi_request_) {
        s->spi_request_((s->spi_cr1_ & ll::SPI_CR1_SPE) && (s->spi_cfg1_ & ll::SPI_CFG1_TXDMAEN));
    }
}

// The scan latch is worked out when its period ends; a change reported
// after its instant but before then takes it first, so that the reports stay
// in time order.
void PanelScan::latch_due(uint64_t cycle) {
    if ((tim5_.cr1 & ll::TIM_CR1_CEN) == 0 || latched_) return;
    const uint64_t at = period_start_ + static_cast<uint64_t>(tim5_.ccr[1]) * (tim5_.psc + 1);
    // Not due yet: it is left for a later report or for the update that ends the period.
    if (at > cycle) return;
    latch(at);
    latched_ = true;
}

void PanelScan::start_tim5() {
    period_start_ = sim_now();
    latched_ = false;
    // The first update comes a full period after the enable; starting the timer fires no trigger
    // by itself.
    update_event_ = sim_event_schedule(period_start_ + line_period_cycles(), on_update, this);
    schedule_cc1();
}

void PanelScan::schedule_cc1() {
    // At most one compare event is pending, so calls from a DIER write and from the update cannot
    // double it.
    if ((tim5_.dier & ll::TIM_DIER_CC1IE) == 0 || (tim5_.cr1 & ll::TIM_CR1_CEN) == 0 ||
        cc1_event_ != 0) {
        return;
    }
    uint64_t at = period_start_ + static_cast<uint64_t>(tim5_.ccr[0]) * (tim5_.psc + 1);
    // The compare point of this period has passed, so the next one is used. With a period of 1000
    // and CCR1 at 200, enabling at 500 schedules cycle 1200 from the period's start.
    if (at < sim_now()) at += line_period_cycles();
    cc1_event_ = sim_event_schedule(at, on_cc1, this);
}

void PanelScan::on_cc1(void* ctx) {
    auto* s = static_cast<PanelScan*>(ctx);
    // Not scheduled again here: the next update does that, if the interrupt is still enabled.
    s->cc1_event_ = 0;
    s->tim5_.sr |= ll::TIM_SR_CC1IF;
    s->update_irq();
}

void PanelScan::update_irq() {
    const uint32_t mask = ll::TIM_SR_UIF | ll::TIM_SR_CC1IF | ll::TIM_SR_CC2IF;
    // Flags and enables share bit positions in SR and DIER, so a plain AND pairs them. The line
    // stays high until the flag or its enable is cleared.
    sim_irq_set_level(ll::TIM5_IRQ, (tim5_.sr & tim5_.dier & mask) != 0);
}

void PanelScan::latch(uint64_t at_cycle) {
    latches_++;
    // A byte still shifting at the latch waits for the next one: in at cycle 1128, it misses a
    // latch at 1100 but makes one at 1128. Without a new byte the old code is latched again, and a
    // repeated line is reported as out of order.
    if (byte_pending_ && shifted_at_ <= at_cycle) {
        code_ = shifted_;
        byte_pending_ = false;
    }
    if (code_ == kCodeOff) {
        set_scan_on(false, at_cycle);
        next_line_ = 0;
        return;
    }
    int line = -1;
    for (int i = 0; i < 24; i++) {
        if (kCodes[i] == code_) line = i;
    }
    // An unknown code turns the scan off, so the next valid line may be any of the 24.
    if (line < 0) {
        char v[40];
        snprintf(v, sizeof v, "unknown scan code 0x%02X", code_);
        violation(at_cycle, v);
        set_scan_on(false, at_cycle);
        return;
    }
    if (scan_on_ && line != next_line_) {
        violation(at_cycle, "scan line " + std::to_string(line) + " where line " +
                                std::to_string(next_line_) + " was due");
    }
    if (!scan_on_ && first_lit_ns_ == 0) {
        first_lit_ns_ = at_cycle * 1000 / SIM_CYCLES_PER_US;
        first_lit_vsyncs_ = chain_.vsync_count();
        first_lit_data_latches_ = chain_.latch_count();
    }
    // The change of the glass is reported before the start of the pass, both with the same cycle.
    set_scan_on(true, at_cycle);
    next_line_ = (line + 1) % 24;
    lit_latches_++;
    if (line == 0 && on_pass_start_) on_pass_start_(at_cycle);
}

void PanelScan::set_scan_on(bool on, uint64_t at_cycle) {
    if (on == scan_on_) return;
    scan_on_ = on;
    if (on_glass_change_) on_glass_change_(at_cycle);
}

void PanelScan::on_update(void* ctx) {
    auto* s = static_cast<PanelScan*>(ctx);
    const uint64_t now = sim_now();
    // The compare-2 latch of the period that ends here, unless a report
    // within the period has taken it already.
    if (!s->latched_) {
        s->latch(s->period_start_ + static_cast<uint64_t>(s->tim5_.ccr[1]) * (s->tim5_.psc + 1));
    }
    s->latched_ = false;
    s->period_start_ = now;
    s->updates_++;
    s->tim5_.sr |= ll::TIM_SR_UIF;
    s->update_event_ = sim_event_schedule(now + s->line_period_cycles(), on_update, s);
    // Without update as trigger output TIM8 is not started and the DMA sees no trigger. A byte
    // written to SPI2 in answer belongs to the new period, as the old latch is done.
    if ((s->tim5_.cr2 & ll::TIM_CR2_MMS_MASK) == ll::TIM_CR2_MMS_UPDATE) {
        s->gclks_ += s->gclks_per_start();
        if (s->trgo_) s->trgo_();
    }
    s->schedule_cc1();
    s->update_irq();
}

uint16_t PanelScan::glass(int x, int y, int colour) const {
    // Gives the picture of a whole pass, not just the line lit at this moment. A power cut clears
    // the chips' output enable, so the glass goes dark here too.
    if (!scan_on_ || !chain_.outputs_enabled()) return 0;
    return chain_.pwm(x, y, colour);
}

}  // namespace sim::front_panel
