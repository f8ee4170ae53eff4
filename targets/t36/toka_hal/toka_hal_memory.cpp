#include <toka/core/check.h>
#include <toka_hal/toka_hal_memory.h>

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
