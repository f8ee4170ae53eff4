// Register access for every driver.
//
// A peripheral is described once, as a struct of registers laid out at their
// offsets, and its instances are pointers to that struct at the peripheral's
// base address:
//
//     struct SdmmcRegs {
//         ll::Reg32 POWER;        // 0x00
//         ll::Reg32 CLKCR;        // 0x04
//         ll::Reg32 ARG;          // 0x08
//         uint32_t reserved[10];  // gaps are plain words, never accessed
//         ll::Reg32 STA;          // 0x34
//     };
//     static_assert(offsetof(SdmmcRegs, STA) == 0x34);
//     #define SDMMC1 LL_PERIPH(SdmmcRegs, 0x420C8000u)
//
//     while((SDMMC1->STA.read() & SDMMC_STA_CMDREND) == 0) {}
//     SDMMC1->CLKCR.modify(SDMMC_CLKCR_CLKDIV_Msk, 4);
//
// On the board a Reg is the volatile register itself. On the host the block
// pointer lies in a reserved address window (sim_mmio_window()), so a
// register's device address is its offset in that window; every access goes
// to the virtual board, which charges SIM_ACCESS_CYCLES, lets due events and
// interrupts happen, and hands the access to the model mapped at that address.
// A model implements a block by offset:
//
//     uint32_t sdmmc_read(void* ctx, uint32_t offset, uint32_t bytes) {
//         auto* m = static_cast<SdmmcModel*>(ctx);
//         switch(offset) { case 0x34: return m->sta; ... }
//     }
//     sim_mmio_map(0x420C8000u, 0x400, sdmmc_read, sdmmc_write, &model);
//
// The host pointer of a block is never dereferenced; only Reg members are
// used. Registers are 8, 16 or 32 bits wide.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__arm__)
#include <sim/cpu.h>
#endif

namespace ll {

template <class T>
struct Reg {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "8, 16 or 32-bit registers");

#if defined(__arm__)
    T read() const { return raw_; }
    void write(T value) { raw_ = value; }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
#else
    T read() const { return static_cast<T>(sim_mmio_read(address(), sizeof(T))); }
    void write(T value) { sim_mmio_write(address(), static_cast<uint32_t>(value), sizeof(T)); }
    uint32_t address() const {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) - sim_mmio_window());
    }
#endif
    // Read-modify-write: two accesses.
    void set(T bits) { write(static_cast<T>(read() | bits)); }
    void clear(T bits) { write(static_cast<T>(read() & ~bits)); }
    void modify(T clear_bits, T set_bits) {
        write(static_cast<T>((read() & ~clear_bits) | set_bits));
    }

  private:
    volatile T raw_;
};

using Reg8 = Reg<uint8_t>;
using Reg16 = Reg<uint16_t>;
using Reg32 = Reg<uint32_t>;
static_assert(sizeof(Reg32) == 4 && alignof(Reg32) == 4);

// The register block of type `Block` at device address `base`.
template <class Block>
inline Block* periph(uint32_t base) {
#if defined(__arm__)
    return reinterpret_cast<Block*>(static_cast<uintptr_t>(base));
#else
    return reinterpret_cast<Block*>(sim_mmio_window() + base);
#endif
}

// The bus address a DMA engine is given for `length` bytes at `p`.
inline uint32_t bus_address(const volatile void* p, size_t length) {
#if defined(__arm__)
    (void)length;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
#else
    return sim_bus_address(p, length);
#endif
}

}  // namespace ll

#define LL_PERIPH(Block, base) (::ll::periph<Block>(base))
