// Stream over a file on the card.
#pragma once

#include <storage/storage.h>
#include <toolbox/stream/stream.h>

Stream* file_stream_alloc(Storage* storage);
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);
// Error of the last storage call on the stream's file.
FS_Error file_stream_get_error(Stream* stream);
