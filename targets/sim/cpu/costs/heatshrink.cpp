// The heatshrink decoder: each poll is charged for the bytes it produced,
// each sink for the bytes it took in (the bits the polls decode).
#include <heatshrink/heatshrink_decoder.h>

#include "charge.h"

using sim::costs::Scope;

extern "C" HeatshrinkSinkResult t36_cost_heatshrink_decoder_sink(HeatshrinkDecoder* decoder,
                                                                 const uint8_t* in, size_t size,
                                                                 size_t* input_size) {
    HeatshrinkSinkResult r;
    {
        Scope scope;
        r = heatshrink_decoder_sink(decoder, in, size, input_size);
    }
    SimCostUnits u;
    u.calls = 0;
    u.n[1] = input_size != nullptr ? *input_size : 0;
    sim::costs::charge(SimRoutine::HeatshrinkDecode, u);
    return r;
}

extern "C" HeatshrinkPollResult t36_cost_heatshrink_decoder_poll(HeatshrinkDecoder* decoder,
                                                                 uint8_t* out, size_t out_size,
                                                                 size_t* output_size) {
    HeatshrinkPollResult r;
    {
        Scope scope;
        r = heatshrink_decoder_poll(decoder, out, out_size, output_size);
    }
    SimCostUnits u;
    u.n[0] = output_size != nullptr ? *output_size : 0;
    sim::costs::charge(SimRoutine::HeatshrinkDecode, u);
    return r;
}
