// Memory regions of the board: region 0 is the system heap.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    void* start;
    size_t size_bytes;
} TokaHalMemoryRegion;

typedef enum {
    TokaHalMemoryHeapTrackModeNone = 0,
    TokaHalMemoryHeapTrackModeMain = 1,
    TokaHalMemoryHeapTrackModeTree = 2,
    TokaHalMemoryHeapTrackModeAll = 3,
} TokaHalMemoryHeapTrackMode;

// The heap lies from the end of the zero-initialised data up to the
// interrupt stack below the top of SRAM.
#define TOKA_HAL_MEMORY_HEAP_DEVICE_START 0x200775C0U
#define TOKA_HAL_MEMORY_HEAP_SIZE 2065984U

// Region 0 only; any other index is a fatal check.
const TokaHalMemoryRegion* toka_hal_memory_get_region(uint32_t index);
// There is no separate pool on this board: always null.
void* toka_hal_memory_alloc(size_t size);
TokaHalMemoryHeapTrackMode toka_hal_memory_get_heap_track_mode(void);

// The image is loaded at the start of SRAM.
#define TOKA_HAL_MEMORY_IMAGE_DEVICE_START 0x20000000U

// The address the processor sees for `pointer`. On the board it is the
// pointer itself. Hosted, the heap arena lies at its device place, register
// blocks and the flash at their device addresses, and the image's own data
// at the start of SRAM by its offset in the image; anything else (host
// stacks and memory) keeps its low 32 bits.
uint32_t toka_hal_memory_device_address(const void* pointer);
