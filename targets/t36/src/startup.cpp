// Reset entry and core preparation.
#include <ll/core_regs.h>
#include <ll/memory.h>
#include <ll/poll.h>
#include <ll/rcc_bits.h>
#include <toka/core/check.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_interrupt.h>

#include "board.h"

// The firmware's main (renamed together with its definition on the host).
extern "C" int firmware_main(void) __asm__("main");

namespace {

constexpr uint32_t kVectorTableAddress = 0x20000000U;
constexpr uint32_t kCpacrFullAccessCp10Cp11 = 0xFU << 20;
constexpr uint32_t kPllDivrReset = 0x01010280U;
constexpr uint32_t kIcscr1Reset = 0x44000000U;  // MSIS and MSIK at 4 MHz, ranges from CSR
// Register reads allowed for the switch back to MSIS. A tree that does not
// switch is left to the clock set-up's own checks: nothing can report yet.
constexpr uint64_t kSwitchPolls = 10000;

// The clock tree as a reset leaves it: the multi-speed internal oscillators
// on and the system clock, every other oscillator, the PLLs and the clock
// interrupts off, the bus prescalers at 1. A start after a jump from another
// image (or a debugger's reset of the core alone) finds it changed.
void clock_tree_reset() {
    ll::RccRegs* rcc = LL_PERIPH(ll::RccRegs, ll::RCC_BASE);
    rcc->CR.set(ll::RCC_CR_MSISON | ll::RCC_CR_MSIKON);
    rcc->CFGR1.write(0);  // system clock from MSIS
    rcc->CFGR2.write(0);
    rcc->CFGR3.write(0);
    // A PLL that still clocks the system cannot be stopped.
    ll::PollDeadline switched = ll::poll_deadline_iterations(kSwitchPolls);
    ll::poll(
        rcc->CFGR1,
        [](uint32_t v) {
            return ((v & ll::RCC_CFGR1_SWS_MASK) >> ll::RCC_CFGR1_SWS_POS) == ll::RCC_SYSCLK_MSIS;
        },
        switched);
    rcc->CR.clear(ll::RCC_CR_HSEON | ll::RCC_CR_CSSON | ll::RCC_CR_HSION | ll::RCC_CR_HSI48ON |
                  ll::RCC_CR_PLL1ON | ll::RCC_CR_PLL2ON | ll::RCC_CR_PLL3ON);
    rcc->PLL1CFGR.write(0);
    rcc->PLL2CFGR.write(0);
    rcc->PLL3CFGR.write(0);
    rcc->PLL1DIVR.write(kPllDivrReset);
    rcc->PLL2DIVR.write(kPllDivrReset);
    rcc->PLL3DIVR.write(kPllDivrReset);
    rcc->PLL1FRACR.write(0);
    rcc->PLL2FRACR.write(0);
    rcc->PLL3FRACR.write(0);
    rcc->CR.clear(ll::RCC_CR_HSEBYP);  // only while the crystal is off
    rcc->CIER.write(0);
    rcc->ICSCR1.write(kIcscr1Reset);
}

}  // namespace

extern "C" void SystemInit(void) {
    // Floating point usable from here on.
    SCB->CPACR.set(kCpacrFullAccessCp10Cp11);
    clock_tree_reset();
    ll::vector_table_install(kVectorTableAddress, toka_hal_interrupt_vector_table(),
                             static_cast<uint32_t>(toka_hal_interrupt_vector_count()));
    SCB->VTOR.write(kVectorTableAddress);
}

extern "C" void Reset_Handler(void) {
    // The stack pointer comes from the vector table's first word.
    SystemInit();
    ll::memory_init();
    // A reset leaves the heap and the crash state as the zero-initialised
    // data section starts them.
    memmgr_heap_reset();
    __toka_crash_reset();
    firmware_main();
    for (;;) {
        ll::wfi();
    }
}
