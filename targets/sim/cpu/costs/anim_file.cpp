// The animation decoder: each frame decode is charged for its loops (the
// decode, unpack, disperse steps), counted from the frame before the call,
// and with the intermediate option for the cut that ends it.
#include "anim_file_units.h"
#include "charge.h"

using sim::costs::Scope;

extern "C" bool t36_cost_anim_file_img_full_decode(AnimFile* file,
                                                   const AnimFileFrameHeader* header) {
    const SimCostUnits units = sim_anim_decode_units(file, header);
    bool ok;
    {
        Scope scope;
        ok = anim_file_img_full_decode(file, header);
    }
    sim::costs::charge(SimRoutine::AnimDecode, units);
    // The cut is the last step: a frame refused before it does not reach it.
    if (ok && (file->options & AnimFileOptionIntermediateInternalBuffer) != 0) {
        sim::costs::charge(SimRoutine::AnimCut, sim_anim_cut_units(file));
    }
    return ok;
}
