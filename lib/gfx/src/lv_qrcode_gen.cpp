// QR code encoder: byte mode, error correction level M, versions 1 to 10.
#include <cstring>

#include "lv_internal.h"

namespace {

// One row per version. In each row total_codewords equals the data codewords of both groups plus
// ecc_per_block for every block; version 8 gives 2 * 38 + 2 * 39 + 4 * 22 = 242. The buffers in
// lv_qrcode_encode are sized from the largest row, so larger rows need larger buffers.
struct VersionInfo {
    uint16_t total_codewords;
    uint8_t ecc_per_block;
    uint8_t blocks1, data1;  // blocks of the first group and their data codewords
    uint8_t blocks2, data2;  // second group (data1 + 1 each)
    uint8_t align[3];        // alignment pattern centres (0: none)
};

constexpr VersionInfo kVersions[10] = {
    {26, 10, 1, 16, 0, 0, {0, 0, 0}},     {44, 16, 1, 28, 0, 0, {6, 18, 0}},
    {70, 26, 1, 44, 0, 0, {6, 22, 0}},    {100, 18, 2, 32, 0, 0, {6, 26, 0}},
    {134, 24, 2, 43, 0, 0, {6, 30, 0}},   {172, 16, 4, 27, 0, 0, {6, 34, 0}},
    {196, 18, 4, 31, 0, 0, {6, 22, 38}},  {242, 22, 2, 38, 2, 39, {6, 24, 42}},
    {292, 22, 3, 36, 2, 37, {6, 26, 46}}, {346, 26, 4, 43, 1, 44, {6, 28, 50}},
};

constexpr int kMaxSide = 17 + 4 * 10;

// Multiplies in GF(256) by Horner's rule, from the top bit of y down. When the shift pushes a bit
// into position 8, XOR with 0x11D removes it, so z stays within 8 bits: 0x80 times 2 gives 0x100 ^
// 0x11D = 0x1D.
uint8_t gf_mul(uint8_t x, uint8_t y) {
    uint32_t z = 0;
    for (int i = 7; i >= 0; i--) {
        z = (z << 1) ^ ((z >> 7) * 0x11D);
        z ^= ((y >> i) & 1) * x;
    }
    return (uint8_t)z;
}

// Builds the product of (x - 2^i) for i below degree. Coefficients are stored highest power first
// and the leading 1 is left out, so degree 2 yields {3, 2} for x^2 + 3x + 2. The degree must be at
// least 1, and out needs that many bytes.
void rs_divisor(int degree, uint8_t* out) {
    memset(out, 0, (size_t)degree);
    out[degree - 1] = 1;
    uint8_t root = 1;
    for (int i = 0; i < degree; i++) {
        for (int j = 0; j < degree; j++) {
            out[j] = gf_mul(out[j], root);
            if (j + 1 < degree) out[j] ^= out[j + 1];
        }
        root = gf_mul(root, 0x02);
    }
}

// Polynomial long division with out as a shift register: each data byte, combined with the
// outgoing top byte, selects the multiple of the divisor to cancel. What remains is the block's
// error correction codewords.
void rs_remainder(const uint8_t* data, int len, const uint8_t* divisor, int degree, uint8_t* out) {
    memset(out, 0, (size_t)degree);
    for (int i = 0; i < len; i++) {
        uint8_t factor = data[i] ^ out[0];
        memmove(out, out + 1, (size_t)degree - 1);
        out[degree - 1] = 0;
        for (int j = 0; j < degree; j++) out[j] ^= gf_mul(divisor[j], factor);
    }
}

struct Matrix {
    int size;
    uint8_t mod[kMaxSide][kMaxSide];   // 1 dark
    // Marked modules are skipped by both data placement and masking, so every function pattern
    // must be drawn before the data.
    uint8_t func[kMaxSide][kMaxSide];  // 1 function pattern
    void set(int x, int y, bool dark) {
        mod[y][x] = dark ? 1 : 0;
        func[y][x] = 1;
    }
};

// Rings by distance from the centre: 0 and 1 form the dark core, 2 is light, 3 is dark and 4 is
// the light separator. The separator runs past the symbol edge at the corners, hence the bounds
// check.
void draw_finder(Matrix& m, int cx, int cy) {
    for (int dy = -4; dy <= 4; dy++) {
        for (int dx = -4; dx <= 4; dx++) {
            int x = cx + dx, y = cy + dy;
            if (x < 0 || y < 0 || x >= m.size || y >= m.size) continue;
            int d = LV_MAX(LV_ABS(dx), LV_ABS(dy));
            m.set(x, y, d != 2 && d != 4);
        }
    }
}

void draw_alignment(Matrix& m, int cx, int cy) {
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++)
            m.set(cx + dx, cy + dy, LV_MAX(LV_ABS(dx), LV_ABS(dy)) != 1);
}

// Appends a 10-bit BCH remainder to the five data bits, XORs with a fixed pattern and writes two
// copies. For mask 1 the remainder is 0x137, so bits is 0x537 ^ 0x5412 = 0x5125.
void draw_format(Matrix& m, int mask) {
    // Level M is 00.
    int data = (0 << 3) | mask;
    int rem = data;
    for (int i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    int bits = ((data << 10) | rem) ^ 0x5412;
    auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; i++) m.set(8, i, bit(i));
    m.set(8, 7, bit(6));
    m.set(8, 8, bit(7));
    m.set(7, 8, bit(8));
    for (int i = 9; i < 15; i++) m.set(14 - i, 8, bit(i));
    for (int i = 0; i < 8; i++) m.set(m.size - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; i++) m.set(8, m.size - 15 + i, bit(i));
    // This module is dark whatever the mask.
    m.set(8, m.size - 8, true);
}

// Version 7 and up carry the version number with a 12-bit remainder, in two transposed 3 by 6
// blocks. Version 7 gives 0x7C94.
void draw_version(Matrix& m, int version) {
    if (version < 7) return;
    int rem = version;
    for (int i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    long bits = ((long)version << 12) | rem;
    for (int i = 0; i < 18; i++) {
        bool b = ((bits >> i) & 1) != 0;
        int a = m.size - 11 + i % 3, c = i / 3;
        m.set(a, c, b);
        m.set(c, a, b);
    }
}

// Order matters: the timing lines run the full width and height first, then the finders overwrite
// their ends.
void draw_function_patterns(Matrix& m, int version) {
    for (int i = 0; i < m.size; i++) {
        m.set(6, i, i % 2 == 0);
        m.set(i, 6, i % 2 == 0);
    }
    draw_finder(m, 3, 3);
    draw_finder(m, m.size - 4, 3);
    draw_finder(m, 3, m.size - 4);
    const VersionInfo& v = kVersions[version - 1];
    int n = 0;
    while (n < 3 && v.align[n]) n++;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            // These three index pairs would land on the finder patterns. With two centres only (1,
            // 1) is drawn; with three, six patterns remain.
            if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
            draw_alignment(m, v.align[i], v.align[j]);
        }
    }
    draw_format(m, 0);  // reserves the format area
    draw_version(m, version);
}

bool mask_bit(int mask, int x, int y) {
    switch (mask) {
        case 0:
            return (x + y) % 2 == 0;
        case 1:
            return y % 2 == 0;
        case 2:
            return x % 3 == 0;
        case 3:
            return (x + y) % 3 == 0;
        case 4:
            return (x / 3 + y / 2) % 2 == 0;
        case 5:
            return x * y % 2 + x * y % 3 == 0;
        case 6:
            return (x * y % 2 + x * y % 3) % 2 == 0;
        default:
            return ((x + y) % 2 + x * y % 3) % 2 == 0;
    }
}

// XOR makes this its own inverse, so a mask must be applied exactly once to an unmasked matrix.
void apply_mask(Matrix& m, int mask) {
    for (int y = 0; y < m.size; y++)
        for (int x = 0; x < m.size; x++)
            if (!m.func[y][x] && mask_bit(mask, x, y)) m.mod[y][x] ^= 1;
}

// Scores a finished symbol, format bits included; lower is better. The caller compares the totals
// across masks.
long penalty(const Matrix& m) {
    long p = 0;
    int n = m.size;
    // Runs of five or more in rows and columns.
    for (int pass = 0; pass < 2; pass++) {
        for (int a = 0; a < n; a++) {
            int run = 1;
            // Going one step past the end forces same to false, which closes a run touching the
            // edge. A run of 7 scores 3 + 2 = 5.
            for (int b = 1; b <= n; b++) {
                bool same = b < n && (pass == 0 ? m.mod[a][b] == m.mod[a][b - 1]
                                                : m.mod[b][a] == m.mod[b - 1][a]);
                if (same) {
                    run++;
                } else {
                    if (run >= 5) p += 3 + (run - 5);
                    run = 1;
                }
            }
        }
    }
    // 2 x 2 blocks.
    for (int y = 0; y + 1 < n; y++)
        for (int x = 0; x + 1 < n; x++) {
            uint8_t c = m.mod[y][x];
            // Blocks may overlap, so a uniform 3 x 3 area counts four times and scores 12.
            if (c == m.mod[y][x + 1] && c == m.mod[y + 1][x] && c == m.mod[y + 1][x + 1]) p += 3;
        }
    // Finder-like patterns 1:1:3:1:1 with four light modules on one side.
    static const uint8_t pat1[11] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    static const uint8_t pat2[11] = {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1};
    for (int pass = 0; pass < 2; pass++)
        for (int a = 0; a < n; a++)
            for (int b = 0; b + 11 <= n; b++) {
                bool m1 = true, m2 = true;
                for (int k = 0; k < 11; k++) {
                    uint8_t v = pass == 0 ? m.mod[a][b + k] : m.mod[b + k][a];
                    if (v != pat1[k]) m1 = false;
                    if (v != pat2[k]) m2 = false;
                }
                if (m1) p += 40;
                if (m2) p += 40;
            }
    // Balance of dark and light.
    long dark = 0;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) dark += m.mod[y][x];
    long total = (long)n * n;
    // Counts the 5% steps by which the dark share departs from half, rounded up, less one. With
    // 250 dark of 441 the difference is 590, giving (590 + 440) / 441 - 1 = 1 and 10 points. A
    // perfect balance gives -1, which the check below drops.
    long k = (LV_ABS(dark * 20 - total * 10) + total - 1) / total - 1;
    if (k > 0) p += k * 10;
    return p;
}

}  // namespace

// Writes size * size bytes to modules, row by row without a margin, 1 for dark, and returns the
// side length. Returns 0 with modules untouched if the data exceeds version 10 or capacity is too
// small.
int32_t lv_qrcode_encode(const uint8_t* data, uint32_t len, uint8_t* modules, uint32_t capacity) {
    int version = 0;
    for (int v = 1; v <= 10; v++) {
        const VersionInfo& vi = kVersions[v - 1];
        uint32_t data_cw = vi.blocks1 * vi.data1 + vi.blocks2 * vi.data2;
        uint32_t cc_bits = v <= 9 ? 8 : 16;
        // Takes the smallest version that fits. 14 bytes need 4 + 8 + 112 = 124 of version 1's 128
        // bits; 15 bytes need 132 and move to version 2. The 64-bit product keeps a huge len from
        // wrapping round and seeming to fit.
        if (4 + cc_bits + (uint64_t)len * 8 <= data_cw * 8) {
            version = v;
            break;
        }
    }
    if (version == 0) return 0;
    int size = 17 + 4 * version;
    if (capacity < (uint32_t)(size * size)) return 0;
    const VersionInfo& vi = kVersions[version - 1];
    uint32_t data_cw = vi.blocks1 * vi.data1 + vi.blocks2 * vi.data2;

    // Data bits: mode, count, bytes, terminator, padding.
    uint8_t codewords[346];
    memset(codewords, 0, sizeof(codewords));
    uint32_t bitpos = 0;
    // Appends the low n bits of v, highest first. It only sets bits, so it relies on the buffer
    // having been zeroed.
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if ((v >> i) & 1) codewords[bitpos >> 3] |= (uint8_t)(0x80 >> (bitpos & 7));
            bitpos++;
        }
    };
    put(0x4, 4);
    put(len, version <= 9 ? 8 : 16);
    for (uint32_t i = 0; i < len; i++) put(data[i], 8);
    uint32_t cap_bits = data_cw * 8;
    put(0, (int)LV_MIN(4u, cap_bits - bitpos));
    if (bitpos % 8) put(0, (int)(8 - bitpos % 8));
    uint8_t pad = 0xEC;
    while (bitpos < cap_bits) {
        put(pad, 8);
        // Alternates the pad byte between 0xEC and 0x11.
        pad ^= 0xEC ^ 0x11;
    }

    // Error correction per block, then interleaving.
    uint8_t divisor[32];
    rs_divisor(vi.ecc_per_block, divisor);
    uint32_t nblocks = vi.blocks1 + vi.blocks2;
    uint8_t ecc[5][32];
    uint32_t offs[5];
    uint32_t lens[5];
    uint32_t off = 0;
    for (uint32_t b = 0; b < nblocks; b++) {
        lens[b] = b < vi.blocks1 ? vi.data1 : vi.data2;
        offs[b] = off;
        rs_remainder(codewords + off, (int)lens[b], divisor, vi.ecc_per_block, ecc[b]);
        off += lens[b];
    }
    uint8_t all[346];
    uint32_t n = 0;
    uint32_t max_len = vi.blocks2 ? vi.data2 : vi.data1;
    // Takes one codeword from each block in turn. In version 10 the first four blocks have 43 and
    // the last has 44, so the final round takes only from the last.
    for (uint32_t i = 0; i < max_len; i++)
        for (uint32_t b = 0; b < nblocks; b++)
            if (i < lens[b]) all[n++] = codewords[offs[b] + i];
    for (uint32_t i = 0; i < vi.ecc_per_block; i++)
        for (uint32_t b = 0; b < nblocks; b++) all[n++] = ecc[b][i];

    static Matrix base;
    // Static storage persists between calls, so the previous symbol's modules and function flags
    // must be cleared.
    memset(&base, 0, sizeof(base));
    base.size = size;
    draw_function_patterns(base, version);
    // Zigzag placement from the bottom right, two columns at a time.
    uint32_t i = 0;
    for (int right = size - 1; right >= 1; right -= 2) {
        // Column 6 is the vertical timing line; stepping over it keeps the remaining pairs aligned
        // as 5-4, 3-2 and 1-0.
        if (right == 6) right = 5;
        for (int vert = 0; vert < size; vert++) {
            for (int j = 0; j < 2; j++) {
                int x = right - j;
                // The side is always one more than a multiple of 4, so the first pair runs upward
                // and the direction then alternates, also across the skipped column.
                bool upward = ((right + 1) & 2) == 0;
                int y = upward ? size - 1 - vert : vert;
                // Some versions have a few more free modules than codeword bits; those stay 0
                // until masking.
                if (!base.func[y][x] && i < n * 8) {
                    base.mod[y][x] = (all[i >> 3] >> (7 - (i & 7))) & 1;
                    i++;
                }
            }
        }
    }
    static Matrix trial;
    long best = -1;
    int best_mask = 0;
    for (int mask = 0; mask < 8; mask++) {
        // Each trial starts again from the unmasked base, and its real format bits replace the
        // mask 0 placeholder before scoring.
        trial = base;
        apply_mask(trial, mask);
        draw_format(trial, mask);
        long p = penalty(trial);
        // The strict comparison lets the lowest mask number win a tie.
        if (best < 0 || p < best) {
            best = p;
            best_mask = mask;
        }
    }
    trial = base;
    apply_mask(trial, best_mask);
    draw_format(trial, best_mask);
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) modules[y * size + x] = trial.mod[y][x];
    return size;
}
