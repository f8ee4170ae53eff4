// The tar header parser: a header costs its checks and field conversions;
// the all-zero end record only the look that finds it empty.
#include <ustar/ustar.h>

#include "charge.h"

namespace {

int charged(int result) {
    SimCostUnits u;
    u.n[0] = result == UstarNullRecord ? 0 : 1;
    sim::costs::charge(SimRoutine::TarHeader, u);
    return result;
}

}  // namespace

extern "C" int t36_cost_ustar_parse_header(const uint8_t block[512], UstarHeader* header) {
    int r;
    {
        sim::costs::Scope scope;
        r = ustar_parse_header(block, header);
    }
    return charged(r);
}

// Reading a header reads its block (charged as the storage calls it makes)
// and parses it.
extern "C" int t36_cost_ustar_read_header(Ustar* tar, UstarHeader* header) {
    return charged(ustar_read_header(tar, header));
}
