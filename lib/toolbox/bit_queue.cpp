/*
 * Hands out a byte buffer as bit fields of varying width; init binds the caller's buffer, which
 * must outlive the reads, and each read moves the shared position on.
 */
#include <toka/core/check.h>
#include <toolbox/bit_queue.h>

void bit_queue_init(BitQ* q, const uint8_t* buffer, size_t size_bits) {
    toka_check(q != nullptr && (buffer != nullptr || size_bits == 0));
    q->buffer = buffer;
    q->size_bits = size_bits;
    // Rounds up: 9 bits need (9 + 7) / 8 = 2 bytes.
    q->size_bytes = (size_bits + 7) / 8;
    q->byte_pos = 0;
    q->bit_pos = 0;
    q->bit_pos_total = 0;
}

uint32_t bit_queue_read(BitQ* q, uint8_t width) {
    toka_check(q != nullptr && width <= 32);
    uint32_t result = 0;
    uint8_t remaining = width;
    while (remaining > 0 && q->bit_pos_total < q->size_bits) {
        uint8_t take = static_cast<uint8_t>(8 - q->bit_pos);
        if (take > remaining) take = remaining;
        uint32_t byte = q->buffer[q->byte_pos];
        // With byte 0xB4, bit_pos 2 and take 3 the shift is 3: 0xB4 >> 3 is 0x16, and masking with
        // 7 gives 6.
        uint32_t bits = (byte >> (8 - q->bit_pos - take)) & ((1u << take) - 1u);
        result = (take == 32 ? 0 : result << take) | bits;
        q->bit_pos = static_cast<uint8_t>(q->bit_pos + take);
        q->bit_pos_total += take;
        remaining = static_cast<uint8_t>(remaining - take);
        if (q->bit_pos == 8) {
            q->bit_pos = 0;
            q->byte_pos++;
        }
    }
    return result;
}

bool bit_queue_end(const BitQ* q) {
    toka_check(q != nullptr);
    return q->bit_pos_total >= q->size_bits;
}
