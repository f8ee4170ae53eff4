/*
 * Puts one cache in front of a file stream and uses it either for read-ahead or for bytes waiting
 * to be written. The logical position is therefore derived from the file's position, the cache
 * position and the current mode. Before an operation goes to the file directly, the cache is
 * settled: pending bytes are written or unread ones given back, so that the file stands at the
 * logical position. Callers reach this through the Stream function table.
 */
#include <toka/core/check.h>
#include <toolbox/stream/buffered_file_stream.h>
#include <toolbox/stream/file_stream.h>
#include <toolbox/stream/stream_cache.h>

#include <cstdlib>

namespace {

struct BufferedFileStream {
    // Must stay the first member: cast() turns a Stream pointer into the whole object.
    Stream base;
    Stream* file_stream;
    StreamCache* cache;
    // True: the cached bytes are unwritten and begin at the file's position. False: they were read
    // from the file and end at its position.
    bool sync_pending;
};

BufferedFileStream* cast(Stream* stream);

// Writes the pending bytes and leaves the file at the logical position.
bool write_out(BufferedFileStream* s) {
    if (!s->sync_pending) return true;
    const size_t size = stream_cache_size(s->cache);
    const size_t position = stream_cache_pos(s->cache);
    s->sync_pending = false;
    if (!stream_cache_flush(s->cache, s->file_stream)) return false;
    // The flush leaves the file behind the last cached byte, but a seek may have moved back among
    // them: with 10 bytes and position 4 the file steps back 6.
    if (position < size) {
        return stream_seek(s->file_stream, -static_cast<int32_t>(size - position),
                           StreamOffsetFromCurrent);
    }
    return true;
}

// Gives back unread read-ahead: the file moves back to the logical position.
bool give_back(BufferedFileStream* s) {
    if (s->sync_pending) return true;
    // Taken before the drop, which forgets both numbers. With 100 bytes cached and 30 consumed,
    // the file moves back 70.
    const size_t unread = stream_cache_size(s->cache) - stream_cache_pos(s->cache);
    stream_cache_drop(s->cache);
    if (unread == 0) return true;
    return stream_seek(s->file_stream, -static_cast<int32_t>(unread), StreamOffsetFromCurrent);
}

bool settle(BufferedFileStream* s) { return s->sync_pending ? write_out(s) : give_back(s); }

void bfs_free(Stream* stream) {
    BufferedFileStream* s = cast(stream);
    // Pending bytes go out while the file stream still exists; call close or sync first when the
    // result matters.
    write_out(s);
    stream_free(s->file_stream);
    stream_cache_free(s->cache);
    free(s);
}

size_t bfs_tell(Stream* stream) {
    BufferedFileStream* s = cast(stream);
    size_t file_position = stream_tell(s->file_stream);
    // With the file at 100 and cache position 5, pending bytes give 105; 20 bytes of read-ahead
    // give 100 - 20 + 5 = 85.
    if (s->sync_pending) return file_position + stream_cache_pos(s->cache);
    return file_position - stream_cache_size(s->cache) + stream_cache_pos(s->cache);
}

size_t bfs_size(Stream* stream) {
    BufferedFileStream* s = cast(stream);
    size_t size = stream_size(s->file_stream);
    if (s->sync_pending) {
        // Pending bytes may reach past the end of the file: 10 bytes at position 95 of a 100-byte
        // file make the size 105.
        size_t end = stream_tell(s->file_stream) + stream_cache_size(s->cache);
        if (end > size) size = end;
    }
    return size;
}

bool bfs_eof(Stream* stream) { return bfs_tell(stream) >= bfs_size(stream); }

void bfs_clean(Stream* stream) {
    BufferedFileStream* s = cast(stream);
    // Pending bytes are discarded, not written, since the file is about to be emptied.
    stream_cache_drop(s->cache);
    s->sync_pending = false;
    stream_clean(s->file_stream);
}

bool bfs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* s = cast(stream);
    if (offset_type == StreamOffsetFromCurrent) {
        // A relative seek uses up what the cache can cover. If 20 is asked and 5 fits, settling
        // puts the file at the moved position and the remaining 15 are applied there.
        int32_t moved = stream_cache_seek(s->cache, offset);
        if (moved == offset) return true;
        offset -= moved;
    }
    if (!settle(s)) return false;
    return stream_seek(s->file_stream, offset, offset_type);
}

size_t bfs_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* s = cast(stream);
    size_t done = 0;
    while (done < size) {
        done += stream_cache_read(s->cache, data + done, size - done);
        if (done == size) break;
        // Must precede the fill, which reuses the cache and reads from the file's position.
        if (!write_out(s)) break;
        if (stream_cache_fill(s->cache, s->file_stream) == 0) break;
    }
    return done;
}

size_t bfs_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* s = cast(stream);
    // Read-ahead has moved the file past the logical position; without stepping back, the new
    // bytes would land too far on.
    if (!s->sync_pending && stream_cache_size(s->cache) > 0 && !give_back(s)) return 0;
    size_t done = 0;
    while (done < size) {
        size_t n = stream_cache_write(s->cache, data + done, size - done);
        if (n > 0) s->sync_pending = true;
        done += n;
        if (done == size) break;
        if (!write_out(s)) break;
    }
    return done;
}

bool bfs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                           const void* ctx) {
    BufferedFileStream* s = cast(stream);
    // The file stream edits at its own position, so that has to equal the logical one first.
    if (!settle(s)) return false;
    return stream_delete_and_insert(s->file_stream, delete_size, write_callback, ctx);
}

const StreamVTable kBufferedFileStreamVTable = {
    bfs_free,  bfs_eof,  bfs_clean,
    bfs_seek,  bfs_tell, bfs_size,
    bfs_write, bfs_read, bfs_delete_and_insert,
};

// The table's address serves as the type tag, so a stream of another kind stops at the check.
// Defined after the table because it needs that address.
BufferedFileStream* cast(Stream* stream) {
    toka_check(stream != nullptr && stream->vtable == &kBufferedFileStreamVTable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

}  // namespace

Stream* buffered_file_stream_alloc(Storage* storage) {
    auto* s = static_cast<BufferedFileStream*>(calloc(1, sizeof(BufferedFileStream)));
    s->base.vtable = &kBufferedFileStreamVTable;
    s->file_stream = file_stream_alloc(storage);
    s->cache = stream_cache_alloc();
    s->sync_pending = false;
    return &s->base;
}

bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                               FS_OpenMode open_mode) {
    BufferedFileStream* s = cast(stream);
    stream_cache_drop(s->cache);
    s->sync_pending = false;
    return file_stream_open(s->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* s = cast(stream);
    // Kept apart from the close so that a failure here does not skip closing the file.
    bool settled = settle(s);
    stream_cache_drop(s->cache);
    bool closed = file_stream_close(s->file_stream);
    return settled && closed;
}

bool buffered_file_stream_sync(Stream* stream) { return write_out(cast(stream)); }
