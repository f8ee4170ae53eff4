// The C library's block routines, as firmware code calls them.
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

}  // namespace

extern "C" void* t36_cost_memcpy(void* to, const void* from, size_t n) {
    void* r = std::memcpy(to, from, n);
    charge_block(SimRoutine::Memcpy, n);
    return r;
}

extern "C" void* t36_cost_memmove(void* to, const void* from, size_t n) {
    void* r = std::memmove(to, from, n);
    charge_block(SimRoutine::Memmove, n);
    return r;
}

extern "C" void* t36_cost_memset(void* to, int value, size_t n) {
    void* r = std::memset(to, value, n);
    charge_block(SimRoutine::Memset, n);
    return r;
}
