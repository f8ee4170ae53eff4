/*
 * Serialises a Builder into the bytes of an animation file, in the order header, section records,
 * trailing section bytes, frames. Frames are encoded first into their own buffer, because the
 * header needs their total length and the section records need their offsets. Header fields with
 * an override of -1 are computed, and other values are written as given, even when they contradict
 * the content. frame_offset() walks the finished bytes again by the same layout.
 */
#include "anim_builder.h"

#include <algorithm>

namespace anim_test {

static void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
static void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

std::vector<uint8_t> Builder::build() const {
    std::vector<Section> secs = sections;
    // Section ends are inclusive, so the last frame is size - 1.
    if (secs.empty()) secs.push_back({0, uint32_t(frames.size() - 1), -1, "default"});
    size_t sections_len = trailing_section_bytes.size();
    // A record is three 32-bit numbers, the name and its terminating 0: 20 bytes for "default".
    for (const Section& s : secs) sections_len += 12 + s.name.size() + 1;
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> fr;
    uint32_t mm = 0, mp = 0;
    for (const Frame& f : frames) {
        // Offsets count from the start of the file: after the 34-byte header and one "default"
        // record, frame 0 is at 34 + 20 = 54.
        offsets.push_back(uint32_t(34 + sections_len + fr.size()));
        fr.push_back(f.joint_encoding);
        put16(fr, f.mask_bits);
        put16(fr, uint32_t(f.pixels.size()));
        fr.insert(fr.end(), f.mask.begin(), f.mask.end());
        fr.insert(fr.end(), f.pixels.begin(), f.pixels.end());
        mm = std::max(mm, f.mask_bits);
        // Raw pixel data (low nibble 0) does not raise the computed maximum.
        if ((f.joint_encoding & 0x0F) != 0) mp = std::max(mp, uint32_t(f.pixels.size()));
    }
    std::vector<uint8_t> out = {'b', 'i', 'c', 'y', 'c', 'l', 'e', '1'};
    out.push_back(flags);
    out.push_back(width);
    out.push_back(height);
    out.push_back(color_format);
    put16(out, max_mask_length >= 0 ? uint32_t(max_mask_length) : mm);
    put16(out, max_pixel_length >= 0 ? uint32_t(max_pixel_length) : mp);
    out.push_back(fps);
    out.push_back(0);
    put32(out, uint32_t(sections_len));
    put32(out, uint32_t(fr.size()));
    put32(out, section_count >= 0 ? uint32_t(section_count) : uint32_t(secs.size()));
    put32(out, frame_count >= 0 ? uint32_t(frame_count) : uint32_t(frames.size()));
    for (const Section& s : secs) {
        put32(out, s.start);
        put32(out, s.end);
        // A start beyond the frames gets offset 0 instead of an index outside the vector.
        uint32_t offs = s.frame_offs >= 0          ? uint32_t(s.frame_offs)
                        : s.start < offsets.size() ? offsets[s.start]
                                                   : 0;
        put32(out, offs);
        out.insert(out.end(), s.name.begin(), s.name.end());
        out.push_back(0);
    }
    out.insert(out.end(), trailing_section_bytes.begin(), trailing_section_bytes.end());
    out.insert(out.end(), fr.begin(), fr.end());
    return out;
}

uint32_t frame_offset(const std::vector<uint8_t>& file, uint32_t index) {
    uint32_t sl = file[18] | file[19] << 8 | file[20] << 16 | uint32_t(file[21]) << 24;
    uint32_t off = 34 + sl;
    for (uint32_t i = 0; i < index; i++) {
        uint32_t ml = file[off + 1] | file[off + 2] << 8;
        uint32_t pl = file[off + 3] | file[off + 4] << 8;
        // Mask bits round up to bytes: 9 bits and 6 pixel bytes advance by 5 + 2 + 6 = 13. Mask
        // bits that disagree with the stored mask bytes would lead the walk astray.
        off += 5 + (ml + 7) / 8 + pl;
    }
    return off;
}

}  // namespace anim_test
