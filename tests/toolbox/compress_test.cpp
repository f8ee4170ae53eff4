// The heatshrink codec and the compressed stream decoder (heatshrink and
// gzip variants).
#include <heatshrink/heatshrink_decoder.h>
#include <heatshrink/heatshrink_encoder.h>
#include <toolbox/compress.h>
#include <zlib.h>

#include <algorithm>

#include "support.h"

using namespace toolbox_test;

namespace {

// The output is sized by the encoder's own bound and then cut to the length it reports.
std::vector<uint8_t> hs_encode(const std::vector<uint8_t>& in, uint8_t w, uint8_t l) {
    std::vector<uint8_t> out(heatshrink_encode_bound(in.size()));
    size_t n = 0;
    EXPECT_TRUE(heatshrink_encode(in.data(), in.size(), w, l, out.data(), out.size(), &n));
    out.resize(n);
    return out;
}

// Decodes feeding `chunk` input bytes at a time and polling `out_chunk`.
std::vector<uint8_t> hs_decode(const std::vector<uint8_t>& in, uint8_t w, uint8_t l, size_t chunk,
                               size_t out_chunk, uint16_t input_buffer = 256) {
    HeatshrinkDecoder* d = heatshrink_decoder_alloc(input_buffer, w, l);
    EXPECT_NE(d, nullptr);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(out_chunk);
    size_t pos = 0;
    // Polling comes before feeding, and the end test sits between them, so the output of the last
    // bytes fed is collected before the loop ends. The first round polls a decoder that has had no
    // input yet.
    for (;;) {
        size_t polled = 0;
        HeatshrinkPollResult r;
        do {
            r = heatshrink_decoder_poll(d, buf.data(), buf.size(), &polled);
            out.insert(out.end(), buf.begin(), buf.begin() + polled);
        } while (r == HeatshrinkPollMore);
        if (pos == in.size()) break;
        size_t taken = 0;
        // The decoder may take less than it is offered, as with chunks of 1000 against a 256-byte
        // input buffer. Only the bytes taken are counted, and the rest is offered again after the
        // next poll.
        heatshrink_decoder_sink(d, in.data() + pos, std::min(chunk, in.size() - pos), &taken);
        pos += taken;
    }
    heatshrink_decoder_free(d);
    return out;
}

// Compressed source over a byte vector for the stream decoder.
struct Source {
    std::vector<uint8_t> data;
    size_t pos = 0;
    // Caps each read to force short ones: 120 bytes with a cap of 50 arrive as 50, 50 and 20, and
    // then 0 marks the end.
    size_t max_chunk = SIZE_MAX;
    bool fail = false;
    static int32_t read(void* ctx, uint8_t* buffer, size_t size) {
        auto* s = static_cast<Source*>(ctx);
        // A negative result stands for a source error, as opposed to the 0 of a source that has
        // ended.
        if (s->fail) return -1;
        size_t n = std::min({size, s->data.size() - s->pos, s->max_chunk});
        memcpy(buffer, s->data.data() + s->pos, n);
        s->pos += n;
        return static_cast<int32_t>(n);
    }
};

// window_bits picks the wrapper as zlib defines it: 31 is 15 plus 16 for gzip, 15 a zlib header,
// -15 raw deflate. One deflate call with Z_FINISH is enough because the output buffer is at least
// deflateBound.
std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& in, int window_bits = 31) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

CompressConfigHeatshrink hs_config(uint16_t w, uint16_t l, uint16_t input = 16384) {
    return CompressConfigHeatshrink{w, l, input};
}

}  // namespace

TEST(Heatshrink, RoundTripsForEveryWindowAndLookahead) {
    auto text = sample_text(20000);
    auto noise = random_bytes(3000, 5);
    // Long runs of zeros broken by a marker every 700 bytes, for matches that run up to the length
    // limit and overlap their own output.
    std::vector<uint8_t> runs(5000, 0);
    for (size_t i = 0; i < runs.size(); i += 700) runs[i] = 0x55;
    // The 78 valid pairs, from 4/3 to 15/14, each with three inputs.
    for (uint8_t w = 4; w <= 15; w++) {
        for (uint8_t l = 3; l < w; l++) {
            for (const auto* data : {&text, &noise, &runs}) {
                auto packed = hs_encode(*data, w, l);
                ASSERT_EQ(hs_decode(packed, w, l, 1000, 333), *data)
                    << "window " << int(w) << " lookahead " << int(l);
            }
        }
    }
    // The text compresses, and the parse is no worse than a greedy estimate.
    EXPECT_LT(hs_encode(text, 11, 4).size(), text.size() / 2);
    EXPECT_TRUE(hs_encode({}, 8, 4).empty());
}

// The stream encoder: pieces of any size in, one bit stream out that the
// decoder reads back, across the boundaries of its internal pieces (matches
// reach back into the previous one); a short input encodes exactly as the
// whole-buffer encoder does.
TEST(Heatshrink, StreamEncoderMatchesAcrossPieces) {
    // Collects what the encoder passes to its callback; returning true lets it go on. An empty
    // input makes no write call at all, so finish alone is tested.
    auto stream_encode = [](const std::vector<uint8_t>& in, uint8_t w, uint8_t l, size_t step) {
        std::vector<uint8_t> out;
        HeatshrinkStreamEncoder enc(w, l, [&](const uint8_t* data, size_t size) {
            out.insert(out.end(), data, data + size);
            return true;
        });
        for (size_t at = 0; at < in.size(); at += step) {
            EXPECT_TRUE(enc.write(in.data() + at, std::min(step, in.size() - at)));
        }
        EXPECT_TRUE(enc.finish());
        return out;
    };
    // A repeated block of noise: only back-references across a piece's end compress it.
    auto block = random_bytes(1000, 7);
    std::vector<uint8_t> big;
    // More than two internal pieces, with a partial one at the end, so that matches have
    // boundaries to cross.
    while (big.size() < 2 * HeatshrinkStreamEncoder::kPiece + 12345) {
        big.insert(big.end(), block.begin(), block.end());
    }
    // The block repeats every 1000 bytes, within reach of the 2048-byte window of 11 but not of
    // 256 or 16 bytes. The smaller windows are only asked to round-trip.
    for (auto [w, l] : {std::pair<uint8_t, uint8_t>{11, 4}, {8, 4}, {4, 3}}) {
        auto packed = stream_encode(big, w, l, 77777);
        EXPECT_EQ(hs_decode(packed, w, l, 4096, 4096), big) << int(w);
    }
    // A match costs 1 + 11 + 4 = 16 bits for up to 16 bytes, an eighth of the input. The limit of
    // a sixth leaves room for the first block, which has nothing to refer to, and for shorter
    // matches.
    EXPECT_LT(stream_encode(big, 11, 4, 65536).size(), big.size() / 6);
    auto text = sample_text(20000);
    EXPECT_EQ(stream_encode(text, 11, 4, 333), hs_encode(text, 11, 4));
    EXPECT_TRUE(stream_encode({}, 8, 4, 1).empty());
    // Window 3 is below the minimum of 4. A constructor cannot return null as the decoder's alloc
    // does, so the refusal shows in ok().
    HeatshrinkStreamEncoder bad(3, 2, [](const uint8_t*, size_t) { return true; });
    EXPECT_FALSE(bad.ok());
}

TEST(Heatshrink, DecoderHandlesByteByByteInputAndTinyOutput) {
    auto text = sample_text(4000);
    auto packed = hs_encode(text, 8, 4);
    // One byte of input, output and input buffer at a time, so the decoder must be able to pause
    // within an item and resume there.
    EXPECT_EQ(hs_decode(packed, 8, 4, 1, 1, 1), text);
    // Uneven sizes, with chunks of 7 larger than the input buffer of 3.
    EXPECT_EQ(hs_decode(packed, 8, 4, 7, 5, 3), text);
}

TEST(Heatshrink, ParametersOutsideTheFormatAreRefused) {
    // Accepted are windows 4 to 15 with a lookahead from 3 to one below the window. The rows take
    // both extremes, then step just outside each limit.
    struct {
        uint8_t w, l;
        bool ok;
    } cases[] = {{4, 3, true},  {15, 14, true}, {3, 2, false},     {16, 4, false},
                 {8, 8, false}, {8, 2, false},  {255, 255, false}, {0, 0, false}};
    for (auto c : cases) {
        HeatshrinkDecoder* d = heatshrink_decoder_alloc(64, c.w, c.l);
        EXPECT_EQ(d != nullptr, c.ok) << int(c.w) << "/" << int(c.l);
        // For the refused rows this passes null.
        heatshrink_decoder_free(d);
        uint8_t out[16];
        size_t n;
        // The encoder has to accept and refuse the same pairs as the decoder.
        EXPECT_EQ(heatshrink_encode(reinterpret_cast<const uint8_t*>("abc"), 3, c.w, c.l, out,
                                    sizeof(out), &n),
                  c.ok);
    }
    // Valid parameters, but an input buffer of no bytes could never be fed.
    EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr);
}

TEST(Heatshrink, ReferencesBeforeTheStartReadZerosSafely) {
    // A back-reference of the greatest distance and length as the first item.
    const uint8_t stream[] = {0x7F, 0xFF, 0xC0};  // tag 0, distance 256, length 16 (w8 l4)
    auto out = hs_decode(std::vector<uint8_t>(stream, stream + 3), 8, 4, 3, 64);
    // The reference uses 1 + 8 + 4 = 13 of the 24 bits, its fields of all ones standing for 255 +
    // 1 and 15 + 1. The remaining 11 bits can decode as a further literal, so the length is a
    // lower bound and only the first 16 bytes are compared.
    ASSERT_GE(out.size(), 16u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 16, [](uint8_t b) { return b == 0; }));
}

class Decoder : public CardTest {};

TEST_F(Decoder, HeatshrinkReadsExactlyOrFails) {
    // Two reads of 512 plus a rest of 100 that cannot fill a third.
    auto text = sample_text(1124);
    Source src{hs_encode(text, 10, 5)};
    // Less than the 300-byte input buffer, so one request for input does not fill it.
    src.max_chunk = 50;
    auto config = hs_config(10, 5, 300);
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &src);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> out(1024);
    ASSERT_EQ(compress_stream_decoder_read(d, out.data(), 512), 512);
    ASSERT_EQ(compress_stream_decoder_read(d, out.data() + 512, 512), 512);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), text.begin()));
    // The position counts decompressed bytes.
    EXPECT_EQ(compress_stream_decoder_tell(d), 1024u);
    // 100 bytes remain: a 512-byte read fails instead of waiting for input.
    EXPECT_EQ(compress_stream_decoder_read(d, out.data(), 512), -1);
    compress_stream_decoder_free(d);
}

TEST_F(Decoder, HeatshrinkSeekResetAndErrors) {
    auto text = sample_text(50000);
    Source src{hs_encode(text, 12, 6)};
    auto config = hs_config(12, 6, 4096);
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, Source::read, &src);
    EXPECT_TRUE(compress_stream_decoder_seek(d, 0));
    // There is no index to jump by: the stream has to be decoded up to the target. The odd offset
    // keeps it off round buffer sizes.
    ASSERT_TRUE(compress_stream_decoder_seek(d, 30001));
    uint8_t b[10];
    ASSERT_EQ(compress_stream_decoder_read(d, b, 10), 10);
    EXPECT_TRUE(std::equal(b, b + 10, text.begin() + 30001));
    EXPECT_TRUE(compress_stream_decoder_seek(d, 30011));  // the current position
    // Seeking goes forward only. From 30011, a target of 5 trips toka_check, while 60000, beyond
    // the 50000 bytes there are, merely returns false.
    EXPECT_EQ(host_core_crash_of([&] { compress_stream_decoder_seek(d, 5); }), "toka_check failed");
    EXPECT_FALSE(compress_stream_decoder_seek(d, 60000));
    // Reset restarts the decoder but does not rewind the source, so the test does that first.
    src.pos = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    ASSERT_EQ(compress_stream_decoder_read(d, b, 10), 10);
    EXPECT_TRUE(std::equal(b, b + 10, text.begin()));
    // A failing source fails the read once the buffered input is used up.
    src.fail = true;
    std::vector<uint8_t> big(40000);
    EXPECT_EQ(compress_stream_decoder_read(d, big.data(), big.size()), -1);
    compress_stream_decoder_free(d);

    // One above the largest window; allocation logs the pair and returns null.
    auto bad = hs_config(16, 4);
    EXPECT_EQ(compress_stream_decoder_alloc(CompressTypeHeatshrink, &bad, Source::read, &src),
              nullptr);
    EXPECT_TRUE(logged("[E][Compress] Invalid heatshrink parameters: window 16, lookahead 4"))
        << log();
    // An unknown type, unlike bad parameters, crashes instead of returning null.
    EXPECT_EQ(host_core_crash_of([&] {
                  compress_stream_decoder_alloc(CompressTypeMax, nullptr, Source::read, &src);
              }),
              "Unimplemented");
}

TEST_F(Decoder, GzipEndsShortAndRejectsOtherWrappers) {
    auto text = sample_text(30000);
    Source src{gzip_of(text)};
    src.max_chunk = 777;
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> out(40000);
    ASSERT_TRUE(compress_stream_decoder_seek(d, 1000));
    int32_t n = compress_stream_decoder_read(d, out.data(), out.size());
    // 30000 - 1000 = 29000. At the end the gzip variant returns a short count and then 0, where
    // the heatshrink one fails with -1.
    EXPECT_EQ(n, 29000);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 29000, text.begin() + 1000));
    EXPECT_EQ(compress_stream_decoder_read(d, out.data(), 100), 0);
    // Beyond the end of the text, so the seek cannot complete.
    EXPECT_FALSE(compress_stream_decoder_seek(d, 40000));
    EXPECT_TRUE(logged("[E][Compress] gz_read error"));
    // As with heatshrink, the caller rewinds the source before the reset.
    src.pos = 0;
    ASSERT_TRUE(compress_stream_decoder_reset(d));
    EXPECT_EQ(compress_stream_decoder_read(d, out.data(), 10), 10);
    EXPECT_EQ(host_core_crash_of([&] { compress_stream_decoder_seek(d, 2); }), "toka_check failed");
    compress_stream_decoder_free(d);

    for (int bits : {-15, 15}) {  // raw deflate and zlib-wrapped
        // Cleared in each round, so that the message found below belongs to this wrapper.
        host_core_clear_log();
        Source raw{gzip_of(text, bits)};
        CompressStreamDecoder* g =
            compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &raw);
        EXPECT_EQ(compress_stream_decoder_read(g, out.data(), 100), -1);
        // -3 is zlib's Z_DATA_ERROR: neither stream begins with the gzip signature.
        EXPECT_TRUE(logged("[E][Compress] gz_read: inflate returned -3 (incorrect header check)"))
            << log();
        compress_stream_decoder_free(g);
    }
}

TEST_F(Decoder, GzipTruncatedOrFailingSourceIsAnError) {
    auto text = sample_text(20000);
    auto gz = gzip_of(text);
    // The cuts fall in the 8-byte trailer, in the compressed data and in the 10-byte header. With
    // the first the whole text could be decoded, yet the missing checksum and length bytes must
    // still make it an error.
    for (size_t cut : {gz.size() - 4, gz.size() / 2, size_t{5}}) {
        host_core_clear_log();
        Source src{std::vector<uint8_t>(gz.begin(), gz.begin() + cut)};
        CompressStreamDecoder* d =
            compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &src);
        // Larger than the 20000-byte text, so the read has to run on to the end of the stream and
        // cannot stop early with a full buffer.
        std::vector<uint8_t> out(30000);
        EXPECT_EQ(compress_stream_decoder_read(d, out.data(), out.size()), -1) << cut;
        EXPECT_TRUE(logged("gz_read: stream truncated")) << log();
        compress_stream_decoder_free(d);
    }
    Source failing{gz};
    failing.fail = true;
    CompressStreamDecoder* d =
        compress_stream_decoder_alloc(CompressTypeGzip, nullptr, Source::read, &failing);
    uint8_t b[4];
    EXPECT_EQ(compress_stream_decoder_read(d, b, 4), -1);
    // A callback error is logged with its own value, apart from the message for a stream that just
    // ends.
    EXPECT_TRUE(logged("[E][Compress] gz_read: read_cb failed with -1"));
    compress_stream_decoder_free(d);
}
