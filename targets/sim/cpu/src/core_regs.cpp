// The core's own register blocks: SysTick, NVIC, SCB, DWT and the debug
// control block.
#include <ll/core_regs.h>

#include "internal.h"
#include "mpu.h"

namespace sim {
namespace {

// Serves reads and writes of the simulated core's memory-mapped system registers from the shared
// cpu object. core_regs_install maps a pair of handlers for each block, and a handler picks the
// register by its offset; offsets it does not list read as zero and ignore writes. SysTick and the
// cycle counter are not stepped: their values are worked out from cpu.now and a stored deadline or
// base. Writes that pend, enable or prioritise exceptions go through helpers that keep the ready
// bitmap in step. They run no handler themselves, so the exception is taken at a later checkpoint.
constexpr uint32_t kCpuid = 0x410FD214u;  // Cortex-M33 r0p4
constexpr uint32_t kIcsrNmiPendSet = 1u << 31;

// Splits an access into byte lanes for registers that are arrays of bytes.
template <class PerByteRead>
uint32_t read_bytes(uint32_t offset, uint32_t bytes, PerByteRead fn) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(fn(offset + i)) << (8 * i);
    return v;
}
template <class PerByteWrite>
void write_bytes(uint32_t offset, uint32_t value, uint32_t bytes, PerByteWrite fn) {
    // The lowest byte goes to the lowest offset. A two-byte write of 0x3020 at offset 4 calls
    // fn(4, 0x20) and then fn(5, 0x30); read_bytes assembles lanes in the same order.
    for (uint32_t i = 0; i < bytes; ++i) fn(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

// ---- SysTick ----

uint32_t systick_read(void*, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x0: {
            uint32_t v =
                cpu.systick_ctrl | (cpu.systick_countflag ? ll::SYSTICK_CTRL_COUNTFLAG : 0u);
            // Reading the control register consumes the count flag, so it has to be sampled into v
            // before it is cleared. A second read sees it clear until the tick fires again.
            cpu.systick_countflag = false;
            return v;
        }
        case 0x4:
            return cpu.systick_load;
        case 0x8: {
            uint64_t period = systick_period();
            if (cpu.systick_next == UINT64_MAX || period == 0) return 0;
            // systick_period() is (load + 1) * div, so this division recovers the clock divider, 1
            // or 8. The period check above rules out a zero divider.
            uint64_t div = period / (static_cast<uint64_t>(cpu.systick_load) + 1);
            uint64_t remaining = cpu.systick_next > cpu.now ? cpu.systick_next - cpu.now : 0;
            // Rounds the cycles left up to whole timer ticks, then subtracts one so that the count
            // runs from load down to 0. With load 999 and divider 1, 1000 cycles left reads 999
            // and 1 cycle left reads 0.
            uint64_t ticks = (remaining + div - 1) / div;
            return ticks == 0 ? 0 : static_cast<uint32_t>(ticks - 1);
        }
        default:
            return 0;
    }
}

// Starts a full period from now, or parks the deadline at UINT64_MAX when the timer is disabled or
// the reload value is zero. UINT64_MAX is the "not running" mark that systick_read, fire_due and
// sim_wfi rely on.
void systick_restart() {
    uint64_t period = systick_period();
    bool on = (cpu.systick_ctrl & ll::SYSTICK_CTRL_ENABLE) != 0 && period != 0;
    cpu.systick_next = on ? cpu.now + period : UINT64_MAX;
}

void systick_write(void*, uint32_t offset, uint32_t value, uint32_t) {
    switch (offset) {
        case 0x0: {
            bool was_on = (cpu.systick_ctrl & ll::SYSTICK_CTRL_ENABLE) != 0;
            // Keeps the three writable control bits; the count flag is held apart in
            // cpu.systick_countflag and cannot be set by a write.
            cpu.systick_ctrl = value & 0x7u;
            bool on = (cpu.systick_ctrl & ll::SYSTICK_CTRL_ENABLE) != 0;
            // Only a change of the enable bit restarts the period. Toggling the interrupt enable
            // or the clock source leaves the current deadline alone, and a new divider takes
            // effect when systick_fire computes the next one.
            if (on != was_on) systick_restart();
            break;
        }
        case 0x4:
            cpu.systick_load = value & 0xFFFFFFu;
            // A running timer finishes its current period with the old deadline. A timer that was
            // enabled while the reload value was zero has no deadline yet, so it starts here.
            if (cpu.systick_next == UINT64_MAX) systick_restart();
            break;
        case 0x8:
            // The written value is ignored: any write to the current-value register clears the
            // count flag and begins a new period.
            cpu.systick_countflag = false;
            systick_restart();
            break;
        default:
            break;
    }
}

// ---- NVIC ----

uint32_t nvic_bits(uint32_t word, bool Exception::*field) {
    uint32_t v = 0;
    if (word >= SIM_IRQ_LINES / 32) return 0;
    for (uint32_t b = 0; b < 32; ++b) {
        if (cpu.exc[SIM_EXC_IRQ0 + word * 32 + b].*field) v |= 1u << b;
    }
    return v;
}

// Calls fn with the line number of each set bit. Zero bits have no effect, which gives the set and
// clear registers their write-one behaviour.
template <class Fn>
void nvic_each(uint32_t word, uint32_t value, Fn fn) {
    if (word >= SIM_IRQ_LINES / 32) return;
    for (uint32_t b = 0; b < 32; ++b) {
        if ((value & (1u << b)) != 0) fn(word * 32 + b);
    }
}

// The software trigger register sits apart from the rest of the NVIC; its
// window passes a non-null context and is given the block offset.
uint32_t nvic_read(void* stir, uint32_t offset, uint32_t bytes) {
    if (stir != nullptr) return 0;
    if (offset >= 0x300 && offset < 0x300 + 496) {
        return read_bytes(offset - 0x300, bytes, [](uint32_t line) -> uint8_t {
            if (line >= SIM_IRQ_LINES) return 0;
            // Four priority bits are kept and they sit in the upper half of the byte: priority 5
            // reads as 0x50, and a write of 0x5F stores 5.
            return static_cast<uint8_t>(cpu.exc[SIM_EXC_IRQ0 + line].priority << 4);
        });
    }
    uint32_t word = (offset & 0x7F) / 4;
    switch (offset & ~0x7Fu) {
        case 0x000:
        case 0x080:
            return nvic_bits(word, &Exception::enabled);
        case 0x100:
        case 0x180:
            return nvic_bits(word, &Exception::pending);
        case 0x200:
            return nvic_bits(word, &Exception::active);
        default:
            return 0;
    }
}

void nvic_write(void* stir, uint32_t offset, uint32_t value, uint32_t bytes) {
    // The trigger window counts its offsets from zero, so they are moved back to the register's
    // place in the block before decoding.
    if (stir != nullptr) offset += 0xE00;
    if (offset >= 0x300 && offset < 0x300 + 496) {
        write_bytes(offset - 0x300, value, bytes, [](uint32_t line, uint8_t v) {
            if (line < SIM_IRQ_LINES) sim_irq_set_priority(line, v >> 4);
        });
        return;
    }
    if (offset == 0xE00) {
        if ((value & 0x1FFu) < SIM_IRQ_LINES) set_pending(SIM_EXC_IRQ0 + (value & 0x1FFu), true);
        return;
    }
    uint32_t word = (offset & 0x7F) / 4;
    switch (offset & ~0x7Fu) {
        case 0x000:
            nvic_each(word, value, [](uint32_t l) { set_enabled(SIM_EXC_IRQ0 + l, true); });
            break;
        case 0x080:
            nvic_each(word, value, [](uint32_t l) { set_enabled(SIM_EXC_IRQ0 + l, false); });
            break;
        case 0x100:
            nvic_each(word, value, [](uint32_t l) { set_pending(SIM_EXC_IRQ0 + l, true); });
            break;
        case 0x180:
            // Goes through sim_irq_clear rather than set_pending, because a line whose level is
            // still asserted must stay pending.
            nvic_each(word, value, [](uint32_t l) { sim_irq_clear(l); });
            break;
        default:
            break;
    }
}

// ---- SCB ----

int highest_pending() {
    // best_ready() reports "none" as -1, but the register field needs 0 there; shifting -1 into
    // place would set all the bits above it.
    const int best = best_ready();
    return best < 0 ? 0 : best;
}

uint32_t scb_read(void*, uint32_t offset, uint32_t bytes) {
    if (offset >= 0x18 && offset < 0x24) {
        return read_bytes(offset - 0x18, bytes, [](uint32_t i) -> uint8_t {
            // Byte 0 belongs to exception 4, the first with a configurable priority, so byte 11 at
            // offset 0x23 is exception 15.
            return static_cast<uint8_t>(cpu.exc[i + 4].priority << 4);
        });
    }
    switch (offset) {
        case 0x00:
            return kCpuid;
        case 0x04: {
            uint32_t v = sim_current_exception() & ll::SCB_ICSR_VECTACTIVE_MASK;
            v |= static_cast<uint32_t>(highest_pending()) << 12;
            if (cpu.exc[SIM_EXC_SYSTICK].pending) v |= ll::SCB_ICSR_PENDSTSET;
            if (cpu.exc[SIM_EXC_PENDSV].pending) v |= ll::SCB_ICSR_PENDSVSET;
            if (cpu.exc[SIM_EXC_NMI].pending) v |= kIcsrNmiPendSet;
            return v;
        }
        case 0x08:
            return cpu.vtor;
        case 0x0C:
            return 0xFA050000u | (cpu.aircr_prigroup << 8);
        case 0x10:
            return cpu.scr;
        case 0x14:
            return cpu.ccr;
        case 0x24:
            return cpu.shcsr;
        case 0x28:
            return cpu.cfsr;
        case 0x2C:
            return cpu.hfsr;
        case 0x30:
            return cpu.dfsr;
        case 0x34:
            return cpu.mmfar;
        case 0x38:
            return cpu.bfar;
        case 0x3C:
            return cpu.afsr;
        case 0x88:
            return cpu.cpacr;
        default:
            return 0;
    }
}

void scb_write(void*, uint32_t offset, uint32_t value, uint32_t bytes) {
    if (offset >= 0x18 && offset < 0x24) {
        write_bytes(offset - 0x18, value, bytes, [](uint32_t i, uint8_t v) {
            set_priority(i + 4, static_cast<int8_t>(v >> 4));
        });
        return;
    }
    switch (offset) {
        case 0x04:
            // The set bits are handled before the clear bits, so a write with both for PendSV or
            // SysTick leaves that exception not pending.
            if ((value & kIcsrNmiPendSet) != 0) set_pending(SIM_EXC_NMI, true);
            if ((value & ll::SCB_ICSR_PENDSVSET) != 0) set_pending(SIM_EXC_PENDSV, true);
            if ((value & ll::SCB_ICSR_PENDSVCLR) != 0) set_pending(SIM_EXC_PENDSV, false);
            if ((value & ll::SCB_ICSR_PENDSTSET) != 0) set_pending(SIM_EXC_SYSTICK, true);
            if ((value & ll::SCB_ICSR_PENDSTCLR) != 0) set_pending(SIM_EXC_SYSTICK, false);
            break;
        case 0x08:
            // Drops the low seven bits, which aligns the table to 128 bytes. lookup_vector
            // compares this value for equality, so a table registered at an unaligned address
            // would not be found.
            cpu.vtor = value & ~0x7Fu;
            break;
        case 0x0C:
            // A write without the key in its upper half is dropped whole, including the priority
            // grouping.
            if ((value & ll::SCB_AIRCR_VECTKEY_MASK) != ll::SCB_AIRCR_VECTKEY) break;
            cpu.aircr_prigroup = (value >> 8) & 7u;
            if ((value & ll::SCB_AIRCR_SYSRESETREQ) != 0) {
                end_run(SimOutcome::Reset, "SYSRESETREQ");
            }
            break;
        case 0x10:
            cpu.scr = value;
            break;
        case 0x14:
            cpu.ccr = value;
            break;
        case 0x24:
            cpu.shcsr = value;
            break;
        case 0x28:
            cpu.cfsr &= ~value;  // write one to clear
            break;
        case 0x2C:
            cpu.hfsr &= ~value;
            break;
        case 0x30:
            cpu.dfsr &= ~value;
            break;
        case 0x34:
            cpu.mmfar = value;
            break;
        case 0x38:
            cpu.bfar = value;
            break;
        case 0x3C:
            cpu.afsr = value;
            break;
        case 0x88:
            cpu.cpacr = value;
            break;
        default:
            break;
    }
}

// ---- DWT and debug ----

uint32_t cyccnt_value() { return cyccnt_at(cpu.now); }

// Call this after changing an enable bit, passing the state from before the change. Stopping saves
// the count and starting moves the base so that counting resumes from it: a count frozen at 100
// and started at cycle 5000 gets base 4900, and stopping at 5300 freezes 400.
void cyccnt_update(bool was_running) {
    bool running = cyccnt_running();
    if (was_running && !running)
        cpu.cyccnt_frozen = static_cast<uint32_t>(cpu.now - cpu.cyccnt_base);
    if (!was_running && running) cpu.cyccnt_base = cpu.now - cpu.cyccnt_frozen;
}

uint32_t dwt_read(void*, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x0:
            return cpu.dwt_ctrl;
        case 0x4:
            return cyccnt_value();
        default:
            return 0;
    }
}

void dwt_write(void*, uint32_t offset, uint32_t value, uint32_t) {
    if (offset == 0x0) {
        bool was = cyccnt_running();
        cpu.dwt_ctrl = value;
        cyccnt_update(was);
    } else if (offset == 0x4) {
        // Both forms of the count are set, so the new value holds whether the counter is running
        // or stopped.
        cpu.cyccnt_frozen = value;
        cpu.cyccnt_base = cpu.now - value;
    }
}

uint32_t debug_read(void*, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x0:
            return cpu.dhcsr;
        case 0xC:
            return cpu.demcr;
        default:
            return 0;
    }
}

void debug_write(void*, uint32_t offset, uint32_t value, uint32_t) {
    if (offset == 0xC) {
        bool was = cyccnt_running();
        cpu.demcr = value;
        cyccnt_update(was);
    } else if (offset == 0x0 && (value >> 16) == 0xA05Fu) {
        // The debugger bit belongs to the attached probe, not to software.
        cpu.dhcsr = (cpu.dhcsr & 1u) | (value & 0xFFFEu);
    }
}

// DBGMCU: IDCODE reads the device's identity, CR keeps what is written.
constexpr uint32_t kDbgmcuIdcode = 0x10016481u;  // STM32U59x/5Ax, revision X

uint32_t dbgmcu_read(void*, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x0:
            return kDbgmcuIdcode;
        case 0x4:
            return cpu.dbgmcu_cr;
        default:
            return 0;
    }
}

void dbgmcu_write(void*, uint32_t offset, uint32_t value, uint32_t) {
    if (offset == 0x4) cpu.dbgmcu_cr = value;
}

}  // namespace

// Length of a tick in core cycles, or 0 when the reload value is zero, which callers take as
// "never fires". Load 3999 gives 4000 cycles on the core clock and 32000 with the clock-source bit
// clear.
uint64_t systick_period() {
    if (cpu.systick_load == 0) return 0;
    uint64_t div = (cpu.systick_ctrl & ll::SYSTICK_CTRL_CLKSOURCE) != 0 ? 1 : 8;
    return (static_cast<uint64_t>(cpu.systick_load) + 1) * div;
}

void systick_fire() {
    cpu.systick_countflag = true;
    if ((cpu.systick_ctrl & ll::SYSTICK_CTRL_TICKINT) != 0) set_pending(SIM_EXC_SYSTICK, true);
    uint64_t period = systick_period();
    // The next deadline is counted from the previous one, not from cpu.now, so ticks served late
    // do not make the timer drift.
    cpu.systick_next = period == 0 ? UINT64_MAX : cpu.systick_next + period;
}

uint32_t cyccnt_at(uint64_t cycle) {
    return cyccnt_running() ? static_cast<uint32_t>(cycle - cpu.cyccnt_base) : cpu.cyccnt_frozen;
}

bool cyccnt_running() {
    return (cpu.demcr & ll::COREDEBUG_DEMCR_TRCENA) != 0 &&
           (cpu.dwt_ctrl & ll::DWT_CTRL_CYCCNTENA) != 0;
}

// Called at the start of each run, but the static flag lets the windows be mapped once per
// process. The handlers hold no state of their own, so they go on working after cpu is rebuilt.
void core_regs_install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    sim_mmio_map(ll::SYSTICK_BASE, 0x10, systick_read, systick_write, nullptr);
    // Only the address matters: a non-null context tells the NVIC handlers that the access came
    // through the trigger window.
    static int stir_tag;
    sim_mmio_map(ll::NVIC_BASE, 0x3F0, nvic_read, nvic_write, nullptr);
    sim_mmio_map(ll::NVIC_BASE + 0xE00, 0x4, nvic_read, nvic_write, &stir_tag);
    sim_mmio_map(ll::SCB_BASE, 0x90, scb_read, scb_write, nullptr);
    sim_mmio_map(ll::COREDEBUG_BASE, 0x10, debug_read, debug_write, nullptr);
    sim_mmio_map(ll::DWT_BASE, 0x1000, dwt_read, dwt_write, nullptr);
    sim_mmio_map(ll::DBGMCU_BASE, 0x40, dbgmcu_read, dbgmcu_write, nullptr);
    mpu_install();
}

}  // namespace sim
