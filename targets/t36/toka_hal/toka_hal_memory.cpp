#include <ll/memory.h>
#include <toka/core/check.h>
#include <toka_hal/toka_hal_memory.h>

static_assert(TOKA_HAL_MEMORY_HEAP_DEVICE_START == ll::HEAP_DEVICE_START);
static_assert(TOKA_HAL_MEMORY_HEAP_SIZE == ll::HEAP_SIZE);
static_assert(TOKA_HAL_MEMORY_IMAGE_DEVICE_START == ll::SRAM_BASE);

namespace {

// The SRAM between the zero-initialised data and the interrupt stack (a
// fixed arena of the same size on the host).
TokaHalMemoryRegion heap_region;

}  // namespace

const TokaHalMemoryRegion* toka_hal_memory_get_region(uint32_t index) {
    toka_check(index == 0);
    heap_region = {ll::heap_start(), ll::heap_size()};
    return &heap_region;
}

void* toka_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

TokaHalMemoryHeapTrackMode toka_hal_memory_get_heap_track_mode(void) {
    return TokaHalMemoryHeapTrackModeNone;
}

uint32_t toka_hal_memory_device_address(const void* pointer) { return ll::device_address(pointer); }
