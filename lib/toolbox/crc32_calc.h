// CRC-32 (reflected polynomial 0xEDB88320, the common zip/PNG CRC) of
// buffers and of whole open files.
#pragma once

#include <storage/storage.h>

#include <cstddef>
#include <cstdint>

typedef void (*Crc32ProgressCallback)(uint8_t progress, void* context);

// Continues `crc` (0 to start) over `size` bytes.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

// CRC of an open file from its start, taken in 512-byte chunks (read 8 KiB
// at a time); reports the percentage read after every whole 512 bytes when
// `progress_cb` is set.
uint32_t crc32_calc_file(File* file, Crc32ProgressCallback progress_cb, void* context);
