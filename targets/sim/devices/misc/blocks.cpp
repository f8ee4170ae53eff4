/*
 * Answers firmware accesses to small peripheral windows of the virtual board from a sparse map of
 * words. The base class registers static callbacks with the simulator, and these forward to
 * virtual handlers, so a derived block overrides just the accesses that need behaviour of their
 * own. The OTG and DMA status bits are worked out at read time from stored words, flags and
 * virtual time, without timers or events. A run-start hook puts a block back into its reset state,
 * while injected hangs stay as they were set.
 */
#include <ll/gpdma.h>
#include <ll/otg.h>
#include <ll/rcc.h>
#include <ll/sai.h>
#include <sim/cpu.h>
#include <sim/misc/blocks.h>

namespace sim::misc {

// ---- Registers ----------------------------------------------------------------------

Registers::Registers(uint32_t base, uint32_t size) : base_(base) {
    sim_mmio_map(base, size, read, write, this);
    // The hook makes a virtual call, so a derived power_on such as OtgCore's runs at the start of
    // a run.
    sim_on_run_start([](void* ctx) { static_cast<Registers*>(ctx)->power_on(); }, this);
}

Registers::~Registers() {
    // The simulator holds this pointer in both registrations, so they have to go before the object
    // does.
    sim_remove_run_hooks(this);
    sim_mmio_unmap(base_);
}

uint32_t Registers::reg(uint32_t offset) const {
    auto it = regs_.find(offset);
    // A word not written since power-on reads 0, which is why emptying the map is enough for a
    // reset.
    return it == regs_.end() ? 0 : it->second;
}

uint32_t Registers::on_read(uint32_t offset) { return reg(offset); }
void Registers::on_write(uint32_t offset, uint32_t value) { regs_[offset] = value; }
void Registers::power_on() { regs_.clear(); }

uint32_t Registers::read(void* ctx, uint32_t offset, uint32_t) {
    // Narrow accesses are served by their word: offset 0x12 becomes 0x10, and the access size is
    // ignored.
    return static_cast<Registers*>(ctx)->on_read(offset & ~3u);
}

void Registers::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    static_cast<Registers*>(ctx)->on_write(offset & ~3u, value);
}

// ---- SYSCFG -------------------------------------------------------------------------

Syscfg::Syscfg() : Registers(ll::SYSCFG_BASE, 0x400) {}

// ---- OTG ----------------------------------------------------------------------------

namespace {
constexpr uint32_t kGrstctl = 0x010;
}  // namespace

OtgCore::OtgCore() : Registers(ll::OTG_HS_BASE, ll::OTG_HS_SIZE) {}

void OtgCore::power_on() {
    Registers::power_on();
    resetting_ = false;
    reset_done_at_ = 0;
}

uint32_t OtgCore::on_read(uint32_t offset) {
    if (offset != kGrstctl) return reg(offset);
    // No event ends the reset; the first GRSTCTL read at or after the deadline does. With
    // reset_hang_ set the deadline is ignored and CSRST stays 1.
    if (resetting_ && !reset_hang_ && sim_now() >= reset_done_at_) resetting_ = false;
    uint32_t value = reg(offset) & ~(ll::OTG_GRSTCTL_CSRST | ll::OTG_GRSTCTL_AHBIDL);
    if (resetting_) value |= ll::OTG_GRSTCTL_CSRST;
    if (!resetting_ && !ahb_hang_) value |= ll::OTG_GRSTCTL_AHBIDL;
    return value;
}

void OtgCore::on_write(uint32_t offset, uint32_t value) {
    if (offset == kGrstctl && (value & ll::OTG_GRSTCTL_CSRST) && !resetting_) {
        resetting_ = true;
        reset_done_at_ = sim_now() + sim_us_to_cycles(kCoreResetUs);
        // The core's registers return to their reset values.
        const uint32_t kept = reg(kGrstctl);
        regs_.clear();
        // GRSTCTL survives the clear with its earlier value; the other bits of the write that
        // requested the reset are dropped.
        regs_[kGrstctl] = kept;
        return;
    }
    // CSRST and AHBIDL are computed on read, so GRSTCTL is stored without them. The next line
    // restores the full value for other offsets.
    regs_[offset] = value & ~(ll::OTG_GRSTCTL_CSRST | ll::OTG_GRSTCTL_AHBIDL);
    if (offset != kGrstctl) regs_[offset] = value;
}

// ---- SAI ----------------------------------------------------------------------------

namespace {
constexpr uint32_t kSaiACr1 = 0x04;
}  // namespace

Sai::Sai() : Registers(ll::SAI1_BASE, 0x400) {}

void Sai::on_write(uint32_t offset, uint32_t value) {
    // The old word must be tested before the store: a hung block that is enabled keeps SAIEN,
    // while one that is off stays off when written so.
    if (offset == kSaiACr1 && block_a_hang_ && (reg(offset) & ll::SAI_CR1_SAIEN)) {
        value |= ll::SAI_CR1_SAIEN;
    }
    regs_[offset] = value;
}

// ---- DMA ----------------------------------------------------------------------------

namespace {
constexpr uint32_t kChannelBase = 0x50;
constexpr uint32_t kChannelStride = 0x80;
constexpr uint32_t kChFcr = 0x0C;
constexpr uint32_t kChSr = 0x10;
constexpr uint32_t kChCr = 0x14;
}  // namespace

DmaRegisters::DmaRegisters(uint32_t base, uint32_t channels)
    : Registers(base, 0x1000), channels_(channels) {}

uint32_t DmaRegisters::on_read(uint32_t offset) {
    if (offset >= kChannelBase && offset < kChannelBase + channels_ * kChannelStride) {
        // For example, offset 0xE4 lies 0x94 past the first channel, which gives channel 1 and
        // register 0x14, its control register.
        const uint32_t ch = (offset - kChannelBase) / kChannelStride;
        const uint32_t at = (offset - kChannelBase) % kChannelStride;
        if (at == kChSr) {
            const bool enabled = reg(kChannelBase + ch * kChannelStride + kChCr) & ll::DMA_CCR_EN;
            // IDLEF is the inverse of the channel's EN bit, so whatever was stored in that
            // position is masked out first.
            return (reg(offset) & ~ll::DMA_CSR_IDLEF) | (enabled ? 0u : ll::DMA_CSR_IDLEF);
        }
    }
    return reg(offset);
}

void DmaRegisters::on_write(uint32_t offset, uint32_t value) {
    if (offset >= kChannelBase && offset < kChannelBase + channels_ * kChannelStride) {
        const uint32_t channel =
            kChannelBase + (offset - kChannelBase) / kChannelStride * kChannelStride;
        const uint32_t at = (offset - kChannelBase) % kChannelStride;
        // RESET is not stored, so it reads back 0 at once. The channel's words other than control
        // and status keep their values.
        if (at == kChCr && (value & ll::DMA_CCR_RESET)) {
            regs_[channel + kChCr] = 0;
            regs_[channel + kChSr] = 0;
            return;
        }
        if (at == kChFcr) {
            // Bits written as 1 clear the same bits of SR. FCR itself is not stored and reads 0.
            regs_[channel + kChSr] = reg(channel + kChSr) & ~value;
            return;
        }
        if (at == kChSr) return;  // read-only
    }
    regs_[offset] = value;
}

}  // namespace sim::misc
