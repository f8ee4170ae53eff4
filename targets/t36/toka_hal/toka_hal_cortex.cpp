#include <ll/core_regs.h>
#include <ll/flash.h>
#include <ll/poll.h>
#include <toka_hal/toka_hal_cortex.h>

namespace {

constexpr uint32_t kCoreClockHz = 160000000U;
constexpr uint32_t kDemcrMonEn = 1U << 16;

constexpr uint32_t kDebugInLowPower = ll::DBGMCU_CR_DBG_STOP | ll::DBGMCU_CR_DBG_STANDBY;

}  // namespace

void toka_hal_cortex_init_early(void) {
    // Trace unit and debug monitor on, cycle counter zeroed and running.
    CoreDebug->DEMCR.set(ll::COREDEBUG_DEMCR_TRCENA | kDemcrMonEn);
    DWT->CYCCNT.write(0);
    DWT->CTRL.set(ll::DWT_CTRL_CYCCNTENA);
    // Flash prefetch; the instruction cache direct-mapped (its way selection
    // takes effect only while the cache is off), then on.
    FLASH->ACR.set(ll::FLASH_ACR_PRFTEN);
    ICACHE->CR.clear(ll::ICACHE_CR_EN);
    ICACHE->CR.clear(ll::ICACHE_CR_WAYSEL);
    ICACHE->CR.set(ll::ICACHE_CR_EN);
}

void toka_hal_cortex_system_reset(void) {
    ll::dsb();
    const uint32_t prigroup = SCB->AIRCR.read() & ll::SCB_AIRCR_PRIGROUP_MASK;
    SCB->AIRCR.write(ll::SCB_AIRCR_VECTKEY | prigroup | ll::SCB_AIRCR_SYSRESETREQ);
    ll::dsb();
    for (;;) {
        ll::wfi();
    }
}

uint32_t toka_hal_cpu_get_cycle_count(void) { return DWT->CYCCNT.read(); }

void toka_hal_cpu_delay_cycles(uint32_t cycles) {
    // A wait for a flag that never comes, bounded by the counter: the same
    // reads as the loop on the counter alone, taken in one step on the board.
    static const volatile uint32_t never = 0;
    ll::PollDeadline deadline = ll::poll_deadline_cycles(cycles, true);
    ll::poll_memory(
        never, [](uint32_t) { return false; }, deadline);
}

uint32_t toka_hal_cpu_get_cycles_per_us(void) { return kCoreClockHz / 1000000U; }

bool toka_hal_cortex_is_debugger_attached(void) {
    return (CoreDebug->DHCSR.read() & ll::COREDEBUG_DHCSR_C_DEBUGEN) != 0;
}

uint32_t toka_hal_cortex_get_exception_number(void) {
    return ll::ipsr_get() & ll::SCB_ICSR_VECTACTIVE_MASK;
}

void toka_hal_debug_enable(void) { DBGMCU->CR.set(kDebugInLowPower); }

void toka_hal_debug_disable(void) { DBGMCU->CR.clear(kDebugInLowPower); }

bool toka_hal_debug_is_enabled(void) {
    return (DBGMCU->CR.read() & kDebugInLowPower) == kDebugInLowPower;
}

void toka_hal_cortex_halt(bool breakpoint) {
    ll::irq_disable();
    for (;;) {
        if (breakpoint) {
            ll::debug_break();
        }
        ll::wfi();
    }
}
