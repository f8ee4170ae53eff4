// Compressed stream decoder: a readable, forward-seekable stream of the
// decompressed bytes of a heatshrink or gzip source.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

// Fills `buffer` with up to `size` compressed bytes: the count, 0 at the end
// of the input, negative on error.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

// `config` is a CompressConfigHeatshrink for heatshrink (ignored for gzip).
// Null when the decoder cannot be set up (bad heatshrink parameters, or
// inflate refusing to start).
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config,
                                                     CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
// Heatshrink delivers exactly `data_out_size` bytes or fails; gzip may
// deliver fewer at the end of the stream. -1 on error.
int32_t compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* data_out,
                                     size_t data_out_size);
// Forward only, to an absolute decompressed position.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
// Back to decompressed position 0; the caller repositions the source.
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);
