// Block run-length decoder: an opcode with the top bit set is followed by
// (opcode & 0x7F) literal blocks; otherwise one block follows that is
// written (opcode & 0x7F) times.
#pragma once

#include <cstddef>
#include <cstdint>

// False when a run would overflow `dest` or needs bytes beyond `src_len`.
bool rle_decompress(const uint8_t* src, size_t src_len, uint8_t* dest, size_t dest_len,
                    size_t blk_size, size_t* result_len);
