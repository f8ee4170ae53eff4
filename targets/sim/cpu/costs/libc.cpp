// The C library's block routines, as firmware code calls them.
#include <cstdint>
#include <cstring>

#include "charge.h"

using sim::costs::bytes;
using sim::costs::charge;

namespace {

// Blocks of at most this many bytes are not charged: whether such a copy is
// a call at all is the compiler's choice (it expands small ones inline,
// differently at each optimisation level, on the device as on the host), so
// charging them would make virtual time depend on the build. Larger blocks
// are always calls.
constexpr size_t kInlineBytes = 256;

void charge_block(SimRoutine routine, size_t n) {
    if (n > kInlineBytes) charge(routine, bytes(n));
}

template <typename T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Blocks of up to 32 bytes (most of the firmware's copies: a decoder's
// back-reference, a directory entry) are copied here rather than through the
// host library's call: the first and the last word of the block, both read
// before either is written, so overlapping blocks move as memmove moves them.
constexpr size_t kShortBytes = 32;

void copy_short(void* to, const void* from, size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (n >= 16) {
        const uint64_t a = load<uint64_t>(s), b = load<uint64_t>(s + 8);
        const uint64_t c = load<uint64_t>(s + n - 16), e = load<uint64_t>(s + n - 8);
        store(d, a);
        store(d + 8, b);
        store(d + n - 16, c);
        store(d + n - 8, e);
    } else if (n >= 8) {
        const uint64_t a = load<uint64_t>(s), b = load<uint64_t>(s + n - 8);
        store(d, a);
        store(d + n - 8, b);
    } else if (n >= 4) {
        const uint32_t a = load<uint32_t>(s), b = load<uint32_t>(s + n - 4);
        store(d, a);
        store(d + n - 4, b);
    } else if (n >= 2) {
        const uint16_t a = load<uint16_t>(s), b = load<uint16_t>(s + n - 2);
        store(d, a);
        store(d + n - 2, b);
    } else if (n == 1) {
        *d = *s;
    }
}

}  // namespace

extern "C" void* t36_cost_memcpy(void* to, const void* from, size_t n) {
    if (n <= kShortBytes) {
        copy_short(to, from, n);
        return to;
    }
    void* r = std::memcpy(to, from, n);
    charge_block(SimRoutine::Memcpy, n);
    return r;
}

extern "C" void* t36_cost_memmove(void* to, const void* from, size_t n) {
    if (n <= kShortBytes) {
        copy_short(to, from, n);
        return to;
    }
    void* r = std::memmove(to, from, n);
    charge_block(SimRoutine::Memmove, n);
    return r;
}

extern "C" void* t36_cost_memset(void* to, int value, size_t n) {
    void* r = std::memset(to, value, n);
    charge_block(SimRoutine::Memset, n);
    return r;
}
