// The system heap: first fit over an address-ordered free list with
// coalescing, 8-byte granule and header, zero-filled blocks, scheduler
// suspended around every operation. Allocation never fails visibly:
// exhaustion crashes with "out of memory", a zero-byte request with
// "malloc(0)", use from an interrupt with "memmgt in ISR".
//
// Firmware code calls malloc/free/calloc/realloc/strdup/new/delete; the build
// routes those calls to the fw_* functions below.
#pragma once

#include <toka/core/base.h>
#include <toka/core/thread.h>

extern "C" {
void* fw_malloc(size_t size);
void fw_free(void* pointer);
void* fw_calloc(size_t count, size_t size);
void* fw_realloc(void* pointer, size_t size);
char* fw_strdup(const char* text);
char* fw_strndup(const char* text, size_t n);
void* fw_aligned_alloc(size_t alignment, size_t size);
int fw_posix_memalign(void** result, size_t alignment, size_t size);
void* fw_new(size_t size);
void* fw_new_array(size_t size);
void* fw_new_nothrow(size_t size, const void* tag);
void* fw_new_array_nothrow(size_t size, const void* tag);
void fw_delete(void* pointer);
void fw_delete_array(void* pointer);
void fw_delete_sized(void* pointer, size_t size);
void fw_delete_array_sized(void* pointer, size_t size);
}

// Memory that is never freed (thread objects and stacks of services, the
// kernel's own tasks): the hardware pool first, the heap otherwise.
void* memmgr_alloc_from_pool(size_t size);

// Statistics.
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Per-thread accounting (dormant unless the hardware layer enables tracing).
void memmgr_heap_enable_thread_trace(TokaThreadId thread_id);
void memmgr_heap_disable_thread_trace(TokaThreadId thread_id);
// Bytes the thread still holds, or SIZE_MAX when it is not traced.
size_t memmgr_heap_get_thread_memory(TokaThreadId thread_id);

// Returns the heap to its never-used state (a new boot of the virtual board).
void memmgr_heap_reset(void);

// Device address of a pointer (what "%p" prints): the hardware layer's
// toka_hal_memory_device_address.
uint32_t memmgr_device_address(const void* pointer);
