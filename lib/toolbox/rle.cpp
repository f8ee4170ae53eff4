/*
 * Expands opcode-led runs of fixed-size blocks in one pass, checking each run against both buffers
 * before copying. With blk_size 2, 02 AA BB 81 CC DD becomes AA BB AA BB CC DD and *result_len is
 * 6.
 */
#include <toka/core/check.h>
#include <toolbox/rle.h>

#include <cstring>

bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len,
                    size_t blk_size, size_t* result_len) {
    toka_check(blk_size > 0 && result_len != nullptr);
    toka_check((src != nullptr || src_len == 0) && (dest != nullptr || dest_len == 0));
    size_t in = 0, out = 0;
    while (in < src_len) {
        uint8_t opcode = src[in++];
        size_t count = opcode & 0x7F;
        if (opcode & 0x80) {
            size_t bytes = count * blk_size;
            // `in` and `out` never pass their lengths, so these differences cannot wrap.
            if (bytes > src_len - in || bytes > dest_len - out) return false;
            memcpy(dest + out, src + in, bytes);
            in += bytes;
            out += bytes;
        } else {
            // The block is stored once whatever the count, so a zero count still consumes it.
            if (blk_size > src_len - in || count * blk_size > dest_len - out) return false;
            for (size_t i = 0; i < count; i++) {
                memcpy(dest + out, src + in, blk_size);
                out += blk_size;
            }
            in += blk_size;
        }
    }
    *result_len = out;
    return true;
}
