// zlib's inflate: charged for what the call read and produced, and for the
// Huffman tables of the stream's first block when the call began the stream.
#include <zlib.h>

#include "charge.h"

extern "C" int t36_cost_inflate(z_streamp stream, int flush) {
    const uLong in = stream->total_in, out = stream->total_out;
    const int first_block = in == 0 && stream->next_in != nullptr
                                ? sim_deflate_first_block_type(stream->next_in, stream->avail_in)
                                : -1;
    const int r = inflate(stream, flush);
    sim::costs::charge(
        SimRoutine::Inflate,
        sim_inflate_units(stream->total_in - in, stream->total_out - out, first_block));
    return r;
}
