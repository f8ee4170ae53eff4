// The gzip path of the stream decoder.
#include <toolbox/compress.h>

#include <algorithm>
#include <cstring>

#include "fuzz_common.h"

namespace {
// Feeds the input to the gzip stream decoder through a read callback that hands out bytes until
// none are left, then returns 0. Output is drawn in up to 64 reads of varying size.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
int32_t read_cb(void* ctx, uint8_t* buffer, size_t size) {
    auto* s = static_cast<Source*>(ctx);
    size_t n = std::min(size, s->size - s->pos);
    memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    host_core_set_log_level(TokaLogLevelNone);

    Source src{data, size, 0};
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, read_cb, &src);
    if (d == nullptr) return 0;
    uint8_t out[700];
    for (int i = 0; i < 64; i++) {
        // Sizes run 1, 98, 195 and so on, wrapping to stay within 1 to 700, so out is never
        // overrun.
        if (compress_stream_decoder_read(d, out, 1 + (i * 97) % sizeof(out)) < 0) break;
    }
    compress_stream_decoder_free(d);
    return 0;
}
