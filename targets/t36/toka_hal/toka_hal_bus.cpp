/*
 * Turns a TokaHalBus value into a register pair and a bit mask, then switches that peripheral's
 * clock and reset. Every public call that takes a bus value goes through lookup, which reads a
 * constant table indexed by the enum. APB peripherals follow a strict two-state protocol, either
 * off and in reset or on and released, and toka_hal_bus_init_early must establish the first state
 * before any of them is enabled. AHB peripherals are switched without a state check.
 */
#include <ll/rcc_bits.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka_hal/toka_hal_bus.h>

namespace {

// One table entry per enum value, in enum order. An omitted trailing entry would be zero-filled
// and so mean bit 0, not kNoBit.
struct BusBit {
    ll::RccBusRegister reg;
    uint8_t bit;  // kNoBit: nothing to switch on this chip
};

constexpr uint8_t kNoBit = 0xFF;

constexpr BusBit none(ll::RccBusRegister reg) { return BusBit{reg, kNoBit}; }

using ll::RCC_BUS_AHB1;
using ll::RCC_BUS_AHB2_1;
using ll::RCC_BUS_AHB2_2;
using ll::RCC_BUS_AHB3;
using ll::RCC_BUS_APB1_1;
using ll::RCC_BUS_APB1_2;
using ll::RCC_BUS_APB2;
using ll::RCC_BUS_APB3;

// Bit positions in the enable/reset register pair, indexed by TokaHalBus.
constexpr BusBit kBusBits[TokaHalBusMAX] = {
    // AHB1
    none(RCC_BUS_AHB1),
    {RCC_BUS_AHB1, 0},
    {RCC_BUS_AHB1, 1},
    {RCC_BUS_AHB1, 2},
    {RCC_BUS_AHB1, 3},
    {RCC_BUS_AHB1, 8},
    {RCC_BUS_AHB1, 12},
    {RCC_BUS_AHB1, 16},
    {RCC_BUS_AHB1, 17},
    {RCC_BUS_AHB1, 18},
    {RCC_BUS_AHB1, 24},
    {RCC_BUS_AHB1, 28},
    {RCC_BUS_AHB1, 29},
    {RCC_BUS_AHB1, 30},
    {RCC_BUS_AHB1, 31},
    // AHB2 group 1: GPIOA..GPIOJ 0..9, ADC12, DCMI/PSSI, OTG_HS (also
    // USBHS), USB PHY, RNG, PKA and OTFDEC1 (no bit here), OCTOSPIM,
    // SDMMC1/2, SRAM2/3
    none(RCC_BUS_AHB2_1),
    {RCC_BUS_AHB2_1, 0},
    {RCC_BUS_AHB2_1, 1},
    {RCC_BUS_AHB2_1, 2},
    {RCC_BUS_AHB2_1, 3},
    {RCC_BUS_AHB2_1, 4},
    {RCC_BUS_AHB2_1, 5},
    {RCC_BUS_AHB2_1, 6},
    {RCC_BUS_AHB2_1, 7},
    {RCC_BUS_AHB2_1, 8},
    {RCC_BUS_AHB2_1, 9},
    {RCC_BUS_AHB2_1, 10},
    {RCC_BUS_AHB2_1, 12},
    {RCC_BUS_AHB2_1, 14},
    {RCC_BUS_AHB2_1, 14},
    {RCC_BUS_AHB2_1, 15},
    {RCC_BUS_AHB2_1, 18},
    none(RCC_BUS_AHB2_1),
    {RCC_BUS_AHB2_1, 21},
    none(RCC_BUS_AHB2_1),
    {RCC_BUS_AHB2_1, 27},
    {RCC_BUS_AHB2_1, 28},
    {RCC_BUS_AHB2_1, 30},
    {RCC_BUS_AHB2_1, 31},
    // AHB3
    none(RCC_BUS_AHB3),
    {RCC_BUS_AHB3, 0},
    {RCC_BUS_AHB3, 2},
    {RCC_BUS_AHB3, 5},
    {RCC_BUS_AHB3, 6},
    {RCC_BUS_AHB3, 9},
    {RCC_BUS_AHB3, 10},
    {RCC_BUS_AHB3, 12},
    {RCC_BUS_AHB3, 31},
    // AHB2 group 2
    none(RCC_BUS_AHB2_2),
    {RCC_BUS_AHB2_2, 0},
    {RCC_BUS_AHB2_2, 4},
    {RCC_BUS_AHB2_2, 8},
    {RCC_BUS_AHB2_2, 12},
    {RCC_BUS_AHB2_2, 31},
    // APB1 group 1
    none(RCC_BUS_APB1_1),
    {RCC_BUS_APB1_1, 0},
    {RCC_BUS_APB1_1, 1},
    {RCC_BUS_APB1_1, 2},
    {RCC_BUS_APB1_1, 3},
    {RCC_BUS_APB1_1, 4},
    {RCC_BUS_APB1_1, 5},
    {RCC_BUS_APB1_1, 11},
    {RCC_BUS_APB1_1, 14},
    {RCC_BUS_APB1_1, 17},
    {RCC_BUS_APB1_1, 18},
    {RCC_BUS_APB1_1, 19},
    {RCC_BUS_APB1_1, 20},
    {RCC_BUS_APB1_1, 21},
    {RCC_BUS_APB1_1, 22},
    {RCC_BUS_APB1_1, 24},
    {RCC_BUS_APB1_1, 25},
    // APB1 group 2
    none(RCC_BUS_APB1_2),
    {RCC_BUS_APB1_2, 1},
    {RCC_BUS_APB1_2, 5},
    {RCC_BUS_APB1_2, 9},
    {RCC_BUS_APB1_2, 23},
    {RCC_BUS_APB1_2, 6},
    {RCC_BUS_APB1_2, 7},
    // APB2
    none(RCC_BUS_APB2),
    {RCC_BUS_APB2, 11},
    {RCC_BUS_APB2, 12},
    {RCC_BUS_APB2, 13},
    {RCC_BUS_APB2, 14},
    {RCC_BUS_APB2, 16},
    {RCC_BUS_APB2, 17},
    {RCC_BUS_APB2, 18},
    {RCC_BUS_APB2, 21},
    {RCC_BUS_APB2, 22},
    // APB3
    none(RCC_BUS_APB3),
    {RCC_BUS_APB3, 1},
    {RCC_BUS_APB3, 5},
    {RCC_BUS_APB3, 6},
    {RCC_BUS_APB3, 7},
    {RCC_BUS_APB3, 11},
    {RCC_BUS_APB3, 12},
    {RCC_BUS_APB3, 13},
    {RCC_BUS_APB3, 14},
    {RCC_BUS_APB3, 15},
    {RCC_BUS_APB3, 20},
    {RCC_BUS_APB3, 21},
};

// Relies on the APB values of RccBusRegister being numbered after the AHB ones.
constexpr bool is_apb(ll::RccBusRegister reg) { return reg >= ll::RCC_BUS_APB1_1; }

// Every APB bit of one register pair.
constexpr uint32_t apb_mask(ll::RccBusRegister reg) {
    // Built from the table, so reserved bits stay out: APB1 group 2 has bits 1, 5, 6, 7, 9 and 23,
    // giving 0x8002E2.
    uint32_t mask = 0;
    for (const BusBit& b : kBusBits) {
        if (b.reg == reg && b.bit != kNoBit) mask |= 1U << b.bit;
    }
    return mask;
}

constexpr ll::RccBusRegister kApbRegisters[] = {ll::RCC_BUS_APB1_1, ll::RCC_BUS_APB1_2,
                                                ll::RCC_BUS_APB2, ll::RCC_BUS_APB3};

// Filled by lookup only when it returns true; otherwise the fields stay uninitialised and must not
// be read.
struct Switch {
    ll::Reg32* enable;
    ll::Reg32* reset;
    uint32_t mask;
    bool apb;
};

// False when the peripheral has no bit on this chip.
bool lookup(TokaHalBus bus, Switch* out) {
    // The unsigned cast makes a negative value fail the check too. For example, TokaHalBusSPI2 is
    // index 62, which holds APB1 group 1, bit 14, so the mask is 0x4000.
    toka_check(static_cast<uint32_t>(bus) < TokaHalBusMAX);
    const BusBit& b = kBusBits[bus];
    if (b.bit == kNoBit) return false;
    out->enable = &ll::rcc_enable_register(RCC, b.reg);
    out->reset = &ll::rcc_reset_register(RCC, b.reg);
    out->mask = 1U << b.bit;
    out->apb = is_apb(b.reg);
    return true;
}

bool is_on(const Switch& s) { return (s.enable->read() & s.mask) != 0; }
bool in_reset(const Switch& s) { return (s.reset->read() & s.mask) != 0; }

}  // namespace

void toka_hal_bus_enable(TokaHalBus bus) {
    // Covers the state check and both register updates, because one register holds the bits of
    // many peripherals.
    TokaCriticalSection critical;
    Switch s;
    if (!lookup(bus, &s)) return;
    if (s.apb) {
        // Catches a second enable without a disable in between; there is no use count.
        toka_check(!is_on(s) && in_reset(s));
    }
    // The clock runs before the reset is released, so the peripheral leaves reset already clocked.
    s.enable->set(s.mask);
    s.reset->clear(s.mask);
}

void toka_hal_bus_disable(TokaHalBus bus) {
    TokaCriticalSection critical;
    Switch s;
    if (!lookup(bus, &s)) return;
    if (s.apb) {
        toka_check(is_on(s) && !in_reset(s));
    }
    // Mirror order of enable. OTG_HS and USBHS share AHB2 bit 14, so disabling either one stops
    // both.
    s.reset->set(s.mask);
    s.enable->clear(s.mask);
}

void toka_hal_bus_reset(TokaHalBus bus) {
    TokaCriticalSection critical;
    Switch s;
    if (!lookup(bus, &s)) return;
    if (s.apb) {
        toka_check(is_on(s) && !in_reset(s));
    }
    // The clock enable is not touched, so an AHB peripheral that was off stays off after the
    // pulse.
    s.reset->set(s.mask);
    s.reset->clear(s.mask);
}

bool toka_hal_bus_is_enabled(TokaHalBus bus) {
    Switch s;
    // A peripheral without a bit reports false, even though enabling it is silently accepted.
    if (!lookup(bus, &s)) return false;
    return is_on(s);
}

void toka_hal_bus_init_early(void) {
    for (ll::RccBusRegister reg : kApbRegisters) {
        // Leaves each APB peripheral in exactly the state that enable checks for; AHB clocks are
        // not touched.
        ll::rcc_reset_register(RCC, reg).set(apb_mask(reg));
        ll::rcc_enable_register(RCC, reg).clear(apb_mask(reg));
    }
}

void toka_hal_bus_deinit_early(void) {
    for (ll::RccBusRegister reg : kApbRegisters) {
        // Afterwards enabling an APB peripheral would fail its check until the early
        // initialisation has run again.
        ll::rcc_enable_register(RCC, reg).set(apb_mask(reg));
        ll::rcc_reset_register(RCC, reg).clear(apb_mask(reg));
    }
}
