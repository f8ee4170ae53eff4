// DFU files: suffix CRC, header check and the element walk.
#include <toolbox/crc32_calc.h>
#include <toolbox/update_lib/dfu_file.h>

#include "support.h"

using namespace toolbox_test;

namespace {

// One DFU element: a start address and the bytes meant for it. Images are passed around as a
// vector of targets, each a vector of these, so {{{a, x}, {b, y}}} is one target with two elements
// and {{{a, x}}, {{b, y}}} is two targets with one each.
struct Element {
    uint32_t address;
    std::vector<uint8_t> data;
};

// Defaults make a file the header check accepts. A test changes one field to break one rule while
// the rest stays valid, and the suffix CRC is computed after the change, so it still matches.
struct DfuOptions {
    uint16_t vendor = 0x0483, product = 0xDF11, device = 0xFFFF, bcd_dfu = 0x011A;
    uint8_t version = 1, length = 16;
    // Added to the size stored at offset 6, whose right value is the file length without the
    // 16-byte suffix.
    int32_t image_size_adjust = 0;
    int32_t element_size_adjust = 0;  // added to the last element's declared size
};

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Lays out the 11-byte prefix, then for each target a 274-byte prefix and its elements, each an
// address, a size and the data. Bytes 6 to 9, the image size, stay zero because they depend on the
// finished length; suffixed() or the test fills them in.
std::vector<uint8_t> body_of(const std::vector<std::vector<Element>>& targets,
                             const DfuOptions& o) {
    std::vector<uint8_t> f = {
        'D', 'f', 'u', 'S', 'e', o.version, 0, 0, 0, 0, static_cast<uint8_t>(targets.size())};
    for (size_t t = 0; t < targets.size(); t++) {
        std::vector<uint8_t> prefix(274, 0);
        memcpy(prefix.data(), "Target", 6);
        uint32_t n = static_cast<uint32_t>(targets[t].size());
        // The element count takes the last four bytes of the 274-byte prefix; the fields between
        // the signature and the count stay zero.
        memcpy(prefix.data() + 270, &n, 4);
        f.insert(f.end(), prefix.begin(), prefix.end());
        for (size_t e = 0; e < targets[t].size(); e++) {
            const Element& el = targets[t][e];
            put32(f, el.address);
            // Only the declared size of the very last element is falsified, and its data keeps its
            // true length. What follows that element is the suffix, so a size too large by 1
            // claims the first suffix byte.
            bool last = t + 1 == targets.size() && e + 1 == targets[t].size();
            put32(f, static_cast<uint32_t>(el.data.size() + (last ? o.element_size_adjust : 0)));
            f.insert(f.end(), el.data.begin(), el.data.end());
        }
    }
    return f;
}

// Takes the body by value, sets its image size and appends 16 bytes: four 16-bit fields (8), the
// letters UFD (3), the length byte (1) and the CRC (4). The size must be taken before the first
// append, or it would count suffix bytes.
std::vector<uint8_t> suffixed(std::vector<uint8_t> f, const DfuOptions& o) {
    uint32_t image_size = static_cast<uint32_t>(f.size() + o.image_size_adjust);
    memcpy(f.data() + 6, &image_size, 4);
    put16(f, o.device);
    put16(f, o.product);
    put16(f, o.vendor);
    put16(f, o.bcd_dfu);
    f.push_back('U');
    f.push_back('F');
    f.push_back('D');
    f.push_back(o.length);
    // The CRC covers everything before itself, the first 12 suffix bytes included, so it has to be
    // appended last. The stored value is the complement of what crc32_calc_buffer returns.
    put32(f, ~crc32_calc_buffer(0, f.data(), f.size()));
    return f;
}

std::vector<uint8_t> make_dfu(const std::vector<std::vector<Element>>& targets,
                              const DfuOptions& o = {}) {
    return suffixed(body_of(targets, o), o);
}

// One page write as the task callback saw it. Only the first byte of the block is kept, which is
// enough to tell which part of the data arrived.
struct Call {
    uint16_t page;
    uint16_t len;
    uint8_t first;
};
// The callbacks made by task() capture nothing, so they record into these globals. SetUp() clears
// them, since they outlive a single test.
std::vector<Call> g_calls;
std::vector<int> g_progress;
uint32_t g_limit = 0;

class Dfu : public CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        g_calls.clear();
        g_progress.clear();
        g_limit = 0;
    }
    // Every call writes the same card path, so a test should be done with one handle before it
    // opens the next image. The handles are collected in files and freed in TearDown(), before the
    // base fixture takes the card down. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    File* open(const std::vector<uint8_t>& data) {
        host_storage_put(card, "/ext/fw.dfu", data);
        File* f = storage_file_alloc(card);
        EXPECT_TRUE(storage_file_open(f, "/ext/fw.dfu", FSAM_READ, FSOM_OPEN_EXISTING));
        files.push_back(f);
        return f;
    }
    void TearDown() override {
        for (File* f : files) storage_file_free(f);
        CardTest::TearDown();
    }
    // Without the limit address_cb stays null. With it, g_limit is read when the callback runs, so
    // a test can set it before or after making the task.
    DfuUpdateTask task(bool with_limit = false) {
        DfuUpdateTask t{};
        t.task_cb = [](uint16_t page, const uint8_t* block, uint16_t len) {
            g_calls.push_back({page, len, block[0]});
            return true;
        };
        t.progress_cb = [](uint8_t p, void*) { g_progress.push_back(p); };
        if (with_limit) t.address_cb = [](uint32_t address) { return address <= g_limit; };
        return t;
    }
    std::vector<File*> files;
};

}  // namespace

TEST_F(Dfu, AcceptedHeaderReportsTheTargetsAndTheCrcHolds) {
    auto dfu = make_dfu({{{0x08000000, random_bytes(100, 1)}}, {{0x08010000, random_bytes(9, 2)}}});
    File* f = open(dfu);
    EXPECT_EQ(dfu_file_validate_headers(f, &qrv_dfu_params), 2u);
    std::vector<int> progress;
    EXPECT_TRUE(dfu_file_validate_crc(
        f, [](uint8_t p, void* c) { static_cast<std::vector<int>*>(c)->push_back(p); }, &progress));
    EXPECT_FALSE(progress.empty());
    // The file is 700 bytes long, so this flips a bit at offset 350, inside the data of the first
    // element (offsets 293 to 392). The headers stay intact and only the CRC can notice.
    dfu[dfu.size() / 2] ^= 0x01;
    EXPECT_FALSE(dfu_file_validate_crc(open(dfu), nullptr, nullptr));
}

TEST_F(Dfu, HeaderRejections) {
    struct Case {
        const char* what;
        DfuOptions options;
    } cases[] = {
        {"image size off by one", {.image_size_adjust = 1}},
        {"image size counting the suffix", {.image_size_adjust = 16}},
        {"bLength 15", {.length = 15}},
        {"bcdDFU 0x0100", {.bcd_dfu = 0x0100}},
        {"vendor", {.vendor = 0x1234}},
        {"product", {.product = 0xDF12}},
        {"bcdDevice 0", {.device = 0x0000}},
        {"version 2", {.version = 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dfu_file_validate_headers(open(make_dfu({{{0x08000000, {1, 2}}}}, c.options)),
                                            &qrv_dfu_params),
                  0u)
            << c.what;
    }
    // A return of 0 means rejected, and a file that declares no targets gives the same answer.
    EXPECT_EQ(dfu_file_validate_headers(open(make_dfu({})), &qrv_dfu_params), 0u);  // 0 targets
    EXPECT_EQ(dfu_file_validate_headers(open(bytes("DfuSe")), &qrv_dfu_params), 0u);
    EXPECT_EQ(dfu_file_validate_headers(open({}), &qrv_dfu_params), 0u);
    auto bad_sig = make_dfu({{{0x08000000, {1}}}});
    bad_sig[0] = 'X';
    EXPECT_EQ(dfu_file_validate_headers(open(bad_sig), &qrv_dfu_params), 0u);
}

// Here the suffix comes from dfu-suffix instead of suffixed(), so a mistake shared by the helper
// above and the reader would show up.
TEST_F(Dfu, BodySuffixedByDfuSuffixIsAccepted) {
    require_program("dfu-suffix", "dfu-util");
    std::string dir = make_temp_dir();
    DfuOptions o;
    auto body = body_of({{{0x08000000, random_bytes(3000, 4)}}}, o);
    // dfu-suffix only appends, so the image size has to be in the body before the file is written.
    uint32_t image_size = static_cast<uint32_t>(body.size());
    memcpy(body.data() + 6, &image_size, 4);
    write_host_file(dir + "/fw.dfu", body);
    ASSERT_EQ(run("dfu-suffix -v 0x0483 -p 0xdf11 -d 0xffff -S 0x011a -a " + dir +
                  "/fw.dfu > /dev/null 2>&1"),
              0);
    File* f = open(read_host_file(dir + "/fw.dfu"));
    EXPECT_EQ(dfu_file_validate_headers(f, &qrv_dfu_params), 1u);
    EXPECT_TRUE(dfu_file_validate_crc(f, nullptr, nullptr));
}

TEST_F(Dfu, ElementsAreCutIntoPageBlocks) {
    auto a = random_bytes(20000, 5);
    auto dfu = make_dfu({{{0x08004000, a}, {0x08020000, {}}}});
    File* f = open(dfu);
    DfuUpdateTask t = task();
    ASSERT_TRUE(dfu_file_process_targets(&t, f, 1)) << log();
    // 20000 bytes make blocks of 8192, 8192 and 3616. The first address lies 0x4000 past
    // 0x08000000, which is page 2 at 0x2000 bytes a page. The empty second element adds no call.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].page, 2);
    EXPECT_EQ(g_calls[0].len, 8192);
    EXPECT_EQ(g_calls[1].page, 3);
    EXPECT_EQ(g_calls[1].first, a[8192]);
    EXPECT_EQ(g_calls[2].page, 4);
    EXPECT_EQ(g_calls[2].len, 3616);
    // Percentages are cut, not rounded: 8192 of 20000 is 40.96 and gives 40, 16384 is 81.92 and
    // gives 81.
    EXPECT_EQ(g_progress, (std::vector<int>{0, 40, 81, 100, 0}));  // the empty element: just 0
    EXPECT_TRUE(logged("[D][DfuFile] Processing update element at 0x08004000, size 20000"));
}

TEST_F(Dfu, PagesInTheUpperHalfOfA4MiBPartKeepTheirNumbers) {
    auto dfu = make_dfu({{{0x08200000, random_bytes(10000, 6)}, {0x083FE000, {7}}}});
    DfuUpdateTask t = task();
    ASSERT_TRUE(dfu_file_process_targets(&t, open(dfu), 1));
    // 0x200000 / 0x2000 is page 256 and 0x3FE000 / 0x2000 is page 511, the last of 512. Numbers
    // this high would be mangled by any step that kept just eight bits.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].page, 256);
    EXPECT_EQ(g_calls[1].page, 257);
    EXPECT_EQ(g_calls[2].page, 511);
    g_calls.clear();
    // Beyond the flash there is no page: the element fails.
    EXPECT_FALSE(dfu_file_process_targets(&t, open(make_dfu({{{0x08400000, {1}}}})), 1));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Dfu, WalkFailuresAndSkips) {
    DfuUpdateTask t = task();
    // Not on an 8 KiB boundary: fails without reading data.
    EXPECT_FALSE(dfu_file_process_targets(&t, open(make_dfu({{{0x08001000, {1, 2, 3}}}})), 1));
    EXPECT_TRUE(g_calls.empty());

    // An element past the allowed range is skipped and the walk goes on.
    g_limit = 0x08010000;
    DfuUpdateTask limited = task(true);
    auto dfu =
        make_dfu({{{0x08000000, random_bytes(0x10000, 7)}, {0x08010000, {1}}, {0x08002000, {9}}}});
    // The first element ends exactly at the limit and passes. The second starts at the limit and
    // is refused, which fits a callback asked about the end address, 0x08010001. The calls are 8
    // pages for 0x10000 bytes plus 1 for the last element.
    ASSERT_TRUE(dfu_file_process_targets(&limited, open(dfu), 1));
    EXPECT_TRUE(
        logged("[W][DfuFile] Update task address callback failed for element at "
               "0x08010000, size 1, skipping"))
        << log();
    ASSERT_EQ(g_calls.size(), 9u);
    EXPECT_EQ(g_calls.back().first, 9);

    // An element that runs into the suffix, or past the end of the file.
    for (int32_t adjust : {1, 16, 100000}) {
        g_calls.clear();
        auto bad =
            make_dfu({{{0x08000000, random_bytes(100, 8)}}}, {.element_size_adjust = adjust});
        EXPECT_FALSE(dfu_file_process_targets(&t, open(bad), 1)) << adjust;
        EXPECT_TRUE(g_calls.empty());
    }
    // More targets or elements than the file holds.
    EXPECT_FALSE(dfu_file_process_targets(&t, open(make_dfu({{{0x08000000, {1}}}})), 2));
    auto lying = make_dfu({{{0x08000000, {1}}}});
    // Low byte of the element count in the first target, at 11 + 270: one element is present and
    // five are claimed.
    lying[11 + 270] = 5;
    EXPECT_FALSE(dfu_file_process_targets(&t, open(lying), 1));
    // A page task that fails stops the walk.
    DfuUpdateTask refusing = task();
    refusing.task_cb = [](uint16_t, const uint8_t*, uint16_t) { return false; };
    EXPECT_FALSE(dfu_file_process_targets(&refusing, open(make_dfu({{{0x08000000, {1}}}})), 1));
}
