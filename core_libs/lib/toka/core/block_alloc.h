// Heap blocks for objects that embed kernel control blocks. The heap hands out
// 8-byte aligned, zero-filled memory; control blocks may ask for more, so the
// object is placed at the first suitably aligned address inside the block and
// remembers the block's start in its `heap_block` member.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

template <class T>
T* toka_block_alloc(size_t trailing_bytes = 0) {
    constexpr size_t kHeapAlign = 8;
    constexpr size_t pad = alignof(T) > kHeapAlign ? alignof(T) - kHeapAlign : 0;
    void* raw = malloc(sizeof(T) + trailing_bytes + pad);  // zero-filled, never null
    uintptr_t address = reinterpret_cast<uintptr_t>(raw);
    address = (address + alignof(T) - 1) & ~(uintptr_t)(alignof(T) - 1);
    T* object = new (reinterpret_cast<void*>(address)) T();
    object->heap_block = raw;
    return object;
}

template <class T>
void toka_block_free(T* object) {
    void* raw = object->heap_block;
    object->~T();
    free(raw);
}

// Storage area that follows the object inside its block.
template <class T>
uint8_t* toka_block_trailing(T* object) {
    return reinterpret_cast<uint8_t*>(object) + sizeof(T);
}
