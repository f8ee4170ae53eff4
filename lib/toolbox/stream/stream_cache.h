// A 1024-byte block cache between a stream and its reader or writer.
#pragma once

#include <toolbox/stream/stream.h>

#define STREAM_CACHE_SIZE 1024

typedef struct {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size;
    size_t position;
} StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
void stream_cache_drop(StreamCache* cache);
bool stream_cache_at_end(StreamCache* cache);
size_t stream_cache_size(StreamCache* cache);
size_t stream_cache_pos(StreamCache* cache);
// Reads up to 1024 bytes of `stream` into the cache (position 0).
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
// Writes the cached bytes to `stream` and empties the cache.
bool stream_cache_flush(StreamCache* cache, Stream* stream);
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the position by `offset`, clamped to the cached bytes; returns the
// distance moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);
