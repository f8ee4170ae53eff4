/*
 * Pulls compressed bytes from a caller's read callback and hands out decompressed bytes, for
 * heatshrink and gzip streams. The alloc function picks a table of operations by type, and the
 * other public functions check their arguments and dispatch through it. Both decoders run forward
 * only: a seek decompresses and discards, and going back takes a reset along with a rewind of the
 * source by the caller. The callback returns a byte count, 0 at the end of the input or a negative
 * value on failure.
 */
#include <heatshrink/heatshrink_decoder.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toolbox/compress.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#define TAG "Compress"

namespace {

constexpr size_t kGzipInputSize = 8192;
constexpr size_t kGzipSeekChunk = 1024;
constexpr int kGzipWindowBits = 31;  // 15-bit window, gzip wrapper required

// The two tables below are filled by position, so the order of these members is binding.
struct CompressStreamDecoderOps {
    void (*free)(CompressStreamDecoder* decoder);
    int32_t (*read)(CompressStreamDecoder* decoder, uint8_t* data_out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
};

}  // namespace

struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    union {
        struct {
            HeatshrinkDecoder* decoder;
            size_t stream_position;
            bool input_ended;
        } heatshrink;
        struct {
            z_stream zs;
            bool is_eof;
            bool stream_end;
            bool ready;  // inflate is initialised
        } gzip;
    };
    size_t decode_buffer_size;
    // Used by heatshrink alone: the count of bytes waiting at the front of decode_buffer. For gzip
    // the z_stream tracks its own place in the buffer.
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

// ---- heatshrink ----

void hs_free(CompressStreamDecoder* d) { heatshrink_decoder_free(d->heatshrink.decoder); }

// All or nothing: returns size, or -1 if the input ends or fails first. On -1 the position stays
// put, though some output may already have been written and consumed. Polling comes before
// feeding, so output held back from an earlier call goes out first.
int32_t hs_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    size_t produced = 0;
    bool sunk_last = false;
    for (;;) {
        size_t polled = 0;
        if (heatshrink_decoder_poll(d->heatshrink.decoder, out + produced, size - produced,
                                    &polled) == HeatshrinkPollError) {
            return -1;
        }
        produced += polled;
        if (produced == size) break;
        // The end is declared only if the previous pass fed the decoder nothing, because input
        // sunk just before may still yield output on a later poll.
        if (polled == 0 && !sunk_last && d->heatshrink.input_ended &&
            d->decode_buffer_position == 0) {
            return -1;  // the input is over and bytes are still missing
        }
        if (!d->heatshrink.input_ended && d->decode_buffer_position < d->decode_buffer_size) {
            int32_t got = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                                     d->decode_buffer_size - d->decode_buffer_position);
            if (got < 0) return -1;
            if (got == 0) {
                d->heatshrink.input_ended = true;
            } else {
                d->decode_buffer_position += static_cast<size_t>(got);
            }
        }
        sunk_last = false;
        // The decoder may take only part of the input. The rest moves to the front, leaving the
        // tail free for the next read; when nothing is taken, polling has to make room first.
        while (d->decode_buffer_position > 0) {
            size_t taken = 0;
            HeatshrinkSinkResult r = heatshrink_decoder_sink(
                d->heatshrink.decoder, d->decode_buffer, d->decode_buffer_position, &taken);
            if (r == HeatshrinkSinkError) return -1;
            if (taken == 0) break;
            memmove(d->decode_buffer, d->decode_buffer + taken, d->decode_buffer_position - taken);
            d->decode_buffer_position -= taken;
            sunk_last = true;
        }
    }
    d->heatshrink.stream_position += size;
    return static_cast<int32_t>(size);
}

// A position behind the current one trips the check, so reset first. Each chunk must arrive whole,
// since hs_read gives no short counts.
bool hs_seek(CompressStreamDecoder* d, size_t position) {
    toka_check(position >= d->heatshrink.stream_position);
    if (position == d->heatshrink.stream_position) return true;
    auto* scratch = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    bool ok = true;
    while (d->heatshrink.stream_position < position) {
        size_t chunk = position - d->heatshrink.stream_position;
        if (chunk > d->decode_buffer_size) chunk = d->decode_buffer_size;
        if (hs_read(d, scratch, chunk) != static_cast<int32_t>(chunk)) {
            ok = false;
            break;
        }
    }
    free(scratch);
    return ok;
}

size_t hs_tell(CompressStreamDecoder* d) { return d->heatshrink.stream_position; }

// Rewinds the decoder only. The caller's source must be back at its start before the next read.
bool hs_reset(CompressStreamDecoder* d) {
    heatshrink_decoder_reset(d->heatshrink.decoder);
    d->decode_buffer_position = 0;
    d->heatshrink.stream_position = 0;
    d->heatshrink.input_ended = false;
    return true;
}

const CompressStreamDecoderOps kHeatshrinkOps = {hs_free, hs_read, hs_seek, hs_tell, hs_reset};

// ---- gzip ----

voidpf gz_alloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void gz_release(voidpf, voidpf address) { free(address); }

// Clearing the z_stream drops unread input and sets total_out, which gz_tell reports, to 0. The
// allocator hooks must be in place before inflateInit2, which allocates through them.
bool gz_init(CompressStreamDecoder* d) {
    memset(&d->gzip.zs, 0, sizeof(d->gzip.zs));
    d->gzip.zs.zalloc = gz_alloc;
    d->gzip.zs.zfree = gz_release;
    int ret = inflateInit2(&d->gzip.zs, kGzipWindowBits);
    if (ret != Z_OK) {
        toka_log_print_format(TokaLogLevelError, TAG, "inflateInit2 returned %d", ret);
        d->gzip.ready = false;
        return false;
    }
    d->gzip.ready = true;
    d->gzip.is_eof = false;
    d->gzip.stream_end = false;
    return true;
}

void gz_free(CompressStreamDecoder* d) {
    if (d->gzip.ready) inflateEnd(&d->gzip.zs);
}

// Unlike hs_read, this can return fewer bytes than asked for when the gzip stream ends, and
// returns 0 on calls after that.
int32_t gz_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    if (!d->gzip.ready) return -1;
    z_stream* zs = &d->gzip.zs;
    zs->next_out = out;
    zs->avail_out = static_cast<uInt>(size);
    while (zs->avail_out > 0 && !d->gzip.stream_end) {
        // Refills only once zlib has used up the buffer, because next_in points into it and a read
        // would overwrite pending input.
        if (zs->avail_in == 0 && !d->gzip.is_eof) {
            int32_t got = d->read_cb(d->read_context, d->decode_buffer, d->decode_buffer_size);
            if (got < 0) {
                toka_log_print_format(TokaLogLevelError, TAG, "gz_read: read_cb failed with %ld",
                                      static_cast<long>(got));
                return -1;
            }
            if (got == 0) {
                d->gzip.is_eof = true;
            } else {
                zs->next_in = d->decode_buffer;
                zs->avail_in = static_cast<uInt>(got);
            }
        }
        int ret = inflate(zs, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) {
            d->gzip.stream_end = true;
            break;
        }
        // Z_BUF_ERROR only means that no progress was possible: the loop goes on to refill or
        // meets the truncation test below.
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            toka_log_print_format(TokaLogLevelError, TAG, "gz_read: inflate returned %d (%s)", ret,
                                  zs->msg != nullptr ? zs->msg : "no message");
            return -1;
        }
        // Output space must be left over: with the output full, zlib may still hold data, so the
        // verdict waits for a later call. Without this exit the loop would spin once the input is
        // over.
        if (d->gzip.is_eof && zs->avail_in == 0 && zs->avail_out > 0) {
            // The source is over but the member's end (and its trailer) never
            // came: the stream is truncated.
            toka_log_print_format(TokaLogLevelError, TAG, "gz_read: stream truncated");
            return -1;
        }
    }
    return static_cast<int32_t>(size - zs->avail_out);
}

size_t gz_tell(CompressStreamDecoder* d) { return d->gzip.zs.total_out; }

bool gz_seek(CompressStreamDecoder* d, size_t position) {
    toka_check(position >= gz_tell(d));
    if (position == gz_tell(d)) return true;
    auto* scratch = static_cast<uint8_t*>(malloc(kGzipSeekChunk));
    bool ok = true;
    // Going from 0 to 2500 takes chunks of 1024, 1024 and 452. A result of 0 means the stream
    // ended before the position and counts as failure; a short read is fine, as the loop measures
    // again.
    while (gz_tell(d) < position) {
        size_t chunk = position - gz_tell(d);
        if (chunk > kGzipSeekChunk) chunk = kGzipSeekChunk;
        if (gz_read(d, scratch, chunk) <= 0) {
            toka_log_print_format(TokaLogLevelError, TAG, "gz_read error");
            ok = false;
            break;
        }
    }
    free(scratch);
    return ok;
}

bool gz_reset(CompressStreamDecoder* d) {
    // gz_init clears the z_stream, so the old inflate state has to be ended first or it would
    // leak.
    if (d->gzip.ready) inflateEnd(&d->gzip.zs);
    return gz_init(d);
}

const CompressStreamDecoderOps kGzipOps = {gz_free, gz_read, gz_seek, gz_tell, gz_reset};

}  // namespace

// Returns null for invalid heatshrink parameters or when zlib fails to start; an unknown type
// crashes. The gzip path ignores config.
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config,
                                                     CompressIoCallback read_cb,
                                                     void* read_context) {
    toka_check(read_cb != nullptr);
    if (type != CompressTypeHeatshrink && type != CompressTypeGzip) toka_crash("Unimplemented");
    auto* d = static_cast<CompressStreamDecoder*>(calloc(1, sizeof(CompressStreamDecoder)));
    d->read_cb = read_cb;
    d->read_context = read_context;
    if (type == CompressTypeHeatshrink) {
        toka_check(config != nullptr);
        const auto* hs = static_cast<const CompressConfigHeatshrink*>(config);
        // The range checks come before the narrowing casts: a window of 264 would otherwise turn
        // into 264 - 256 = 8.
        if (hs->input_buffer_sz == 0 || hs->window_sz2 > 255 || hs->lookahead_sz2 > 255 ||
            !heatshrink_params_valid(static_cast<uint8_t>(hs->window_sz2),
                                     static_cast<uint8_t>(hs->lookahead_sz2))) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "Invalid heatshrink parameters: window %u, lookahead %u",
                                  hs->window_sz2, hs->lookahead_sz2);
            free(d);
            return nullptr;
        }
        d->ops = &kHeatshrinkOps;
        d->decode_buffer_size = hs->input_buffer_sz;
        d->heatshrink.decoder =
            heatshrink_decoder_alloc(hs->input_buffer_sz, static_cast<uint8_t>(hs->window_sz2),
                                     static_cast<uint8_t>(hs->lookahead_sz2));
    } else {
        d->ops = &kGzipOps;
        d->decode_buffer_size = kGzipInputSize;
        if (!gz_init(d)) {
            free(d);
            return nullptr;
        }
    }
    // Allocated last, so the failure paths above have only d to free. gz_init can do without it,
    // since avail_in is 0 until the first read.
    d->decode_buffer = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    return d;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    toka_check(decoder != nullptr);
    // The codec state goes first, because it is reached through the struct that is freed last.
    decoder->ops->free(decoder);
    free(decoder->decode_buffer);
    free(decoder);
}

int32_t compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* data_out,
                                     size_t data_out_size) {
    toka_check(decoder != nullptr && data_out != nullptr);
    return decoder->ops->read(decoder, data_out, data_out_size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    toka_check(decoder != nullptr);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    toka_check(decoder != nullptr);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    toka_check(decoder != nullptr);
    return decoder->ops->reset(decoder);
}
