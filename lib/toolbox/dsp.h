// Small signal and image routines.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    uint8_t* first_pixel;
    uint32_t width;
    uint32_t stride;  // in pixels
    uint32_t height;
    uint32_t channels;
} DspImageBuffer;

float dsp_low_pass(float input, float prev_output, float alpha);
// The kernel's elements sum to 1 within 0.001.
bool dsp_2d_kernel_is_normalized(uint32_t kernel_sz, const float* kernel);
// Fills a kernel_sz x kernel_sz kernel (row-major) that shifts an image by
// a fraction of a pixel (bilinear weights).
void dsp_2d_kernel_subpixel_translate(uint32_t kernel_sz, float* kernel, float x, float y);
// Convolves `src` into `dst` (4 channels of 8 bits, 8 fraction bits of
// fixed point); source pixels outside `src` count as zero.
void dsp_2d_kernel_apply(uint32_t kernel_sz, const float* kernel, const DspImageBuffer* src,
                         DspImageBuffer* dst, int32_t offs_x, int32_t offs_y);
