/*
 * Passes the basic operations on to the stream's own table after a null check, and builds line
 * reading, character search and copying on top of them. Those use just seek, tell, read and write,
 * so they work with any table. Line reading and searching take in more bytes than they need and
 * then seek back to the exact place, so the stream must support backward seeks.
 */
#include <toka/core/check.h>
#include <toolbox/stream/stream.h>

#include <cstdlib>

namespace {
constexpr size_t kScanChunk = 32;
constexpr size_t kCopyChunk = 512;
}  // namespace

void stream_free(Stream* stream) {
    toka_check(stream != nullptr);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    toka_check(stream != nullptr);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    toka_check(stream != nullptr);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    toka_check(stream != nullptr);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    toka_check(stream != nullptr);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    toka_check(stream != nullptr);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    toka_check(stream != nullptr);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    toka_check(stream != nullptr);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* ctx) {
    toka_check(stream != nullptr);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, ctx);
}

bool stream_rewind(Stream* stream) { return stream_seek(stream, 0, StreamOffsetFromStart); }

bool stream_read_line(Stream* stream, TokaString* result) {
    toka_check(stream != nullptr && result != nullptr);
    toka_string_reset(result);
    uint8_t chunk[kScanChunk];
    for (;;) {
        size_t got = stream_read(stream, chunk, sizeof(chunk));
        if (got == 0) break;
        for (size_t i = 0; i < got; i++) {
            // Dropped anywhere in the line, not just before a line feed.
            if (chunk[i] == '\r') continue;
            if (chunk[i] == '\n') {
                // The chunk may already hold the start of the next line, so the position goes back
                // over the bytes after the line feed. With 32 bytes read and the line feed at
                // index 9, back is -22 and the next read starts at index 10.
                int32_t back = -static_cast<int32_t>(got - i - 1);
                if (stream_seek(stream, back, StreamOffsetFromCurrent)) {
                    toka_string_push_back(result, '\n');
                }
                return !toka_string_empty(result);
            }
            toka_string_push_back(result, static_cast<char>(chunk[i]));
        }
    }
    // Reached when a read gives nothing: the text so far is a last line without a line feed, or
    // empty at the end of the stream.
    return !toka_string_empty(result);
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    toka_check(stream != nullptr);
    const size_t origin = stream_tell(stream);
    uint8_t chunk[kScanChunk];
    if (direction == StreamDirectionForward) {
        // Stepping over the current byte keeps it out of the search and lets repeated calls go
        // from match to match. At the end of the stream the step fails and the search ends at
        // once.
        if (stream_seek(stream, 1, StreamOffsetFromCurrent)) {
            for (;;) {
                size_t got = stream_read(stream, chunk, sizeof(chunk));
                for (size_t i = 0; i < got; i++) {
                    if (chunk[i] == static_cast<uint8_t>(c)) {
                        // Goes back over the match as well, so the stream stands on it: with 32
                        // bytes read and a match at index 9, back is -23.
                        int32_t back = -static_cast<int32_t>(got - i);
                        if (stream_seek(stream, back, StreamOffsetFromCurrent)) return true;
                        goto restore;
                    }
                }
                // A short read counts as the end of the stream.
                if (got < sizeof(chunk)) break;
            }
        }
    } else {
        // Walks back in windows that end just before the previous one, the first ending before the
        // origin. From position 70 they cover 38 to 69, 6 to 37 and 0 to 5.
        size_t end = origin;
        while (end > 0) {
            size_t start = end > kScanChunk ? end - kScanChunk : 0;
            toka_check(stream_seek(stream, static_cast<int32_t>(start), StreamOffsetFromStart));
            size_t got = stream_read(stream, chunk, end - start);
            // Scanning from the window's last byte makes the match nearest to the origin win.
            for (size_t i = got; i-- > 0;) {
                if (chunk[i] == static_cast<uint8_t>(c)) {
                    toka_check(stream_seek(stream, static_cast<int32_t>(start + i),
                                           StreamOffsetFromStart));
                    return true;
                }
            }
            end = start;
        }
    }
restore:
    // Every failed search comes through here, since the reads have moved the position.
    stream_seek(stream, static_cast<int32_t>(origin), StreamOffsetFromStart);
    return false;
}

size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
    toka_check(stream_from != nullptr && stream_to != nullptr);
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
    size_t copied = 0;
    // Asking for 1200 bytes takes chunks of 512, 512 and 176. If the source holds just 600, the
    // second read falls short and the result is 512, although the source may have moved further.
    while (copied < size) {
        size_t chunk = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        if (stream_read(stream_from, buffer, chunk) != chunk) break;
        if (stream_write(stream_to, buffer, chunk) != chunk) break;
        copied += chunk;
    }
    free(buffer);
    return copied;
}
