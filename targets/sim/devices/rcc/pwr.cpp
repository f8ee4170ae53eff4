/*
 * Models the power controller as an array of words in which VOSR alone has behaviour. Writing VOSR
 * turns changed fields into deadlines in virtual time, and reading it compares those deadlines
 * with the present to form the ready flags. The last instance built is also published through
 * current(), where the clock controller looks up the backup-domain write permission.
 */
#include <ll/pwr.h>
#include <sim/cpu.h>
#include <sim/rcc/pwr.h>

namespace sim::rcc {

namespace {

constexpr uint32_t kVosr = 0x0C;
constexpr uint32_t kPortPull = 0x50;
constexpr uint32_t kDbpr = 0x28;
// Not owned; set by the constructor and cleared by the destructor of the same object.
const Pwr* current_pwr = nullptr;
constexpr uint32_t kReadyBits =
    ll::PWR_VOSR_VOSRDY | ll::PWR_VOSR_BOOSTRDY | ll::PWR_VOSR_USBBOOSTRDY;

}  // namespace

Pwr::Pwr() {
    power_on();
    sim_mmio_map(ll::PWR_BASE, 0x400, read, write, this);
    sim_on_run_start([](void* ctx) { static_cast<Pwr*>(ctx)->power_on(); }, this);
    current_pwr = this;
}

Pwr::~Pwr() {
    // Destroying an older instance must not withdraw a newer one that has since taken its place.
    if (current_pwr == this) current_pwr = nullptr;
    sim_remove_run_hooks(this);
    sim_mmio_unmap(ll::PWR_BASE);
}

const Pwr* Pwr::current() { return current_pwr; }

bool Pwr::backup_domain_writable() const { return (regs_[kDbpr / 4] & ll::PWR_DBPR_DBP) != 0; }

void Pwr::power_on() {
    for (auto& r : regs_) r = 0;
    // A deadline of 0 has already passed, so VOSRDY reads 1 straight after reset. The booster
    // flags also need their enable bits and stay 0.
    vos_ready_at_ = boost_ready_at_ = usb_boost_ready_at_ = 0;
}

uint32_t Pwr::vosr() const {
    const uint32_t value = regs_[kVosr / 4];
    const uint64_t now = sim_now();
    uint32_t flags = 0;
    if (now >= vos_ready_at_) flags |= ll::PWR_VOSR_VOSRDY;
    if ((value & ll::PWR_VOSR_BOOSTEN) && now >= boost_ready_at_ && !booster_fault_) {
        flags |= ll::PWR_VOSR_BOOSTRDY;
    }
    // USBBOOSTRDY needs both bits, yet its delay runs from the rise of USBBOOSTEN, so setting
    // USBPWREN later does not restart it.
    const uint32_t usb = ll::PWR_VOSR_USBPWREN | ll::PWR_VOSR_USBBOOSTEN;
    if ((value & usb) == usb && now >= usb_boost_ready_at_ && !usb_booster_fault_) {
        flags |= ll::PWR_VOSR_USBBOOSTRDY;
    }
    return (value & ~kReadyBits) | flags;
}

void Pwr::write_vosr(uint32_t value) {
    const uint32_t old = regs_[kVosr / 4];
    const uint64_t now = sim_now();
    // Rewriting the same range keeps the old deadline, so VOSRDY does not drop.
    if ((value ^ old) & ll::PWR_VOSR_VOS_MASK) {
        vos_ready_at_ = now + sim_us_to_cycles(kVoltageScaleUs);
    }
    // The delay starts on a 0 to 1 change; writing VOSR again with the booster on leaves it
    // running.
    if ((value & ll::PWR_VOSR_BOOSTEN) && !(old & ll::PWR_VOSR_BOOSTEN)) {
        boost_ready_at_ = now + sim_us_to_cycles(kBoosterStartUs);
    }
    if ((value & ll::PWR_VOSR_USBBOOSTEN) && !(old & ll::PWR_VOSR_USBBOOSTEN)) {
        usb_boost_ready_at_ = now + sim_us_to_cycles(kBoosterStartUs);
    }
    regs_[kVosr / 4] = value & ~kReadyBits;
}

uint32_t Pwr::reg(uint32_t offset) const {
    if (offset == kVosr) return vosr();
    return offset < 0x400 ? regs_[offset / 4] : 0;
}

// Each port has a pull-up word followed by a pull-down word: port 2 uses 0x60 and 0x64.
uint32_t Pwr::standby_pull_up(unsigned port) const { return regs_[(kPortPull + port * 8) / 4]; }

uint32_t Pwr::standby_pull_down(unsigned port) const {
    return regs_[(kPortPull + port * 8 + 4) / 4];
}

uint32_t Pwr::read(void* ctx, uint32_t offset, uint32_t) {
    return static_cast<Pwr*>(ctx)->reg(offset & ~3u);
}

void Pwr::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Pwr*>(ctx);
    offset &= ~3u;
    if (offset == kVosr) {
        self->write_vosr(value);
    } else {
        self->regs_[offset / 4] = value;
    }
}

}  // namespace sim::rcc
