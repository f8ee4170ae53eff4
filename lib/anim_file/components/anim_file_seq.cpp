// The sequencer: which frame comes next, and drawing it.
#include <toka/core/check.h>
#include <toka/core/log.h>

#include "anim_file_i.h"

// Points the sequencer at the first frame of a range. Nothing is read here: the next draw call
// sees two different offsets and renders that frame without advancing first.
void anim_file_seq_new_active(AnimFile* file, const AnimFileRange* range) {
    file->seq.frame_idx = range->start;
    file->seq.last_frame_idx = range->end;
    file->seq.requested_frame_offset = range->start_offset;
    // No frame lies at offset 0, so the range's first frame is drawn next
    // even when it is the frame on screen.
    file->seq.loaded_frame_offset = 0;
}

size_t anim_file_seq_frame_idx(AnimFile* file) { return file->seq.frame_idx; }

// Reads header, mask bytes and pixel bytes in file order, so a single seek serves all three reads,
// and hands the result to the decoder. A failed check leaves through anim_file_detail.
bool anim_file_seq_render_frame(AnimFile* file, uint32_t offset) {
    const AnimFileHeader& fh = file->meta.header;
    AnimFileFrameHeader h;
    if (!storage_file_seek(file->file, offset, true) ||
        storage_file_read(file->file, &h, sizeof(h)) != sizeof(h))
        return anim_file_detail("frame header read");
    // Recorded before the checks, so that after a bad frame the next call
    // moves on (the open-time walk vouches for the frame's size fields).
    file->seq.loaded_frame_offset = offset;
    file->seq.frame_hdr = h;
    // The high nibble selects the mask encoding and the low one the pixel encoding: 0x21 gives
    // mask 2 and pixel 1.
    const uint8_t mask = h.joint_encoding >> 4, pixel = h.joint_encoding & 0x0F;
    if (mask >= AnimFileMaskEncodingMAX) return anim_file_detail("mask encoding");
    if (pixel >= AnimFilePixelEncodingMAX) return anim_file_detail("pixel encoding");
    if (mask <= AnimFileMaskEncodingFullyWhite && h.mask_length != 0)
        return anim_file_detail("mask length of a plain mask");
    if (mask > AnimFileMaskEncodingFullyWhite && h.mask_length > fh.max_mask_length)
        return anim_file_detail("mask length above the maximum");
    if (pixel != AnimFilePixelEncodingRaw && h.pixel_length > fh.max_pixel_length)
        return anim_file_detail("pixel length above the maximum");
    // mask_length counts bits, rounded up to whole bytes: 9 bits take 2 bytes.
    const size_t mask_bytes = (h.mask_length + 7u) / 8u;
    if (mask_bytes &&
        storage_file_read(file->file, anim_file_mask_buffer(file), mask_bytes) != mask_bytes)
        return anim_file_detail("mask read");
    AnimFileBuffer* in = anim_file_img_initial_buffer(file);
    // Raw pixels skip the header's maximum above, so this bound is what keeps them inside the
    // buffer.
    if (h.pixel_length > in->max_bytes) return anim_file_detail("pixel length above the buffer");
    if (h.pixel_length && storage_file_read(file->file, in->data, h.pixel_length) != h.pixel_length)
        return anim_file_detail("pixel read");
    in->filled_bytes = h.pixel_length;
    in->content = AnimFileBufferContentFromFile;
    return anim_file_img_full_decode(file, &h);
}

AnimFileFrameInfo anim_file_seq_draw_requested_and_go_to_next(AnimFile* file) {
    AnimFileSeq& seq = file->seq;
    AnimFileFrameInfo info{AnimFileFrameFlagNone, seq.frame_idx};
    // Equal offsets mean the requested frame has already been rendered, so it is time to advance.
    if (seq.loaded_frame_offset == seq.requested_frame_offset) {
        if (seq.frame_idx != seq.last_frame_idx) {
            seq.frame_idx++;
            // Frames lie back to back: the next offset is this one plus the size from the header
            // just loaded.
            seq.requested_frame_offset += (uint32_t)anim_file_frame_bytes(&seq.frame_hdr);
        } else if (!anim_file_start_last_frame(file)) {
            info.flags = seq.external_flags | AnimFileFrameFlagFinished;
            seq.external_flags = 0;
            return info;
        }
    }
    if (!anim_file_seq_render_frame(file, seq.requested_frame_offset)) {
        anim_file_log_error();
        info.flags = AnimFileFrameFlagError;
        return info;
    }
    if (seq.frame_idx == seq.last_frame_idx) info.flags |= AnimFileFrameFlagLast;
    // External flags are reported once. After a failed render they stay set for the next call.
    info.flags |= seq.external_flags;
    seq.external_flags = 0;
    return info;
}
