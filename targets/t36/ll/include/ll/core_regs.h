// The processor core's own registers: SysTick, NVIC, SCB, DWT cycle counter
// and the debug control block, plus the special registers (PRIMASK, BASEPRI,
// IPSR) and the barrier and wait instructions.
//
// Priorities in NVIC->IPR and SCB->SHPR are 8-bit fields of which the upper 4
// bits exist: priority number n is written as n << 4.
#pragma once

#include <ll/mmio.h>

namespace ll {

struct SysTickRegs {
    Reg32 CTRL;   // 0x00
    Reg32 LOAD;   // 0x04
    Reg32 VAL;    // 0x08
    Reg32 CALIB;  // 0x0C
};
static_assert(offsetof(SysTickRegs, CALIB) == 0x0C);

struct NvicRegs {
    Reg32 ISER[16];  // 0x000 set enable
    uint32_t reserved0[16];
    Reg32 ICER[16];  // 0x080 clear enable
    uint32_t reserved1[16];
    Reg32 ISPR[16];  // 0x100 set pending
    uint32_t reserved2[16];
    Reg32 ICPR[16];  // 0x180 clear pending
    uint32_t reserved3[16];
    Reg32 IABR[16];  // 0x200 active
    uint32_t reserved4[16];
    Reg32 ITNS[16];  // 0x280
    uint32_t reserved5[16];
    Reg8 IPR[496];  // 0x300 priority, one byte per line
    uint32_t reserved6[580];
    Reg32 STIR;  // 0xE00 software trigger
};
static_assert(offsetof(NvicRegs, ICER) == 0x080);
static_assert(offsetof(NvicRegs, IPR) == 0x300);
static_assert(offsetof(NvicRegs, STIR) == 0xE00);

struct ScbRegs {
    Reg32 CPUID;    // 0x00
    Reg32 ICSR;     // 0x04
    Reg32 VTOR;     // 0x08
    Reg32 AIRCR;    // 0x0C
    Reg32 SCR;      // 0x10
    Reg32 CCR;      // 0x14
    Reg8 SHPR[12];  // 0x18 system handler priorities, index = exception number - 4
    Reg32 SHCSR;    // 0x24
    Reg32 CFSR;     // 0x28
    Reg32 HFSR;     // 0x2C
    Reg32 DFSR;     // 0x30
    Reg32 MMFAR;    // 0x34
    Reg32 BFAR;     // 0x38
    Reg32 AFSR;     // 0x3C
    uint32_t reserved0[18];
    Reg32 CPACR;  // 0x88
};
static_assert(offsetof(ScbRegs, SHCSR) == 0x24);
static_assert(offsetof(ScbRegs, CPACR) == 0x88);

// Memory protection unit (ARMv8-M).
struct MpuRegs {
    Reg32 TYPE;  // 0x00
    Reg32 CTRL;  // 0x04
    Reg32 RNR;   // 0x08 region number
    Reg32 RBAR;  // 0x0C base, shareability, access, execute-never
    Reg32 RLAR;  // 0x10 limit, attribute index, enable
    uint32_t reserved0[7];
    Reg32 MAIR0;  // 0x30 attributes 0..3
    Reg32 MAIR1;  // 0x34 attributes 4..7
};
static_assert(offsetof(MpuRegs, MAIR0) == 0x30);

struct DwtRegs {
    Reg32 CTRL;    // 0x00
    Reg32 CYCCNT;  // 0x04
};

struct CoreDebugRegs {
    Reg32 DHCSR;  // 0x00
    Reg32 DCRSR;  // 0x04
    Reg32 DCRDR;  // 0x08
    Reg32 DEMCR;  // 0x0C
};

// Debug support of the microcontroller (DBGMCU): what the debug interface
// keeps alive in low-power modes.
struct DbgmcuRegs {
    Reg32 IDCODE;  // 0x00
    Reg32 CR;      // 0x04
};
static_assert(offsetof(DbgmcuRegs, CR) == 0x04);

inline constexpr uint32_t SYSTICK_BASE = 0xE000E010u;
inline constexpr uint32_t NVIC_BASE = 0xE000E100u;
inline constexpr uint32_t SCB_BASE = 0xE000ED00u;
inline constexpr uint32_t DWT_BASE = 0xE0001000u;
inline constexpr uint32_t MPU_BASE = 0xE000ED90u;
inline constexpr uint32_t COREDEBUG_BASE = 0xE000EDF0u;
inline constexpr uint32_t DBGMCU_BASE = 0xE0044000u;
// DBGMCU->CR: the debug interface stays clocked in Stop and in Standby.
inline constexpr uint32_t DBGMCU_CR_DBG_STOP = 1u << 1;
inline constexpr uint32_t DBGMCU_CR_DBG_STANDBY = 1u << 2;

// SysTick->CTRL
inline constexpr uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t SYSTICK_CTRL_CLKSOURCE = 1u << 2;  // processor clock
inline constexpr uint32_t SYSTICK_CTRL_COUNTFLAG = 1u << 16;
// SCB->ICSR
inline constexpr uint32_t SCB_ICSR_VECTACTIVE_MASK = 0x1FFu;
inline constexpr uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;
inline constexpr uint32_t SCB_ICSR_PENDSTSET = 1u << 26;
inline constexpr uint32_t SCB_ICSR_PENDSVCLR = 1u << 27;
inline constexpr uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
// SCB->AIRCR (writes need the key)
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
inline constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_MASK = 7u << 8;
// SCB->SHCSR
inline constexpr uint32_t SCB_SHCSR_MEMFAULTENA = 1u << 16;
inline constexpr uint32_t SCB_SHCSR_BUSFAULTENA = 1u << 17;
inline constexpr uint32_t SCB_SHCSR_USGFAULTENA = 1u << 18;
// MPU->CTRL, RBAR, RLAR
inline constexpr uint32_t MPU_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t MPU_CTRL_PRIVDEFENA = 1u << 2;
inline constexpr uint32_t MPU_RBAR_XN = 1u << 0;
inline constexpr uint32_t MPU_RBAR_AP_RO = 1u << 2;            // read-only
inline constexpr uint32_t MPU_RBAR_AP_UNPRIVILEGED = 1u << 1;  // any privilege
inline constexpr uint32_t MPU_RLAR_EN = 1u << 0;
inline constexpr uint32_t MPU_RLAR_ATTRINDX_POS = 1;
// MAIR attribute bytes: device nGnRnE, normal memory non-cacheable.
inline constexpr uint8_t MPU_MAIR_DEVICE_NGNRNE = 0x00u;
inline constexpr uint8_t MPU_MAIR_NORMAL_NONCACHEABLE = 0x44u;
// DWT->CTRL
inline constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
// CoreDebug
inline constexpr uint32_t COREDEBUG_DHCSR_C_DEBUGEN = 1u << 0;
inline constexpr uint32_t COREDEBUG_DEMCR_TRCENA = 1u << 24;

// ---- Special registers and instructions ---------------------------------------

#if defined(__arm__)
inline void irq_disable() { __asm volatile("cpsid i" ::: "memory"); }
inline void irq_enable() { __asm volatile("cpsie i" ::: "memory"); }
inline bool primask_get() {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return (v & 1u) != 0;
}
inline void primask_set(bool disabled) {
    __asm volatile("msr primask, %0" ::"r"(disabled ? 1u : 0u) : "memory");
}
// BASEPRI register value (priority number << 4; 0 masks nothing).
inline uint32_t basepri_get() {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
inline void basepri_set(uint32_t value) {
    __asm volatile("msr basepri, %0" ::"r"(value) : "memory");
}
inline uint32_t ipsr_get() {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
inline void wfi() { __asm volatile("wfi" ::: "memory"); }
inline void dsb() { __asm volatile("dsb 0xF" ::: "memory"); }
inline void isb() { __asm volatile("isb 0xF" ::: "memory"); }
inline void dmb() { __asm volatile("dmb 0xF" ::: "memory"); }
inline void bkpt() { __asm volatile("bkpt 0" ::: "memory"); }
// Stops at an attached debugger.
inline void debug_break() { __asm volatile("bkpt 0" ::: "memory"); }
// The vector table at `address` (the linker placed it there).
inline void vector_table_install(uint32_t address, void (*const* table)(), uint32_t entries) {
    (void)address;
    (void)table;
    (void)entries;
}
#else
inline void irq_disable() { sim_primask_set(true); }
inline void irq_enable() { sim_primask_set(false); }
inline bool primask_get() { return sim_primask_get(); }
inline void primask_set(bool disabled) { sim_primask_set(disabled); }
inline uint32_t basepri_get() { return sim_basepri_get() << 4; }
inline void basepri_set(uint32_t value) { sim_basepri_set((value >> 4) & 0xFu); }
inline uint32_t ipsr_get() { return sim_current_exception(); }
inline void wfi() { sim_wfi(); }
inline void dsb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void isb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void dmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// A breakpoint stops the board: the run ends with Halt.
inline void bkpt() { sim_halt("breakpoint"); }
// The virtual board has no debugger to stop at.
inline void debug_break() {}
// Makes the table the one the virtual CPU finds at `address` (VTOR).
inline void vector_table_install(uint32_t address, void (*const* table)(), uint32_t entries) {
    sim_vector_table_register(address, table, entries < SIM_VECTORS ? entries : SIM_VECTORS);
}
#endif

}  // namespace ll

#define SysTick LL_PERIPH(::ll::SysTickRegs, ::ll::SYSTICK_BASE)
#define NVIC LL_PERIPH(::ll::NvicRegs, ::ll::NVIC_BASE)
#define SCB LL_PERIPH(::ll::ScbRegs, ::ll::SCB_BASE)
#define DWT LL_PERIPH(::ll::DwtRegs, ::ll::DWT_BASE)
#define MPU LL_PERIPH(::ll::MpuRegs, ::ll::MPU_BASE)
#define CoreDebug LL_PERIPH(::ll::CoreDebugRegs, ::ll::COREDEBUG_BASE)
#define DBGMCU LL_PERIPH(::ll::DbgmcuRegs, ::ll::DBGMCU_BASE)

namespace ll {

// NVIC line helpers (line = exception number - 16).
inline void nvic_enable(uint32_t line) { NVIC->ISER[line >> 5].write(1u << (line & 31)); }
inline void nvic_disable(uint32_t line) { NVIC->ICER[line >> 5].write(1u << (line & 31)); }
inline void nvic_set_pending(uint32_t line) { NVIC->ISPR[line >> 5].write(1u << (line & 31)); }
inline void nvic_clear_pending(uint32_t line) { NVIC->ICPR[line >> 5].write(1u << (line & 31)); }
inline void nvic_set_priority(uint32_t line, uint32_t priority) {
    NVIC->IPR[line].write(static_cast<uint8_t>((priority & 0xFu) << 4));
}
inline uint32_t nvic_get_priority(uint32_t line) { return NVIC->IPR[line].read() >> 4; }
// Priority of system exception 4..15 (e.g. 14 PendSV, 15 SysTick).
inline void scb_set_priority(uint32_t exception, uint32_t priority) {
    SCB->SHPR[exception - 4].write(static_cast<uint8_t>((priority & 0xFu) << 4));
}

}  // namespace ll
