// Reset entry and core preparation.
#include <ll/core_regs.h>
#include <ll/memory.h>
#include <toka/core/check.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_interrupt.h>

#include "board.h"

// The firmware's main (renamed together with its definition on the host).
extern "C" int firmware_main(void) __asm__("main");

namespace {

constexpr uint32_t kVectorTableAddress = 0x20000000U;
constexpr uint32_t kCpacrFullAccessCp10Cp11 = 0xFU << 20;

}  // namespace

extern "C" void SystemInit(void) {
    // Floating point usable from here on.
    SCB->CPACR.set(kCpacrFullAccessCp10Cp11);
    // TODO: return the clock tree to its reset state once the register layer
    // describes RCC; after a reset it is in that state already.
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
