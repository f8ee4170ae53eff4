// The image pipeline: decode, unpack, disperse and cut, ping-ponging between
// two work buffers.
#include <toka/core/check.h>
#include <toolbox/dsp.h>
#include <toolbox/rle.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "anim_file_i.h"

// Turns one loaded frame into finished pixels in the caller's output. The steps run in a fixed
// order, each taking the buffer its predecessor returned; content tags record the stage reached,
// and a wrong tag trips a toka_check. A frame carries only its changed pixels, so the picture must
// outlive it: it stays in the persistent canvas with the intermediate option, and in the caller's
// buffer without it. Initialisation must come before decoding, as it allocates the work buffers
// and records the output.
static bool intermediate(const AnimFile* file) {
    return file->options & AnimFileOptionIntermediateInternalBuffer;
}

// The zero fill matters for the persistent canvas: copy_white writes only inside its one-pixel
// border, so the border keeps these zeros.
static void buffer_alloc(AnimFileBuffer* b, size_t bytes) {
    b->data = static_cast<uint8_t*>(calloc(1, bytes));
    b->max_bytes = bytes;
    b->filled_bytes = 0;
    b->content = AnimFileBufferContentUninitialized;
}

static void buffer_free(AnimFileBuffer* b) {
    free(b->data);
    *b = AnimFileBuffer{};
}

// May be called again to switch outputs: the work buffers are kept and only the cutout fields are
// replaced. Without the intermediate option the output must match the picture size exactly,
// because pixels are written straight into it.
void anim_file_img_init(AnimFile* file, size_t width, size_t height, uint8_t* buffer) {
    AnimFileImg& img = file->img;
    const size_t w = file->meta.info.width, h = file->meta.info.height;
    if (!intermediate(file)) toka_check(width == w && height == h);
    toka_check(width <= w && height <= h);
    if (!img.buffer_a.data) {
        toka_check(!img.buffer_b.data && !img.buffer_persistent.data);
        const size_t bytes = (w + 2) * (h + 2) * 4;
        buffer_alloc(&img.buffer_a, bytes);
        buffer_alloc(&img.buffer_b, bytes);
        if (intermediate(file)) buffer_alloc(&img.buffer_persistent, bytes);
    }
    img.buffer_cutout.data = buffer;
    img.buffer_cutout.max_bytes = width * height * 4;
    img.buffer_cutout.filled_bytes = 0;
    img.buffer_cutout.content = AnimFileBufferContentUninitialized;
    img.cutout_w = width;
    img.cutout_h = height;
    // A kernel that is already normalised is kept, so an offset chosen earlier survives a change
    // of output buffer.
    if (!dsp_2d_kernel_is_normalized(3, img.cutout_kernel)) anim_file_img_set_cutout(file, 0, 0);
}

void anim_file_img_deinit(AnimFile* file) {
    buffer_free(&file->img.buffer_a);
    buffer_free(&file->img.buffer_b);
    buffer_free(&file->img.buffer_persistent);
    file->img.buffer_cutout = AnimFileBuffer{};  // the caller's
}

// Splits the offset into a whole-pixel position and a remainder for the kernel. Rounding down
// keeps the shift above -1 and at most 0, for negative offsets too: x = 2.25 gives position 2 and
// shift -0.25, x = -0.25 gives position -1 and shift -0.75. It takes effect when step_cut next
// runs.
void anim_file_img_set_cutout(AnimFile* file, float x, float y) {
    AnimFileImg& img = file->img;
    const float fx = std::floor(x), fy = std::floor(y);
    img.cutout_x = static_cast<int32_t>(fx);
    img.cutout_y = static_cast<int32_t>(fy);
    dsp_2d_kernel_subpixel_translate(3, img.cutout_kernel, fx - x, fy - y);
}

AnimFileBuffer* anim_file_img_initial_buffer(AnimFile* file) { return &file->img.buffer_a; }

namespace {

// Gives a step a destination that is not its own input. Run-length Bgr888 pixels, for instance, go
// from buffer_a to buffer_b in step_decode and back to buffer_a in step_unpack.
AnimFileBuffer* other(AnimFile* file, AnimFileBuffer* in) {
    return in == &file->img.buffer_a ? &file->img.buffer_b : &file->img.buffer_a;
}

// The QOI chunk stream without header and end marker, into 32-bit pixels in
// memory order blue, green, red, alpha.
bool qoi_decode(const uint8_t* in, size_t len, AnimFileBuffer* out) {
    // The encoder must assume the same start: an index of zeros and a previous pixel of opaque
    // black. A slot not yet filled yields transparent black.
    uint8_t index[64][4] = {};
    uint8_t r = 0, g = 0, b = 0, a = 255;
    size_t pos = 0, pixels = 0;
    const size_t max_pixels = out->max_bytes / 4;
    while (pos < len) {
        uint8_t op = in[pos];
        size_t run = 1;
        // The two whole-byte tags are tested first, since their top bits would otherwise make them
        // look like runs. An RGB chunk leaves alpha as it was.
        if (op == 0xFE) {
            if (len - pos < 4) return anim_file_detail("qoi: RGB cut short");
            r = in[pos + 1];
            g = in[pos + 2];
            b = in[pos + 3];
            pos += 4;
        } else if (op == 0xFF) {
            if (len - pos < 5) return anim_file_detail("qoi: RGBA cut short");
            r = in[pos + 1];
            g = in[pos + 2];
            b = in[pos + 3];
            a = in[pos + 4];
            pos += 5;
        } else if ((op & 0xC0) == 0x00) {
            const uint8_t* p = index[op];
            r = p[0];
            g = p[1];
            b = p[2];
            a = p[3];
            pos += 1;
        } else if ((op & 0xC0) == 0x40) {
            // Differences are stored with a bias of 2 and wrap around in 8 bits. 0x79 holds 3, 2,
            // 1: red rises by 1, green stays, blue falls by 1, so that 0 becomes 255.
            r = static_cast<uint8_t>(r + ((op >> 4) & 3) - 2);
            g = static_cast<uint8_t>(g + ((op >> 2) & 3) - 2);
            b = static_cast<uint8_t>(b + (op & 3) - 2);
            pos += 1;
        } else if ((op & 0xC0) == 0x80) {
            if (len - pos < 2) return anim_file_detail("qoi: LUMA cut short");
            // Red and blue are coded relative to the change in green. For the bytes 0xA5 0x97,
            // green changes by 37 - 32 = 5, red by 5 - 8 + 9 = 6 and blue by 5 - 8 + 7 = 4.
            int vg = (op & 0x3F) - 32;
            uint8_t op2 = in[pos + 1];
            r = static_cast<uint8_t>(r + vg - 8 + ((op2 >> 4) & 0x0F));
            g = static_cast<uint8_t>(g + vg);
            b = static_cast<uint8_t>(b + vg - 8 + (op2 & 0x0F));
            pos += 2;
        } else {
            // Repeats the previous pixel 1 to 62 times; 0xFE and 0xFF, which would mean 63 and 64,
            // were handled above.
            run = (op & 0x3F) + 1u;
            pos += 1;
        }
        if (run > max_pixels - pixels) return anim_file_detail("qoi: more pixels than fit");
        // The slot is refreshed after every kind of chunk. Slots hold red first, while the output
        // below is blue first.
        uint8_t* p = index[anim_file_qoi_hash(r, g, b, a)];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
        for (size_t i = 0; i < run; i++) {
            uint8_t* o = out->data + (pixels + i) * 4;
            o[0] = b;
            o[1] = g;
            o[2] = r;
            o[3] = a;
        }
        pixels += run;
    }
    out->filled_bytes = pixels * 4;
    return true;
}

AnimFileBuffer* step_decode(AnimFile* file, const AnimFileFrameHeader* header, AnimFileBuffer* in) {
    toka_check(in->content == AnimFileBufferContentFromFile);
    AnimFileBuffer* out = other(file, in);
    switch (header->joint_encoding & 0x0F) {
        case AnimFilePixelEncodingRaw:
            in->content = AnimFileBufferContentDecoded;
            return in;
        case AnimFilePixelEncodingRle: {
            size_t written = 0;
            if (!rle_decompress(in->data, in->filled_bytes, out->data, out->max_bytes,
                                anim_file_rle_block_size(file->meta.color_format), &written)) {
                anim_file_detail("run-length pixels");
                return nullptr;
            }
            out->filled_bytes = written;
            out->content = AnimFileBufferContentDecoded;
            return out;
        }
        case AnimFilePixelEncodingQoiLike:
            if (!qoi_decode(in->data, in->filled_bytes, out)) return nullptr;
            // These are 32-bit pixels already, so step_unpack passes them through whatever the
            // file's colour format.
            out->content = AnimFileBufferContentFullColor;
            return out;
        default:
            toka_check(false);  // rejected with the frame header
            return nullptr;
    }
}

AnimFileBuffer* step_unpack(AnimFile* file, const AnimFileFrameHeader* header, AnimFileBuffer* in) {
    (void)header;
    if (in->content == AnimFileBufferContentFullColor) return in;
    toka_check(in->content == AnimFileBufferContentDecoded);
    AnimFileBuffer* out = other(file, in);
    const size_t n = in->filled_bytes;
    switch (file->meta.color_format) {
        case AnimFileColorFormatBgra8888:
            if (n % 4 != 0) {
                anim_file_detail("Bgra8888 pixels not a whole number");
                return nullptr;
            }
            in->content = AnimFileBufferContentFullColor;
            return in;
        case AnimFileColorFormatGray4:
            if (n > out->max_bytes / 8) {
                anim_file_detail("Gray4 pixels do not fit");
                return nullptr;
            }
            for (size_t i = 0; i < n; i++) {
                // The high nibble is the first pixel of the pair, and each nibble fills the top
                // half of its channels: 0xA7 becomes grey 0xA0, then grey 0x70.
                uint8_t hi = static_cast<uint8_t>(in->data[i] & 0xF0);
                uint8_t lo = static_cast<uint8_t>(in->data[i] << 4);
                uint8_t* o = out->data + i * 8;
                o[0] = o[1] = o[2] = hi;
                o[3] = 255;
                o[4] = o[5] = o[6] = lo;
                o[7] = 255;
            }
            out->filled_bytes = n * 8;
            break;
        default:  // Bgr888
            if (n % 3 != 0) {
                anim_file_detail("Bgr888 pixels not a whole number");
                return nullptr;
            }
            if (n / 3 > out->max_bytes / 4) {
                anim_file_detail("Bgr888 pixels do not fit");
                return nullptr;
            }
            for (size_t i = 0; i < n / 3; i++) {
                uint8_t* o = out->data + i * 4;
                const uint8_t* s = in->data + i * 3;
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
                o[3] = 255;
            }
            out->filled_bytes = n / 3 * 4;
            break;
    }
    out->content = AnimFileBufferContentFullColor;
    return out;
}

struct Disperse {
    const uint8_t* src;
    uint8_t* dst;
    size_t stride;  // pixels
    size_t border;  // 1 for the canvas, 0 for the output
    size_t white;
};

void count_white(AnimFileMaskPixelRange r, void* ctx) {
    static_cast<Disperse*>(ctx)->white += r.x_end - r.x_start;
}

void copy_white(AnimFileMaskPixelRange r, void* ctx) {
    auto* d = static_cast<Disperse*>(ctx);
    size_t n = r.x_end - r.x_start;
    // The border shifts the target by one row and one pixel. A canvas for width 10 has stride 12,
    // so pixel 3 of row 0 lands at byte ((0 + 1) * 12 + 3 + 1) * 4 = 64.
    uint8_t* dst = d->dst + ((r.y + d->border) * d->stride + r.x_start + d->border) * 4;
    memcpy(dst, d->src, n * 4);
    d->src += n * 4;
}

AnimFileBuffer* step_disperse(AnimFile* file, const AnimFileFrameHeader* header,
                              AnimFileBuffer* in) {
    toka_check(in->content == AnimFileBufferContentFullColor);
    const size_t w = file->meta.info.width;
    AnimFileBuffer* out =
        intermediate(file) ? &file->img.buffer_persistent : &file->img.buffer_cutout;
    Disperse d{in->data, out->data, intermediate(file) ? w + 2 : w, intermediate(file) ? 1u : 0u,
               0};
    // Counted first, so that a frame with too few pixels changes nothing.
    anim_file_mask_iterate(file, header, count_white, &d);
    const size_t pixels = in->filled_bytes / 4;
    // Gray4 data comes in whole bytes, so an odd count of white pixels leaves a nibble over: 3
    // pixels take 2 bytes, which unpack to 4.
    const size_t spare = file->meta.color_format == AnimFileColorFormatGray4 ? 1 : 0;
    if (pixels < d.white) {
        anim_file_detail("fewer pixels than white mask pixels");
        return nullptr;
    }
    if (pixels - d.white > spare) {
        anim_file_detail("more pixels than white mask pixels");
        return nullptr;
    }
    anim_file_mask_iterate(file, header, copy_white, &d);
    // The whole picture counts as filled although only white pixels were written; the others keep
    // their values from before this frame.
    out->filled_bytes = out->max_bytes;
    out->content = intermediate(file) ? AnimFileBufferContentDispersed : AnimFileBufferContentCut;
    return out;
}

AnimFileBuffer* step_cut(AnimFile* file, const AnimFileFrameHeader* header, AnimFileBuffer* in) {
    (void)header;
    AnimFileImg& img = file->img;
    if (!intermediate(file)) {
        toka_check(in == &img.buffer_cutout && in->content == AnimFileBufferContentCut);
        return in;
    }
    toka_check(in == &img.buffer_persistent && in->content == AnimFileBufferContentDispersed &&
               in->filled_bytes == in->max_bytes);
    const uint32_t w = static_cast<uint32_t>(file->meta.info.width);
    const uint32_t h = static_cast<uint32_t>(file->meta.info.height);
    toka_check(img.cutout_w <= w && img.cutout_h <= h);
    // The picture inside the canvas's zero border: taps outside it read zero.
    DspImageBuffer src{in->data + ((w + 2) + 1) * 4, w, w + 2, h, 4};
    DspImageBuffer dst{img.buffer_cutout.data, static_cast<uint32_t>(img.cutout_w),
                       static_cast<uint32_t>(img.cutout_w), static_cast<uint32_t>(img.cutout_h), 4};
    // The entire output is computed anew from the canvas, so a moved window also shows pixels that
    // this frame did not change.
    dsp_2d_kernel_apply(3, img.cutout_kernel, &src, &dst, img.cutout_x, img.cutout_y);
    img.buffer_cutout.filled_bytes = img.buffer_cutout.max_bytes;
    img.buffer_cutout.content = AnimFileBufferContentCut;
    return &img.buffer_cutout;
}

const AnimFileImgPipelineStep kPipeline[] = {
    {"decode", step_decode},
    {"unpack", step_unpack},
    {"disperse", step_disperse},
    {"cut", step_cut},
};

}  // namespace

// buffer_a must be filled and tagged as coming from the file before each call, since the steps
// reuse and retag it. The steps return null only before anything is written to the picture, so a
// rejected frame leaves it as it was.
bool anim_file_img_full_decode(AnimFile* file, const AnimFileFrameHeader* header) {
    AnimFileBuffer* buffer = anim_file_img_initial_buffer(file);
    for (const AnimFileImgPipelineStep& step : kPipeline) {
        buffer = step.perform(file, header, buffer);
        if (!buffer) return anim_file_detail(step.name);
    }
    toka_check(buffer == &file->img.buffer_cutout && buffer->content == AnimFileBufferContentCut);
    return true;
}
