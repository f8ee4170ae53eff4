// The board's memory map as the hardware layer and start-up see it: where the
// image, the heap and the interrupt stack lie, the start-up's own memory
// preparation, and the address the processor sees for a pointer.
//
// On the device the image is loaded into SRAM at 0x20000000; the linker
// script places the heap right after the zero-initialised data (linker
// symbols __heap_start and __heap_end) and the 1 KiB interrupt stack below
// the top of SRAM. On the host the heap is a fixed arena of the same size and
// the host's C runtime has prepared memory already.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__arm__)
#include <sim/cpu.h>
#endif

namespace ll {

inline constexpr uint32_t SRAM_BASE = 0x20000000u;
inline constexpr uint32_t SRAM_TOP = 0x20270000u;  // initial stack pointer
inline constexpr uint32_t ISR_STACK_SIZE = 1024u;
inline constexpr uint32_t HEAP_DEVICE_START = 0x200775C0u;
inline constexpr uint32_t HEAP_SIZE = SRAM_TOP - ISR_STACK_SIZE - HEAP_DEVICE_START;
static_assert(HEAP_SIZE == 2065984u);

#if defined(__arm__)

extern "C" uint8_t __heap_start[];
extern "C" uint8_t __heap_end[];
extern "C" uint32_t __bss_start[];
extern "C" uint32_t __bss_end[];
extern "C" void (*__init_array_start[])();
extern "C" void (*__init_array_end[])();

inline uint8_t* heap_start() { return __heap_start; }
inline size_t heap_size() { return static_cast<size_t>(__heap_end - __heap_start); }

// Zero-fills the zero-initialised data and runs the static constructors (the
// image is loaded where it runs: nothing to copy).
inline void memory_init() {
    for (uint32_t* p = __bss_start; p < __bss_end; ++p) *p = 0;
    for (auto** f = __init_array_start; f < __init_array_end; ++f) (*f)();
}

inline uint32_t device_address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

#else

alignas(16) inline uint8_t heap_arena[HEAP_SIZE];
inline uint8_t* heap_start() { return heap_arena; }
inline size_t heap_size() { return sizeof heap_arena; }

inline void memory_init() {}

extern "C" const char __executable_start[];
extern "C" const char _end[];

// The heap arena lies at its device place, register blocks and the flash at
// their device addresses, and the image's own data at the start of SRAM by
// its offset in the executable; anything else (host stacks and memory) keeps
// its low 32 bits.
inline uint32_t device_address(const void* pointer) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    const uintptr_t arena = reinterpret_cast<uintptr_t>(heap_arena);
    if (p >= arena && p < arena + sizeof(heap_arena)) {
        return HEAP_DEVICE_START + static_cast<uint32_t>(p - arena);
    }
    const uintptr_t window = sim_mmio_window();
    if (p >= window && p - window <= UINT32_MAX) {
        return static_cast<uint32_t>(p - window);
    }
    const uintptr_t image = reinterpret_cast<uintptr_t>(__executable_start);
    if (p >= image && p < reinterpret_cast<uintptr_t>(_end)) {
        return SRAM_BASE + static_cast<uint32_t>(p - image);
    }
    return static_cast<uint32_t>(p);
}

#endif

}  // namespace ll
