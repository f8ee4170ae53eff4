// Stream over a growable buffer on the heap.
#pragma once

#include <toolbox/stream/stream.h>

Stream* memory_stream_alloc(void);
// A stream holding a copy of `size` bytes, positioned at 0.
Stream* memory_stream_alloc_from(const void* data, size_t size);
// The stream's bytes (valid until the next change); *size receives the count.
const uint8_t* memory_stream_get_data(Stream* stream, size_t* size);
