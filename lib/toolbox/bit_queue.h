// Bit reader over a byte buffer, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    const uint8_t* buffer;
    size_t size_bytes;
    size_t size_bits;
    size_t byte_pos;
    uint8_t bit_pos;
    size_t bit_pos_total;
} BitQ;

void bit_queue_init(BitQ* bit_queue, const uint8_t* buffer, size_t size_bits);
// Up to 32 bits, right-aligned; fewer when the end is reached.
uint32_t bit_queue_read(BitQ* bit_queue, uint8_t width);
bool bit_queue_end(const BitQ* bit_queue);
