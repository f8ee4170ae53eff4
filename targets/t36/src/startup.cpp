// Reset entry and core preparation.
#include <ll/core_regs.h>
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
#if !defined(__arm__)
    // On the board the table is placed at that address by the linker.
    size_t count = toka_hal_interrupt_vector_count();
    sim_vector_table_register(kVectorTableAddress, toka_hal_interrupt_vector_table(),
                              static_cast<uint32_t>(count < SIM_VECTORS ? count : SIM_VECTORS));
#endif
    SCB->VTOR.write(kVectorTableAddress);
}

extern "C" void Reset_Handler(void) {
    SystemInit();
    // A reset leaves the heap and the crash state as the zero-initialised
    // data section starts them.
    memmgr_heap_reset();
    __toka_crash_reset();
    firmware_main();
    for (;;) {
        ll::wfi();
    }
}
