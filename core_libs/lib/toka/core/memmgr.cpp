/*
 * Carves one memory region into blocks for the firmware's C and C++ allocation calls. The fw_*
 * entry points go through allocate_or_crash and free_or_crash, which suspend the scheduler around
 * heap_alloc and heap_free. Both work on one global Heap whose free blocks are chained by arena
 * offsets and end in a marker block. The first use sets the arena up through heap_ensure_init.
 * While a thread is traced, the same two paths also update its list of live blocks, and that list
 * is kept in this heap too.
 */
#include <kernel/kernel.h>
#include <toka/core/check.h>
#include <toka/core/memmgr.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_memory.h>

#include <cstring>

#if defined(T36_SANITIZE)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define HEAP_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without the sanitizer the arguments are still evaluated and discarded, so variables passed only
// for poisoning do not raise unused warnings.
#define HEAP_POISON(address, size) ((void)(address), (void)(size))
#define HEAP_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// The allocator reads and writes headers and free space that are poisoned
// for everybody else.
#if defined(__clang__) || defined(__GNUC__)
#define HEAP_NO_ASAN __attribute__((no_sanitize_address))
#else
#define HEAP_NO_ASAN
#endif

namespace {

// 8-byte block header. `next` is the offset of the next free block from the
// start of the arena (0 = none: no block can point back to the arena start),
// so the header keeps its device size on a 64-bit host.
struct BlockLink {
    uint32_t next;
    // Size of the whole block, header included. The top bit is set while the block is handed out,
    // so a size must stay below 0x80000000.
    uint32_t size;
};
static_assert(sizeof(BlockLink) == 8);

constexpr size_t kAlignment = 8;
constexpr size_t kHeaderSize = sizeof(BlockLink);
constexpr uint32_t kAllocatedBit = 0x80000000U;
// With 16 here, a 40-byte block serving a 24-byte need is handed out whole, because the remaining
// 16 is not more than 16. A 48-byte block leaves 24 and is split.
constexpr size_t kMinimumSplit = kHeaderSize * 2;  // split only when more than this remains

struct Heap {
    bool initialised;
    uint8_t* base;    // aligned start of the arena
    size_t size;      // aligned size of the arena
    BlockLink start;  // list head; its `next` is an offset like all others
    // The first free block can lie at offset 0, which elsewhere means no next block. The list head
    // therefore needs this separate flag to tell an empty list from a block at the arena start.
    bool start_has_next;
    BlockLink* end;  // end marker in the last 8 bytes
    // Counts whole free blocks with their headers, so it is more than callers can actually obtain,
    // and it says nothing about fragmentation.
    size_t free_bytes;
    size_t minimum_ever_free;
    // Zero until heap_init sets it to kAllocatedBit.
    uint32_t allocated_bit;
};

Heap heap;

// ---- Offsets -------------------------------------------------------------

HEAP_NO_ASAN BlockLink* link_at(uint32_t offset) {
    return reinterpret_cast<BlockLink*>(heap.base + offset);
}

HEAP_NO_ASAN uint32_t offset_of(const BlockLink* block) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(block) - heap.base);
}

// Next free block after `block` (the list head included), or null.
HEAP_NO_ASAN BlockLink* next_of(const BlockLink* block) {
    if (block == &heap.start) {
        return heap.start_has_next ? link_at(heap.start.next) : nullptr;
    }
    return block->next == 0 ? nullptr : link_at(block->next);
}

HEAP_NO_ASAN void set_next(BlockLink* block, BlockLink* next) {
    if (block == &heap.start) {
        heap.start_has_next = next != nullptr;
        heap.start.next = next == nullptr ? 0 : offset_of(next);
        return;
    }
    block->next = next == nullptr ? 0 : offset_of(next);
}

// ---- Scheduler suspension ------------------------------------------------

struct SchedulerLock {
    // Remembers whether the constructor suspended the scheduler, so the destructor resumes it
    // exactly when there is a suspension to undo.
    bool active;
    SchedulerLock() : active(k_scheduler_state() != KSchedulerState::NotStarted) {
        if (active) {
            k_scheduler_suspend();
        }
    }
    ~SchedulerLock() {
        if (active) {
            k_scheduler_resume();
        }
    }
};

// ---- Per-thread accounting -------------------------------------------------

// One traced thread: its live allocations (block address -> block size).
struct TraceEntry {
    void* block;
    size_t size;
};
struct ThreadTrace {
    ThreadTrace* next;
    TokaThreadId thread_id;
    TraceEntry* entries;
    size_t count;
    size_t capacity;
};

ThreadTrace* memmgr_heap_thread_dict;
// While this is nonzero, trace_after_alloc and trace_before_free skip their bookkeeping, so work
// done for the accounting is not itself charged to a thread.
uint32_t memmgr_heap_thread_trace_depth;

void* heap_alloc(size_t size, bool* zero_request);
void heap_free(void* pointer);

// Zero-filled block for the accounting itself (the scheduler is suspended).
void* raw_alloc(size_t size) {
    // Calls heap_alloc directly rather than allocate_or_crash, which would enter the tracing hooks
    // again. The caller must already hold the scheduler suspended.
    bool zero = false;
    void* result = heap_alloc(size, &zero);
    if (result == nullptr) {
        toka_crash("out of memory");
    }
    HEAP_UNPOISON(result, size);
    memset(result, 0, size);
    return result;
}

ThreadTrace* trace_find(TokaThreadId thread_id) {
    for (ThreadTrace* trace = memmgr_heap_thread_dict; trace != nullptr; trace = trace->next) {
        if (trace->thread_id == thread_id) {
            return trace;
        }
    }
    return nullptr;
}

void trace_record(TokaThreadId thread_id, void* block, size_t size) {
    ThreadTrace* trace = trace_find(thread_id);
    if (trace == nullptr) {
        return;
    }
    if (trace->count == trace->capacity) {
        // Capacity goes 0, 16, 32, 64 and so on. The 17th live block of a thread finds count and
        // capacity both 16 and moves the list to a 32-entry array.
        size_t capacity = trace->capacity == 0 ? 16 : trace->capacity * 2;
        auto* entries = static_cast<TraceEntry*>(raw_alloc(capacity * sizeof(TraceEntry)));
        // On the first growth entries is still null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (trace->count != 0) {
            memcpy(entries, trace->entries, trace->count * sizeof(TraceEntry));
        }
        heap_free(trace->entries);
        trace->entries = entries;
        trace->capacity = capacity;
    }
    trace->entries[trace->count++] = TraceEntry{block, size};
}

void trace_forget(TokaThreadId thread_id, void* block) {
    ThreadTrace* trace = trace_find(thread_id);
    if (trace == nullptr) {
        return;
    }
    for (size_t i = 0; i < trace->count; i++) {
        if (trace->entries[i].block == block) {
            // The last entry fills the gap, as order does not matter. Removing index 0 of three
            // entries moves index 2 there and leaves a count of 2.
            trace->entries[i] = trace->entries[--trace->count];
            return;
        }
    }
}

TokaThreadId trace_current_thread() {
    if (k_scheduler_state() == KSchedulerState::NotStarted) {
        return nullptr;
    }
    return k_task_current();
}

void trace_after_alloc(void* block, size_t size) {
    if (memmgr_heap_thread_dict == nullptr || block == nullptr) {
        return;
    }
    // Before the scheduler starts there is no current thread, so allocations made then are charged
    // to nobody.
    TokaThreadId thread_id = trace_current_thread();
    if (thread_id != nullptr && memmgr_heap_thread_trace_depth == 0) {
        memmgr_heap_thread_trace_depth++;
        trace_record(thread_id, block, size);
        memmgr_heap_thread_trace_depth--;
    }
}

void trace_before_free(void* block) {
    if (memmgr_heap_thread_dict == nullptr) {
        // Must run before heap_free, while the block still belongs to the caller. Only the freeing
        // thread's own list is searched, so a block allocated by another thread stays in that
        // thread's list.
        return;
    }
    TokaThreadId thread_id = trace_current_thread();
    if (thread_id != nullptr && memmgr_heap_thread_trace_depth == 0) {
        memmgr_heap_thread_trace_depth++;
        trace_forget(thread_id, block);
        memmgr_heap_thread_trace_depth--;
    }
}

// ---- The allocator ---------------------------------------------------------

HEAP_NO_ASAN void heap_init() {
    const TokaHalMemoryRegion* region = toka_hal_memory_get_region(0);
    toka_check(region != nullptr);
    uintptr_t address = reinterpret_cast<uintptr_t>(region->start);
    size_t size = region->size_bytes;
    // Rounds the start up to 8 and shortens the size by the bytes skipped. A region at 0x1003
    // starts at 0x1008 and loses 5 bytes.
    uintptr_t aligned = (address + (kAlignment - 1)) & ~static_cast<uintptr_t>(kAlignment - 1);
    size -= aligned - address;

    heap.base = reinterpret_cast<uint8_t*>(aligned);
    heap.size = size;
    HEAP_POISON(heap.base, heap.size);

    // The marker takes the last aligned 8 bytes. With an aligned start of 0x1008 and 100 bytes,
    // 0x1064 rounds down to 0x1060, so the first free block is 88 bytes.
    uintptr_t end_address =
        (aligned + size - kHeaderSize) & ~static_cast<uintptr_t>(kAlignment - 1);
    heap.end = reinterpret_cast<BlockLink*>(end_address);
    // Size 0 means the marker can never satisfy a request. Searches stop at its address, and
    // insert_free_block never merges it into a neighbour.
    heap.end->size = 0;
    heap.end->next = 0;

    BlockLink* first = reinterpret_cast<BlockLink*>(heap.base);
    first->size = static_cast<uint32_t>(end_address - aligned);
    set_next(first, heap.end);
    heap.start.size = 0;
    set_next(&heap.start, first);

    heap.free_bytes = first->size;
    heap.minimum_ever_free = first->size;
    heap.allocated_bit = kAllocatedBit;
    memmgr_heap_thread_dict = nullptr;
    memmgr_heap_thread_trace_depth = 0;
    // Set last, after the list and counters are complete, because heap_ensure_init reads this flag
    // without suspending the scheduler.
    heap.initialised = true;
}

void heap_ensure_init() {
    if (!heap.initialised) {
        SchedulerLock lock;
        // Tested again under the lock, since another thread may have finished the setup between
        // the first test and the suspension. A second heap_init would wipe out live blocks.
        if (!heap.initialised) {
            heap_init();
        }
    }
}

// Links a free block into the address-ordered list, merging with its
// neighbours.
HEAP_NO_ASAN void insert_free_block(BlockLink* block) {
    // Stops at the last free block below the new one, or at the list head. Address order is what
    // makes the neighbours in the list the only candidates for merging.
    BlockLink* iterator = &heap.start;
    while (next_of(iterator) != nullptr && next_of(iterator) < block) {
        iterator = next_of(iterator);
    }
    // The list head lies outside the arena and is never merged. For example, a free block at
    // offset 0 of size 64 absorbs a 24-byte block at offset 64 and becomes 88 bytes.
    if (iterator != &heap.start && reinterpret_cast<uint8_t*>(iterator) + iterator->size ==
                                       reinterpret_cast<uint8_t*>(block)) {
        iterator->size += block->size;
        block = iterator;
    }
    BlockLink* following = next_of(iterator);
    // Continuing that example, a free block at offset 88 of size 40 now touches the merged one,
    // which grows to 128 bytes and takes over its next link.
    if (following != nullptr &&
        reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(following)) {
        if (following != heap.end) {
            block->size += following->size;
            set_next(block, next_of(following));
        } else {
            set_next(block, heap.end);
        }
    } else {
        set_next(block, following);
    }
    // After a merge with the lower neighbour both names mean the same block, and linking it here
    // would make it point to itself.
    if (iterator != block) {
        set_next(iterator, block);
    }
}

// Returns the usable area, or null when the request cannot be met.
HEAP_NO_ASAN void* heap_alloc(size_t wanted, bool* zero_request) {
    *zero_request = wanted == 0;
    // A size with the top bit set would collide with the allocated flag, and a size above 32 bits
    // would not fit the header.
    if (wanted == 0 || (wanted & 0x80000000U) != 0 || wanted > 0xFFFFFFFFU) {
        return nullptr;
    }
    // Rounds up to 8 and adds the header, so a request for 13 bytes needs 16 + 8 = 24.
    size_t needed = ((wanted + (kAlignment - 1)) & ~(kAlignment - 1)) + kHeaderSize;
    // A quick refusal by total. Passing it does not guarantee success, since the free bytes may be
    // scattered over blocks that are each too small.
    if (needed == 0 || needed > heap.free_bytes) {
        return nullptr;
    }
    BlockLink* previous = &heap.start;
    BlockLink* block = next_of(previous);
    while (block != heap.end && block->size < needed) {
        previous = block;
        block = next_of(block);
    }
    if (block == heap.end) {
        return nullptr;
    }
    // The block leaves the list before any split, so that insert_free_block sees only free blocks
    // when it places the tail.
    set_next(previous, next_of(block));
    if (block->size - needed > kMinimumSplit) {
        BlockLink* tail = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + needed);
        if ((reinterpret_cast<uintptr_t>(tail) & (kAlignment - 1)) != 0) {
            toka_crash("FreeRTOS Assert");
        }
        // Both sizes must be final before the tail is inserted, because insertion uses the size to
        // detect adjacent blocks.
        tail->size = block->size - static_cast<uint32_t>(needed);
        block->size = static_cast<uint32_t>(needed);
        insert_free_block(tail);
    }
    heap.free_bytes -= block->size;
    if (heap.free_bytes < heap.minimum_ever_free) {
        heap.minimum_ever_free = heap.free_bytes;
    }
    // The set flag together with a zero next link marks a block as handed out. heap_free demands
    // both, while a block in the free list has the flag clear and a nonzero link.
    block->size |= heap.allocated_bit;
    block->next = 0;
    void* result = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
    if ((reinterpret_cast<uintptr_t>(result) & (kAlignment - 1)) != 0) {
        toka_crash("FreeRTOS Assert");
    }
    return result;
}

HEAP_NO_ASAN BlockLink* header_of(void* pointer) {
    return reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
}

HEAP_NO_ASAN bool inside_arena(const void* pointer) {
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    return heap.initialised && p >= heap.base && p < heap.base + heap.size;
}

HEAP_NO_ASAN void heap_free(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    // A wild pointer must not be dereferenced on the host: outside the arena
    // it fails the range assertion before its header is looked at.
    toka_assert(inside_arena(pointer) &&
                inside_arena(static_cast<uint8_t*>(pointer) - kHeaderSize));
    BlockLink* block = header_of(pointer);
    // Catches a second free of the same block, whose flag is already clear, and many pointers that
    // heap_alloc did not return.
    if ((block->size & heap.allocated_bit) == 0 || block->next != 0) {
        toka_crash("FreeRTOS Assert");
    }
    block->size &= ~heap.allocated_bit;
    // A size below the header would wrap around in the subtraction and turn the clearing below
    // into a huge write.
    toka_assert(block->size >= kHeaderSize);
    toka_assert(block->size - kHeaderSize < heap.size);
    heap.free_bytes += block->size;
    // The whole payload, including rounding bytes never opened to the caller, must be accessible
    // for memset, and is closed again before the block joins the list.
    HEAP_UNPOISON(pointer, block->size - kHeaderSize);
    memset(pointer, 0, block->size - kHeaderSize);
    HEAP_POISON(pointer, block->size - kHeaderSize);
    insert_free_block(block);
}

HEAP_NO_ASAN size_t usable_size(void* pointer) {
    // The payload after rounding, which can exceed the request: 16 for a request of 13, or more
    // when the block was not split.
    return (header_of(pointer)->size & ~heap.allocated_bit) - kHeaderSize;
}

// Byte copy that may read the tail of a block beyond its requested size.
HEAP_NO_ASAN void copy_block(uint8_t* to, const uint8_t* from, size_t count) {
    // A plain loop in an uninstrumented function, because the sanitizer intercepts memcpy and
    // would report the poisoned rounding bytes.
    for (size_t i = 0; i < count; i++) {
        to[i] = from[i];
    }
}

void* allocate_or_crash(size_t size) {
    if (k_in_isr()) {
        toka_crash("memmgt in ISR");
    }
    heap_ensure_init();
    void* result;
    bool zero_request = false;
    {
        SchedulerLock lock;
        result = heap_alloc(size, &zero_request);
        // Records the full block with its header, so the per-thread totals use the same measure as
        // free_bytes.
        trace_after_alloc(result, result == nullptr ? 0 : usable_size(result) + kHeaderSize);
    }
    // The crash is raised after the inner scope has ended, so the scheduler is no longer held
    // suspended by this function.
    if (result == nullptr) {
        toka_crash(zero_request ? "malloc(0)" : "out of memory");
    }
    // Opens only the requested bytes, so the sanitizer can still report an overrun into the
    // rounding. The block is already the caller's, so clearing it needs no lock.
    HEAP_UNPOISON(result, size);
    memset(result, 0, size);
    return result;
}

void free_or_crash(void* pointer) {
    if (k_in_isr()) {
        toka_crash("memmgt in ISR");
    }
    if (pointer == nullptr) {
        return;
    }
    SchedulerLock lock;
    trace_before_free(pointer);
    heap_free(pointer);
}

}  // namespace

// ---- Entry points ------------------------------------------------------------

extern "C" void* fw_malloc(size_t size) { return allocate_or_crash(size); }

extern "C" void fw_free(void* pointer) { free_or_crash(pointer); }

extern "C" void* fw_calloc(size_t count, size_t size) {
    size_t total = 0;
    // An overflowing product is treated as exhaustion instead of wrapping to a small block. A zero
    // count or size reaches allocate_or_crash as a zero-byte request and crashes there.
    if (__builtin_mul_overflow(count, size, &total)) {
        toka_crash("out of memory");
    }
    return allocate_or_crash(total);
}

extern "C" void* fw_realloc(void* pointer, size_t size) {
    if (size == 0) {
        fw_free(pointer);
        return nullptr;
    }
    // Moves the data even when shrinking, so both blocks exist at once and the heap needs room for
    // the new one. A block of 16 usable bytes grown to 20 has 16 copied and the last 4 zero.
    void* result = allocate_or_crash(size);
    if (pointer != nullptr) {
        size_t old_size = usable_size(pointer);
        copy_block(static_cast<uint8_t*>(result), static_cast<const uint8_t*>(pointer),
                   old_size < size ? old_size : size);
        fw_free(pointer);
    }
    return result;
}

extern "C" char* fw_strdup(const char* text) {
    toka_check(text != nullptr);
    size_t length = strlen(text);
    char* copy = static_cast<char*>(allocate_or_crash(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

extern "C" char* fw_strndup(const char* text, size_t n) {
    toka_check(text != nullptr);
    size_t length = strnlen(text, n);
    char* copy = static_cast<char*>(allocate_or_crash(length + 1));
    // The terminator is not written here. It is the last byte of the zero-filled block.
    memcpy(copy, text, length);
    return copy;
}

// Every block is 8-byte aligned; stronger alignments are not available.
extern "C" void* fw_aligned_alloc(size_t alignment, size_t size) {
    toka_check(alignment <= kAlignment);
    return allocate_or_crash(size);
}

extern "C" int fw_posix_memalign(void** result, size_t alignment, size_t size) {
    toka_check(result != nullptr && alignment <= kAlignment);
    *result = allocate_or_crash(size);
    return 0;
}

extern "C" void* fw_new(size_t size) { return allocate_or_crash(size); }
extern "C" void* fw_new_array(size_t size) { return allocate_or_crash(size); }
// The nothrow forms crash on exhaustion like the others, so a caller's null check is never what
// handles it.
extern "C" void* fw_new_nothrow(size_t size, const void*) { return allocate_or_crash(size); }
extern "C" void* fw_new_array_nothrow(size_t size, const void*) { return allocate_or_crash(size); }
extern "C" void fw_delete(void* pointer) { free_or_crash(pointer); }
extern "C" void fw_delete_array(void* pointer) { free_or_crash(pointer); }
extern "C" void fw_delete_sized(void* pointer, size_t) { free_or_crash(pointer); }
extern "C" void fw_delete_array_sized(void* pointer, size_t) { free_or_crash(pointer); }

void* memmgr_alloc_from_pool(size_t size) {
    // The caller cannot tell which source served the request, so the result must not be handed to
    // fw_free.
    void* pool = toka_hal_memory_alloc(size);
    return pool != nullptr ? pool : fw_malloc(size);
}

size_t xPortGetTotalHeapSize(void) {
    heap_ensure_init();
    // Includes headers and the end marker, so it is larger than the free size even on an unused
    // heap.
    return heap.size;
}

size_t xPortGetFreeHeapSize(void) {
    heap_ensure_init();
    return heap.free_bytes;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    heap_ensure_init();
    return heap.minimum_ever_free;
}

void memmgr_heap_enable_thread_trace(TokaThreadId thread_id) {
    heap_ensure_init();
    SchedulerLock lock;
    memmgr_heap_thread_trace_depth++;
    // A thread can be traced once only. Blocks it allocated before this call are not in the new
    // list and are not counted.
    toka_check(trace_find(thread_id) == nullptr);
    auto* trace = static_cast<ThreadTrace*>(raw_alloc(sizeof(ThreadTrace)));
    trace->thread_id = thread_id;
    trace->next = memmgr_heap_thread_dict;
    memmgr_heap_thread_dict = trace;
    memmgr_heap_thread_trace_depth--;
}

void memmgr_heap_disable_thread_trace(TokaThreadId thread_id) {
    heap_ensure_init();
    SchedulerLock lock;
    memmgr_heap_thread_trace_depth++;
    // Walks the links rather than the nodes, so unlinking the first trace needs no special case.
    ThreadTrace** link = &memmgr_heap_thread_dict;
    while (*link != nullptr && (*link)->thread_id != thread_id) {
        link = &(*link)->next;
    }
    toka_check(*link != nullptr);
    ThreadTrace* trace = *link;
    *link = trace->next;
    heap_free(trace->entries);
    heap_free(trace);
    memmgr_heap_thread_trace_depth--;
}

HEAP_NO_ASAN size_t memmgr_heap_get_thread_memory(TokaThreadId thread_id) {
    heap_ensure_init();
    SchedulerLock lock;
    ThreadTrace* trace = trace_find(thread_id);
    if (trace == nullptr) {
        return SIZE_MAX;
    }
    size_t total = 0;
    for (size_t i = 0; i < trace->count; i++) {
        void* block = trace->entries[i].block;
        if (block == nullptr) {
            continue;
        }
        BlockLink* header = header_of(block);
        // A block freed by another thread keeps its entry here, so the header is consulted and
        // blocks now marked free are left out of the sum.
        if ((header->size & heap.allocated_bit) != 0 && header->next == 0) {
            total += trace->entries[i].size;
        }
    }
    return total;
}

void memmgr_heap_reset(void) {
    // Unpoisoning needs the old base and size, so it comes before they are cleared. The next
    // allocation or statistics call then runs heap_init again, and pointers from before the reset
    // are invalid.
    if (heap.initialised) {
        HEAP_UNPOISON(heap.base, heap.size);
    }
    heap = Heap{};
    memmgr_heap_thread_dict = nullptr;
    memmgr_heap_thread_trace_depth = 0;
}

uint32_t memmgr_device_address(const void* pointer) {
    return toka_hal_memory_device_address(pointer);
}
