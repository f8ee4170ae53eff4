/*
 * Implements the Stream interface on a storage file handle. Reads, writes, position and size pass
 * straight to the storage calls, and the handle holds the only position. Seeking adds clamping to
 * the file's bounds, and deleting or inserting in the middle rebuilds the contents through a
 * temporary file on the card.
 */
#include <toka/core/check.h>
#include <toka/core/string.h>
#include <toolbox/stream/file_stream.h>

#include <cstdlib>

namespace {

struct FileStream {
    // Must stay the first member, as cast() reinterprets a Stream pointer as the whole object.
    Stream base;
    // Kept for fs_delete_and_insert, which creates and removes its scratch file there; not freed
    // here.
    Storage* storage;
    File* file;
};

FileStream* cast(Stream* stream);

void fs_free(Stream* stream) {
    FileStream* s = cast(stream);
    storage_file_free(s->file);
    free(s);
}

bool fs_eof(Stream* stream) { return storage_file_eof(cast(stream)->file); }

void fs_clean(Stream* stream) {
    FileStream* s = cast(stream);
    // Truncation cuts at the current position, so the position has to be 0 to empty the file.
    storage_file_seek(s->file, 0, true);
    storage_file_truncate(s->file);
}

bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* s = cast(stream);
    // Signed 64-bit arithmetic lets a target before the start show up as negative instead of
    // wrapping.
    const int64_t size = static_cast<int64_t>(storage_file_size(s->file));
    int64_t target;
    switch (offset_type) {
        case StreamOffsetFromStart:
            target = offset;
            break;
        case StreamOffsetFromEnd:
            target = size + offset;
            break;
        case StreamOffsetFromCurrent:
            target = static_cast<int64_t>(storage_file_tell(s->file)) + offset;
            break;
        default:
            // An unknown offset type ends like a seek before the start: position 0 and false.
            target = -1;
            break;
    }
    if (target < 0) {
        storage_file_seek(s->file, 0, true);
        return false;
    }
    // Seeking exactly to the end is allowed. In a 10-byte file, +5 from position 8 gives 13, so
    // the position becomes 10 and the result false.
    if (target > size) {
        storage_file_seek(s->file, static_cast<uint32_t>(size), true);
        return false;
    }
    return storage_file_seek(s->file, static_cast<uint32_t>(target), true);
}

size_t fs_tell(Stream* stream) {
    return static_cast<size_t>(storage_file_tell(cast(stream)->file));
}

size_t fs_size(Stream* stream) {
    return static_cast<size_t>(storage_file_size(cast(stream)->file));
}

size_t fs_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(cast(stream)->file, data, size);
}

size_t fs_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(cast(stream)->file, data, size);
}

// Assembles the new contents in a scratch file as head, callback output and tail, then copies them
// back over the original. With "abcdef" at position 2, deleting 3 and inserting "XY" gives "abXYf"
// with the position at 4.
bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                          const void* ctx) {
    FileStream* s = cast(stream);
    bool ok = false;
    TokaString* name = toka_string_alloc();
    storage_get_next_filename(s->storage, "/ext", ".scratch", ".pad", name, 255);
    // The generated name comes without its extension, so ".pad" is added again.
    TokaString* path = toka_string_alloc_printf("/ext/%s.pad", toka_string_get_cstr(name));
    Stream* scratch = file_stream_alloc(s->storage);
    // Runs once; each failure breaks out to the shared cleanup below.
    do {
        if (!file_stream_open(scratch, toka_string_get_cstr(path), FSAM_READ_WRITE,
                              FSOM_CREATE_NEW)) {
            break;
        }
        const size_t position = stream_tell(stream);
        const size_t size = stream_size(stream);
        if (!stream_rewind(stream) || stream_copy(stream, scratch, position) != position) break;
        // Deletion stops at the end of the file: size 10, position 8 and delete_size 5 skip only 2
        // bytes.
        size_t skip = size - position < delete_size ? size - position : delete_size;
        if (!stream_seek(stream, static_cast<int32_t>(position + skip), StreamOffsetFromStart)) {
            break;
        }
        // A null callback means a pure deletion.
        if (write_callback != nullptr && !write_callback(scratch, ctx)) break;
        // Taken before the tail is copied, so the caller ends up right behind the inserted bytes.
        const size_t new_position = stream_tell(scratch);
        const size_t tail = size - position - skip;
        if (stream_copy(stream, scratch, tail) != tail) break;
        const size_t total = stream_size(scratch);
        if (!stream_rewind(scratch) || !stream_rewind(stream)) break;
        if (stream_copy(scratch, stream, total) != total) break;
        // The copy back leaves the position at `total`; cutting there removes the rest of a longer
        // original, so it has to follow the copy.
        if (!storage_file_truncate(s->file)) break;
        ok = stream_seek(stream, static_cast<int32_t>(new_position), StreamOffsetFromStart);
    } while (false);
    // The scratch stream is released before its file is removed, on success and failure alike.
    stream_free(scratch);
    storage_common_remove(s->storage, toka_string_get_cstr(path));
    toka_string_free(path);
    toka_string_free(name);
    return ok;
}

const StreamVTable kFileStreamVTable = {
    fs_free, fs_eof, fs_clean, fs_seek, fs_tell, fs_size, fs_write, fs_read, fs_delete_and_insert,
};

// Only streams made by file_stream_alloc carry this table, so others stop at the check.
FileStream* cast(Stream* stream) {
    toka_check(stream != nullptr && stream->vtable == &kFileStreamVTable);
    return reinterpret_cast<FileStream*>(stream);
}

}  // namespace

Stream* file_stream_alloc(Storage* storage) {
    toka_check(storage != nullptr);
    auto* s = static_cast<FileStream*>(calloc(1, sizeof(FileStream)));
    s->base.vtable = &kFileStreamVTable;
    s->storage = storage;
    s->file = storage_file_alloc(storage);
    return &s->base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode) {
    FileStream* s = cast(stream);
    toka_check(path != nullptr);
    return storage_file_open(s->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) { return storage_file_close(cast(stream)->file); }

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(cast(stream)->file);
}
