// The counts of one frame decode of the animation decoder, taken before the
// call (the decode overwrites its input): what the frame's pixel encoding,
// colour format and mask make its loops do. Shared by the board's wrapper and
// the routine-cost measurement on the emulated Cortex-M33.
#pragma once

#include <anim_file/components/anim_file_i.h>
#include <sim/cost_table.h>

namespace sim_anim_units {

struct Runs {
    uint64_t runs = 0;
    uint64_t pixels = 0;
};

inline void count_run(AnimFileMaskPixelRange r, void* context) {
    auto* runs = static_cast<Runs*>(context);
    runs->runs++;
    runs->pixels += r.x_end - r.x_start;
}

}  // namespace sim_anim_units

// Counts: compressed pixel bytes read (QOI or run-length), pixels the QOI
// decoder writes, blocks written by repeated run-length runs, pixels the
// unpack step widens (Gray4, Bgr888), bits of a bitmap mask (read one by
// one), white runs the mask gives (each is visited twice and copied once),
// bits of a run-length mask (fields of 3 or 11 bits, read twice). A frame the decoder will
// refuse is counted as what its input holds. The intermediate option's cut
// (a 3x3 kernel per output pixel) is not counted.
inline SimCostUnits sim_anim_decode_units(AnimFile* file, const AnimFileFrameHeader* header) {
    SimCostUnits u;
    const AnimFileBuffer* in = anim_file_img_initial_buffer(file);
    const uint8_t pixel = header->joint_encoding & 0x0F, mask = header->joint_encoding >> 4;
    const AnimFileColorFormat format = file->meta.color_format;
    uint64_t decoded_bytes = in->filled_bytes;  // what the unpack step gets
    if (pixel == AnimFilePixelEncodingQoiLike) {
        u.n[0] = in->filled_bytes;
    } else if (pixel == AnimFilePixelEncodingRle) {
        u.n[0] = in->filled_bytes;
        const size_t block = anim_file_rle_block_size(format);
        decoded_bytes = 0;
        for (size_t at = 0; at < in->filled_bytes;) {
            const uint8_t opcode = in->data[at++];
            const size_t count = opcode & 0x7F;
            if ((opcode & 0x80) == 0) u.n[2] += count;
            at += (opcode & 0x80) != 0 ? count * block : block;
            decoded_bytes += count * block;
        }
    }
    sim_anim_units::Runs runs;
    if (mask < AnimFileMaskEncodingMAX) {
        anim_file_mask_iterate(file, header, sim_anim_units::count_run, &runs);
    }
    if (pixel == AnimFilePixelEncodingQoiLike) {
        u.n[1] = runs.pixels;
    } else if (format == AnimFileColorFormatGray4) {
        u.n[3] = decoded_bytes * 2;
    } else if (format == AnimFileColorFormatBgr888) {
        u.n[3] = decoded_bytes / 3;
    }
    if (mask == AnimFileMaskEncodingBitmap) u.n[4] = header->mask_length;
    if (mask == AnimFileMaskEncodingRleFirstBlack || mask == AnimFileMaskEncodingRleFirstWhite) {
        u.n[6] = header->mask_length;
    }
    u.n[5] = runs.runs;
    return u;
}
