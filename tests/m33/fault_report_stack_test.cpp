// The main stack during the image's fault reports, on the emulated Cortex-M33.
//
// The program links the image's own fault handlers, crash routine and log
// (the hardware layer's and runtime core's archives of this build) and the
// image's MPU set-up. One run provokes one fault kind, named on the command
// line (`-append`): the main stack is painted, the fault taken, and at the end
// of the crash path, where the image requests the system reset, the painted
// words still untouched give the high-water mark. The device's main stack is
// 1 KiB; the report must leave at least a quarter of it (<= 768 bytes used).
//
// What stands in for the device here: the console sink (console_sink.h: the
// USART6 console's code on the board's UART), the crash routine's board hook (restart, as with no
// debugger and the debug flag clear), and the two leaves at the end of the
// path that touch memory only the device has, the persistent fault-data slot
// and the system reset (reached through --wrap).
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <m33/board.h>
#include <m33/test.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_mpu.h>

#include <cstring>

#include "console_sink.h"

namespace {

constexpr size_t kDeviceMainStack = 1024;
constexpr size_t kGoalBytes = 768;
// Painted twice the device's stack, so a report that overruns it shows by how much.
constexpr size_t kPaintBytes = 2 * kDeviceMainStack;

// ---- The console and a copy of what reached it --------------------------------

char report[4096];
size_t report_size;

void capture_sink(const uint8_t* data, size_t size, void* context) {
    (void)context;
    const size_t n =
        size < sizeof report - 1 - report_size ? size : sizeof report - 1 - report_size;
    std::memcpy(report + report_size, data, n);
    report_size += n;
    report[report_size] = '\0';
}

// ---- The fault kinds -------------------------------------------------------------

volatile uint32_t* volatile null_address = reinterpret_cast<uint32_t*>(0x20);
// Nothing answers here on the board: a precise bus error.
volatile uint32_t* volatile unmapped_address = reinterpret_cast<uint32_t*>(0x4F000000u);
volatile int divisor = 0;
volatile float fp_work = 1.5f;

void write_into_stack_guard() {
    // The image guards the 32 bytes at the running task's stack base (rounded
    // up to 32) on every switch.
    const auto base = reinterpret_cast<uintptr_t>(k_task_stack_base(nullptr));
    auto* guard = reinterpret_cast<volatile uint32_t*>((base + 31) & ~uintptr_t{31});
    guard[1] = 0;
}

void write_to_null() { *null_address = 1; }

void read_unmapped() { (void)*unmapped_address; }

void divide_by_zero() {
    constexpr uint32_t kCcrDivByZeroTrap = 1u << 4;
    SCB->CCR.set(kCcrDivByZeroTrap);
    ll::dsb();
    ll::isb();
    volatile int quotient = 7 / divisor;
    (void)quotient;
}

// Each level keeps a frame on the stack, so the recursion walks down to the
// stack limit.
__attribute__((noinline)) uint32_t deeper(uint32_t n) {
    volatile uint32_t frame[16];
    frame[0] = n;
    return n == 0 ? frame[0] : deeper(n - 1) + frame[0];
}

void overflow_the_stack() { deeper(100000); }

void undefined_instruction_without_usage_faults() {
    // With usage faults off, the undefined instruction escalates.
    SCB->SHCSR.clear(ll::SCB_SHCSR_USGFAULTENA);
    ll::dsb();
    ll::isb();
    __asm volatile("udf #0");
}

// Device interrupt 0 ("WWDG" on the device): nothing is installed there.
void pend_unhandled_interrupt() {
    ll::nvic_set_priority(0, 6);
    ll::nvic_enable(0);
    ll::nvic_set_pending(0);
    ll::dsb();
    ll::isb();
}

// A null write inside an interrupt handler that uses the floating-point
// unit: the fault's frame, with the floating-point state, goes on the main
// stack on top of the handler's own.
void null_write_in_interrupt() {
    m33::irq_install(0, 6, [] {
        fp_work = fp_work * 3.0f;
        write_to_null();
    });
    m33::irq_pend(0);
}

struct FaultCase {
    const char* name;
    void (*provoke)();
    const char* lines[4];  // each must appear in the report
};

const FaultCase kCases[] = {
    {"stack_guard",
     write_into_stack_guard,
     {"Mem fault:\r\n - data access violation", " -- MPU fault, possibly stack overflow",
      "[CRASH][ISR MemMgmt] MemManage"}},
    {"null_write",
     write_to_null,
     {"Mem fault:", " -- at 0x00000020\r\n -- NULL pointer dereference",
      "[CRASH][ISR MemMgmt] MemManage"}},
    {"bus_fault",
     read_unmapped,
     {"Bus fault:", " - precise data access\r\n -- at 0x4f000000",
      "[CRASH][ISR BusFault] BusFault"}},
    {"divide_by_zero",
     divide_by_zero,
     {"Usage fault\r\n - division by zero", "[CRASH][ISR UsageFault] UsageFault"}},
    {"stack_overflow",
     overflow_the_stack,
     {"Usage fault\r\n - stack overflow", "[CRASH][ISR UsageFault] UsageFault"}},
    {"hard_fault",
     undefined_instruction_without_usage_faults,
     {"[CRASH][ISR HardFault] HardFault"}},
    {"unhandled_interrupt",
     pend_unhandled_interrupt,
     {"\r\nUnhandled interrupt WWDG\r\n", "[CRASH][ISR WWDG] Unhandled interrupt"}},
    {"fault_in_interrupt",
     null_write_in_interrupt,
     {" -- NULL pointer dereference", "[CRASH][ISR MemMgmt] MemManage"}},
};

const FaultCase* current_case;
uint32_t fault_data;
bool fault_data_set;

const FaultCase* case_from_command_line() {
    static char text[128];
    const size_t size = m33::command_line(text, sizeof text - 1);
    text[size] = '\0';
    const char* word = std::strrchr(text, ' ');
    word = word != nullptr ? word + 1 : text;
    for (const FaultCase& c : kCases) {
        if (std::strcmp(c.name, word) == 0) return &c;
    }
    m33::put("unknown fault case \"");
    m33::put(word);
    m33::put("\"; cases:");
    for (const FaultCase& c : kCases) {
        m33::put(" ");
        m33::put(c.name);
    }
    m33::put("\r\n");
    return nullptr;
}

M33_TEST(FaultReportLeavesAQuarterOfTheMainStack) {
    current_case = case_from_command_line();
    if (current_case == nullptr) {
        m33::expect_failed(__FILE__, __LINE__, "a known fault case");
        return;
    }
    toka_log_init();
    toka_log_add_handler(m33_console_log_handler());
    toka_log_add_handler(TokaLogHandler{capture_sink, nullptr});
    toka_hal_mpu_init_early();
    toka_hal_mpu_set_stack_protection(k_task_stack_base(nullptr));

    k_irq_disable_all();
    m33::main_stack_paint(kPaintBytes);
    ll::irq_enable();
    current_case->provoke();
    m33::expect_failed(__FILE__, __LINE__, "the fault was taken");
}

}  // namespace

// The board hook: restart, as the device does with no debugger and the debug
// flag clear.
bool toka_crash_handler(bool debug) { return !debug; }

// toka_hal_nvm_set_fault_data and toka_hal_cortex_system_reset, wrapped by
// their symbol names.
extern "C" void __wrap__Z27toka_hal_nvm_set_fault_datam(uint32_t value) {
    fault_data = value;
    fault_data_set = true;
}

// The end of the crash path: where the device resets, the mark is read.
extern "C" [[noreturn]] void __wrap__Z28toka_hal_cortex_system_resetv() {
    const size_t used = m33::main_stack_used(kPaintBytes);
    m33::put("\r\nmain stack during the ");
    m33::put(current_case->name);
    m33::put(" report: ");
    m33::put_u32(static_cast<uint32_t>(used));
    m33::put(" of ");
    m33::put_u32(kDeviceMainStack);
    m33::put(" bytes (goal <= ");
    m33::put_u32(kGoalBytes);
    m33::put(")\r\n");
    M33_EXPECT(used <= kGoalBytes);
    for (const char* line : current_case->lines) {
        if (line == nullptr) break;
        if (std::strstr(report, line) == nullptr) {
            m33::put("  missing from the report: \"");
            m33::put(line);
            m33::put("\"\r\n");
            m33::expect_failed(__FILE__, __LINE__, "the report's line");
        }
    }
    M33_EXPECT(std::strstr(report, "\r\nRebooting system.\r\n") != nullptr);
    // The message is not in flash: the record points at the console.
    M33_EXPECT(fault_data_set);
    M33_EXPECT_EQ(fault_data, memmgr_device_address(toka_crash_check_serial_logs));
    m33::finish_current_passed();
}
