// Stream: an abstract byte stream (a table of nine operations) with
// generic operations built on it.
#pragma once

#include <toka/core/string.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

typedef struct Stream Stream;

// Writes the bytes that stream_delete_and_insert inserts.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* ctx);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
// Empties the stream.
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the current position by what the callback
// writes (null: nothing); the stream ends up just after the inserted bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback,
                              const void* ctx);

bool stream_rewind(Stream* stream);
// The next line without CR bytes; it ends with "\n" unless it is the last
// line of a stream without a final line feed. False when nothing was read.
bool stream_read_line(Stream* stream, TokaString* result);
// Positions the stream on the next (or previous) byte equal to `c`; the byte
// at the current position is never found. On failure the position is kept.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);
// Copies in 512-byte chunks; returns the bytes of completed chunks.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);
