// Start-up, vector table and devices of the emulated test board.
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <m33/board.h>

#include <cstddef>
#include <cstdint>

// Brings the test image up from reset and gives tests access to the board. Reset_Handler prepares
// memory, constructors and fault exceptions, then runs main. The vector table sends supervisor
// call, PendSV and SysTick to the kernel and a group of interrupt lines to handlers installed at
// run time; faults and unexpected interrupts are reported on the UART by default. Exit codes and
// the command line pass between the program and its host by semihosting.
extern "C" uint32_t __bss_start[];
extern "C" uint32_t __bss_end[];
extern "C" void (*__init_array_start[])();
extern "C" void (*__init_array_end[])();
extern "C" uint32_t __stack_top[];
extern "C" int main();

namespace {

// CMSDK UART0 and timer 0, Secure aliases.
struct CmsdkUart {
    // The member order is the device's register layout, so none may be moved or dropped.
    ll::Reg32 DATA;
    ll::Reg32 STATE;
    ll::Reg32 CTRL;
    ll::Reg32 INTSTATUS;
    ll::Reg32 BAUDDIV;
};
struct CmsdkTimer {
    ll::Reg32 CTRL;
    ll::Reg32 VALUE;
    ll::Reg32 RELOAD;
    ll::Reg32 INTSTATUS;
};
#define UART0 LL_PERIPH(CmsdkUart, 0x50200000u)
#define TIMER0 LL_PERIPH(CmsdkTimer, 0x50000000u)
constexpr uint32_t kUartTxFull = 1u << 0;
constexpr uint32_t kUartTxEnable = 1u << 0;
constexpr uint32_t kTimerEnable = 1u << 0;

constexpr uint32_t kCpacrCp10Cp11 = 0xFu << 20;
// Must agree with the vector table, where test_line_vector<0> stands at entry 16 + 20 = 36.
constexpr uint32_t kFirstTestLine = 20;
constexpr uint32_t kMainStackFill = 0x5AC3A55Cu;

void (*test_handlers[m33::kTestLines])();

// The table is constant, so each line gets its own small function that fetches the installed
// handler when the interrupt arrives. The slot must be filled before the line is enabled.
template <uint32_t N>
void test_line_vector() {
    test_handlers[N]();
}

void fault(const char* name) { m33::on_fault(name, SCB->CFSR.read(), k_task_current()); }

// Weak: a program that links the image's own fault handlers gets those in
// this table instead.
extern "C" __attribute__((weak)) void HardFault_Handler() { fault("HardFault"); }
extern "C" __attribute__((weak)) void MemManage_Handler() { fault("MemManage"); }
extern "C" __attribute__((weak)) void BusFault_Handler() { fault("BusFault"); }
extern "C" __attribute__((weak)) void UsageFault_Handler() { fault("UsageFault"); }
extern "C" __attribute__((weak)) void Default_Handler() { fault("unexpected interrupt"); }

// The host takes the operation from r0 and the argument from r1, and leaves its result in r0. The
// memory clobber makes the compiler store the argument block before the breakpoint and reload it
// afterwards.
int semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm("r0") = op;
    register const void* r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return static_cast<int>(r0);
}

}  // namespace

extern "C" [[noreturn]] void Reset_Handler() {
    // Access to the FPU comes first, since later code may use its registers; the barriers make the
    // change effective before it runs.
    SCB->CPACR.set(kCpacrCp10Cp11);
    ll::dsb();
    ll::isb();
    // Only .bss is prepared; initialised data is not copied, so it must be in place once the image
    // is loaded. Constructors follow, as clearing later would wipe what they stored.
    for (uint32_t* p = __bss_start; p < __bss_end; ++p) *p = 0;
    for (auto** f = __init_array_start; f < __init_array_end; ++f) (*f)();
    // Until these are enabled, such faults escalate to HardFault.
    SCB->SHCSR.set(ll::SCB_SHCSR_USGFAULTENA | ll::SCB_SHCSR_BUSFAULTENA |
                   ll::SCB_SHCSR_MEMFAULTENA);
    main();
    // A main that returns ends with code 2, distinct from the 1 of a fault; its own result is
    // dropped.
    m33::exit(2);
}

using Vector = void (*)();
constexpr size_t kVectors = 16 + 48;

// The index is the exception number, so entries cannot be shifted. Entry 0 is the initial main
// stack pointer, which port_start_first_task reads again to reset that stack.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector t36_m33_vectors[kVectors] = {
    reinterpret_cast<Vector>(__stack_top),
    Reset_Handler,
    Default_Handler,  // NMI
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    Default_Handler,  // SecureFault
    nullptr,
    nullptr,
    nullptr,
    k_svc_handler,
    Default_Handler,  // DebugMon
    nullptr,
    k_pendsv_handler,
    k_systick_handler,
    // Lines 0..19 are the board's own devices, unused here.
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    test_line_vector<0>,
    test_line_vector<1>,
    test_line_vector<2>,
    test_line_vector<3>,
    test_line_vector<4>,
    test_line_vector<5>,
    test_line_vector<6>,
    test_line_vector<7>,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
};

namespace m33 {

void put(const char* text) {
    // The first output sets the UART up, so even an early fault can print.
    if ((UART0->CTRL.read() & kUartTxEnable) == 0) {
        UART0->BAUDDIV.write(16);
        UART0->CTRL.write(kUartTxEnable);
    }
    for (; *text != '\0'; ++text) {
        while (UART0->STATE.read() & kUartTxFull) {
        }
        UART0->DATA.write(static_cast<uint8_t>(*text));
    }
}

void put_u32(uint32_t value) {
    char text[11];
    int i = 10;
    text[i] = '\0';
    // Digits are written from the right, at most ten for 4294967295. The loop runs once even for
    // 0, which prints "0".
    do {
        text[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(&text[i]);
}

void put_hex(uint32_t value) {
    char text[11] = "0x";
    // The highest four bits come first and leading zeros stay: 26 prints as 0x0000001a.
    for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    text[10] = '\0';
    put(text);
}

void exit(int code) {
    // The extended call takes a pointer to a reason and a code, which lets the code reach the
    // host.
    const uint32_t block[2] = {0x20026u, static_cast<uint32_t>(code)};  // application exit
    constexpr uint32_t kSysExitExtended = 0x20;
    semihost(kSysExitExtended, block);
    for (;;) {
    }
}

void irq_install(uint32_t line, uint32_t priority, void (*handler)()) {
    // The handler is stored before the line is enabled, and a stale pending request is dropped. No
    // range check is made, so line must be below kTestLines.
    test_handlers[line] = handler;
    ll::dsb();
    ll::nvic_clear_pending(kFirstTestLine + line);
    ll::nvic_set_priority(kFirstTestLine + line, priority);
    ll::nvic_enable(kFirstTestLine + line);
}

void irq_remove(uint32_t line) {
    // The line is disabled before its slot becomes null.
    ll::nvic_disable(kFirstTestLine + line);
    ll::nvic_clear_pending(kFirstTestLine + line);
    test_handlers[line] = nullptr;
}

void irq_pend(uint32_t line) {
    ll::nvic_set_pending(kFirstTestLine + line);
    // The barriers let an interrupt that is enabled and not masked be taken before the caller goes
    // on.
    ll::dsb();
    ll::isb();
}

void counter_start() {
    TIMER0->CTRL.write(0);
    TIMER0->RELOAD.write(0xFFFFFFFFu);
    TIMER0->VALUE.write(0xFFFFFFFFu);
    TIMER0->CTRL.write(kTimerEnable);
}

// The timer counts down from 0xFFFFFFFF; the subtraction turns that into elapsed counts, so a
// VALUE of 0xFFFFFFF0 gives 15.
uint32_t counter_read() { return 0xFFFFFFFFu - TIMER0->VALUE.read(); }

size_t command_line(char* text, size_t size) {
    struct {
        char* text;
        uint32_t size;
    } block = {text, static_cast<uint32_t>(size)};
    constexpr uint32_t kSysGetCmdline = 0x15;
    if (size == 0 || semihost(kSysGetCmdline, &block) != 0) return 0;
    // The size goes in as the buffer's capacity and comes back as the length of the text.
    return block.size;
}

void main_stack_paint(size_t bytes) {
    // Only below the stack pointer: in thread mode nothing of the main stack
    // is live, in an exception only what lies above it.
    uint32_t* sp;
    __asm volatile("mrs %0, msp" : "=r"(sp));
    for (uint32_t* p = __stack_top - bytes / 4; p < sp; ++p) *p = kMainStackFill;
}

// Searches upward for the first changed word, which gives the deepest use since painting; bytes
// should match the painted amount. With 1024 bytes and 100 words untouched, the result is (256 -
// 100) * 4 = 624.
size_t main_stack_used(size_t bytes) {
    const uint32_t* p = __stack_top - bytes / 4;
    while (p < __stack_top && *p == kMainStackFill) ++p;
    return static_cast<size_t>(__stack_top - p) * 4;
}

// Weak, so a test that provokes a fault can supply its own version.
__attribute__((weak)) void on_fault(const char* name, uint32_t cfsr, KTask* task) {
    put("\r\n");
    put(name);
    put(" cfsr=");
    put_hex(cfsr);
    put(" in task \"");
    put(task != nullptr ? k_task_name(task) : "(none)");
    put("\"\r\n");
    exit(1);
}

}  // namespace m33
