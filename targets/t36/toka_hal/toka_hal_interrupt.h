// Interrupt plumbing: the dispatch table of peripheral interrupts, the
// system exception and fault handlers, and the vector table.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    TokaHalInterruptIdSdMmc1 = 0,
    TokaHalInterruptIdGPDMA1Channel0 = 1,
    TokaHalInterruptIdGPDMA1Channel1,
    TokaHalInterruptIdGPDMA1Channel2,
    TokaHalInterruptIdGPDMA1Channel3,
    TokaHalInterruptIdGPDMA1Channel4,
    TokaHalInterruptIdGPDMA1Channel5,
    TokaHalInterruptIdGPDMA1Channel6,
    TokaHalInterruptIdGPDMA1Channel7,
    TokaHalInterruptIdGPDMA1Channel8,
    TokaHalInterruptIdGPDMA1Channel9,
    TokaHalInterruptIdGPDMA1Channel10,
    TokaHalInterruptIdGPDMA1Channel11,
    TokaHalInterruptIdGPDMA1Channel12,
    TokaHalInterruptIdGPDMA1Channel13,
    TokaHalInterruptIdGPDMA1Channel14,
    TokaHalInterruptIdGPDMA1Channel15,
    TokaHalInterruptIdLPDMA1Channel0 = 17,
    TokaHalInterruptIdLPDMA1Channel1,
    TokaHalInterruptIdLPDMA1Channel2,
    TokaHalInterruptIdLPDMA1Channel3,
    TokaHalInterruptIdDMA2D = 21,
    TokaHalInterruptIdGPU2D = 22,       // no line on this chip
    TokaHalInterruptIdGPU2DError = 23,  // no line on this chip
    TokaHalInterruptIdUsart1 = 24,
    TokaHalInterruptIdUsart2 = 25,
    TokaHalInterruptIdUsart3 = 26,
    TokaHalInterruptIdUsart6 = 27,
    TokaHalInterruptIdUart4 = 28,
    TokaHalInterruptIdUart5 = 29,
    TokaHalInterruptIdRcc = 30,
    TokaHalInterruptIdLPUART1 = 31,
    TokaHalInterruptIdLPTIM1 = 32,
    TokaHalInterruptIdLPTIM2 = 33,
    TokaHalInterruptIdLPTIM3 = 34,
    TokaHalInterruptIdLPTIM4 = 35,
    TokaHalInterruptIdUCPD1 = 36,
    TokaHalInterruptIdUSBHS = 37,
    TokaHalInterruptIdMax = 38,
} TokaHalInterruptId;

// NVIC priority = 10 - value. KamiSama (4) lies above the kernel's masking
// level: its handlers are never masked and must not call the kernel.
typedef enum {
    TokaHalInterruptPriorityLowest = -3,
    TokaHalInterruptPriorityLower = -2,
    TokaHalInterruptPriorityLow = -1,
    TokaHalInterruptPriorityNormal = 0,
    TokaHalInterruptPriorityHigh = 1,
    TokaHalInterruptPriorityHigher = 2,
    TokaHalInterruptPriorityHighest = 3,
    TokaHalInterruptPriorityKamiSama = 6,
} TokaHalInterruptPriority;

typedef void (*TokaHalInterruptISR)(void* context);

typedef struct {
    TokaHalInterruptISR isr;
    void* context;
} TokaHalInterruptISRPair;

typedef struct {
    TokaHalInterruptISRPair isr[TokaHalInterruptIdMax];
} TokaHalInterrupt;

// NVIC line of each slot; kTokaHalInterruptNoLine for the slots without one.
inline constexpr uint8_t kTokaHalInterruptNoLine = 0xFF;
extern const uint8_t toka_hal_interrupt_irqn[TokaHalInterruptIdMax];

// One-time set-up at platform start: TAMP and FPU lines, PendSV priority,
// floating-point exception masks, fault exceptions enabled.
void toka_hal_interrupt_init(void);

// Installs (non-null `isr`) or removes (null `isr`) the handler of a slot.
// A bad slot or priority, or installing on an occupied slot, is fatal.
void toka_hal_interrupt_set_isr_ex(TokaHalInterruptId index, TokaHalInterruptPriority priority,
                                   TokaHalInterruptISR isr, void* context);
// The same at Normal priority once the kernel runs, at KamiSama before.
void toka_hal_interrupt_set_isr(TokaHalInterruptId index, TokaHalInterruptISR isr, void* context);

// Name of the vector for exception numbers 2..147 ("MemMgmt", "SDMMC1", ...);
// null for reserved numbers and anything else.
const char* toka_hal_interrupt_get_name(uint8_t exception_number);

// The vector table: entry n is the handler of exception n (entry 0, the
// initial stack pointer, and the kernel's SVCall/PendSV entries are null on
// the host, where the CPU's own table supplies those).
typedef void (*TokaHalVector)(void);
const TokaHalVector* toka_hal_interrupt_vector_table(void);
size_t toka_hal_interrupt_vector_count(void);

// Fault reports: prints the report of a memory-management, bus or usage
// fault with the given fault status bits (SCB->CFSR layout) and fault
// address, then crashes. The fault handlers call it with the SCB registers;
// tests and scenarios call it with cause bits of their own.
typedef enum {
    TokaHalFaultMemManage = 0,
    TokaHalFaultBus = 1,
    TokaHalFaultUsage = 2,
} TokaHalFault;
[[noreturn]] void toka_hal_interrupt_fault(TokaHalFault fault, uint32_t status, uint32_t address);

// System exception and fault handlers (also reachable from tests and
// scenarios, which set the fault status registers first).
extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void TAMP_IRQHandler(void);
void FPU_IRQHandler(void);
void Default_Handler(void);
// Device vectors dispatched through the table (one per slot with a line).
void SDMMC1_IRQHandler(void);
void GPDMA1_Channel0_IRQHandler(void);
void GPDMA1_Channel1_IRQHandler(void);
void GPDMA1_Channel2_IRQHandler(void);
void GPDMA1_Channel3_IRQHandler(void);
void GPDMA1_Channel4_IRQHandler(void);
void GPDMA1_Channel5_IRQHandler(void);
void GPDMA1_Channel6_IRQHandler(void);
void GPDMA1_Channel7_IRQHandler(void);
void GPDMA1_Channel8_IRQHandler(void);
void GPDMA1_Channel9_IRQHandler(void);
void GPDMA1_Channel10_IRQHandler(void);
void GPDMA1_Channel11_IRQHandler(void);
void GPDMA1_Channel12_IRQHandler(void);
void GPDMA1_Channel13_IRQHandler(void);
void GPDMA1_Channel14_IRQHandler(void);
void GPDMA1_Channel15_IRQHandler(void);
void LPDMA1_Channel0_IRQHandler(void);
void LPDMA1_Channel1_IRQHandler(void);
void LPDMA1_Channel2_IRQHandler(void);
void LPDMA1_Channel3_IRQHandler(void);
void DMA2D_IRQHandler(void);
void USART1_IRQHandler(void);
void USART2_IRQHandler(void);
void USART3_IRQHandler(void);
void USART6_IRQHandler(void);
void UART4_IRQHandler(void);
void UART5_IRQHandler(void);
void RCC_IRQHandler(void);
void LPUART1_IRQHandler(void);
void LPTIM1_IRQHandler(void);
void LPTIM2_IRQHandler(void);
void LPTIM3_IRQHandler(void);
void LPTIM4_IRQHandler(void);
void UCPD1_IRQHandler(void);
void OTG_HS_IRQHandler(void);
}
