/*
 * Packs equally sized RGBA frames into one animation file held in memory. Each frame is converted
 * to the target colour format, compared with the frame before it, and reduced to a mask of the
 * pixels to replace plus those pixels' values. Unless the options fix the encodings, several masks
 * and encodings are tried per frame and the smallest combination is kept. The header and section
 * table are assembled last, because they need sizes and offsets known only once the frames are
 * encoded. Between these steps a pixel is a 32-bit word with blue in the lowest byte.
 */
#include "anim_encode.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

uint8_t ch_b(uint32_t p) { return uint8_t(p); }
uint8_t ch_g(uint32_t p) { return uint8_t(p >> 8); }
uint8_t ch_r(uint32_t p) { return uint8_t(p >> 16); }
uint8_t ch_a(uint32_t p) { return uint8_t(p >> 24); }
uint32_t bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24;
}

// Bits, most significant first.
struct BitWriter {
    std::vector<uint8_t> bytes;
    size_t bits = 0;
    void put(uint32_t value, int width) {
        for (int i = width - 1; i >= 0; i--) {
            // A zero byte is added at every eighth bit, so unused low bits of the last byte are
            // zero and bits holds the exact length. Putting 5 in three bits, then 1 in one bit,
            // gives 0xB0 with bits at 4.
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
            bits++;
        }
    }
};

// Runs of 0 to 6 take three bits; 7 is the escape for an 8-bit length. Longer runs are cut up,
// with empty runs keeping the colours in step: 300 becomes 7, 255, 0, then 7, 45.
void put_run(BitWriter& w, size_t run) {
    while (run > 255) {
        w.put(7, 3);
        w.put(255, 8);
        w.put(0, 3);  // an empty run of the other colour
        run -= 255;
    }
    if (run <= 6) {
        w.put(uint32_t(run), 3);
    } else {
        w.put(7, 3);
        w.put(uint32_t(run), 8);
    }
}

// Alternating runs from the named colour; the black run after the last white
// pixel is left out (those pixels keep their values anyway).
BitWriter mask_rle(const std::vector<uint8_t>& mask, bool first_white) {
    BitWriter w;
    size_t last = mask.size();
    while (last > 0 && !mask[last - 1]) last--;
    // If the first pixel has the other colour, the first run is empty and costs three bits. Mask
    // 001110 gives runs 2 and 3 (six bits) from black, but 0, 2 and 3 (nine bits) from white.
    bool colour = first_white;
    size_t pos = 0;
    while (pos < last) {
        size_t run = 0;
        while (pos + run < last && bool(mask[pos + run]) == colour) run++;
        put_run(w, run);
        pos += run;
        colour = !colour;
    }
    return w;
}

BitWriter mask_bitmap(const std::vector<uint8_t>& mask) {
    BitWriter w;
    // Trailing black is dropped here too, so the bit count can be below the pixel count.
    size_t last = mask.size();
    while (last > 0 && !mask[last - 1]) last--;
    for (size_t i = 0; i < last; i++) w.put(mask[i] ? 1 : 0, 1);
    return w;
}

// Black gaps of up to `gap` pixels between white pixels become white.
std::vector<uint8_t> widen(const std::vector<uint8_t>& mask, size_t gap) {
    std::vector<uint8_t> out = mask;
    size_t i = 0, n = mask.size();
    while (i < n && !mask[i]) i++;
    while (i < n) {
        while (i < n && mask[i]) i++;
        size_t j = i;
        while (j < n && !mask[j]) j++;
        // Here i is the first black pixel after a white run and j the next white one. Black at
        // either end of the mask stays: with gap 2, 1001000 becomes 1111000.
        if (j < n && j - i <= gap) std::fill(out.begin() + long(i), out.begin() + long(j), 1);
        i = j;
    }
    return out;
}

// The white pixels' values in the colour format's raw layout.
std::vector<uint8_t> raw_bytes(const std::vector<uint32_t>& px, AnimFileColorFormat cf) {
    std::vector<uint8_t> out;
    // Two pixels share a byte, the first in the high half; an odd count leaves the last low half
    // zero. Conversion made the three colour channels equal, so blue stands for all: F0, 80, 10
    // pack into F8 10.
    if (cf == AnimFileColorFormatGray4) {
        for (size_t i = 0; i < px.size(); i += 2) {
            uint8_t hi = ch_b(px[i]) & 0xF0;
            uint8_t lo = i + 1 < px.size() ? ch_b(px[i + 1]) >> 4 : 0;
            out.push_back(hi | lo);
        }
        return out;
    }
    for (uint32_t p : px) {
        out.insert(out.end(), {ch_b(p), ch_g(p), ch_r(p)});
        if (cf == AnimFileColorFormatBgra8888) out.push_back(ch_a(p));
    }
    return out;
}

struct Encoded {
    uint8_t joint = 0;
    BitWriter mask;
    std::vector<uint8_t> pixels;
    // The 5 is the joint byte plus two 16-bit lengths.
    size_t bytes() const { return 5 + mask.bytes.size() + pixels.size(); }
};

// Best pixel encoding for these white pixels; candidates over 65535 bytes
// are skipped (empty optional expressed as false).
bool best_pixels(const std::vector<uint32_t>& px, AnimFileColorFormat cf,
                 AnimFilePixelEncoding only, bool fixed, uint8_t* enc, std::vector<uint8_t>* out) {
    std::vector<uint8_t> raw = raw_bytes(px, cf);
    std::vector<uint8_t> options[3];
    // The position in options is the encoding number that goes into the joint byte, so this order
    // must not change.
    options[0] = raw;
    options[1] = anim_encode_rle(raw, anim_file_rle_block_size(cf));
    options[2] = anim_encode_qoi(px);
    bool found = false;
    for (uint8_t e = 0; e < 3; e++) {
        if (fixed && e != only) continue;
        if (options[e].size() > 65535) continue;
        // Only a strictly smaller result replaces the earlier one, so raw wins ties, including the
        // case of no pixels, where all three are empty.
        if (!found || options[e].size() < out->size()) {
            *out = options[e];
            *enc = e;
            found = true;
        }
    }
    return found;
}

}  // namespace

// Codes each pixel against the one before, starting from opaque black, and takes the first form
// that fits: a run, an index into colours already coded, small differences, then full values. The
// result is the bare stream, without the header or end marker of a QOI file.
std::vector<uint8_t> anim_encode_qoi(const std::vector<uint32_t>& px) {
    std::vector<uint8_t> out;
    uint32_t index[64] = {};
    uint8_t pr = 0, pg = 0, pb = 0, pa = 255;
    size_t run = 0;
    for (size_t i = 0; i < px.size(); i++) {
        uint8_t r = ch_r(px[i]), g = ch_g(px[i]), b = ch_b(px[i]), a = ch_a(px[i]);
        if (r == pr && g == pg && b == pb && a == pa) {
            run++;
            // The length is stored minus one. A run stops at 62 (byte 0xFD), because 63 and 64
            // would give 0xFE and 0xFF, the tags of the full-value forms below. The last pixel
            // also closes the run, as nothing after the loop would.
            if (run == 62 || i + 1 == px.size()) {
                out.push_back(uint8_t(0xC0 | (run - 1)));
                run = 0;
            }
            continue;
        }
        if (run > 0) {
            out.push_back(uint8_t(0xC0 | (run - 1)));
            run = 0;
        }
        uint32_t h = anim_file_qoi_hash(r, g, b, a);
        uint32_t v = bgra(b, g, r, a);
        // The hash must be below 64, both for the array and to keep the byte's two tag bits clear.
        // A slot keeps the last colour stored there. The table starts as zeros, so a fully
        // transparent black pixel matches an unused slot.
        if (index[h] == v) {
            out.push_back(uint8_t(h));
        } else {
            index[h] = v;
            if (a == pa) {
                // The casts wrap modulo 256, so a step from 255 to 1 counts as +2.
                int dr = int8_t(r - pr), dg = int8_t(g - pg), db = int8_t(b - pb);
                int dr_dg = dr - dg, db_dg = db - dg;
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    // Each difference is biased by 2: dr 1, dg 0, db -1 become 3, 2, 1 and give
                    // 0x79.
                    out.push_back(uint8_t(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
                } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 &&
                           db_dg <= 7) {
                    // Red and blue are stored relative to the green change: dg 10, dr 12, db 7
                    // give 0xAA, then 2 and -3, biased by 8, as 0xA5.
                    out.push_back(uint8_t(0x80 | (dg + 32)));
                    out.push_back(uint8_t((dr_dg + 8) << 4 | (db_dg + 8)));
                } else {
                    out.insert(out.end(), {0xFE, r, g, b});
                }
            } else {
                // The difference forms carry no alpha, so a new alpha outside the index needs all
                // four channels.
                out.insert(out.end(), {0xFF, r, g, b, a});
            }
        }
        pr = r;
        pg = g;
        pb = b;
        pa = a;
    }
    return out;
}

// Smallest stream by dynamic programming over block positions: a literal
// of 1..127 blocks or a repeat of 1..127 equal blocks.
std::vector<uint8_t> anim_encode_rle(const std::vector<uint8_t>& bytes, size_t block) {
    // Bytes after the last whole block are not encoded, and block must not be zero.
    const size_t n = bytes.size() / block;
    // cost[i] is the fewest bytes that encode the first i blocks, from[i] is where the last op of
    // that solution starts, and is_repeat[i] is its kind. For one-byte blocks A A A B, cost[3] is
    // 2 and cost[4] is 4, giving 03 A 81 B.
    std::vector<size_t> cost(n + 1, SIZE_MAX), from(n + 1, 0);
    std::vector<uint8_t> is_repeat(n + 1, 0);
    std::vector<size_t> same(n + 1, 0);  // equal blocks ending at i - 1
    auto eq = [&](size_t a, size_t b) {
        return memcmp(&bytes[a * block], &bytes[b * block], block) == 0;
    };
    cost[0] = 0;
    for (size_t i = 1; i <= n; i++) {
        same[i] = i >= 2 && eq(i - 1, i - 2) ? same[i - 1] + 1 : 1;
        for (size_t k = 1; k <= 127 && k <= i; k++) {
            size_t c = cost[i - k] + 1 + k * block;
            if (c < cost[i]) {
                cost[i] = c;
                from[i] = i - k;
                is_repeat[i] = 0;
            }
        }
        // A repeat of one costs the same as a literal of one, so repeats start at two. The bound
        // same[i] ensures that all k blocks are equal.
        for (size_t k = 2; k <= 127 && k <= same[i]; k++) {
            size_t c = cost[i - k] + 1 + block;
            if (c < cost[i]) {
                cost[i] = c;
                from[i] = i - k;
                is_repeat[i] = 1;
            }
        }
    }
    std::vector<std::pair<size_t, size_t>> ops;  // (start, end) blocks
    std::vector<uint8_t> kinds;
    // Walks back from the end, so the ops are collected last to first and the loop below reads
    // them in reverse. It ends because from[i] is always below i.
    for (size_t i = n; i > 0; i = from[i]) {
        ops.push_back({from[i], i});
        kinds.push_back(is_repeat[i]);
    }
    std::vector<uint8_t> out;
    for (size_t o = ops.size(); o-- > 0;) {
        size_t s = ops[o].first, e = ops[o].second;
        if (kinds[o]) {
            // The top bit tells the kinds apart, clear for a repeat and set for a literal. The
            // count has the other seven bits, hence the limit of 127.
            out.push_back(uint8_t(e - s));
            out.insert(out.end(), bytes.begin() + long(s * block),
                       bytes.begin() + long((s + 1) * block));
        } else {
            out.push_back(uint8_t(0x80 | (e - s)));
            out.insert(out.end(), bytes.begin() + long(s * block), bytes.begin() + long(e * block));
        }
    }
    return out;
}

// Stops at the first pixel the options do not allow, with pixels only partly filled; anim_encode
// puts the frame number in front of the message. quantised is only added to, so it sums over
// frames and the caller must set its starting value. frame.rgba must hold w * h * 4 bytes.
bool anim_encode_convert(const AnimSourceFrame& frame, const AnimEncodeOptions& o,
                         std::vector<uint32_t>* pixels, size_t* quantised, std::string* err) {
    const size_t n = size_t(frame.w) * frame.h;
    pixels->resize(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t* s = &frame.rgba[i * 4];
        uint8_t r = s[0], g = s[1], b = s[2], a = s[3];
        if (o.color_format != AnimFileColorFormatBgra8888 && a != 255) {
            if (!o.flatten) {
                *err = "pixel " + std::to_string(i % frame.w) + "," + std::to_string(i / frame.w) +
                       " is translucent (alpha " + std::to_string(a) +
                       "); use --flatten or --format bgra8888";
                return false;
            }
            // Blends over black with rounding: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
            r = uint8_t((r * a + 127) / 255);
            g = uint8_t((g * a + 127) / 255);
            b = uint8_t((b * a + 127) / 255);
            a = 255;
        }
        if (o.color_format == AnimFileColorFormatGray4) {
            // The weights add up to 256, which the shift divides out again; 128 makes it round.
            uint32_t v = r == g && g == b ? r : (r * 77u + g * 150u + b * 29u + 128u) >> 8;
            // Rounds to a multiple of 16: 136 gives level 9, so 0x90. Without the clamp, 255 would
            // reach level 16, and 256 would wrap to 0 in a byte.
            uint32_t level = std::min<uint32_t>(15, (v + 8) / 16);
            uint8_t q = uint8_t(level * 16);
            // A coloured pixel counts as changed even if its grey value falls exactly on a level.
            if (q != v || r != g || g != b) {
                if (o.exact) {
                    *err = "pixel " + std::to_string(i % frame.w) + "," +
                           std::to_string(i / frame.w) + " is not one of the 16 grey levels " +
                           "0x00..0xF0 (--exact)";
                    return false;
                }
                (*quantised)++;
            }
            r = g = b = q;
        }
        (*pixels)[i] = bgra(b, g, r, a);
    }
    return true;
}

// Writes to file only after the last check, so a failure leaves it untouched, while report may
// already be partly filled. report may be null; err must point to a string.
bool anim_encode(const std::vector<AnimSourceFrame>& frames, const AnimEncodeOptions& o,
                 std::vector<uint8_t>* file, AnimEncodeReport* report, std::string* err) {
    if (frames.empty()) {
        *err = "no frames";
        return false;
    }
    const uint32_t w = frames[0].w, h = frames[0].h;
    // Width and height, like fps, get one byte each in the header.
    if (w == 0 || h == 0 || w > 255 || h > 255) {
        *err = "frames must be 1 to 255 pixels wide and high";
        return false;
    }
    if (o.fps == 0) {
        *err = "--fps must be 1 to 255";
        return false;
    }
    // Section ends are inclusive. The built-in section over all frames comes first, ahead of those
    // from the options.
    std::vector<AnimSectionSpec> sections = {{"default", 0, uint32_t(frames.size() - 1)}};
    for (const AnimSectionSpec& s : o.sections) {
        if (s.name.empty() || s.start > s.end || s.end >= frames.size()) {
            *err = "section " + s.name + ": frames " + std::to_string(s.start) + "-" +
                   std::to_string(s.end) + " are not within 0-" + std::to_string(frames.size() - 1);
            return false;
        }
        sections.push_back(s);
    }
    std::vector<uint8_t> key(frames.size(), 0);
    // The first frame of a section stores every pixel, so it does not depend on the frame before
    // it. Frame 0 is always one of these, which is why prev is never read while still empty.
    for (const AnimSectionSpec& s : sections) key[s.start] = 1;

    AnimEncodeReport local;
    AnimEncodeReport* rep = report ? report : &local;
    *rep = AnimEncodeReport{};
    // Fully black as fixed_mask means that nothing is fixed, and fixed_pixel is then ignored.
    const bool fixed = o.fixed_mask != AnimFileMaskEncodingFullyBlack;
    std::vector<uint32_t> prev;
    std::vector<uint8_t> frame_bytes;
    std::vector<uint32_t> offsets;
    uint32_t max_mask = 0, max_pixel = 0;
    for (size_t f = 0; f < frames.size(); f++) {
        const std::string name = "frame " + std::to_string(f);
        if (frames[f].w != w || frames[f].h != h) {
            *err = name + " is " + std::to_string(frames[f].w) + "x" + std::to_string(frames[f].h) +
                   ", the first frame " + std::to_string(w) + "x" + std::to_string(h);
            return false;
        }
        std::vector<uint32_t> cur;
        std::string e;
        if (!anim_encode_convert(frames[f], o, &cur, &rep->quantised_pixels, &e)) {
            *err = name + ": " + e;
            return false;
        }
        std::vector<uint8_t> diff(cur.size(), 1);
        bool all_white = key[f] != 0;
        // The comparison uses converted pixels, so source changes that end at the same grey level
        // count as unchanged.
        if (!all_white)
            for (size_t i = 0; i < cur.size(); i++) diff[i] = cur[i] != prev[i];
        // Candidate masks: the changed pixels, widened over short gaps, and
        // every pixel. A fixed pair encodes the changed pixels (every pixel
        // on a key frame) with its one mask encoding.
        const std::vector<uint8_t> ones(cur.size(), 1);
        std::vector<std::vector<uint8_t>> masks;
        if (fixed) {
            masks.push_back(all_white || o.fixed_mask == AnimFileMaskEncodingFullyWhite ? ones
                                                                                        : diff);
        } else if (all_white) {
            masks.push_back(ones);
        } else {
            masks.push_back(diff);
            // Filling a gap stores unchanged pixels again, which leaves the picture the same but
            // can shorten the mask by joining runs. Which gap pays off depends on the frame, so
            // each is tried.
            for (size_t gap : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 128})
                masks.push_back(widen(diff, gap));
            masks.push_back(ones);
        }
        Encoded best;
        bool have = false;
        for (const std::vector<uint8_t>& m : masks) {
            std::vector<uint32_t> px;
            for (size_t i = 0; i < m.size(); i++)
                if (m[i]) px.push_back(cur[i]);
            std::vector<std::pair<uint8_t, BitWriter>> mask_options;
            auto add = [&](AnimFileMaskEncoding enc) {
                if (enc == AnimFileMaskEncodingRleFirstBlack)
                    mask_options.push_back({enc, mask_rle(m, false)});
                else if (enc == AnimFileMaskEncodingRleFirstWhite)
                    mask_options.push_back({enc, mask_rle(m, true)});
                else if (enc == AnimFileMaskEncodingBitmap)
                    mask_options.push_back({enc, mask_bitmap(m)});
                else
                    mask_options.push_back({enc, BitWriter{}});
            };
            if (fixed) {
                add(o.fixed_mask);
            } else if (px.size() == m.size()) {
                add(AnimFileMaskEncodingFullyWhite);
            } else if (px.empty()) {
                // Neither uniform mask needs any mask bits, so an unchanged frame takes just five
                // bytes.
                add(AnimFileMaskEncodingFullyBlack);
            } else {
                add(AnimFileMaskEncodingRleFirstBlack);
                add(AnimFileMaskEncodingRleFirstWhite);
                add(AnimFileMaskEncodingBitmap);
            }
            uint8_t penc = 0;
            std::vector<uint8_t> pixels;
            // Pixel data too long for its 16-bit length rules out this mask only; another
            // candidate may still fit.
            if (!best_pixels(px, o.color_format, o.fixed_pixel, fixed, &penc, &pixels)) continue;
            for (auto& [menc, bits] : mask_options) {
                // The mask's 16-bit length counts bits, not bytes.
                if (bits.bits > 65535) continue;
                size_t size = 5 + bits.bytes.size() + pixels.size();
                if (!have || size < best.bytes()) {
                    best.joint = uint8_t(menc << 4 | penc);
                    best.mask = bits;
                    best.pixels = pixels;
                    have = true;
                }
            }
        }
        if (!have) {
            *err = name + " does not fit a frame (mask or pixel data above 65535)";
            return false;
        }
        // Relative to the first frame for now; the position of the frame data depends on the
        // section table's size.
        offsets.push_back(uint32_t(frame_bytes.size()));
        frame_bytes.push_back(best.joint);
        frame_bytes.push_back(uint8_t(best.mask.bits));
        frame_bytes.push_back(uint8_t(best.mask.bits >> 8));
        frame_bytes.push_back(uint8_t(best.pixels.size()));
        frame_bytes.push_back(uint8_t(best.pixels.size() >> 8));
        frame_bytes.insert(frame_bytes.end(), best.mask.bytes.begin(), best.mask.bytes.end());
        frame_bytes.insert(frame_bytes.end(), best.pixels.begin(), best.pixels.end());
        max_mask = std::max<uint32_t>(max_mask, uint32_t(best.mask.bits));
        // Raw pixel data is left out of this maximum, which covers only the encoded forms.
        if ((best.joint & 0x0F) != AnimFilePixelEncodingRaw)
            max_pixel = std::max<uint32_t>(max_pixel, uint32_t(best.pixels.size()));
        rep->frame_bytes.push_back(uint32_t(best.bytes()));
        prev = cur;
    }
    size_t sections_len = 0;
    // Three 32-bit fields, the name and its closing zero.
    for (const AnimSectionSpec& s : sections) sections_len += 12 + s.name.size() + 1;
    if (sections_len > 16384) {
        *err = "the section names take more than 16384 bytes";
        return false;
    }
    // Least significant byte first: 54 becomes 36 00 00 00 in hex.
    auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
    };
    std::vector<uint8_t>& out = *file;
    const char* signature = ANIM_FILE_SIGNATURE;
    out.assign(signature, signature + 8);
    out.insert(out.end(),
               {0, uint8_t(w), uint8_t(h), uint8_t(o.color_format), uint8_t(max_mask),
                uint8_t(max_mask >> 8), uint8_t(max_pixel), uint8_t(max_pixel >> 8), o.fps, 0});
    put32(out, uint32_t(sections_len));
    put32(out, uint32_t(frame_bytes.size()));
    put32(out, uint32_t(sections.size()));
    put32(out, uint32_t(frames.size()));
    // Before the table come 8 signature bytes, 10 single bytes and four 32-bit values, 34 in all.
    // The default section alone takes 12 + 7 + 1 = 20 bytes, which puts the frames at 54.
    const uint32_t frames_at = uint32_t(34 + sections_len);
    for (const AnimSectionSpec& s : sections) {
        put32(out, s.start);
        put32(out, s.end);
        // Counted from the start of the file, and pointing at the section's key frame.
        put32(out, frames_at + offsets[s.start]);
        out.insert(out.end(), s.name.begin(), s.name.end());
        out.push_back(0);
    }
    out.insert(out.end(), frame_bytes.begin(), frame_bytes.end());
    return true;
}
