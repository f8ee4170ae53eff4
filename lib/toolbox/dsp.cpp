/*
 * Smooths single values with a one-pole filter and shifts images by fractions of a pixel through
 * small convolution kernels. The caller owns the kernel: dsp_2d_kernel_subpixel_translate fills it
 * with float weights, dsp_2d_kernel_is_normalized can check their sum, and dsp_2d_kernel_apply
 * turns them into fixed point and runs them over the source. No state is kept between calls, so
 * the caller passes the filter's previous output back in.
 */
#include <toka/core/check.h>
#include <toolbox/dsp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

float dsp_low_pass(float input, float prev_output, float alpha) {
    // `alpha` is the share of the old output that is kept: 0.9 with a previous output of 10 and an
    // input of 20 gives 11.
    return alpha * prev_output + (1.0f - alpha) * input;
}

bool dsp_2d_kernel_is_normalized(uint32_t kernel_sz, const float* kernel) {
    toka_check(kernel != nullptr);
    float sum = 0;
    for (uint32_t i = 0; i < kernel_sz * kernel_sz; i++) sum += kernel[i];
    return std::fabs(sum - 1.0f) < 0.001f;
}

void dsp_2d_kernel_subpixel_translate(uint32_t kernel_sz, float* kernel, float x, float y) {
    toka_check(kernel != nullptr && kernel_sz % 2 == 1 && kernel_sz >= 3);
    const float limit = static_cast<float>(kernel_sz) - 1.0f + 0.001f;
    toka_check(std::fabs(x) < limit && std::fabs(y) < limit);
    const int32_t n = static_cast<int32_t>(kernel_sz);
    const int32_t c = n / 2;
    const float ax = std::fabs(x), ay = std::fabs(y);
    const int32_t dx = ax > 0.001f ? -static_cast<int32_t>(std::floor(x)) : 1;
    const int32_t dy = ay > 0.001f ? -static_cast<int32_t>(std::floor(y)) : 1;
    // Keeps the writes below inside the kernel, which the limit above does not ensure: with
    // kernel_sz 3, x = -1.5 passes the limit but gives dx 2 and stops here.
    toka_check(c + dx >= 0 && c + dx < n && c + dy >= 0 && c + dy < n);
    auto at = [&](int32_t row, int32_t col) -> float& { return kernel[row * n + col]; };
    memset(kernel, 0, sizeof(float) * kernel_sz * kernel_sz);
    at(c, c) = 1.0f;
    at(c, c + dx) = ax;
    at(c, c) *= (1.0f - ax);
    // The second row is taken from the centre row before that row is scaled by 1 - ay. For x =
    // -0.25, y = -0.5 the centre row holds 0.75 and 0.25 here, and both rows end with 0.375 and
    // 0.125.
    at(c + dy, c) = ay * at(c, c);
    at(c + dy, c + dx) = ay * at(c, c + dx);
    at(c, c) *= (1.0f - ay);
    at(c, c + dx) *= (1.0f - ay);
}

void dsp_2d_kernel_apply(uint32_t kernel_sz, const float* kernel, const DspImageBuffer* src,
                         DspImageBuffer* dst, int32_t offs_x, int32_t offs_y) {
    toka_check(kernel != nullptr && src != nullptr && dst != nullptr && kernel_sz % 2 == 1);
    toka_check(dst->width <= src->width && dst->height <= src->height);
    toka_check(src->channels == 4 && dst->channels == 4);
    const int32_t n = static_cast<int32_t>(kernel_sz);
    const int32_t c = n / 2;
    auto* weights = static_cast<int32_t*>(malloc(sizeof(int32_t) * kernel_sz * kernel_sz));
    for (int32_t i = 0; i < n * n; i++) weights[i] = static_cast<int32_t>(kernel[i] * 256.0f);

    // Pixels skipped below keep this zero. Clearing comes before any source read, so `dst` must
    // not share pixels with `src`.
    for (uint32_t y = 0; y < dst->height; y++) {
        memset(dst->first_pixel + static_cast<size_t>(y) * dst->stride * 4, 0,
               static_cast<size_t>(dst->width) * 4);
    }
    const int32_t sw = static_cast<int32_t>(src->width), sh = static_cast<int32_t>(src->height);
    for (int32_t y = 0; y < static_cast<int32_t>(dst->height); y++) {
        int32_t sy = y + offs_y;
        if (sy < 0 || sy >= sh) continue;
        for (int32_t x = 0; x < static_cast<int32_t>(dst->width); x++) {
            int32_t sx = x + offs_x;
            if (sx < 0 || sx >= sw) continue;
            int32_t sum[4] = {0, 0, 0, 0};
            for (int32_t ky = 0; ky < n; ky++) {
                int32_t py = sy + ky - c;
                if (py < 0 || py >= sh) continue;
                for (int32_t kx = 0; kx < n; kx++) {
                    int32_t px = sx + kx - c;
                    if (px < 0 || px >= sw) continue;
                    const uint8_t* p =
                        src->first_pixel + (static_cast<size_t>(py) * src->stride + px) * 4;
                    int32_t w = weights[ky * n + kx];
                    for (int ch = 0; ch < 4; ch++) sum[ch] += p[ch] * w;
                }
            }
            uint8_t* d = dst->first_pixel + (static_cast<size_t>(y) * dst->stride + x) * 4;
            // Drops the 8 fraction bits without clamping; the value fits a byte when the weights
            // are non-negative and add up to at most 256.
            for (int ch = 0; ch < 4; ch++) d[ch] = static_cast<uint8_t>(sum[ch] >> 8);
        }
    }
    free(weights);
}
