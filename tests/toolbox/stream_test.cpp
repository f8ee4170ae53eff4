// Streams: the generic operations over file, buffered file and memory
// streams, and the buffered stream's cache rules.
#include <toolbox/stream/buffered_file_stream.h>
#include <toolbox/stream/file_stream.h>
#include <toolbox/stream/memory_stream.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "support.h"

using namespace toolbox_test;

namespace {

enum class Kind { File, Buffered, Memory };

// Each TEST_P below runs once per kind, so the three implementations are held to the same results.
class StreamKinds : public CardTest, public ::testing::WithParamInterface<Kind> {
  protected:
    // A stream of the parameter's kind holding `content`, positioned at 0.
    Stream* make(const std::string& content) {
        if (GetParam() == Kind::Memory)
            return memory_stream_alloc_from(content.data(), content.size());
        // Both file kinds use this one path. A second make() in a test stores new content there,
        // so finish with the first stream's data before calling it again.
        host_storage_put(card, "/ext/s.txt", content);
        Stream* s =
            GetParam() == Kind::File ? file_stream_alloc(card) : buffered_file_stream_alloc(card);
        bool ok =
            GetParam() == Kind::File
                ? file_stream_open(s, "/ext/s.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING)
                : buffered_file_stream_open(s, "/ext/s.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING);
        // ASSERT_TRUE cannot be used here, since it returns without a value and this function
        // returns a stream.
        EXPECT_TRUE(ok);
        return s;
    }
    // Reads the whole stream from the start and then restores the position, so a test can look at
    // the content between two steps without disturbing them.
    std::string contents(Stream* s) {
        size_t position = stream_tell(s);
        stream_rewind(s);
        std::string out(stream_size(s), '\0');
        // Shrinks the string to the bytes really read, so a short read shows up as a mismatch
        // rather than as trailing zeros.
        out.resize(stream_read(s, reinterpret_cast<uint8_t*>(out.data()), out.size()));
        stream_seek(s, static_cast<int32_t>(position), StreamOffsetFromStart);
        return out;
    }
};

// Makes a std::string so that the comparisons look at the text and not at pointers.
std::string cstr(TokaString* s) { return toka_string_get_cstr(s); }

}  // namespace

TEST_P(StreamKinds, ReadLineDropsCarriageReturnsAndKeepsLineFeeds) {
    Stream* s = make("a\r\nb");
    TokaString* line = toka_string_alloc();
    ASSERT_TRUE(stream_read_line(s, line));
    EXPECT_EQ(cstr(line), "a\n");
    ASSERT_TRUE(stream_read_line(s, line));
    EXPECT_EQ(cstr(line), "b");
    // The last line had no line feed and was still returned; only the call after it reports the
    // end.
    EXPECT_FALSE(stream_read_line(s, line));
    // Lines longer than one 32-byte chunk, and the position after each line.
    std::string longline(70, 'x');
    Stream* s2 = make(longline + "\n" + "tail\n");
    ASSERT_TRUE(stream_read_line(s2, line));
    EXPECT_EQ(cstr(line), longline + "\n");
    // 70 characters and the line feed: the position is just behind the line, even if more was read
    // to find its end.
    EXPECT_EQ(stream_tell(s2), 71u);
    ASSERT_TRUE(stream_read_line(s2, line));
    EXPECT_EQ(cstr(line), "tail\n");
    toka_string_free(line);
    stream_free(s);
    stream_free(s2);
}

TEST_P(StreamKinds, SeekToCharForwardAndBackward) {
    // The line feeds lie at offsets 8 and 49: 8 characters, the feed, 40 times 'z', the feed.
    std::string text = "line one\n" + std::string(40, 'z') + "\nend";
    Stream* s = make(text);
    // There is nothing before offset 0, and a failed search must leave the position as it was.
    EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 0u);
    ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 8u);
    // The byte at the current position is never found.
    ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 49u);
    EXPECT_FALSE(stream_seek_to_char(s, '\n', StreamDirectionForward));
    EXPECT_EQ(stream_tell(s), 49u);
    // Starts from offset 53, behind the last byte, so the backward search meets the feed at 49
    // first and the one at 8 next.
    stream_seek(s, 0, StreamOffsetFromEnd);
    ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 49u);
    ASSERT_TRUE(stream_seek_to_char(s, '\n', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 8u);
    EXPECT_FALSE(stream_seek_to_char(s, 'q', StreamDirectionBackward));
    EXPECT_EQ(stream_tell(s), 8u);
    stream_free(s);
}

TEST_P(StreamKinds, SeeksOutsideTheStreamClampAndFail) {
    Stream* s = make("0123456789");
    stream_seek(s, 4, StreamOffsetFromStart);
    // 4 - 10 would be -6: the call reports failure but still moves, to the nearest valid position,
    // 0.
    EXPECT_FALSE(stream_seek(s, -10, StreamOffsetFromCurrent));
    EXPECT_EQ(stream_tell(s), 0u);
    // The other side clamps to the size, 10, which is also where the end of the stream is
    // reported.
    EXPECT_FALSE(stream_seek(s, 5, StreamOffsetFromEnd));
    EXPECT_EQ(stream_tell(s), 10u);
    EXPECT_TRUE(stream_eof(s));
    EXPECT_TRUE(stream_seek(s, -3, StreamOffsetFromEnd));
    EXPECT_EQ(stream_tell(s), 7u);
    stream_free(s);
}

TEST_P(StreamKinds, WritesCopiesAndDeleteAndInsert) {
    Stream* s = make("hello world");
    stream_seek(s, 6, StreamOffsetFromStart);
    const char* insert = "big ";
    // Deleting 0 bytes makes this a plain insertion. The callback writes the new text to the
    // stream it is handed, and its return value tells whether that worked.
    ASSERT_TRUE(stream_delete_and_insert(
        s, 0,
        [](Stream* out, const void* ctx) {
            const char* text = static_cast<const char*>(ctx);
            return stream_write(out, reinterpret_cast<const uint8_t*>(text), strlen(text)) ==
                   strlen(text);
        },
        insert));
    // 6 + 4: the position ends up behind the inserted text, not at its start.
    EXPECT_EQ(stream_tell(s), 10u);
    EXPECT_EQ(contents(s), "hello big world");
    stream_seek(s, 0, StreamOffsetFromStart);
    // Without a callback the call only deletes, here the 6 bytes of "hello ".
    ASSERT_TRUE(stream_delete_and_insert(s, 6, nullptr, nullptr));
    EXPECT_EQ(contents(s), "big world");
    // Deleting past the end removes only what is there.
    stream_seek(s, 4, StreamOffsetFromStart);
    ASSERT_TRUE(stream_delete_and_insert(s, 100, nullptr, nullptr));
    EXPECT_EQ(contents(s), "big ");
    if (GetParam() != Kind::Memory) {
        // An edit on a file must not leave any helper file behind on the card. Memory streams have
        // no file to list.
        EXPECT_TRUE(host_storage_list(card, "/ext") == std::vector<std::string>{"s.txt"});
    }

    stream_seek(s, 0, StreamOffsetFromEnd);
    std::string more(3000, 'm');
    EXPECT_EQ(stream_write(s, reinterpret_cast<const uint8_t*>(more.data()), more.size()), 3000u);
    EXPECT_EQ(stream_size(s), 3004u);
    Stream* copy = memory_stream_alloc();
    stream_seek(s, 0, StreamOffsetFromStart);
    EXPECT_EQ(stream_copy(s, copy, 2000), 2000u);
    // After the first 2000 bytes, 1004 remain: 512 are counted, while the last 492 do not fill a
    // chunk and are missing from the result.
    EXPECT_EQ(stream_copy(s, copy, 2000), 512u * 1);  // one whole chunk, then a short read
    stream_clean(s);
    EXPECT_EQ(stream_size(s), 0u);
    stream_free(copy);
    stream_free(s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamKinds,
                         ::testing::Values(Kind::File, Kind::Buffered, Kind::Memory));

// An alias of the fixture that gives these unparameterised tests a suite of their own.
class BufferedStream : public CardTest {};

TEST_F(BufferedStream, RelativeSeekInsideTheCacheMakesNoStorageRequest) {
    host_storage_put(card, "/ext/b.bin", random_bytes(5000, 3));
    Stream* s = buffered_file_stream_alloc(card);
    ASSERT_TRUE(buffered_file_stream_open(s, "/ext/b.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    uint8_t buf[16];
    ASSERT_EQ(stream_read(s, buf, 10), 10u);
    // Taken after the first read has filled the cache, so the comparisons below count only what
    // the seek and the second read cost.
    uint64_t before = host_storage_request_count(card);
    // Goes from 10 back to 5, which is still inside the data already read.
    EXPECT_TRUE(stream_seek(s, -5, StreamOffsetFromCurrent));
    EXPECT_EQ(host_storage_request_count(card), before);
    ASSERT_EQ(stream_read(s, buf, 5), 5u);
    EXPECT_EQ(host_storage_request_count(card), before);
    EXPECT_EQ(stream_tell(s), 10u);
    // Byte-wise reading costs one request per 1024 bytes, not per byte.
    uint64_t start = host_storage_request_count(card);
    for (int i = 0; i < 2000; i++) stream_read(s, buf, 1);
    // Reading from 10 to 2010 crosses a 1024-byte border only once or twice; the limit of 10
    // leaves room for extra requests but not for one per byte.
    EXPECT_LE(host_storage_request_count(card) - start, 10u);
    stream_free(s);
}

// Applies the same random steps to the stream and to a vector, and compares result, position and
// size after each, so a stale or lost cache block shows at the step that caused it.
TEST_F(BufferedStream, MixedReadsWritesAndSeeksMatchAPlainBuffer) {
    auto initial = random_bytes(3000, 4);
    host_storage_put(card, "/ext/m.bin", initial);
    std::vector<uint8_t> model = initial;
    Stream* s = buffered_file_stream_alloc(card);
    ASSERT_TRUE(buffered_file_stream_open(s, "/ext/m.bin", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    size_t pos = 0;
    // The fixed seed repeats the same sequence on every run, so a reported step number can be
    // reproduced.
    std::mt19937 rng(9);
    for (int step = 0; step < 400; step++) {
        int op = static_cast<int>(rng() % 3);
        // Up to 1499 bytes, so some transfers are larger than 1024 bytes and others fit within it;
        // 0 is possible too.
        size_t n = rng() % 1500;
        if (op == 0) {
            std::vector<uint8_t> got(n);
            size_t r = stream_read(s, got.data(), n);
            // The position never exceeds the model's size, because seeks are clamped below;
            // otherwise this unsigned subtraction would wrap.
            size_t expect = std::min(n, model.size() - pos);
            ASSERT_EQ(r, expect) << step;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + r, model.begin() + pos)) << step;
            pos += r;
        } else if (op == 1) {
            auto data = random_bytes(n, step);
            ASSERT_EQ(stream_write(s, data.data(), n), n);
            // Grows only when the write runs past the end; a write in the middle overwrites and
            // keeps the size.
            if (model.size() < pos + n) model.resize(pos + n);
            std::copy(data.begin(), data.end(), model.begin() + pos);
            pos += n;
        } else {
            int32_t offset = static_cast<int32_t>(rng() % 2000) - 1000;
            // Computed in a signed 64-bit type so that a target before the start is seen as
            // negative.
            int64_t target = static_cast<int64_t>(pos) + offset;
            bool ok = stream_seek(s, offset, StreamOffsetFromCurrent);
            if (target < 0) {
                pos = 0;
                EXPECT_FALSE(ok);
            } else if (target > static_cast<int64_t>(model.size())) {
                pos = model.size();
                EXPECT_FALSE(ok);
            } else {
                pos = static_cast<size_t>(target);
                EXPECT_TRUE(ok);
            }
        }
        ASSERT_EQ(stream_tell(s), pos) << step;
        ASSERT_EQ(stream_size(s), model.size()) << step;
    }
    // Closing must write out what is still cached, since the file is read back from the card right
    // afterwards.
    ASSERT_TRUE(buffered_file_stream_close(s));
    std::vector<uint8_t> on_card;
    host_storage_get(card, "/ext/m.bin", &on_card);
    EXPECT_EQ(on_card, model);
    stream_free(s);
}

TEST_F(BufferedStream, OtherStreamKindsAreFatalForItsCalls) {
    Stream* m = memory_stream_alloc();
    // The helper runs the call and hands back the crash message, so the test survives the failed
    // check and can still free the stream.
    EXPECT_EQ(host_core_crash_of([&] { buffered_file_stream_sync(m); }), "toka_check failed");
    EXPECT_EQ(host_core_crash_of([&] { file_stream_close(m); }), "toka_check failed");
    stream_free(m);
}
