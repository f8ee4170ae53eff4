// The heap algorithm, driven directly (no board): block sizes, first fit,
// splitting, coalescing, zero fill and the fatal paths.
#include <gtest/gtest.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_memory.h>

#include <cstring>
#include <functional>
#include <vector>

#include "pure_stubs.h"

namespace {

// Drives the allocator as plain functions and judges it by the pointers it returns, the free-byte
// counters and the text of a crash. The heap is global state, so SetUp resets it to one free
// block, and TearDown does so again because a test may leave blocks allocated. A crash arrives as
// a thrown PureCrash, which crash_message_of turns into its message. The interrupt flag is shared
// with the stubs and is cleared on both sides of a test for the same reason.
class Heap : public ::testing::Test {
  protected:
    void SetUp() override {
        memmgr_heap_reset();
        pure_stub_in_isr = false;
    }
    void TearDown() override {
        pure_stub_in_isr = false;
        memmgr_heap_reset();
    }
};

TEST_F(Heap, StartsWithTheWholeRegionFree) {
    // The region minus the 8-byte end marker is one free block.
    EXPECT_EQ(xPortGetTotalHeapSize(), TOKA_HAL_MEMORY_HEAP_SIZE);
    EXPECT_EQ(xPortGetFreeHeapSize(), TOKA_HAL_MEMORY_HEAP_SIZE - 8);
    // The low-water mark equals the free figure only while nothing has been allocated since the
    // reset.
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), TOKA_HAL_MEMORY_HEAP_SIZE - 8);
}

TEST_F(Heap, BlockSizeIsHeaderPlusRoundedRequest) {
    struct Case {
        size_t request;
        size_t block;
    };
    // The 8-byte header is added first, then the sum is rounded up to a multiple of 8: 8 + 8 = 16
    // fits exactly, while 9 + 8 = 17 becomes 24.
    for (Case c : {Case{1, 16}, Case{8, 16}, Case{9, 24}, Case{16, 24}, Case{17, 32}}) {
        size_t before = xPortGetFreeHeapSize();
        void* p = fw_malloc(c.request);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), c.block) << "request " << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0U);
        fw_free(p);
        // The free has to give back the whole block, header and padding included.
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
    }
}

TEST_F(Heap, FreedNeighboursMergeIntoOneBlock) {
    void* a = fw_malloc(24);
    void* b = fw_malloc(24);
    void* c = fw_malloc(24);
    // c stays allocated, so the hole left by a and b cannot join the free tail. Freeing b before a
    // makes the merge run forward, from a into the hole behind it.
    fw_free(b);
    fw_free(a);
    // 64 bytes fit only in the merged a+b block, which comes first.
    void* d = fw_malloc(56);
    // The free tail could hold the request as well; getting a's address shows that the lowest
    // fitting block wins.
    EXPECT_EQ(d, a);
    fw_free(d);
    // This block has a free neighbour on both sides, so one free must join three pieces.
    fw_free(c);
    EXPECT_EQ(xPortGetFreeHeapSize(), TOKA_HAL_MEMORY_HEAP_SIZE - 8);
    // With everything merged back, the whole heap is one block again.
    void* all = fw_malloc(TOKA_HAL_MEMORY_HEAP_SIZE - 16);
    // The request plus its header is the heap size minus 8, exactly the free region, so a single
    // leftover split would make it fail.
    EXPECT_EQ(all, a);
    fw_free(all);
}

TEST_F(Heap, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    struct Case {
        size_t hole_request;  // leaves a hole of request + 8 bytes
        size_t taken;         // block used for a 24-byte request (32 needed)
    };
    // A 40-byte request leaves a 48-byte hole; taking 32 would leave 16, which is not more than
    // 16, so all 48 go. A 56-byte hole leaves 24 and is split.
    for (Case c : {Case{40, 48}, Case{48, 32}}) {
        memmgr_heap_reset();
        void* hole = fw_malloc(c.hole_request);
        // Keeps the hole from merging with the free tail, which would hide its size.
        void* guard = fw_malloc(8);
        fw_free(hole);
        size_t before = xPortGetFreeHeapSize();
        void* p = fw_malloc(24);
        EXPECT_EQ(p, hole);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), c.taken) << "hole of " << c.hole_request + 8;
        fw_free(p);
        fw_free(guard);
    }
}

TEST_F(Heap, BlocksComeBackZeroFilledAndFreedBlocksAreWiped) {
    auto* p = static_cast<uint8_t*>(fw_malloc(64));
    memset(p, 0xA5, 64);
    fw_free(p);
    auto* q = static_cast<uint8_t*>(fw_malloc(64));
    // Without the same address the zero check below would say nothing about reused memory.
    ASSERT_EQ(q, p);
    for (size_t i = 0; i < 64; i++) {
        ASSERT_EQ(q[i], 0) << i;
    }
    fw_free(q);
}

TEST_F(Heap, MinimumEverFreeKeepsTheLowestPoint) {
    size_t start = xPortGetFreeHeapSize();
    void* p = fw_malloc(1000);
    fw_free(p);
    EXPECT_EQ(xPortGetFreeHeapSize(), start);
    // 1000 + 8 = 1008 needs no rounding, and the later free does not raise the mark again.
    EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), start - 1008);
}

TEST_F(Heap, FatalRequests) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* message;
    };
    // Each body must end in a crash. The calloc product does not fit in size_t and must be
    // reported like any request that is too large, not wrapped to a smaller one.
    const Case cases[] = {
        {"malloc(0)", [] { fw_malloc(0); }, "malloc(0)"},
        {"bit 31 set", [] { fw_malloc(0x80000000U); }, "out of memory"},
        {"more than the heap", [] { fw_malloc(TOKA_HAL_MEMORY_HEAP_SIZE); }, "out of memory"},
        {"calloc overflow", [] { fw_calloc(SIZE_MAX / 2, 3); }, "out of memory"},
        {"double free",
         [] {
             void* p = fw_malloc(8);
             fw_free(p);
             fw_free(p);
         },
         "FreeRTOS Assert"},
        {"free of a non-heap pointer",
         [] {
             // Pointing at the third element leaves 16 bytes of the array below it, so a header
             // read just before the pointer would stay inside the array.
             static uint64_t outside[4];
             fw_free(&outside[2]);
         },
         "toka_assert failed"},
        {"heap region other than 0", [] { toka_hal_memory_get_region(1); }, "toka_check failed"},
        {"strdup(null)", [] { fw_strdup(nullptr); }, "toka_check failed"},
        {"malloc in an interrupt",
         [] {
             pure_stub_in_isr = true;
             fw_malloc(8);
         },
         "memmgt in ISR"},
    };
    for (const Case& c : cases) {
        memmgr_heap_reset();
        // The interrupt case leaves the flag set, so clearing it each round keeps the cases
        // independent of their order.
        pure_stub_in_isr = false;
        // A body that returns normally yields an empty string, which matches none of the messages.
        EXPECT_EQ(crash_message_of(c.body), c.message) << c.what;
    }
}

TEST_F(Heap, FragmentedHeapRunsOutEvenWithEnoughFreeBytes) {
    // Fill the heap with 1 KiB blocks, free every other one: half the heap
    // is free, but no 2 KiB block exists.
    std::vector<void*> blocks;
    // Each block takes 1024 + 8 = 1032 bytes. The condition guarantees room before each call, so
    // the filling itself cannot run out.
    while (xPortGetFreeHeapSize() >= 1032 * 2) {
        blocks.push_back(fw_malloc(1024));
    }
    // The odd blocks stay allocated and separate the holes; one hole has 1032 bytes, but a
    // 2048-byte request needs 2056.
    for (size_t i = 0; i < blocks.size(); i += 2) {
        fw_free(blocks[i]);
    }
    EXPECT_GT(xPortGetFreeHeapSize(), 4096U);
    EXPECT_EQ(crash_message_of([] { fw_malloc(2048); }), "out of memory");
}

TEST_F(Heap, ReallocAlwaysMovesAndCopiesTheOldUsableBytes) {
    auto* p = static_cast<uint8_t*>(fw_malloc(10));
    for (int i = 0; i < 10; i++) {
        // Values start at 1 so that zero-filled memory cannot pass for a copy.
        p[i] = static_cast<uint8_t>(i + 1);
    }
#if !defined(T36_SANITIZE)
    // The slack of the 16-byte usable area travels too.
    p[15] = 0x77;
#endif
    auto* q = static_cast<uint8_t*>(fw_realloc(p, 100));
    EXPECT_NE(q, p);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(q[i], i + 1);
    }
#if !defined(T36_SANITIZE)
    EXPECT_EQ(q[15], 0x77);
#endif
    // Starts at 16, not 10, because the old block's whole usable area was copied; only the bytes
    // beyond it are fresh.
    for (int i = 16; i < 100; i++) {
        ASSERT_EQ(q[i], 0) << i;
    }
    size_t before = xPortGetFreeHeapSize();
    // A size of zero frees the block and returns null, so q is dead from here on. Its block was
    // 100 + 8 rounded up to 112.
    EXPECT_EQ(fw_realloc(q, 0), nullptr);
    EXPECT_EQ(xPortGetFreeHeapSize(), before + 112);
    // A shrink keeps the first bytes.
    auto* r = static_cast<uint8_t*>(fw_realloc(nullptr, 32));
    r[0] = 9;
    r = static_cast<uint8_t*>(fw_realloc(r, 1));
    EXPECT_EQ(r[0], 9);
    fw_free(r);
}

TEST_F(Heap, StrdupCopiesWithTerminator) {
    char* copy = fw_strdup("abc");
    EXPECT_STREQ(copy, "abc");
    // The limit counts characters only; the terminator is added on top of the two.
    char* part = fw_strndup("abcdef", 2);
    EXPECT_STREQ(part, "ab");
    fw_free(copy);
    fw_free(part);
}

TEST_F(Heap, ArenaPointersHaveDeviceAddresses) {
    void* p = fw_malloc(4);
    // The first block starts at the region start; its data follows the header.
    EXPECT_EQ(memmgr_device_address(p), TOKA_HAL_MEMORY_HEAP_DEVICE_START + 8);
    uint64_t outside = 0;
    // A pointer outside the heap is not translated; its host address is cut to the low 32 bits.
    EXPECT_EQ(memmgr_device_address(&outside),
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&outside)));
    fw_free(p);
}

#if defined(T36_SANITIZE)
TEST_F(Heap, AccessBeyondABlockIsCaught) {
    auto* p = static_cast<volatile uint8_t*>(fw_malloc(16));
    // Byte 16 still lies inside the arena, so only the allocator's own marking lets the sanitizer
    // notice it. The read dies in a child process, which leaves this heap usable for the free
    // below.
    EXPECT_DEATH((void)p[16], "AddressSanitizer");
    fw_free(const_cast<uint8_t*>(p));
    EXPECT_DEATH((void)p[0], "AddressSanitizer");
}
#endif

}  // namespace
