// Section switching: the active range, and a pending one that waits for the
// active range's end.
#include <toka/core/check.h>

#include "anim_file_i.h"

// A request with FinishCurrent waits only while the current frame is not the active range's end;
// otherwise the switch is immediate.
void anim_file_start_set_requested(AnimFile* file, const AnimFileRange* range) {
    AnimFileStart& st = file->start;
    if ((range->flags & AnimFilePlayFlagFinishCurrent) &&
        anim_file_seq_frame_idx(file) != st.active.end) {
        // A second waiting request replaces the first.
        st.pending = *range;
        st.is_pending = true;
        return;
    }
    st.active = *range;
    // An immediate switch also drops a waiting one.
    st.is_pending = false;
    anim_file_seq_new_active(file, range);
    file->seq.external_flags |= AnimFileFrameFlagSwitchToRequested;
}

// Runs once the last frame has been shown. The pending range is tried before the loop flag, so a
// looping range can be left. False means playback stays on its last frame.
bool anim_file_start_last_frame(AnimFile* file) {
    AnimFileStart& st = file->start;
    if (st.is_pending) {
        st.active = st.pending;
        st.is_pending = false;
        anim_file_seq_new_active(file, &st.active);
        file->seq.external_flags |= AnimFileFrameFlagSwitchToRequested;
        return true;
    }
    if (st.active.flags & AnimFilePlayFlagLoop) {
        anim_file_seq_new_active(file, &st.active);
        file->seq.external_flags |= AnimFileFrameFlagLooping;
        return true;
    }
    return false;
}

bool anim_file_start_set_precomputed(AnimFile* file, uint8_t flags,
                                     const AnimFileSection* section) {
    AnimFileRange range{section->start, section->end, section->frame_offs, flags};
    anim_file_start_set_requested(file, &range);
    return true;
}
