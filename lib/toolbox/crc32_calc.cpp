/*
 * Computes the CRC four bits at a time from a 16-entry table built at compile time, so each input
 * byte costs two table lookups.
 */
#include <toolbox/crc32_calc.h>

namespace {

// One entry per 4-bit value: the register update for those four bits.
constexpr uint32_t make_entry(uint32_t nibble) {
    uint32_t c = nibble;
    for (int k = 0; k < 4; k++) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    return c;
}

constexpr uint32_t kTable[16] = {
    make_entry(0),  make_entry(1),  make_entry(2),  make_entry(3),  make_entry(4),  make_entry(5),
    make_entry(6),  make_entry(7),  make_entry(8),  make_entry(9),  make_entry(10), make_entry(11),
    make_entry(12), make_entry(13), make_entry(14), make_entry(15),
};
static_assert(kTable[8] == 0xEDB88320u, "table entry of the top nibble bit is the polynomial");

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    // Inverting here and again on return lets calls chain: the result for one piece, passed as
    // `crc`, continues over the next as if both were one buffer.
    uint32_t c = ~crc;
    for (size_t i = 0; i < size; i++) {
        c ^= p[i];
        c = (c >> 4) ^ kTable[c & 0x0F];
        c = (c >> 4) ^ kTable[c & 0x0F];
    }
    return ~c;
}
