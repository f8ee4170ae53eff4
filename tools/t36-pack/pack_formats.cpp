/*
 * Computes MD5 digests and converts between DfuSe file bytes and lists of targets and elements.
 * Md5 gathers input in a 64-byte buffer that update hands to block whenever it fills; digest pads
 * through that same path, so it must be the last call on an object. dfuse_write lays out an
 * 11-byte header, the targets and a 16-byte suffix, and dfuse_parse walks that layout back. The
 * parser records odd field values as text and carries on, and gives up only when the structure
 * itself cannot be followed.
 */
#include "pack_formats.h"

#include <toolbox/crc32_calc.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace t36pack {

// ---- MD5 (RFC 1321) ----

namespace {

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation count of each step. They all lie between 4 and 23, so neither shift in block reaches 32
// bits, which would be undefined.
constexpr uint32_t kMd5R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

}  // namespace

void Md5::block(const uint8_t* p) {
    // Words are assembled low byte first whatever the host's byte order: the bytes 01 02 00 00
    // become 0x00000201.
    uint32_t w[16];
    for (int i = 0; i < 16; i++) {
        w[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
               uint32_t{p[4 * i + 3]} << 24;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    // The mixing function and the order in which words are picked change every 16 steps. At step
    // 17, for example, g is (5 * 17 + 1) % 16 = 6.
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four variables shift by one place per step. f is already computed and x still needs
        // the old a, so a is overwritten last.
        uint32_t t = d;
        d = c;
        c = b;
        uint32_t x = a + f + kMd5K[i] + w[g];
        b = b + ((x << kMd5R[i]) | (x >> (32 - kMd5R[i])));
        a = t;
    }
    // Adding to the earlier state, not replacing it, chains this block to all the blocks before
    // it.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
}

void Md5::update(const uint8_t* data, size_t size) {
    bytes_ += size;
    while (size > 0) {
        // used_ is below 64 between calls, so take is at least 1 and the loop ends. With 60 bytes
        // pending and 10 arriving, 4 complete the block and 6 start the next.
        size_t take = std::min(size, sizeof(pending_) - used_);
        memcpy(pending_ + used_, data, take);
        used_ += take;
        data += take;
        size -= take;
        if (used_ == sizeof(pending_)) {
            block(pending_);
            used_ = 0;
        }
    }
}

std::array<uint8_t, 16> Md5::digest() {
    // Taken before padding, because the update calls below also advance bytes_ and would spoil the
    // message length.
    const uint64_t bits = bytes_ * 8;
    const uint8_t one = 0x80, zero = 0;
    // The length must fill the last 8 bytes of a block, so zeros run up to offset 56. A 3-byte
    // message gets 0x80 and 52 zeros; a 60-byte one gets 0x80, 3 zeros to finish its block and 56
    // more in the next.
    update(&one, 1);
    while (used_ != 56) update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; i++) length[i] = static_cast<uint8_t>(bits >> (8 * i));
    update(length, 8);
    std::array<uint8_t, 16> out{};
    for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(h_[i / 4] >> (8 * (i % 4)));
    return out;
}

std::array<uint8_t, 16> md5(const Bytes& input) {
    Md5 m;
    m.update(input.data(), input.size());
    return m.digest();
}

std::string hex(const uint8_t* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// ---- DfuSe ----

namespace {

void put16(Bytes& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(Bytes& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Neither getter checks bounds; the caller must know that the whole field lies inside v.
uint32_t get32(const Bytes& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}
uint16_t get16(const Bytes& v, size_t at) { return static_cast<uint16_t>(v[at] | v[at + 1] << 8); }

std::string hex32(uint32_t x) {
    char b[16];
    snprintf(b, sizeof(b), "0x%08X", x);
    return b;
}
std::string hex16(uint16_t x) {
    char b[8];
    snprintf(b, sizeof(b), "0x%04X", x);
    return b;
}

}  // namespace

bool is_dfuse(const Bytes& file) {
    return file.size() >= 5 && memcmp(file.data(), "DfuSe", 5) == 0;
}

Bytes dfuse_write(const std::vector<DfuTarget>& targets, const DfuIdentity& id) {
    // The image size at offset 6 stays zero until the targets are in place. The last byte is the
    // target count.
    Bytes f = {'D', 'f', 'u', 'S', 'e', 1, 0, 0, 0, 0, static_cast<uint8_t>(targets.size())};
    for (const DfuTarget& t : targets) {
        Bytes prefix(274, 0);
        memcpy(prefix.data(), "Target", 6);
        prefix[6] = t.alternate;
        prefix[7] = t.name.empty() ? 0 : 1;
        // At most 254 bytes are copied into offsets 11 to 264, so offset 265 stays zero and ends
        // the name even when it is cut.
        memcpy(prefix.data() + 11, t.name.data(), std::min<size_t>(t.name.size(), 254));
        // Counts each element's 8-byte header and data but not the 274-byte prefix: one element of
        // 100 bytes gives 108.
        uint32_t target_size = 0;
        for (const DfuElement& e : t.elements)
            target_size += 8 + static_cast<uint32_t>(e.data.size());
        memcpy(prefix.data() + 266, &target_size, 4);
        uint32_t n = static_cast<uint32_t>(t.elements.size());
        memcpy(prefix.data() + 270, &n, 4);
        f.insert(f.end(), prefix.begin(), prefix.end());
        for (const DfuElement& e : t.elements) {
            put32(f, e.address);
            put32(f, static_cast<uint32_t>(e.data.size()));
            f.insert(f.end(), e.data.begin(), e.data.end());
        }
    }
    // Must be measured before the suffix is appended, since the field excludes it. One target with
    // one 100-byte element gives 11 + 274 + 8 + 100 = 393, in a file of 409 bytes.
    uint32_t image_size = static_cast<uint32_t>(f.size());
    memcpy(f.data() + 6, &image_size, 4);
    put16(f, id.device);
    put16(f, id.product);
    put16(f, id.vendor);
    put16(f, id.bcd_dfu);
    f.push_back('U');
    f.push_back('F');
    f.push_back('D');
    f.push_back(16);
    // The CRC covers everything before it, including the rest of the suffix, so it has to be
    // appended last. Storing the complement is what lets dfuse_parse check the whole file, CRC
    // included, against 0xFFFFFFFF.
    put32(f, ~crc32_calc_buffer(0, f.data(), f.size()));
    return f;
}

DfuParse dfuse_parse(const Bytes& f) {
    DfuParse p;
    p.file_size = f.size();
    // 27 bytes is the header plus the suffix, so the fixed-offset reads below stay within the
    // file.
    if (!is_dfuse(f) || f.size() < 11 + 16) {
        p.error = "not a DfuSe file (no \"DfuSe\" prefix or too short)";
        return p;
    }
    p.version = f[5];
    p.image_size_field = get32(f, 6);
    // The suffix is located from the end of the file, not from the size field, so its values are
    // available even when that field is wrong or the walk fails later.
    const size_t suffix_at = f.size() - 16;
    p.id.device = get16(f, suffix_at);
    p.id.product = get16(f, suffix_at + 2);
    p.id.vendor = get16(f, suffix_at + 4);
    p.id.bcd_dfu = get16(f, suffix_at + 6);
    p.suffix_length = f[suffix_at + 11];
    p.crc_ok = crc32_calc_buffer(0, f.data(), f.size()) == 0xFFFFFFFFu;

    if (p.version != 1)
        p.differences.push_back("bVersion is " + std::to_string(p.version) + ", not 1");
    if (p.image_size_field != f.size() - 16) {
        // Told apart to give a more precise text: for a 409-byte file a field of 409 counted the
        // suffix, while 393 is expected.
        if (p.image_size_field == f.size()) {
            p.differences.push_back("DFUImageSize counts the 16-byte suffix too (" +
                                    std::to_string(p.image_size_field) + ", expected " +
                                    std::to_string(f.size() - 16) + ")");
        } else {
            p.differences.push_back("DFUImageSize is " + std::to_string(p.image_size_field) +
                                    ", expected " + std::to_string(f.size() - 16));
        }
    }
    if (p.suffix_length != 16) {
        p.differences.push_back("suffix bLength is " + std::to_string(p.suffix_length) +
                                ", not 16");
    }
    if (p.id.bcd_dfu != 0x011A)
        p.differences.push_back("bcdDFU is " + hex16(p.id.bcd_dfu) + ", not 0x011A");
    if (p.id.vendor != 0x0483)
        p.differences.push_back("idVendor is " + hex16(p.id.vendor) + ", not 0x0483");
    if (p.id.product != 0xDF11)
        p.differences.push_back("idProduct is " + hex16(p.id.product) + ", not 0xDF11");
    if (p.id.device != 0xFFFF)
        p.differences.push_back("bcdDevice is " + hex16(p.id.device) + ", not 0xFFFF");
    if (!p.crc_ok) p.differences.push_back("suffix CRC does not match the file");

    size_t pos = 11;
    const uint8_t n_targets = f[10];
    if (n_targets == 0) p.differences.push_back("the file declares no targets");
    for (uint8_t t = 0; t < n_targets; t++) {
        // pos never passes suffix_at. On failure the targets completed so far stay in the result,
        // but the one being read is dropped.
        if (pos + 274 > suffix_at) {
            p.error = "target " + std::to_string(t) + " prefix runs into the suffix";
            return p;
        }
        DfuTarget target;
        target.alternate = f[pos + 6];
        // The name ends at its first zero byte, or after 255 bytes if there is none.
        target.name.assign(reinterpret_cast<const char*>(&f[pos + 11]),
                           strnlen(reinterpret_cast<const char*>(&f[pos + 11]), 255));
        uint32_t n = get32(f, pos + 270);
        pos += 274;
        // n comes from the file unchecked, but each round uses at least 8 bytes, so the header
        // test stops an oversized count.
        for (uint32_t e = 0; e < n; e++) {
            if (pos + 8 > suffix_at) {
                p.error = "element " + std::to_string(e) + " of target " + std::to_string(t) +
                          " header runs into the suffix";
                return p;
            }
            DfuElement el;
            el.address = get32(f, pos);
            uint32_t size = get32(f, pos + 4);
            pos += 8;
            // Compared with the room left, not as pos + size, so a huge size cannot overflow the
            // sum. The header test above keeps the subtraction from wrapping.
            if (size > suffix_at - pos) {
                p.error = "element at " + hex32(el.address) + " (" + std::to_string(size) +
                          " bytes) runs past the end of the image";
                return p;
            }
            el.data.assign(f.begin() + static_cast<long>(pos),
                           f.begin() + static_cast<long>(pos + size));
            pos += size;
            // Only noted; the element is kept and the walk goes on. 0x08002000 passes, while
            // 0x08001000 leaves a remainder of 4096.
            if (el.address % 8192 != 0) {
                p.unrepairable.push_back("element at " + hex32(el.address) +
                                         " is not on an 8 KiB page boundary");
            }
            target.elements.push_back(std::move(el));
        }
        p.targets.push_back(std::move(target));
    }
    if (pos != suffix_at) {
        p.differences.push_back(std::to_string(suffix_at - pos) +
                                " bytes between the last element and the suffix");
    }
    // Means only that the walk reached its end: differences and unrepairable may hold entries, and
    // crc_ok may be false.
    p.ok = true;
    return p;
}

}  // namespace t36pack
