/*
 * Owns the interrupt side of the chip: the vector table, the handlers for system exceptions, and a
 * table of installable handlers for selected device interrupts. A device interrupt enters through
 * its vector, which passes a fixed slot id to the dispatcher, and that calls the handler and
 * context stored in the slot. Installing a handler fills the slot first and enables the interrupt
 * line last; removing one goes the other way round. Faults and unexpected interrupts print their
 * cause through the raw log output and end in the crash routine.
 */
#include <kernel/kernel.h>
#include <ll/core_regs.h>
#include <ll/flash.h>
#include <ll/memory.h>
#include <ll/rcc.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_interrupt.h>
#include <toka_hal/toka_hal_os.h>

#include <cstdio>

#define TAG "TokaHalInterrupt"

namespace {

constexpr uint32_t kTampLine = 4;
constexpr uint32_t kFpuLine = 95;
// System exceptions are set by exception number, unlike the two lines above.
constexpr uint32_t kPendSvException = 14;
// On Cortex-M a larger number is less urgent, so 15 gives way to all smaller ones.
constexpr uint32_t kLowestPriority = 15;
constexpr uint8_t kSlotMax = TokaHalInterruptIdMax - 1;

// Static storage, so it starts zeroed with no handler in any slot. Written when handlers are
// installed or removed, read by dispatch in interrupt context.
TokaHalInterrupt toka_hal_interrupt;

// Configurable fault status bits (SCB->CFSR).
namespace cfsr {
// One register holds three groups: bits 0 to 7 for memory faults, 8 to 15 for bus faults and 16
// upwards for usage faults. The handlers can therefore pass on the whole value, and each cause
// table picks out its own bits.
constexpr uint32_t kIaccViol = 1u << 0;
constexpr uint32_t kDaccViol = 1u << 1;
constexpr uint32_t kMUnstkErr = 1u << 3;
constexpr uint32_t kMStkErr = 1u << 4;
constexpr uint32_t kMLspErr = 1u << 5;
// Not a cause but a qualifier: the fault address register holds a meaningful address only while
// this is set. kBfarValid does the same for bus faults.
constexpr uint32_t kMmarValid = 1u << 7;
constexpr uint32_t kIBusErr = 1u << 8;
constexpr uint32_t kPreciseErr = 1u << 9;
constexpr uint32_t kImpreciseErr = 1u << 10;
constexpr uint32_t kUnstkErr = 1u << 11;
constexpr uint32_t kStkErr = 1u << 12;
constexpr uint32_t kLspErr = 1u << 13;
constexpr uint32_t kBfarValid = 1u << 15;
constexpr uint32_t kUndefInstr = 1u << 16;
constexpr uint32_t kInvState = 1u << 17;
constexpr uint32_t kInvPc = 1u << 18;
constexpr uint32_t kNoCp = 1u << 19;
constexpr uint32_t kStkOf = 1u << 20;
constexpr uint32_t kUnaligned = 1u << 24;
constexpr uint32_t kDivByZero = 1u << 25;
}  // namespace cfsr

// Pairs a status bit with the line printed when that bit is set.
struct CauseLine {
    uint32_t bit;
    const char* text;
};

// Printed in table order. The bits are independent, so one fault may produce several lines.
constexpr CauseLine kMemCauses[] = {
    {cfsr::kMLspErr, " - lazy stacking for exception entry"},
    {cfsr::kMStkErr, " - stacking for exception entry"},
    {cfsr::kMUnstkErr, " - unstacking for exception return"},
    {cfsr::kDaccViol, " - data access violation"},
    {cfsr::kIaccViol, " - instruction access violation"},
};
constexpr CauseLine kBusCauses[] = {
    {cfsr::kLspErr, " - lazy stacking for exception entry"},
    {cfsr::kStkErr, " - stacking for exception entry"},
    {cfsr::kUnstkErr, " - unstacking for exception return"},
    {cfsr::kImpreciseErr, " - imprecise data access"},
    {cfsr::kPreciseErr, " - precise data access"},
    {cfsr::kIBusErr, " - instruction"},
};
constexpr CauseLine kUsageCauses[] = {
    {cfsr::kDivByZero, " - division by zero"},
    {cfsr::kUnaligned, " - unaligned access"},
    {cfsr::kStkOf, " - stack overflow"},
    {cfsr::kNoCp, " - no coprocessor"},
    {cfsr::kInvPc, " - invalid PC"},
    {cfsr::kInvState, " - invalid state"},
    {cfsr::kUndefInstr, " - undefined instruction"},
};

// Terminal colour codes. Whatever prints red has to print the reset as well, or later output stays
// coloured.
constexpr char kRed[] = "\x1b[0;31m";
constexpr char kReset[] = "\x1b[0m";

// Fills the buffer from the last digit backwards and keeps leading zeros, so 0x2000 prints as
// 00002000. It needs only a small stack buffer, which suits fault context.
void put_hex8(uint32_t value) {
    char text[9];
    for (int i = 7; i >= 0; --i) {
        text[i] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    text[8] = '\0';
    toka_log_puts(text);
}

// Leaves the colour red so that an address or hint printed next belongs to the same block; the
// caller resets it. A memory status of 0x82 prints only the data access line, because bit 7 is the
// address-valid flag and not in the table.
void put_causes(const char* title, uint32_t status, const CauseLine* causes, size_t count) {
    toka_log_puts("\r\n");
    toka_log_puts(kRed);
    toka_log_puts(title);
    for (size_t i = 0; i < count; ++i) {
        if (status & causes[i].bit) {
            toka_log_puts("\r\n");
            toka_log_puts(causes[i].text);
        }
    }
}

void put_address(uint32_t address) {
    toka_log_puts("\r\n -- at 0x");
    put_hex8(address);
}

// An error line from exception context: the log's line layout, written
// through the raw output, which neither allocates nor blocks.
void exception_log_error(const char* message) {
    toka_log_putu32(toka_get_tick());
    toka_log_puts(" ");
    toka_log_puts(kRed);
    toka_log_puts("[E][" TAG "] ");
    toka_log_puts(kReset);
    toka_log_puts(message);
    toka_log_puts("\r\n");
}

// Same layout as exception_log_error with the address appended. It runs inside the NMI, so it too
// keeps to the raw output calls.
void flash_ecc_log(uint32_t address) {
    toka_log_putu32(toka_get_tick());
    toka_log_puts(" ");
    toka_log_puts(kRed);
    toka_log_puts("[E][" TAG "] ");
    toka_log_puts(kReset);
    toka_log_puts("Flash ECC double error at 0x");
    put_hex8(address);
    toka_log_puts("\r\n");
}

// The green counterpart of the error line, for an event after which the handler returns normally.
void exception_log_info(const char* message) {
    toka_log_putu32(toka_get_tick());
    toka_log_puts(" \x1b[0;32m[I][" TAG "] ");
    toka_log_puts(kReset);
    toka_log_puts(message);
    toka_log_puts("\r\n");
}

// Reached from the device vectors. A line that fires while its slot is empty is fatal, since
// nothing would quiet its source.
void dispatch(TokaHalInterruptId id) {
    // Copied once, so the pointer that is checked is also the one called.
    const TokaHalInterruptISRPair pair = toka_hal_interrupt.isr[id];
    toka_check(pair.isr != nullptr);
    pair.isr(pair.context);
}

}  // namespace

// Indexed by TokaHalInterruptId, so the order must follow that enum. The values are device
// interrupt lines and have to match the vector that dispatches the same id; a mismatch would
// enable one line and serve another.
const uint8_t toka_hal_interrupt_irqn[TokaHalInterruptIdMax] = {
    78,  // SDMMC1
    29,
    30,
    31,
    32,
    33,
    34,
    35,
    36,  // GPDMA1 channels 0..7
    80,
    81,
    82,
    83,
    84,
    85,
    86,
    87,  // GPDMA1 channels 8..15
    114,
    115,
    116,
    117,  // LPDMA1 channels 0..3
    118,  // DMA2D
    kTokaHalInterruptNoLine,
    kTokaHalInterruptNoLine,  // GPU2D, GPU2D error
    61,
    62,
    63,
    126,
    64,
    65,  // USART1..3, USART6, UART4, UART5
    9,   // RCC
    66,  // LPUART1
    67,
    68,
    98,
    110,  // LPTIM1..4
    106,  // UCPD1
    73,   // OTG_HS
};

// Sets up the interrupts this module serves itself; those in slots are enabled when their handler
// is installed.
void toka_hal_interrupt_init(void) {
    // Clock failure detection arrives on this line and gets the most urgent configurable priority.
    ll::nvic_set_priority(kTampLine, 0);
    ll::nvic_enable(kTampLine);
    // At the lowest priority the context switch waits until no other handler is active, so it
    // never cuts into one.
    ll::scb_set_priority(kPendSvException, kLowestPriority);
    ll::nvic_set_priority(kFpuLine, kLowestPriority);
    ll::nvic_enable(kFpuLine);
    // Masks the floating-point exception sources, so ordinary inexact or overflowing arithmetic
    // does not raise the line just enabled.
    SYSCFG->FPUIMR.clear(ll::SYSCFG_FPUIMR_FPU_IE_ALL);
    // Without these enables the three faults would escalate to HardFault, and the detailed cause
    // report would be lost.
    SCB->SHCSR.set(ll::SCB_SHCSR_USGFAULTENA | ll::SCB_SHCSR_BUSFAULTENA |
                   ll::SCB_SHCSR_MEMFAULTENA);
    toka_log_print_format(TokaLogLevelInfo, TAG, "Init OK");
}

// Installs a handler, or removes it when `isr` is null. A slot in use cannot be overwritten: the
// old handler has to be removed first.
void toka_hal_interrupt_set_isr_ex(TokaHalInterruptId index, TokaHalInterruptPriority priority,
                                   TokaHalInterruptISR isr, void* context) {
    // The cast turns a negative id into a huge number, so one comparison rejects both ends.
    toka_check(static_cast<uint32_t>(index) <= kSlotMax);
    const int prio = static_cast<int>(priority);
    // Either the ordinary range or the one special level is accepted; anything else is fatal, even
    // when removing.
    toka_check(
        (prio >= TokaHalInterruptPriorityLowest && prio <= TokaHalInterruptPriorityHighest) ||
        prio == TokaHalInterruptPriorityKamiSama);
    const uint8_t line = toka_hal_interrupt_irqn[index];
    // GPU2D slots have no line on this chip: nothing can ever be installed there.
    toka_check(line != kTokaHalInterruptNoLine);
    TokaHalInterruptISRPair& slot = toka_hal_interrupt.isr[index];

    if (isr == nullptr) {
        // Line off first, so the handler cannot run on a half-cleared slot.
        ll::nvic_disable(line);
        // Drops a request that arrived before the line went off; otherwise it would fire as soon
        // as the line is enabled again.
        ll::nvic_clear_pending(line);
        slot.isr = nullptr;
        slot.context = context;
        return;
    }

    // Catches two users claiming the same interrupt.
    toka_check(slot.isr == nullptr);
    slot.isr = isr;
    slot.context = context;
    // Makes the slot's contents visible before the line is enabled, because the interrupt may fire
    // immediately and dispatch would read the slot.
    ll::dmb();
    // Discards an event from before the handler existed, so its first call belongs to something
    // new.
    ll::nvic_clear_pending(line);
    // Turns the scale round: a higher priority here means a smaller, more urgent number in the
    // controller. Priority 0 becomes 10 and priority 1 becomes 9. Set before the enable so the
    // handler never runs at an old level.
    ll::nvic_set_priority(line, static_cast<uint32_t>(10 - prio));
    ll::nvic_enable(line);
}

// The priority depends on whether the kernel runs at the moment of the call and is not adjusted
// later: a handler installed before the kernel starts keeps the special level.
void toka_hal_interrupt_set_isr(TokaHalInterruptId index, TokaHalInterruptISR isr, void* context) {
    const TokaHalInterruptPriority priority = toka_kernel_is_running()
                                                  ? TokaHalInterruptPriorityNormal
                                                  : TokaHalInterruptPriorityKamiSama;
    toka_hal_interrupt_set_isr_ex(index, priority, isr, context);
}

namespace {

// Exception names 0..147 (device interrupt n is exception n + 16).
constexpr const char* kVectorNames[] = {
    nullptr,
    nullptr,
    "NMI",
    "HardFault",
    "MemMgmt",
    "BusFault",
    "UsageFault",
    "SecureFault",
    nullptr,
    nullptr,
    nullptr,
    "SVC",
    "DebugMon",
    nullptr,
    "PendSV",
    "SysTick",
    // 0
    "WWDG",
    "PVD_PVM",
    "RTC",
    "RTC_S",
    "TAMP",
    "RAMCFG",
    "FLASH",
    "FLASH_S",
    "GTZC",
    "RCC",
    // 10
    "RCC_S",
    "EXTI0",
    "EXTI1",
    "EXTI2",
    "EXTI3",
    "EXTI4",
    "EXTI5",
    "EXTI6",
    "EXTI7",
    "EXTI8",
    // 20
    "EXTI9",
    "EXTI10",
    "EXTI11",
    "EXTI12",
    "EXTI13",
    "EXTI14",
    "EXTI15",
    "IWDG",
    "SAES",
    "GPDMA1_Channel0",
    // 30
    "GPDMA1_Channel1",
    "GPDMA1_Channel2",
    "GPDMA1_Channel3",
    "GPDMA1_Channel4",
    "GPDMA1_Channel5",
    "GPDMA1_Channel6",
    "GPDMA1_Channel7",
    "ADC1_2",
    "DAC1",
    "FDCAN1_IT0",
    // 40
    "FDCAN1_IT1",
    "TIM1_BRK",
    "TIM1_UP",
    "TIM1_TRG_COM",
    "TIM1_CC",
    "TIM2",
    "TIM3",
    "TIM4",
    "TIM5",
    "TIM6",
    // 50
    "TIM7",
    "TIM8_BRK",
    "TIM8_UP",
    "TIM8_TRG_COM",
    "TIM8_CC",
    "I2C1_EV",
    "I2C1_ER",
    "I2C2_EV",
    "I2C2_ER",
    "SPI1",
    // 60
    "SPI2",
    "USART1",
    "USART2",
    "USART3",
    "UART4",
    "UART5",
    "LPUART1",
    "LPTIM1",
    "LPTIM2",
    "TIM15",
    // 70
    "TIM16",
    "TIM17",
    "COMP",
    "OTG_HS",
    "CRS",
    "FMC",
    "OCTOSPI1",
    "PWR_S3WU",
    "SDMMC1",
    "SDMMC2",
    // 80
    "GPDMA1_Channel8",
    "GPDMA1_Channel9",
    "GPDMA1_Channel10",
    "GPDMA1_Channel11",
    "GPDMA1_Channel12",
    "GPDMA1_Channel13",
    "GPDMA1_Channel14",
    "GPDMA1_Channel15",
    "I2C3_EV",
    "I2C3_ER",
    // 90
    "SAI1",
    "SAI2",
    "TSC",
    "AES",
    "RNG",
    "FPU",
    "HASH",
    "PKA",
    "LPTIM3",
    "SPI3",
    // 100
    "I2C4_ER",
    "I2C4_EV",
    "MDF1_FLT0",
    "MDF1_FLT1",
    "MDF1_FLT2",
    "MDF1_FLT3",
    "UCPD1",
    "ICACHE",
    "OTFDEC1",
    "OTFDEC2",
    // 110
    "LPTIM4",
    "DCACHE1",
    "ADF1",
    "ADC4",
    "LPDMA1_Channel0",
    "LPDMA1_Channel1",
    "LPDMA1_Channel2",
    "LPDMA1_Channel3",
    "DMA2D",
    "DCMI_PSSI",
    // 120
    "OCTOSPI2",
    "MDF1_FLT4",
    "MDF1_FLT5",
    "CORDIC",
    "FMAC",
    "LSECSSD",
    "USART6",
    "I2C5_ER",
    "I2C5_EV",
    "I2C6_ER",
    // 130
    "I2C6_EV",
    "HSPI1",
};
static_assert(sizeof(kVectorNames) / sizeof(kVectorNames[0]) == 148);

}  // namespace

const char* toka_hal_interrupt_get_name(uint8_t exception_number) {
    if (exception_number >= sizeof(kVectorNames) / sizeof(kVectorNames[0])) return nullptr;
    return kVectorNames[exception_number];
}

// ---- System exceptions ------------------------------------------------------------

// The start-up code's (not part of programs that boot without it).
extern "C" __attribute__((weak)) void Reset_Handler(void);

// Serves two sources, and the failed main oscillator is checked first because it ends in a reset.
// If neither flag is set, the handler simply returns.
extern "C" void NMI_Handler(void) {
    if (RCC->CIFR.read() & ll::RCC_CIFR_HSECSSF) {
        RCC->CICR.write(ll::RCC_CICR_HSECSSC);
        exception_log_error("HSE CSS fired: resetting system");
        toka_hal_cortex_system_reset();
    }
    // A double ECC error in a flash read: the flash keeps the NMI up while
    // ECCD is set, so it is cleared here (returning with it set would take
    // the NMI again for ever). The reader's own check rejects what it read
    // (the firmware stage's compare fails).
    const uint32_t eccr = FLASH->ECCR.read();
    if (eccr & ll::FLASH_ECCR_ECCD) {
        // Clears the flag by writing a one to it. Bank and address are taken from the copy read
        // earlier, so they survive this.
        FLASH->ECCR.write(ll::FLASH_ECCR_ECCD);
        const uint32_t bank = (eccr & ll::FLASH_ECCR_BK_ECC) != 0 ? ll::FLASH_BANK_SIZE : 0;
        // The address field counts 16-byte flash words within its bank: 0x10 in the first bank is
        // flash base plus 0x100, and the second bank adds one bank size.
        flash_ecc_log(ll::FLASH_MEM_BASE + bank + (eccr & ll::FLASH_ECCR_ADDR_ECC_MASK) * 16U);
    }
}

// Decides whether a reported failure of the low-speed oscillator is real. A dead oscillator resets
// the system; one that is still ready is only logged.
extern "C" void TAMP_IRQHandler(void) {
    if (RCC->BDCR.read() & ll::RCC_BDCR_LSECSSD) {
        // Detection is switched off before the ready flag is examined, and switched on again below
        // if the oscillator proves to be running.
        RCC->BDCR.clear(ll::RCC_BDCR_LSECSSON);
        if ((RCC->BDCR.read() & ll::RCC_BDCR_LSERDY) == 0) {
            exception_log_error("LSE CSS fired: resetting system");
            toka_hal_cortex_system_reset();
        }
        exception_log_info("LSE CSS fired: but LSE is alive");
        // Arms the detection again; without this a later real failure would go unnoticed.
        RCC->BDCR.set(ll::RCC_BDCR_LSECSSON);
    }
}

// Reports no cause bits, unlike the three configurable faults.
extern "C" void HardFault_Handler(void) { toka_crash("HardFault"); }

// Its sources are masked during init, so an interrupt arriving here is unexpected and treated as a
// crash.
extern "C" void FPU_IRQHandler(void) { toka_crash("FpuFault"); }

// Deliberately returns, so a debug monitor event does not take the crash path.
extern "C" void DebugMon_Handler(void) {}

// Prints the causes found in `status`, then the address if it is valid, and crashes. The cases
// have no break: they rely on toka_crash not returning.
void toka_hal_interrupt_fault(TokaHalFault fault, uint32_t status, uint32_t address) {
    // The report's first lines come before the crash routine's: they too must
    // reach the console while a task holds the log.
    toka_log_begin_crash_output();
    switch (fault) {
        case TokaHalFaultMemManage:
            put_causes("Mem fault:", status, kMemCauses,
                       sizeof(kMemCauses) / sizeof(kMemCauses[0]));
            // Some faults, such as those during stacking, record no address, and printing a stale
            // one would mislead.
            if (status & cfsr::kMmarValid) {
                put_address(address);
                // Addresses in the first megabyte count as null dereferences, since reaching a
                // member through a null pointer gives a small offset: a field at offset 0x24
                // faults at 0x24. Anything higher gets the MPU hint.
                toka_log_puts(address < 0x100000u ? "\r\n -- NULL pointer dereference"
                                                  : "\r\n -- MPU fault, possibly stack overflow");
            }
            toka_log_puts(kReset);
            toka_log_puts("\r\n");
            toka_crash("MemManage");
        case TokaHalFaultBus:
            put_causes("Bus fault:", status, kBusCauses,
                       sizeof(kBusCauses) / sizeof(kBusCauses[0]));
            // An imprecise error is reported after the access has passed, so it comes without an
            // address.
            if (status & cfsr::kBfarValid) {
                put_address(address);
                // Stricter than the memory case: only address 0 itself gets the hint.
                if (address == 0) toka_log_puts("\r\n -- NULL pointer dereference");
            }
            toka_log_puts(kReset);
            toka_log_puts("\r\n");
            toka_crash("BusFault");
        case TokaHalFaultUsage:
            put_causes("Usage fault", status, kUsageCauses,
                       sizeof(kUsageCauses) / sizeof(kUsageCauses[0]));
            toka_log_puts(kReset);
            toka_crash("UsageFault");
    }
    // Reached only when `fault` is none of the three known kinds.
    toka_crash();
}

// The registers are read as arguments, before any output is produced.
extern "C" void MemManage_Handler(void) {
    toka_hal_interrupt_fault(TokaHalFaultMemManage, SCB->CFSR.read(), SCB->MMFAR.read());
}

extern "C" void BusFault_Handler(void) {
    toka_hal_interrupt_fault(TokaHalFaultBus, SCB->CFSR.read(), SCB->BFAR.read());
}

// Usage faults have no address register; the 0 is a filler that the usage case does not read.
extern "C" void UsageFault_Handler(void) {
    toka_hal_interrupt_fault(TokaHalFaultUsage, SCB->CFSR.read(), 0);
}

// A vector nothing here uses fired: name it on the lock-free log path (the
// handler may run above every kernel priority) and take the crash path, which
// resets the board or halts it for a debugger, instead of hanging silently.
extern "C" void Default_Handler(void) {
    // The active exception number tells which vector fired, which is how one handler can stand in
    // for many.
    const uint32_t exception = ll::ipsr_get();
    const char* name =
        exception < 256 ? toka_hal_interrupt_get_name(static_cast<uint8_t>(exception)) : nullptr;
    // The fixed text takes 24 characters and the terminator one, leaving 23 for the name; the
    // longest names in the table have 16. A longer one would be cut, not overrun the buffer.
    char line[48];
    snprintf(line, sizeof line, "\r\nUnhandled interrupt %s\r\n", name != nullptr ? name : "?");
    // Comes before the first output so that the line is not held up by a task that has the log.
    toka_log_begin_crash_output();
    toka_log_puts(line);
    toka_crash("Unhandled interrupt");
}

// ---- Device vectors -----------------------------------------------------------------

#define TOKA_HAL_DISPATCH(vector, id) \
    extern "C" void vector(void) { dispatch(id); }

TOKA_HAL_DISPATCH(SDMMC1_IRQHandler, TokaHalInterruptIdSdMmc1)
TOKA_HAL_DISPATCH(GPDMA1_Channel0_IRQHandler, TokaHalInterruptIdGPDMA1Channel0)
TOKA_HAL_DISPATCH(GPDMA1_Channel1_IRQHandler, TokaHalInterruptIdGPDMA1Channel1)
TOKA_HAL_DISPATCH(GPDMA1_Channel2_IRQHandler, TokaHalInterruptIdGPDMA1Channel2)
TOKA_HAL_DISPATCH(GPDMA1_Channel3_IRQHandler, TokaHalInterruptIdGPDMA1Channel3)
TOKA_HAL_DISPATCH(GPDMA1_Channel4_IRQHandler, TokaHalInterruptIdGPDMA1Channel4)
TOKA_HAL_DISPATCH(GPDMA1_Channel5_IRQHandler, TokaHalInterruptIdGPDMA1Channel5)
TOKA_HAL_DISPATCH(GPDMA1_Channel6_IRQHandler, TokaHalInterruptIdGPDMA1Channel6)
TOKA_HAL_DISPATCH(GPDMA1_Channel7_IRQHandler, TokaHalInterruptIdGPDMA1Channel7)
TOKA_HAL_DISPATCH(GPDMA1_Channel8_IRQHandler, TokaHalInterruptIdGPDMA1Channel8)
TOKA_HAL_DISPATCH(GPDMA1_Channel9_IRQHandler, TokaHalInterruptIdGPDMA1Channel9)
TOKA_HAL_DISPATCH(GPDMA1_Channel10_IRQHandler, TokaHalInterruptIdGPDMA1Channel10)
TOKA_HAL_DISPATCH(GPDMA1_Channel11_IRQHandler, TokaHalInterruptIdGPDMA1Channel11)
TOKA_HAL_DISPATCH(GPDMA1_Channel12_IRQHandler, TokaHalInterruptIdGPDMA1Channel12)
TOKA_HAL_DISPATCH(GPDMA1_Channel13_IRQHandler, TokaHalInterruptIdGPDMA1Channel13)
TOKA_HAL_DISPATCH(GPDMA1_Channel14_IRQHandler, TokaHalInterruptIdGPDMA1Channel14)
TOKA_HAL_DISPATCH(GPDMA1_Channel15_IRQHandler, TokaHalInterruptIdGPDMA1Channel15)
TOKA_HAL_DISPATCH(LPDMA1_Channel0_IRQHandler, TokaHalInterruptIdLPDMA1Channel0)
TOKA_HAL_DISPATCH(LPDMA1_Channel1_IRQHandler, TokaHalInterruptIdLPDMA1Channel1)
TOKA_HAL_DISPATCH(LPDMA1_Channel2_IRQHandler, TokaHalInterruptIdLPDMA1Channel2)
TOKA_HAL_DISPATCH(LPDMA1_Channel3_IRQHandler, TokaHalInterruptIdLPDMA1Channel3)
TOKA_HAL_DISPATCH(DMA2D_IRQHandler, TokaHalInterruptIdDMA2D)
TOKA_HAL_DISPATCH(USART1_IRQHandler, TokaHalInterruptIdUsart1)
TOKA_HAL_DISPATCH(USART2_IRQHandler, TokaHalInterruptIdUsart2)
TOKA_HAL_DISPATCH(USART3_IRQHandler, TokaHalInterruptIdUsart3)
TOKA_HAL_DISPATCH(USART6_IRQHandler, TokaHalInterruptIdUsart6)
TOKA_HAL_DISPATCH(UART4_IRQHandler, TokaHalInterruptIdUart4)
TOKA_HAL_DISPATCH(UART5_IRQHandler, TokaHalInterruptIdUart5)
TOKA_HAL_DISPATCH(RCC_IRQHandler, TokaHalInterruptIdRcc)
TOKA_HAL_DISPATCH(LPUART1_IRQHandler, TokaHalInterruptIdLPUART1)
TOKA_HAL_DISPATCH(LPTIM1_IRQHandler, TokaHalInterruptIdLPTIM1)
TOKA_HAL_DISPATCH(LPTIM2_IRQHandler, TokaHalInterruptIdLPTIM2)
TOKA_HAL_DISPATCH(LPTIM3_IRQHandler, TokaHalInterruptIdLPTIM3)
TOKA_HAL_DISPATCH(LPTIM4_IRQHandler, TokaHalInterruptIdLPTIM4)
TOKA_HAL_DISPATCH(UCPD1_IRQHandler, TokaHalInterruptIdUCPD1)
TOKA_HAL_DISPATCH(OTG_HS_IRQHandler, TokaHalInterruptIdUSBHS)

// Vectors owned by other modules; until one is linked in, the default
// handler stands in.
#define TOKA_HAL_WEAK_VECTOR(vector) \
    extern "C" __attribute__((weak)) void vector(void) { Default_Handler(); }

TOKA_HAL_WEAK_VECTOR(EXTI0_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI1_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI2_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI3_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI4_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI5_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI6_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI7_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI8_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI9_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI10_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI11_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI12_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI13_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI14_IRQHandler)
TOKA_HAL_WEAK_VECTOR(EXTI15_IRQHandler)
TOKA_HAL_WEAK_VECTOR(TIM5_IRQHandler)

namespace {

// System entries plus device lines, the same 148 as in the name table. The two tables share their
// numbering, so they have to grow together; an initialiser left out at the end would leave a null
// vector.
constexpr size_t kVectorCount = 16 + 132;

}  // namespace

// Only forwards the periodic tick to the OS layer.
extern "C" void SysTick_Handler(void) { toka_hal_os_tick(); }

// The image's vector table, at the start of SRAM (0x20000000): the initial
// stack pointer, the start-up code's reset entry, the system exceptions, the
// kernel port's supervisor call and switch, and the device vectors.
extern "C" __attribute__((section(".isr_vector"), used))
const TokaHalVector toka_hal_interrupt_vectors[kVectorCount] = {
    reinterpret_cast<TokaHalVector>(ll::SRAM_TOP),  // initial stack pointer
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    Default_Handler,  // SecureFault
    nullptr,
    nullptr,
    nullptr,
    k_svc_handler,
    DebugMon_Handler,
    nullptr,
    k_pendsv_handler,
    SysTick_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    TAMP_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    RCC_IRQHandler,
    Default_Handler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    EXTI5_IRQHandler,
    EXTI6_IRQHandler,
    EXTI7_IRQHandler,
    EXTI8_IRQHandler,
    EXTI9_IRQHandler,
    EXTI10_IRQHandler,
    EXTI11_IRQHandler,
    EXTI12_IRQHandler,
    EXTI13_IRQHandler,
    EXTI14_IRQHandler,
    EXTI15_IRQHandler,
    Default_Handler,
    Default_Handler,
    GPDMA1_Channel0_IRQHandler,
    GPDMA1_Channel1_IRQHandler,
    GPDMA1_Channel2_IRQHandler,
    GPDMA1_Channel3_IRQHandler,
    GPDMA1_Channel4_IRQHandler,
    GPDMA1_Channel5_IRQHandler,
    GPDMA1_Channel6_IRQHandler,
    GPDMA1_Channel7_IRQHandler,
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
    TIM5_IRQHandler,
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
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    UART4_IRQHandler,
    UART5_IRQHandler,
    LPUART1_IRQHandler,
    LPTIM1_IRQHandler,
    LPTIM2_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    OTG_HS_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    SDMMC1_IRQHandler,
    Default_Handler,
    GPDMA1_Channel8_IRQHandler,
    GPDMA1_Channel9_IRQHandler,
    GPDMA1_Channel10_IRQHandler,
    GPDMA1_Channel11_IRQHandler,
    GPDMA1_Channel12_IRQHandler,
    GPDMA1_Channel13_IRQHandler,
    GPDMA1_Channel14_IRQHandler,
    GPDMA1_Channel15_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    FPU_IRQHandler,
    Default_Handler,
    Default_Handler,
    LPTIM3_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    UCPD1_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    LPTIM4_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    LPDMA1_Channel0_IRQHandler,
    LPDMA1_Channel1_IRQHandler,
    LPDMA1_Channel2_IRQHandler,
    LPDMA1_Channel3_IRQHandler,
    DMA2D_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    USART6_IRQHandler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
};

// Hands out the table itself, not a copy.
const TokaHalVector* toka_hal_interrupt_vector_table(void) { return toka_hal_interrupt_vectors; }

// Counts entries, not bytes, and includes the initial stack pointer: 148 entries of four bytes
// take 592 bytes.
size_t toka_hal_interrupt_vector_count(void) { return kVectorCount; }
