/*
 * Keeps a stream's bytes in one heap block that grows as they are written. Callers hold a pointer
 * to the embedded base, and cast() checks its table before turning it back into the whole struct.
 * Writes and insertions go through reserve() before they touch the block. The position stays
 * between 0 and size, which is what lets reads and insertions subtract the two without wrapping.
 */
#include <toka/core/check.h>
#include <toolbox/stream/memory_stream.h>

#include <cstdlib>
#include <cstring>

namespace {

struct MemoryStream {
    // Must stay the first member: cast() reinterprets a pointer to it as a pointer to the whole
    // struct.
    Stream base;
    uint8_t* data;
    size_t size;
    size_t capacity;
    size_t position;
};

MemoryStream* cast(Stream* stream);

void reserve(MemoryStream* s, size_t needed) {
    if (needed <= s->capacity) return;
    // Starting from at least 64 keeps the half step above zero, so the loop ends. A first request
    // for 200 bytes goes 64, 96, 144, 216.
    size_t capacity = s->capacity < 64 ? 64 : s->capacity;
    while (capacity < needed) capacity += capacity / 2;
    s->data = static_cast<uint8_t*>(realloc(s->data, capacity));
    toka_check(s->data != nullptr);
    s->capacity = capacity;
}

void ms_free(Stream* stream) {
    MemoryStream* s = cast(stream);
    free(s->data);
    free(s);
}

bool ms_eof(Stream* stream) {
    MemoryStream* s = cast(stream);
    return s->position >= s->size;
}

// Keeps the block and its capacity, so later writes reuse the memory.
void ms_clean(Stream* stream) {
    MemoryStream* s = cast(stream);
    s->size = 0;
    s->position = 0;
}

bool ms_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    MemoryStream* s = cast(stream);
    int64_t target;
    switch (offset_type) {
        case StreamOffsetFromStart:
            target = offset;
            break;
        case StreamOffsetFromEnd:
            target = static_cast<int64_t>(s->size) + offset;
            break;
        case StreamOffsetFromCurrent:
            target = static_cast<int64_t>(s->position) + offset;
            break;
        default:
            target = -1;
            break;
    }
    // An out-of-range target still moves the position, to the nearer end, and returns false. With
    // size 10 and position 4, an offset of 8 from the current position gives 12, so the position
    // becomes 10. A target equal to size succeeds.
    if (target < 0) {
        s->position = 0;
        return false;
    }
    if (target > static_cast<int64_t>(s->size)) {
        s->position = s->size;
        return false;
    }
    s->position = static_cast<size_t>(target);
    return true;
}

size_t ms_tell(Stream* stream) { return cast(stream)->position; }

size_t ms_size(Stream* stream) { return cast(stream)->size; }

size_t ms_write(Stream* stream, const uint8_t* data, size_t size) {
    MemoryStream* s = cast(stream);
    if (size == 0) return 0;
    reserve(s, s->position + size);
    memcpy(s->data + s->position, data, size);
    s->position += size;
    // Overwriting inside the stream leaves size alone. With size 10, writing 5 bytes at 8 ends at
    // 13 and makes size 13.
    if (s->size < s->position) s->size = s->position;
    return size;
}

size_t ms_read(Stream* stream, uint8_t* data, size_t size) {
    MemoryStream* s = cast(stream);
    size_t n = s->size - s->position;
    if (n > size) n = size;
    if (n > 0) memcpy(data, s->data + s->position, n);
    s->position += n;
    return n;
}

bool ms_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                          const void* ctx) {
    MemoryStream* s = cast(stream);
    size_t after = s->size - s->position;
    size_t skip = delete_size < after ? delete_size : after;
    // The callback fills a separate stream, so when it returns false this one is still unchanged.
    Stream* inserted = memory_stream_alloc();
    bool ok = write_callback == nullptr || write_callback(inserted, ctx);
    if (ok) {
        MemoryStream* ins = cast(inserted);
        size_t tail = after - skip;
        reserve(s, s->position + ins->size + tail);
        // The tail moves before the new bytes go in, since they could overwrite it, and the two
        // ranges may overlap. With 10 bytes, position 2, 3 deleted and 5 inserted, the 5-byte tail
        // moves from 5 to 7 and size becomes 12.
        memmove(s->data + s->position + ins->size, s->data + s->position + skip, tail);
        if (ins->size > 0) memcpy(s->data + s->position, ins->data, ins->size);
        s->position += ins->size;
        s->size = s->position + tail;
    }
    stream_free(inserted);
    return ok;
}

const StreamVTable kMemoryStreamVTable = {
    ms_free, ms_eof, ms_clean, ms_seek, ms_tell, ms_size, ms_write, ms_read, ms_delete_and_insert,
};

MemoryStream* cast(Stream* stream) {
    // The table's address marks the kind of stream; a stream with another table stops here.
    toka_check(stream != nullptr && stream->vtable == &kMemoryStreamVTable);
    return reinterpret_cast<MemoryStream*>(stream);
}

}  // namespace

Stream* memory_stream_alloc(void) {
    auto* s = static_cast<MemoryStream*>(calloc(1, sizeof(MemoryStream)));
    s->base.vtable = &kMemoryStreamVTable;
    return &s->base;
}

Stream* memory_stream_alloc_from(const void* data, size_t size) {
    Stream* stream = memory_stream_alloc();
    if (size > 0) {
        toka_check(data != nullptr);
        stream_write(stream, static_cast<const uint8_t*>(data), size);
    }
    // Writing left the position at the end.
    stream_rewind(stream);
    return stream;
}

// The result is null as long as no byte has been stored.
const uint8_t* memory_stream_get_data(Stream* stream, size_t* size) {
    MemoryStream* s = cast(stream);
    if (size != nullptr) *size = s->size;
    return s->data;
}
