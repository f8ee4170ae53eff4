// The firmware's CRC-32 (reflected polynomial 0xEDB88320, the complement
// before and after) computed sixteen bytes a step through sliced tables: the
// same value as the firmware's 4-bit table loop, several times faster on the
// host. The board's wrapper uses it in place of that loop; what the loop
// costs on the device is charged all the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::costs {

namespace crc32_detail {

using Tables = std::array<std::array<uint32_t, 256>, 16>;

// tables[0][b] is the register update for byte b; tables[k][b] the update
// for byte b followed by k zero bytes.
constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int k = 0; k < 8; k++) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][b] = c;
    }
    for (size_t k = 1; k < t.size(); k++) {
        for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
    return t;
}

inline constexpr Tables kTables = make_tables();

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace crc32_detail

// Continues `crc` (0 to start) over `size` bytes, as crc32_calc_buffer does.
inline uint32_t crc32_sliced(uint32_t crc, const void* buffer, size_t size) {
    using crc32_detail::kTables;
    using crc32_detail::load_le32;
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t c = ~crc;
    while (size >= 16) {
        const uint32_t a = load_le32(p) ^ c;
        const uint32_t b = load_le32(p + 4);
        const uint32_t d = load_le32(p + 8);
        const uint32_t e = load_le32(p + 12);
        c = kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^
            kTables[12][a >> 24] ^ kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^
            kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^ kTables[7][d & 0xFF] ^
            kTables[6][(d >> 8) & 0xFF] ^ kTables[5][(d >> 16) & 0xFF] ^ kTables[4][d >> 24] ^
            kTables[3][e & 0xFF] ^ kTables[2][(e >> 8) & 0xFF] ^ kTables[1][(e >> 16) & 0xFF] ^
            kTables[0][e >> 24];
        p += 16;
        size -= 16;
    }
    while (size-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return ~c;
}

}  // namespace sim::costs
