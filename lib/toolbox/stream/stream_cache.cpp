/*
 * Holds one block of bytes with a single position shared by reading and writing. A reader fills
 * it, reads until it is at the end and fills it again; a writer writes until fewer bytes are taken
 * than offered, then flushes. The cache does not record whether its bytes came from the stream or
 * still have to go there, so the caller must flush pending writes before a fill or a drop.
 */
#include <toka/core/check.h>
#include <toolbox/stream/stream_cache.h>

#include <cstdlib>
#include <cstring>

namespace {
// With this order of the three values, the subtractions in read and write cannot wrap.
void check_invariant(const StreamCache* cache) {
    toka_check(cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
}
}  // namespace

StreamCache* stream_cache_alloc(void) {
    return static_cast<StreamCache*>(calloc(1, sizeof(StreamCache)));
}

void stream_cache_free(StreamCache* cache) {
    toka_check(cache != nullptr);
    free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    check_invariant(cache);
    return cache->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) { return cache->data_size; }

size_t stream_cache_pos(StreamCache* cache) { return cache->position; }

// Replaces whatever was cached. At the end of the stream it returns 0 and leaves the cache empty.
size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    size_t got = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    cache->data_size = got;
    cache->position = 0;
    return got;
}

// Writes from the start of the block whatever the position is. The cache is emptied even after a
// short write, so false is the caller's one sign of it.
bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    check_invariant(cache);
    size_t size = cache->data_size;
    size_t written = stream_write(stream, cache->data, size);
    stream_cache_drop(cache);
    return written == size;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    check_invariant(cache);
    size_t n = cache->data_size - cache->position;
    if (n > size) n = size;
    memcpy(data, cache->data + cache->position, n);
    cache->position += n;
    return n;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    check_invariant(cache);
    // The limit is the end of the block, not data_size, so writing can extend the cached bytes. At
    // position 1000, 24 of 50 bytes are taken.
    size_t n = STREAM_CACHE_SIZE - cache->position;
    if (n > size) n = size;
    memcpy(cache->data + cache->position, data, n);
    cache->position += n;
    if (cache->data_size < cache->position) cache->data_size = cache->position;
    return n;
}

int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    check_invariant(cache);
    int64_t target = static_cast<int64_t>(cache->position) + offset;
    if (target < 0) target = 0;
    if (target > static_cast<int64_t>(cache->data_size))
        target = static_cast<int64_t>(cache->data_size);
    // The caller can apply the rest to the stream itself: at position 10 of 100 bytes, an offset
    // of 200 moves 90.
    int32_t moved = static_cast<int32_t>(target - static_cast<int64_t>(cache->position));
    cache->position = static_cast<size_t>(target);
    return moved;
}
