// Frame masks: which pixels a frame changes, as ranges of white pixels.
#include <toka/core/check.h>
#include <toolbox/bit_queue.h>

#include <cstdlib>

#include "anim_file_i.h"

// Turns a frame's mask into ranges of changed pixels, delivered in picture order and each within a
// single row. The mask bits must be in the buffer handed out by anim_file_mask_buffer before
// iterating, and mask_length must stay within the header's maximum, which sets the buffer's size.
// The read position is local to each iteration, so the same frame can be walked twice, as the
// image pipeline does to count before it copies.
void anim_file_mask_init(AnimFile* file) {
    size_t bytes = (file->meta.header.max_mask_length + 7u) / 8u;
    file->mask.mask_buffer = bytes ? static_cast<uint8_t*>(calloc(1, bytes)) : nullptr;
}

void anim_file_mask_deinit(AnimFile* file) {
    free(file->mask.mask_buffer);
    file->mask.mask_buffer = nullptr;
}

uint8_t* anim_file_mask_buffer(AnimFile* file) { return file->mask.mask_buffer; }

namespace {

// Reads a field of up to `width` bits; one cut short by the end of the mask
// yields the bits that were there.
uint32_t read_field(BitQ* q, uint8_t width) {
    size_t left = q->size_bits - q->bit_pos_total;
    if (left < width) width = static_cast<uint8_t>(left);
    return width ? bit_queue_read(q, width) : 0;
}

// Emits white pixels [first, first + count) of the frame, clipped to it, as
// ranges of single rows.
void emit_white(size_t first, size_t count, size_t w, size_t total,
                AnimFileMaskPixelRangeCallback cb, void* ctx) {
    if (first >= total) return;
    if (count > total - first) count = total - first;
    // Splits at row ends. With w = 10, first = 8 and count = 15 the callback gets row 0 from 8 to
    // 10, row 1 from 0 to 10 and row 2 from 0 to 3.
    while (count > 0) {
        size_t y = first / w, x = first % w;
        size_t n = w - x < count ? w - x : count;
        cb(AnimFileMaskPixelRange{y, x, x + n}, ctx);
        first += n;
        count -= n;
    }
}

}  // namespace

void anim_file_mask_iterate(AnimFile* file, const AnimFileFrameHeader* header,
                            AnimFileMaskPixelRangeCallback callback, void* context) {
    toka_check(file && header && callback);
    const size_t w = file->meta.info.width, h = file->meta.info.height, total = w * h;
    const uint8_t encoding = header->joint_encoding >> 4;
    BitQ q;
    switch (encoding) {
        case AnimFileMaskEncodingFullyBlack:
            return;
        case AnimFileMaskEncodingFullyWhite:
            for (size_t y = 0; y < h; y++) callback(AnimFileMaskPixelRange{y, 0, w}, context);
            return;
        case AnimFileMaskEncodingBitmap: {
            bit_queue_init(&q, file->mask.mask_buffer, header->mask_length);
            // Bits past the last pixel are ignored.
            size_t bits = header->mask_length < total ? header->mask_length : total;
            size_t run_start = 0, pos = 0;
            bool in_run = false;
            for (; pos < bits; pos++) {
                bool white = bit_queue_read(&q, 1) != 0;
                bool row_start = pos % w == 0;
                // Closing comes before opening, so a white pixel at the start of a row ends the
                // old run and begins a new one at once.
                if (in_run && (!white || row_start)) {
                    emit_white(run_start, pos - run_start, w, total, callback, context);
                    in_run = false;
                }
                if (white && !in_run) {
                    run_start = pos;
                    in_run = true;
                }
            }
            if (in_run) emit_white(run_start, pos - run_start, w, total, callback, context);
            return;
        }
        case AnimFileMaskEncodingRleFirstBlack:
        case AnimFileMaskEncodingRleFirstWhite: {
            bit_queue_init(&q, file->mask.mask_buffer, header->mask_length);
            bool white = encoding == AnimFileMaskEncodingRleFirstWhite;
            size_t pos = 0;
            // Each pass takes at least one bit, so zero-length runs cannot stall the loop. Pixels
            // beyond the end of the mask count as black.
            while (!bit_queue_end(&q) && pos < total) {
                size_t run = read_field(&q, 3);
                // Lengths 0 to 6 fit the short field, and 7 announces an 8-bit one. Longer runs
                // are chained through an empty run of the other colour: 300 white pixels are 255
                // white, 0 black, 45 white.
                if (run == 7) run = read_field(&q, 8);
                if (white) emit_white(pos, run, w, total, callback, context);
                pos += run;
                white = !white;
            }
            return;
        }
        default:
            toka_check(false);  // rejected before the pipeline runs
    }
}
