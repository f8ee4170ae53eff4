/*
 * Models the clock tree as stored register words plus a table of times at which sources become
 * ready. Writes to CR and BDCR record a deadline when an ON bit rises, and reads derive the ready
 * flags from the ON bits, the deadlines, the injected crystal fault and the state of the feeding
 * source. CFGR1 uses the same readiness to decide when SWS follows SW, and the frequency getters
 * build on that result. Nothing is scheduled, so a state change shows up when somebody next looks.
 */
#include <ll/rcc_bits.h>
#include <sim/cpu.h>
#include <sim/rcc/pwr.h>
#include <sim/rcc/rcc.h>

namespace sim::rcc {

namespace {

constexpr uint32_t kCr = 0x00;
constexpr uint32_t kCfgr1 = 0x1C;
constexpr uint32_t kPll1Cfgr = 0x28;
constexpr uint32_t kPll2Cfgr = 0x2C;
constexpr uint32_t kPll3Cfgr = 0x30;
constexpr uint32_t kPll1Divr = 0x34;
constexpr uint32_t kCifr = 0x54;
constexpr uint32_t kCicr = 0x58;
constexpr uint32_t kBdcr = 0xF0;
constexpr uint32_t kBdcrBdRst = 1u << 16;
constexpr uint32_t kMsiResetRange4MHz = 4000000;
constexpr uint64_t kHseHz = 16000000;
constexpr uint64_t kHsiHz = 16000000;

// One row per source: its enable bit, its ready flag and its start-up time. Rows are indexed by
// Rcc::Source, so a new source needs its enum entry and its row at the same position.
struct SourceBits {
    uint32_t on;
    uint32_t rdy;
    uint64_t start_us;
};

// In the order of Rcc::Source; Lse/LseSys are BDCR bits.
constexpr SourceBits kBits[] = {
    {ll::RCC_CR_MSISON, ll::RCC_CR_MSISRDY, kMsiStartUs},
    {ll::RCC_CR_MSIKON, ll::RCC_CR_MSIKRDY, kMsiStartUs},
    {ll::RCC_CR_HSION, ll::RCC_CR_HSIRDY, kHsiStartUs},
    {ll::RCC_CR_HSI48ON, ll::RCC_CR_HSI48RDY, kHsi48StartUs},
    {ll::RCC_CR_HSEON, ll::RCC_CR_HSERDY, kHseStartUs},
    {ll::RCC_CR_PLL1ON, ll::RCC_CR_PLL1RDY, kPllLockUs},
    {ll::RCC_CR_PLL2ON, ll::RCC_CR_PLL2RDY, kPllLockUs},
    {ll::RCC_CR_PLL3ON, ll::RCC_CR_PLL3RDY, kPllLockUs},
    {ll::RCC_BDCR_LSEON, ll::RCC_BDCR_LSERDY, kLseStartUs},
    {ll::RCC_BDCR_LSESYSEN, ll::RCC_BDCR_LSESYSRDY, 1},
};

// Flags the model computes itself. They are stripped on write and on read, so firmware cannot make
// a source look ready by writing them.
constexpr uint32_t kCrReadyBits = ll::RCC_CR_MSISRDY | ll::RCC_CR_MSIKRDY | ll::RCC_CR_HSIRDY |
                                  ll::RCC_CR_HSI48RDY | ll::RCC_CR_HSERDY | ll::RCC_CR_PLL1RDY |
                                  ll::RCC_CR_PLL2RDY | ll::RCC_CR_PLL3RDY;
constexpr uint32_t kBdcrReadyBits = ll::RCC_BDCR_LSERDY | ll::RCC_BDCR_LSESYSRDY;

}  // namespace

Rcc::Rcc() {
    // The backup domain starts cleared at the first power-on only.
    regs_[kBdcr / 4] = 0;
    // The reset state is in place before the window is mapped, so the first access already finds
    // the oscillators on.
    power_on();
    sim_mmio_map(ll::RCC_BASE, 0x400, read, write, this);
    sim_on_run_start([](void* ctx) { static_cast<Rcc*>(ctx)->power_on(); }, this);
}

Rcc::~Rcc() {
    sim_remove_run_hooks(this);
    sim_mmio_unmap(ll::RCC_BASE);
}

void Rcc::power_on() {
    // BDCR is saved around the clear because the backup domain outlives a board reset.
    const uint32_t bdcr_kept = regs_[kBdcr / 4];
    for (auto& r : regs_) r = 0;
    regs_[kBdcr / 4] = bdcr_kept;
    // Old deadlines must go as well: at 0 they have passed, so an LSE whose enable bit was kept
    // reads ready without a new 5000 us wait.
    for (auto& t : ready_at_) t = 0;
    // MSIS (4 MHz) and MSIK run from reset, ready at once; the LSE keeps
    // running in the backup domain.
    regs_[kCr / 4] = ll::RCC_CR_MSISON | ll::RCC_CR_MSIKON;
    switch_at_ = 0;
}

// A source is ready when its ON bit is set, its deadline has passed and whatever feeds it is
// ready. The recursion ends at the oscillators, since none of them depends on a PLL.
bool Rcc::ready(Source source) const {
    // The LSE pair comes last in the enum, so this comparison picks BDCR for it and CR for the
    // rest.
    const uint32_t reg = source >= Lse ? regs_[kBdcr / 4] : regs_[kCr / 4];
    if ((reg & kBits[source].on) == 0) return false;
    if (sim_now() < ready_at_[source]) return false;
    switch (source) {
        case Hse:
            // The fault is checked on every query, so setting it during a run also unlocks a PLL
            // fed by HSE and stops its output.
            return !hse_fault_;
        case Pll1:
            return pll_source_ready(kPll1Cfgr);
        case Pll2:
            return pll_source_ready(kPll2Cfgr);
        case Pll3:
            return pll_source_ready(kPll3Cfgr);
        case LseSys:
            return ready(Lse);
        default:
            return true;
    }
}

bool Rcc::pll_source_ready(uint32_t cfgr_offset) const {
    switch (regs_[cfgr_offset / 4] & ll::RCC_PLLCFGR_SRC_MASK) {
        case ll::RCC_PLLCFGR_SRC_MSIS:
            return ready(Msis);
        case ll::RCC_PLLCFGR_SRC_HSI16:
            return ready(Hsi);
        case ll::RCC_PLLCFGR_SRC_HSE:
            return ready(Hse);
        default:
            // With no source selected a PLL does not lock, however long it has been on.
            return false;
    }
}

bool Rcc::switch_source_ready(uint32_t sw) const {
    switch (sw) {
        case ll::RCC_SYSCLK_MSIS:
            return ready(Msis);
        case ll::RCC_SYSCLK_HSI16:
            return ready(Hsi);
        case ll::RCC_SYSCLK_HSE:
            return ready(Hse);
        default:
            // The remaining SW value selects PLL1, whose R output must be enabled as well as
            // locked.
            return ready(Pll1) && (regs_[kPll1Cfgr / 4] & ll::RCC_PLLCFGR_REN) != 0;
    }
}

uint32_t Rcc::cr() const {
    uint32_t value = regs_[kCr / 4] & ~kCrReadyBits;
    // The bounds rely on the enum order: Msis to Pll3 are exactly the sources with bits in CR.
    for (unsigned s = Msis; s <= Pll3; s++) {
        if (ready(static_cast<Source>(s))) value |= kBits[s].rdy;
    }
    return value;
}

uint32_t Rcc::bdcr() const {
    uint32_t value = regs_[kBdcr / 4] & ~kBdcrReadyBits;
    if (ready(Lse)) value |= ll::RCC_BDCR_LSERDY;
    if (ready(LseSys)) value |= ll::RCC_BDCR_LSESYSRDY;
    return value;
}

// The stored SWS bits hold the source used before the last SW change. They are returned until the
// switch delay has passed and the new source is ready, so selecting an oscillator that is off
// leaves SWS where it was.
uint32_t Rcc::cfgr1() const {
    uint32_t value = regs_[kCfgr1 / 4];
    // SWS holds the last source switched to (kept in the SWS bits).
    const uint32_t sw = value & ll::RCC_CFGR1_SW_MASK;
    if (sim_now() >= switch_at_ && switch_source_ready(sw)) {
        value = (value & ~ll::RCC_CFGR1_SWS_MASK) | (sw << ll::RCC_CFGR1_SWS_POS);
    }
    return value;
}

// Lock time runs from the PLL's own ON bit. If HSE and a PLL fed by it are switched on together,
// the PLL's 40 us end first, but it reads ready at 200 us, when HSE does.
void Rcc::write_cr(uint32_t value) {
    const uint32_t old = regs_[kCr / 4];
    for (unsigned s = Msis; s <= Pll3; s++) {
        const uint32_t on = kBits[s].on;
        // Only a rising ON bit sets a deadline, so a read-modify-write of CR does not restart
        // sources that are already running.
        if ((value & on) && !(old & on)) {
            ready_at_[s] = sim_now() + sim_us_to_cycles(kBits[s].start_us);
        }
    }
    regs_[kCr / 4] = value & ~kCrReadyBits;
}

void Rcc::write_bdcr(uint32_t value) {
    if (value & kBdcrBdRst) {
        // The other bits of the same write are discarded, which stops the LSE. BDRST reads back 1
        // until firmware writes BDCR without it, and LSEON must then rise again with a full
        // start-up delay.
        regs_[kBdcr / 4] = kBdcrBdRst;
        return;
    }
    const uint32_t old = regs_[kBdcr / 4];
    for (unsigned s = Lse; s <= LseSys; s++) {
        const uint32_t on = kBits[s].on;
        if ((value & on) && !(old & on)) {
            ready_at_[s] = sim_now() + sim_us_to_cycles(kBits[s].start_us);
        }
    }
    regs_[kBdcr / 4] = value & ~kBdcrReadyBits;
}

void Rcc::write_cfgr1(uint32_t value) {
    // Fix SWS at the source in use before the switch.
    const uint32_t current = cfgr1() & ll::RCC_CFGR1_SWS_MASK;
    // SW is compared with the stored word before it is replaced. A write that changes other fields
    // alone keeps the old deadline, so a finished switch stays finished.
    if ((value & ll::RCC_CFGR1_SW_MASK) != (regs_[kCfgr1 / 4] & ll::RCC_CFGR1_SW_MASK)) {
        switch_at_ = sim_now() + sim_us_to_cycles(kClockSwitchUs);
    }
    // SWS is read-only to firmware: its written bits are replaced by the source in use.
    regs_[kCfgr1 / 4] = (value & ~ll::RCC_CFGR1_SWS_MASK) | current;
}

uint32_t Rcc::reg(uint32_t offset) const {
    switch (offset) {
        case kCr:
            return cr();
        case kCfgr1:
            return cfgr1();
        case kBdcr:
            return bdcr();
        default:
            return offset < 0x400 ? regs_[offset / 4] : 0;
    }
}

// Looks at the stored word without computed flags, so it suits plain enable registers. The bit
// must be 0 to 31 and the offset inside the block.
bool Rcc::enabled(uint32_t enable_offset, unsigned bit) const {
    return (regs_[enable_offset / 4] >> bit) & 1u;
}

// Computes the frequency from the configuration alone and does not check for lock; pll1_p_hz does
// that itself. Without a source it returns 0.
uint64_t Rcc::pll1_vco_hz() const {
    const uint32_t cfgr = regs_[kPll1Cfgr / 4];
    const uint32_t divr = regs_[kPll1Divr / 4];
    uint64_t in = 0;
    switch (cfgr & ll::RCC_PLLCFGR_SRC_MASK) {
        case ll::RCC_PLLCFGR_SRC_MSIS:
            in = kMsiResetRange4MHz;
            break;
        case ll::RCC_PLLCFGR_SRC_HSI16:
            in = kHsiHz;
            break;
        case ll::RCC_PLLCFGR_SRC_HSE:
            in = kHseHz;
            break;
        default:
            return 0;
    }
    // The M and N fields hold the factor minus one. HSE at 16 MHz with fields M = 3 and N = 79
    // gives 16 / 4 * 80 = 320 MHz.
    const uint64_t m = ((cfgr & ll::RCC_PLLCFGR_M_MASK) >> ll::RCC_PLLCFGR_M_POS) + 1;
    const uint64_t n = ((divr & ll::RCC_PLLDIVR_N_MASK) >> ll::RCC_PLLDIVR_N_POS) + 1;
    // Dividing first drops fractions of a hertz: 16 MHz with m = 3 and n = 30 gives 159999990, not
    // 160000000.
    return in / m * n;
}

uint64_t Rcc::pll1_p_hz() const {
    if (!ready(Pll1) || (regs_[kPll1Cfgr / 4] & ll::RCC_PLLCFGR_PEN) == 0) return 0;
    const uint32_t divr = regs_[kPll1Divr / 4];
    return pll1_vco_hz() / (((divr & ll::RCC_PLLDIVR_P_MASK) >> ll::RCC_PLLDIVR_P_POS) + 1);
}

uint64_t Rcc::sysclk_hz() const {
    uint64_t hz = 0;
    // Goes by SWS rather than SW, so during a switch the old source's frequency is returned.
    switch ((cfgr1() & ll::RCC_CFGR1_SWS_MASK) >> ll::RCC_CFGR1_SWS_POS) {
        case ll::RCC_SYSCLK_MSIS:
            hz = kMsiResetRange4MHz;
            break;
        case ll::RCC_SYSCLK_HSI16:
            hz = kHsiHz;
            break;
        case ll::RCC_SYSCLK_HSE:
            hz = kHseHz;
            break;
        default: {
            const uint32_t divr = regs_[kPll1Divr / 4];
            // The R field also holds the divider minus one: a 320 MHz VCO with field R = 1 gives
            // 160 MHz.
            hz = pll1_vco_hz() / (((divr & ll::RCC_PLLDIVR_R_MASK) >> ll::RCC_PLLDIVR_R_POS) + 1);
        }
    }
    return hz;
}

uint32_t Rcc::read(void* ctx, uint32_t offset, uint32_t) {
    return static_cast<Rcc*>(ctx)->reg(offset & ~3u);
}

void Rcc::write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<Rcc*>(ctx);
    offset &= ~3u;
    switch (offset) {
        case kCr:
            self->write_cr(value);
            break;
        case kCfgr1:
            self->write_cfgr1(value);
            break;
        case kBdcr:
            // Write-protected until the power controller opens the domain.
            if (Pwr::current() == nullptr || Pwr::current()->backup_domain_writable()) {
                self->write_bdcr(value);
            }
            break;
        case kCicr:
            // CICR is not stored and reads 0; bits written as 1 drop the matching flags in CIFR.
            self->regs_[kCifr / 4] &= ~value;
            break;
        case kCifr:
            break;  // read-only
        default:
            self->regs_[offset / 4] = value;
            break;
    }
}

}  // namespace sim::rcc
