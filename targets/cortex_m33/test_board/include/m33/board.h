// The emulated Cortex-M33 test board (QEMU mps2-an505): console output on
// UART0, the end of a run through semihosting, interrupt lines for tests and
// a virtual-time counter.
#pragma once

#include <cstddef>
#include <cstdint>

struct KTask;

namespace m33 {

// The rate QEMU 7.2's mps2-an505 SysTick counts at from the processor clock
// (measured against the board's 20 MHz timer); the kernel's tick comes from it.
inline constexpr uint32_t kCoreClockHz = 10000000;
// The board's timer clock (the counter below).
inline constexpr uint32_t kCounterHz = 20000000;

void put(const char* text);
void put_u32(uint32_t value);
void put_hex(uint32_t value);

// Ends the emulator with `code` as its exit status.
[[noreturn]] void exit(int code);

// Interrupt lines 0..kTestLines-1 carry handlers installed by tests.
inline constexpr uint32_t kTestLines = 8;
void irq_install(uint32_t line, uint32_t priority, void (*handler)());
void irq_remove(uint32_t line);
void irq_pend(uint32_t line);

// Free-running 32-bit counter at the core clock (a CMSDK timer), for
// measuring virtual time.
void counter_start();
uint32_t counter_read();  // counts up

// The emulator's command line through semihosting: the program's name, a
// space and what `-append` gave. Gives its length, 0 when there is none.
size_t command_line(char* text, size_t size);

// The main stack's high-water mark: paints the lowest `bytes` of the main
// stack below its top (the part not in use), and later gives how many of
// them have been written since, counted from the top.
void main_stack_paint(size_t bytes);
size_t main_stack_used(size_t bytes);

// Fault report: the board's fault handlers call this with the fault's
// name, its status register and the task that ran. A program may define its
// own (weak default: print and exit 1).
void on_fault(const char* fault, uint32_t cfsr, KTask* task);

}  // namespace m33
