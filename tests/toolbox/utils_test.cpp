// CRC-32, paths, integer and hex parsing, bit reader, run-length decoder,
// dsp routines, deadline timers and JSON flag files.
#include <toolbox/bit_queue.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/dsp.h>
#include <toolbox/hex.h>
#include <toolbox/json_config.h>
#include <toolbox/path.h>
#include <toolbox/precise_timer.h>
#include <toolbox/rle.h>
#include <toolbox/strint.h>
#include <zlib.h>

#include <cmath>

#include "support.h"

using namespace toolbox_test;

namespace {

// Checks the small toolbox helpers one family at a time, mostly with short inputs whose results
// can be worked out by hand. The checksum and JSON flag tests that need files use a card fixture,
// and misuse that must stop the program is caught with host_core_crash_of. The JSON tests follow a
// fixed sequence of alloc, open, read or write, and free, and look at the stored file afterwards,
// because changes reach the card when the object is freed.
std::string cstr(TokaString* s) { return toka_string_get_cstr(s); }

}  // namespace

TEST(Crc32, KnownValuesAndChainingMatchZlib) {
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, "", 0), 0u);
    auto data = random_bytes(5000, 1);
    uint32_t whole = crc32_calc_buffer(0, data.data(), data.size());
    // The first argument is the checksum so far, so a buffer can be fed in pieces. Passing 0 for
    // the second piece would start a new checksum and give a different result.
    uint32_t chained = crc32_calc_buffer(crc32_calc_buffer(0, data.data(), 1234),
                                         data.data() + 1234, data.size() - 1234);
    EXPECT_EQ(whole, chained);
    EXPECT_EQ(whole, ::crc32(0, data.data(), static_cast<uInt>(data.size())));
}

class Crc32File : public CardTest {};

TEST_F(Crc32File, ThousandByteFileReportsOnceAndMatchesBuffer) {
    auto data = random_bytes(1000, 2);
    host_storage_put(card, "/ext/f.bin", data);
    File* file = storage_file_alloc(card);
    ASSERT_TRUE(storage_file_open(file, "/ext/f.bin", FSAM_READ, FSOM_OPEN_EXISTING));
    storage_file_seek(file, 700, true);  // the calculation starts from 0 anyway
    std::vector<int> reports;
    uint32_t crc = crc32_calc_file(
        file, [](uint8_t p, void* ctx) { static_cast<std::vector<int>*>(ctx)->push_back(p); },
        &reports);
    EXPECT_EQ(crc, crc32_calc_buffer(0, data.data(), data.size()));
    // The only report is 51, so a caller cannot wait for a final 100 to learn that the calculation
    // has finished.
    EXPECT_EQ(reports, std::vector<int>({51}));
    storage_file_free(file);
}

TEST_F(Crc32File, ClosedFileIsFatal) {
    File* file = storage_file_alloc(card);
    // The file object was allocated but never opened; opening it first is the caller's duty, and
    // no error value is returned for this.
    EXPECT_EQ(host_core_crash_of([&] { crc32_calc_file(file, nullptr, nullptr); }),
              "toka_check failed");
    storage_file_free(file);
}

TEST(Path, AppendConcatAndDirname) {
    // Each join leaves a single slash between the parts and none at the end, and whitespace around
    // either part is dropped. An empty path adds no leading slash, so "" and "x" stay the relative
    // "x".
    struct Case {
        const char* path;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {"/", "ext/", "/ext"},
        {"/ext/", "/a/b/", "/ext/a/b"},
        {"", "x", "x"},
        {" /ext/update/pkg \r\n", " fw.dfu ", "/ext/update/pkg/fw.dfu"},
        {"/ext", "/fw.dfu/", "/ext/fw.dfu"},
    };
    for (const Case& c : cases) {
        TokaString* s = toka_string_alloc_set_str(c.path);
        path_append(s, c.suffix);
        EXPECT_EQ(cstr(s), c.expected) << c.path << " + " << c.suffix;
        // The output string still holds the joined path from path_append, so this also proves that
        // path_concat replaces the old contents instead of adding to them.
        path_concat(c.path, c.suffix, s);
        EXPECT_EQ(cstr(s), c.expected);
        toka_string_free(s);
    }
    TokaString* d = toka_string_alloc();
    path_extract_dirname("/ext/update/pkg/update.json", d);
    EXPECT_EQ(cstr(d), "/ext/update/pkg");
    // With no slash there is no folder to extract, and the name comes back unchanged, not empty.
    path_extract_dirname("update.json", d);
    EXPECT_EQ(cstr(d), "update.json");
    // The trailing slash is removed first, so "dir" counts as the last component and its parent is
    // returned.
    path_extract_dirname("/ext/dir/", d);
    EXPECT_EQ(cstr(d), "/ext");
    TokaString* root = toka_string_alloc_set_str("//");
    // Trailing slashes are stripped, but the root must keep one, or it would become an empty path.
    path_cleanup(root);
    EXPECT_EQ(cstr(root), "/");
    toka_string_free(root);
    toka_string_free(d);
}

TEST(Strint, Table) {
    // Base 0 picks the base from the prefix, so "017" is octal: 1 * 8 + 7 = 15. The consumed count
    // includes leading whitespace and the sign: " \t+7" takes two blanks, a plus and one digit,
    // hence 4. A prefix without digits, as in "0x", counts as absent and not as the number 0.
    struct Case {
        const char* text;
        uint8_t base;
        StrintParseError error;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"42:rest", 10, StrintParseNoError, 42, 2},
        {"-1", 10, StrintParseSignError, 0, 0},
        {"+-1", 10, StrintParseSignError, 0, 0},
        {"99999999999", 10, StrintParseOverflowError, 0, 0},
        {"", 10, StrintParseAbsentError, 0, 0},
        {"  :", 10, StrintParseAbsentError, 0, 0},
        {"0", 0, StrintParseNoError, 0, 1},
        {"0x1F", 0, StrintParseNoError, 31, 4},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"017", 0, StrintParseNoError, 15, 3},
        {" \t+7", 10, StrintParseNoError, 7, 4},
        {"ff", 16, StrintParseNoError, 255, 2},
        {"4294967295", 10, StrintParseNoError, 4294967295u, 10},
        {"4294967296", 10, StrintParseOverflowError, 0, 0},
        {"0x", 0, StrintParseAbsentError, 0, 0},
    };
    for (const Case& c : cases) {
        // The odd starting value exposes a call that reports success without storing a result. For
        // rows that expect an error, neither the value nor the end pointer is compared.
        uint32_t value = 0xDEAD;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error) << c.text;
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
        }
    }
}

TEST(Hex, NibblesPairsAndStrings) {
    uint8_t v = 0;
    // The first character gives the high nibble, and upper and lower case may be mixed.
    EXPECT_TRUE(hex_char_to_uint8('a', 'F', &v));
    EXPECT_EQ(v, 0xAF);
    EXPECT_FALSE(hex_char_to_uint8('g', '0', &v));
    uint8_t out[4] = {};
    EXPECT_TRUE(hex_chars_to_uint8("0a1B2c", out));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[2], 0x2C);
    // An empty string is refused rather than treated as zero bytes converted successfully.
    EXPECT_FALSE(hex_chars_to_uint8("", out));
    EXPECT_FALSE(hex_chars_to_uint8("abc", out));   // incomplete last pair
    EXPECT_FALSE(hex_chars_to_uint8("ab:c", out));  // not hexadecimal
}

TEST(BitQueue, ReadsAcrossBytesAndStopsAtTheEnd) {
    const uint8_t data[] = {0xA5, 0x3C, 0xFF};
    BitQ q;
    // The length is given in bits, not bytes: 20 bits need two and a half bytes, rounded up to 3.
    bit_queue_init(&q, data, 20);
    EXPECT_EQ(q.size_bytes, 3u);
    EXPECT_EQ(bit_queue_read(&q, 4), 0xAu);
    // Bits are taken from the most significant end. The data is 1010 0101 0011 1100 1111 1111, so
    // after the first four bits the next eight are 0101 0011, or 0x53, and the six after that are
    // 1100 11, or 0x33. This makes 18 of the 20 bits used.
    EXPECT_EQ(bit_queue_read(&q, 8), 0x53u);
    EXPECT_EQ(bit_queue_read(&q, 6), 0x33u);
    EXPECT_FALSE(bit_queue_end(&q));
    // Two bits remain; the step started before the end is taken whole.
    EXPECT_EQ(bit_queue_read(&q, 3), 0x7u);
    EXPECT_TRUE(bit_queue_end(&q));
    // Once the end is reached, reads give 0 without failing, so a caller has to ask bit_queue_end
    // to tell this from real zero bits.
    EXPECT_EQ(bit_queue_read(&q, 8), 0u);
    const uint8_t word[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    bit_queue_init(&q, word, 40);
    EXPECT_EQ(bit_queue_read(&q, 32), 0x12345678u);
    // 32 bits is the widest read allowed. Asking for more is a caller error and does not return a
    // shortened value.
    EXPECT_EQ(host_core_crash_of([&] { bit_queue_read(&q, 33); }), "toka_check failed");
}

TEST(Rle, RunsLiteralsAndBounds) {
    // A count byte below 0x80 repeats what follows it, so 0x03 0x41 gives "AAA". With the top bit
    // set, the low bits count literals, so 0x82 copies the next two bytes, "BC". The total is 3 +
    // 2 = 5 bytes.
    const uint8_t src[] = {0x03, 0x41, 0x82, 0x42, 0x43};
    uint8_t dest[8] = {};
    size_t n = 0;
    ASSERT_TRUE(rle_decompress(src, sizeof(src), dest, sizeof(dest), 1, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 5), "AAABC");
    EXPECT_FALSE(rle_decompress(src, sizeof(src), dest, 4, 1, &n));   // output too small
    // Four input bytes end after 0x42, while 0x82 has promised two literals.
    EXPECT_FALSE(rle_decompress(src, 4, dest, sizeof(dest), 1, &n));  // literal runs past input
    // With a block size of 2 the count applies to whole blocks: 0x02 repeats the pair 01 02 twice
    // and writes 01 02 01 02, which is 4 bytes and not 2.
    const uint8_t blocks[] = {0x02, 0x01, 0x02};
    ASSERT_TRUE(rle_decompress(blocks, 3, dest, 8, 2, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(dest[2], 0x01);
    EXPECT_EQ(dest[3], 0x02);
}

TEST(Dsp, LowPassAndKernels) {
    // The third argument is the weight of the second one: 10 * 0.75 + 0 * 0.25 = 7.5.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.25f), 7.5f);
    float k[9];
    // A quarter pixel across and half a pixel down split the weight into 0.375, 0.125, 0.375 and
    // 0.125 over four cells. These add up to 1, so the shift does not change overall brightness.
    dsp_2d_kernel_subpixel_translate(3, k, -0.25f, -0.5f);
    EXPECT_TRUE(dsp_2d_kernel_is_normalized(3, k));
    // Shifts in (-1, 0]: the centre and the right/lower neighbours share it.
    EXPECT_FLOAT_EQ(k[4], 0.75f * 0.5f);
    EXPECT_FLOAT_EQ(k[5], 0.25f * 0.5f);
    EXPECT_FLOAT_EQ(k[7], 0.75f * 0.5f);
    EXPECT_FLOAT_EQ(k[8], 0.25f * 0.5f);
    // A whole-pixel shift beyond the kernel would write outside it.
    EXPECT_EQ(host_core_crash_of([&] { dsp_2d_kernel_subpixel_translate(3, k, -1.5f, 0.0f); }),
              "toka_check failed");

    // Identity kernel copies; source pixels outside the image count as zero.
    float id[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    uint8_t src_px[2 * 2 * 4] = {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dst_px[2 * 2 * 4];
    // The filler makes skipped pixels visible: a pixel with no source inside the image must be
    // written as 0, not left as it was.
    memset(dst_px, 0xEE, sizeof(dst_px));
    DspImageBuffer src{src_px, 2, 2, 2, 4}, dst{dst_px, 2, 2, 2, 4};
    dsp_2d_kernel_apply(3, id, &src, &dst, 1, 0);
    EXPECT_EQ(dst_px[0], 50);  // pixel (0,0) takes source (1,0)
    EXPECT_EQ(dst_px[4], 0);   // source (2,0) is outside: cleared
    float box[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    dsp_2d_kernel_apply(3, box, &src, &dst, 0, 0);
    // Of the nine kernel cells around pixel (0,0), four fall inside the 2 by 2 image. Their first
    // channels add up to 66, and the kernel is not normalized, so the sum is stored without
    // dividing by nine.
    EXPECT_EQ(dst_px[0], 10 + 50 + 1 + 5);
}

TEST(PreciseTimer, ExpiresAfterItsCyclesAndWaitsForConditions) {
    // The counter starts 256 cycles below its 32-bit limit and wraps on the second step of 160.
    // Comparing absolute counts would go wrong there; the elapsed difference has to survive the
    // wrap.
    host_hal_set_cycle_count(0xFFFFFF00u);  // wrap-around on the way
    host_hal_set_cycle_step(160);           // 1 us per read
    PreciseTimer timer = precise_timer_create(10);
    EXPECT_EQ(timer.timeout_cycles, 1600u);
    int reads = 0;
    while (!precise_timer_is_expired(&timer)) reads++;
    // Ten steps of 160 cycles make the 1600 cycle timeout, so the tenth check reports expiry and
    // the loop body has run nine times.
    EXPECT_EQ(reads, 9);
    PreciseTimer t2 = precise_timer_create(5);
    int polls = 0;
    // The condition holds on the third poll, well within the 800 cycles of the 5 us timer.
    EXPECT_TRUE(precise_timer_wait_for(
        &t2, [](void* c) { return ++*static_cast<int*>(c) >= 3; }, &polls));
    // The same timer is reused and not restarted, so this wait uses up what is left of it and then
    // gives up.
    EXPECT_FALSE(precise_timer_wait_for(
        &t2, [](void*) { return false; }, nullptr));
    // 27000000 us at 160 cycles each is 4.32 billion cycles, which is more than a 32-bit counter
    // can hold.
    EXPECT_EQ(host_core_crash_of([] { precise_timer_create(27000000); }), "toka_check failed");
}

class JsonConfigTest : public CardTest {};

TEST_F(JsonConfigTest, MissingFileIsCreatedAndGetsTheDefaultsOnFree) {
    JsonConfig* cfg = json_config_alloc();
    // Missing is not a failure here: the object stays usable, and the file now exists but is
    // empty.
    EXPECT_EQ(json_config_open(cfg, "/ext/.session.json"), JsonConfigStatusMissing);
    std::vector<uint8_t> content;
    ASSERT_TRUE(host_storage_get(card, "/ext/.session.json", &content));
    EXPECT_TRUE(content.empty());
    bool value = false, yes = true;
    EXPECT_EQ(json_config_read_bool(cfg, "a", &value, &yes), JsonConfigStatusMissing);
    EXPECT_TRUE(value);
    // Without a default there is nothing to record, so "b" must not appear in the file later,
    // while "a" must.
    EXPECT_EQ(json_config_read_bool(cfg, "b", &value, nullptr), JsonConfigStatusMissing);
    // The default for "a" is so far held in memory alone, and the card still shows an empty file
    // until json_config_free writes it.
    ASSERT_TRUE(host_storage_get(card, "/ext/.session.json", &content));
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(json_config_free(cfg), JsonConfigStatusOk);
    ASSERT_TRUE(host_storage_get(card, "/ext/.session.json", &content));
    std::string text(content.begin(), content.end());
    EXPECT_NE(text.find("\"a\":\ttrue"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"b\""), std::string::npos) << text;
}

TEST_F(JsonConfigTest, NonBooleanValuesAreReplacedAndGoodFilesStayUntouched) {
    host_storage_put(card, "/ext/s.json", std::string(R"({"x": 0, "y": false})"));
    JsonConfig* cfg = json_config_alloc();
    EXPECT_EQ(json_config_open(cfg, "/ext/s.json"), JsonConfigStatusOk);
    bool value = false, yes = true;
    // The number 0 is not read as false. It counts as a missing value, so the default is returned
    // and later replaces it in the file.
    EXPECT_EQ(json_config_read_bool(cfg, "x", &value, &yes), JsonConfigStatusMissing);
    EXPECT_TRUE(value);
    // The default is true but the stored false wins, because a default applies only when no usable
    // boolean is found.
    EXPECT_EQ(json_config_read_bool(cfg, "y", &value, &yes), JsonConfigStatusOk);
    EXPECT_FALSE(value);
    EXPECT_EQ(json_config_free(cfg), JsonConfigStatusOk);
    std::vector<uint8_t> content;
    host_storage_get(card, "/ext/s.json", &content);
    std::string text(content.begin(), content.end());
    EXPECT_NE(text.find("\"x\":\ttrue"), std::string::npos) << text;

    // A file that is not an object (or not JSON) is replaced by an object.
    for (const char* bad : {"[1,2]", "{oops"}) {
        host_storage_put(card, "/ext/b.json", std::string(bad));
        JsonConfig* c = json_config_alloc();
        EXPECT_EQ(json_config_open(c, "/ext/b.json"), JsonConfigStatusMissing) << bad;
        json_config_read_bool(c, "k", &value, &yes);
        EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
        host_storage_get(card, "/ext/b.json", &content);
        EXPECT_EQ(content.front(), '{') << bad;
    }
}

TEST_F(JsonConfigTest, FilesOverTheReadCapAreHandledAsUnparsable) {
    // A valid object padded to `size` bytes.
    auto object_of_size = [](size_t size) {
        std::string text = R"({"k": false, "pad": ")";
        const std::string tail = "\"}";
        // The padding goes inside a string value so that the text remains valid JSON at any size.
        // The fixed parts take 23 characters, and a smaller size would make the unsigned
        // subtraction wrap around.
        text.append(size - text.size() - tail.size(), 'x');
        return text + tail;
    };
    bool value = true, yes = true;
    struct Case {
        size_t size;
        JsonConfigStatus status;
    };
    // The two sizes around the limit show that 10240 bytes are still read and 10241 are not; the
    // last case is far above it.
    for (const Case& c : {Case{10240, JsonConfigStatusOk}, Case{10241, JsonConfigStatusMissing},
                          Case{1536 * 1024, JsonConfigStatusMissing}}) {
        SCOPED_TRACE(c.size);
        host_storage_put(card, "/ext/big.json", object_of_size(c.size));
        host_core_clear_log();
        JsonConfig* cfg = json_config_alloc();
        EXPECT_EQ(json_config_open(cfg, "/ext/big.json"), c.status);
        EXPECT_EQ(json_config_read_bool(cfg, "k", &value, &yes), c.status);
        // The file says false and the default is true, so the value tells which of the two was
        // used.
        EXPECT_EQ(value, c.status == JsonConfigStatusMissing) << "the default stands in";
        EXPECT_EQ(json_config_free(cfg), JsonConfigStatusOk);
        std::vector<uint8_t> content;
        host_storage_get(card, "/ext/big.json", &content);
        if (c.status == JsonConfigStatusOk) {
            EXPECT_EQ(content.size(), c.size) << "a good file stays untouched";
        } else {
            std::string text(content.begin(), content.end());
            // An oversized file is not merged with the defaults: its "pad" entry is gone and only
            // the key that was asked for remains.
            EXPECT_EQ(text, "{\n\t\"k\":\ttrue\n}") << "the defaults are written back";
            EXPECT_NE(host_core_log().find("/ext/big.json is too large"), std::string::npos)
                << host_core_log();
        }
    }
}

TEST_F(JsonConfigTest, OpenAndWriteFailuresGiveError) {
    JsonConfig* cfg = json_config_alloc();
    EXPECT_EQ(json_config_open(cfg, "/nowhere/x.json"), JsonConfigStatusError);
    // An object accepts one open call, even if that call failed. Trying another path needs a new
    // object, and the failed one still has to be freed.
    EXPECT_EQ(host_core_crash_of([&] { json_config_open(cfg, "/ext/again.json"); }),
              "toka_check failed");
    json_config_free(cfg);

    // Three bytes cannot hold an object with the entry "key", so saving must fail. The failure
    // shows up in the result of json_config_free, which is why a caller who needs the data stored
    // has to check it.
    host_storage_limit_file(card, "/ext/full.json", 3);
    JsonConfig* c2 = json_config_alloc();
    json_config_open(c2, "/ext/full.json");
    json_config_write_bool(c2, "key", true);
    EXPECT_EQ(json_config_free(c2), JsonConfigStatusError);
}
