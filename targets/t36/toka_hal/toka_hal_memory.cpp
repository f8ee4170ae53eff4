#include <toka/core/check.h>
#include <toka_hal/toka_hal_memory.h>

#if !defined(__arm__)
#include <sim/cpu.h>

// Bounds of the executable's image, from the linker.
extern "C" const char __executable_start[];
extern "C" const char _end[];
#endif

namespace {

// The heap arena. On the board it is the SRAM between the zero-initialised
// data and the interrupt stack; here it is a fixed block of the same size.
alignas(16) uint8_t heap_arena[TOKA_HAL_MEMORY_HEAP_SIZE];

const TokaHalMemoryRegion heap_region = {heap_arena, sizeof(heap_arena)};

}  // namespace

const TokaHalMemoryRegion* toka_hal_memory_get_region(uint32_t index) {
    toka_check(index == 0);
    return &heap_region;
}

void* toka_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

TokaHalMemoryHeapTrackMode toka_hal_memory_get_heap_track_mode(void) {
    return TokaHalMemoryHeapTrackModeNone;
}

uint32_t toka_hal_memory_device_address(const void* pointer) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
#if defined(__arm__)
    return static_cast<uint32_t>(p);
#else
    const uintptr_t arena = reinterpret_cast<uintptr_t>(heap_arena);
    if (p >= arena && p < arena + sizeof(heap_arena)) {
        return TOKA_HAL_MEMORY_HEAP_DEVICE_START + static_cast<uint32_t>(p - arena);
    }
    const uintptr_t window = sim_mmio_window();
    if (p >= window && p - window <= UINT32_MAX) {
        return static_cast<uint32_t>(p - window);
    }
    const uintptr_t image = reinterpret_cast<uintptr_t>(__executable_start);
    if (p >= image && p < reinterpret_cast<uintptr_t>(_end)) {
        return TOKA_HAL_MEMORY_IMAGE_DEVICE_START + static_cast<uint32_t>(p - image);
    }
    return static_cast<uint32_t>(p);
#endif
}
