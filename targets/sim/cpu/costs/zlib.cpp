// zlib's inflate: charged for what the call read and produced.
#include <zlib.h>

#include "charge.h"

extern "C" int t36_cost_inflate(z_streamp stream, int flush) {
    const uLong in = stream->total_in, out = stream->total_out;
    const int r = inflate(stream, flush);
    sim::costs::charge(SimRoutine::Inflate,
                       sim_inflate_units(stream->total_in - in, stream->total_out - out));
    return r;
}
