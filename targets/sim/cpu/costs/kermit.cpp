// The Kermit sender's data encoding: every file byte, and a second byte for
// each one it prefixes.
#include <kermit.h>

#include "charge.h"

extern "C" size_t t36_cost_kermit_encode_data(const uint8_t* in, size_t size, uint8_t* out) {
    size_t n;
    {
        sim::costs::Scope scope;
        n = kermit_encode_data(in, size, out);
    }
    sim::costs::charge(SimRoutine::KermitEncode, sim_kermit_encode_units(size, n));
    return n;
}
