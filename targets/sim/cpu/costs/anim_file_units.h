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
// is counted apart (sim_anim_cut_units).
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

namespace sim_anim_units {

// Of the 3 taps around `at` along an axis of `size` pixels, those inside it.
inline uint64_t taps_inside(int64_t at, int64_t size) {
    uint64_t n = 0;
    for (int64_t p = at - 1; p <= at + 1; p++) n += p >= 0 && p < size ? 1 : 0;
    return n;
}

}  // namespace sim_anim_units

// The counts of the intermediate option's cut of one frame: the 3x3 kernel
// taken over the canvas at the cut-out's offset (dsp_2d_kernel_apply, as the
// decoder's last step calls it). Counts: taps that fall inside the picture
// (each four multiply-adds), output pixels whose centre is inside it, output
// rows, kernel rows inside the picture summed over those pixels (each a pass
// over three columns), output pixels (each row is cleared first).
inline SimCostUnits sim_anim_cut_units(const AnimFile* file) {
    const int64_t sw = static_cast<int64_t>(file->meta.info.width);
    const int64_t sh = static_cast<int64_t>(file->meta.info.height);
    const int64_t dw = static_cast<int64_t>(file->img.cutout_w);
    const int64_t dh = static_cast<int64_t>(file->img.cutout_h);
    uint64_t cols = 0, col_taps = 0, rows = 0, row_taps = 0;
    for (int64_t x = 0; x < dw; x++) {
        const int64_t sx = x + file->img.cutout_x;
        if (sx < 0 || sx >= sw) continue;
        cols++;
        col_taps += sim_anim_units::taps_inside(sx, sw);
    }
    for (int64_t y = 0; y < dh; y++) {
        const int64_t sy = y + file->img.cutout_y;
        if (sy < 0 || sy >= sh) continue;
        rows++;
        row_taps += sim_anim_units::taps_inside(sy, sh);
    }
    SimCostUnits u;
    u.n[0] = col_taps * row_taps;
    u.n[1] = cols * rows;
    u.n[2] = static_cast<uint64_t>(dh);
    u.n[3] = row_taps * cols;
    u.n[4] = static_cast<uint64_t>(dw * dh);
    return u;
}
