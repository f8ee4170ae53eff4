// Faults on the virtual board end as on the device: the board's MPU regions
// (null pointers, each task's stack guard) fault into MemManage_Handler with
// the fault status and address set, other faults and stray interrupts reach
// their handlers, and each ends in the crash report and a reset, or in a halt
// when the persistent debug flag asks for one. This program links the board's
// own crash hook (no test stand-in), so the choice is the image's.
#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <sim/cpu.h>
#include <sim/flash/flash_controller.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_mpu.h>
#include <toka_hal/toka_hal_rtc.h>

#include <string>

namespace {

constexpr uint32_t kVectorTable = 0x20000000U;

std::string* sink;
void (*fault_body)();

void capture(const uint8_t* data, size_t size, void*) {
    sink->append(reinterpret_cast<const char*>(data), size);
}

struct FaultRun {
    SimOutcome outcome;
    std::string log;
};

// Boots a task as the start-up would (vector table, cycle counter, log, MPU)
// and runs `body` in it.
FaultRun run_fault(void (*body)(), bool debug_flag) {
    sim::flash::FlashController flash;  // the processor set-up turns on prefetch and the cache
    FaultRun run{};
    sink = &run.log;
    fault_body = body;
    toka_hal_nvm_reset();
    if (debug_flag) toka_hal_nvm_get_data()->flags |= 1u << TokaHalNvmFlagDebug;
    SimBoardConfig config;
    config.limit_cycles = sim_ms_to_cycles(1000);
    sim_board_config(config);
    run.outcome = sim_run_in_task(
        [] {
            const size_t vectors = toka_hal_interrupt_vector_count();
            sim_vector_table_register(
                kVectorTable, toka_hal_interrupt_vector_table(),
                static_cast<uint32_t>(vectors < SIM_VECTORS ? vectors : SIM_VECTORS));
            SCB->VTOR.write(kVectorTable);
            __toka_crash_reset();
            toka_hal_cortex_init_early();
            toka_log_init();
            toka_log_add_handler(TokaLogHandler{capture, nullptr});
            toka_hal_mpu_init_early();
            // The guard the kernel moves to each task as it switches in.
            toka_hal_mpu_set_stack_protection(k_task_stack_base(nullptr));
            fault_body();
        },
        10, 1024);
    sim_board_config(SimBoardConfig{});
    sink = nullptr;
    return run;
}

// Deep enough to run any stack into its guard (the limit is never reached).
volatile uint32_t depth_limit = 0xFFFFFFFFU;
__attribute__((noinline)) uint32_t overflow(uint32_t depth) {
    volatile uint8_t frame[4096];
    frame[0] = static_cast<uint8_t>(depth);
    if (depth == depth_limit) return frame[0];
    return overflow(depth + 1) + frame[0];
}

volatile uint32_t divisor = 0;
volatile uint32_t divisor_result = 7;

// The division the trap catches (the sanitizer's own check would stop first).
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) void divide() {
    divisor_result = divisor_result / divisor;
}

// The address comes from memory so that no compiler sees a constant small
// pointer.
volatile uintptr_t small_pointer = 0x20;

// A sink that writes through a null pointer when handed "x" (only then: the
// fault report goes through it too).
void null_writing_sink(const uint8_t* data, size_t size, void*) {
    if (size == 1 && data[0] == 'x') {
        *reinterpret_cast<volatile uint32_t*>(small_pointer) = 1;
    }
}

TEST(Faults, EachEndsInItsReportAndTheCrashPath) {
    struct Case {
        const char* name;
        void (*body)();
        std::string report;  // as printed, in order
        const char* crash;
    };
    const Case cases[] = {
        {"stack guard write", [] { (void)overflow(0); },
         "\r\n\x1b[0;31mMem fault:\r\n - data access violation\r\n -- at 0x",
         "\r\n -- MPU fault, possibly stack overflow\x1b[0m\r\n"},
        {"write to 0x20", [] { *reinterpret_cast<volatile uint32_t*>(small_pointer) = 1; },
         "\r\n\x1b[0;31mMem fault:\r\n - data access violation\r\n -- at 0x00000020"
         "\r\n -- NULL pointer dereference\x1b[0m\r\n",
         "MemManage"},
        {"unhandled device interrupt",
         [] {
             sim_irq_set_priority(0, 5);
             sim_irq_enable(0, true);
             sim_irq_raise(0);
             for (;;) ll::wfi();
         },
         "\r\nUnhandled interrupt WWDG\r\n", "Unhandled interrupt"},
        {"read of an unmapped device register",
         [] {
             // The fault enables of the interrupt set-up.
             SCB->SHCSR.set(ll::SCB_SHCSR_MEMFAULTENA | ll::SCB_SHCSR_BUSFAULTENA |
                            ll::SCB_SHCSR_USGFAULTENA);
             (void)LL_PERIPH(ll::Reg32, 0x5FFF0000U)->read();
         },
         "\r\n\x1b[0;31mBus fault:\r\n - precise data access\r\n -- at 0x5fff0000\x1b[0m\r\n",
         "BusFault"},
        {"division by zero with the trap set",
         [] {
             SCB->SHCSR.set(ll::SCB_SHCSR_USGFAULTENA);
             SCB->CCR.set(1u << 4);  // DIV_0_TRP
             divide();
         },
         "\r\n\x1b[0;31mUsage fault\r\n - division by zero\x1b[0m", "UsageFault"},
        {"hard fault", [] { HardFault_Handler(); }, "", "HardFault"},
        {"write to 0x20 from a sink, with the log held",
         [] {
             toka_log_add_handler(TokaLogHandler{null_writing_sink, nullptr});
             toka_log_puts("x");
         },
         "x\r\n\x1b[0;31mMem fault:\r\n - data access violation\r\n -- at 0x00000020"
         "\r\n -- NULL pointer dereference\x1b[0m\r\n",
         "MemManage"},
    };
    for (const Case& c : cases) {
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (debug ? ", debug flag" : ""));
            const FaultRun run = run_fault(c.body, debug);
            EXPECT_EQ(run.outcome, debug ? SimOutcome::Halt : SimOutcome::Reset)
                << sim_board_end_reason() << "\n"
                << run.log;
            const size_t at = run.log.find(c.report);
            ASSERT_NE(at, std::string::npos) << run.log;
            EXPECT_NE(run.log.find(c.crash, at + c.report.size()), std::string::npos) << run.log;
        }
    }
}

// The guard's address in the report is the task's guard region.
TEST(Faults, StackGuardReportNamesTheGuardRegion) {
    static uint32_t guard;
    const FaultRun run = run_fault(
        [] {
            guard = toka_hal_mpu_get_region(TokaHalMpuRegionStack).base;
            (void)overflow(0);
        },
        false);
    char expected[32];
    snprintf(expected, sizeof expected, " -- at 0x%08x\r\n", static_cast<unsigned>(guard));
    EXPECT_NE(guard, 0u);
    EXPECT_NE(run.log.find(expected), std::string::npos) << run.log;
}

}  // namespace
