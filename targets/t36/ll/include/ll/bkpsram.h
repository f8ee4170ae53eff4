// Backup SRAM: 2 KiB of memory kept through resets (and, with the backup
// regulator, on battery). It is memory, not registers: code reads and writes
// it through a plain pointer.
//
// On the host the board's memory map is the register window: the backup SRAM
// is the page holding its device address, mapped readable and writable the
// first time anyone asks for it, so it exists for every run of the process
// and keeps its contents across resets of the virtual board. The board's
// backup-domain model saves and restores it between processes.
#pragma once

#include <ll/mmio.h>

#if !defined(__arm__)
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace ll {

inline constexpr uint32_t BKPSRAM_BASE = 0x40036400u;
inline constexpr uint32_t BKPSRAM_SIZE = 2048u;

inline volatile uint8_t* bkpsram() {
#if defined(__arm__)
    return reinterpret_cast<volatile uint8_t*>(static_cast<uintptr_t>(BKPSRAM_BASE));
#else
    static volatile uint8_t* const memory = [] {
        constexpr uintptr_t kPage = 4096;
        const uintptr_t at = sim_mmio_window() + BKPSRAM_BASE;
        const uintptr_t first = at & ~(kPage - 1);
        const uintptr_t end = (at + BKPSRAM_SIZE + kPage - 1) & ~(kPage - 1);
        void* p = mmap(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("sim: backup SRAM");
            std::abort();
        }
        return reinterpret_cast<volatile uint8_t*>(at);
    }();
    return memory;
#endif
}

}  // namespace ll
