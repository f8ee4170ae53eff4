// File stream with a 1024-byte cache in front, so that small reads and
// writes do not each become a storage request.
#pragma once

#include <storage/storage.h>
#include <toolbox/stream/stream.h>

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                               FS_OpenMode open_mode);
// Writes pending bytes or gives back read-ahead, then closes the file.
bool buffered_file_stream_close(Stream* stream);
// Writes pending bytes, if any.
bool buffered_file_stream_sync(Stream* stream);
