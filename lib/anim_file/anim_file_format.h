// The animation file's wire layout, shared by the decoder and the encoder.
// Every number is little-endian and unaligned.
#pragma once

#include <cstddef>
#include <cstdint>

#define ANIM_FILE_SIGNATURE "bicycle1"

#pragma pack(push, 1)
typedef struct {
    char signature[8];
    uint8_t flags;
    uint8_t width;
    uint8_t height;
    uint8_t color_format;
    uint16_t max_mask_length;   // bits
    uint16_t max_pixel_length;  // bytes, compressed frames only
    uint8_t fps;
    uint8_t reserved;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t frame_count;
} AnimFileHeader;

// Followed by the zero-terminated name.
typedef struct {
    uint32_t start;
    uint32_t end;  // inclusive
    uint32_t frame_offs;
} AnimFileSection;

typedef struct {
    uint8_t joint_encoding;  // high nibble mask, low nibble pixel encoding
    uint16_t mask_length;    // bits
    uint16_t pixel_length;   // bytes
} AnimFileFrameHeader;
#pragma pack(pop)

static_assert(sizeof(AnimFileHeader) == 34);
static_assert(sizeof(AnimFileSection) == 12);
static_assert(sizeof(AnimFileFrameHeader) == 5);

typedef enum : uint8_t {
    AnimFileFlagMAX = 1,
} AnimFileFlag;

typedef enum : uint8_t {
    AnimFileColorFormatBgr888 = 0,
    AnimFileColorFormatGray4 = 1,
    AnimFileColorFormatBgra8888 = 2,
    AnimFileColorFormatMAX = 3,
} AnimFileColorFormat;

typedef enum : uint8_t {
    AnimFilePixelEncodingRaw = 0,
    AnimFilePixelEncodingRle = 1,
    AnimFilePixelEncodingQoiLike = 2,
    AnimFilePixelEncodingMAX = 3,
} AnimFilePixelEncoding;

typedef enum : uint8_t {
    AnimFileMaskEncodingFullyBlack = 0,
    AnimFileMaskEncodingFullyWhite = 1,
    AnimFileMaskEncodingRleFirstBlack = 2,
    AnimFileMaskEncodingRleFirstWhite = 3,
    AnimFileMaskEncodingBitmap = 4,
    AnimFileMaskEncodingMAX = 5,
} AnimFileMaskEncoding;

// Run-length pixel blocks: bytes per block for each colour format.
constexpr size_t anim_file_rle_block_size(uint8_t color_format) {
    return color_format == AnimFileColorFormatBgr888  ? 3
           : color_format == AnimFileColorFormatGray4 ? 1
                                                      : 4;
}

constexpr uint32_t anim_file_qoi_hash(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return (r * 3u + g * 5u + b * 7u + a * 11u) % 64u;
}
