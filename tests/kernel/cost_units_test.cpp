// The counts the cost wrappers derive from what they can see of a call: the
// type of a deflate stream's first block behind its gzip or zlib header, and
// what an animation frame's decode steps will do.
#include <gtest/gtest.h>
#include <sim/cost_table.h>
#include <zlib.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "anim_file_units.h"

namespace {

// `window_bits` as deflateInit2 takes it: 31 gzip, 15 zlib, -15 raw.
std::vector<uint8_t> deflate_of(const std::string& data, int level, int strategy, int window_bits,
                                const char* gzip_name = nullptr) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    gz_header header{};
    if (gzip_name != nullptr) {
        header.name = reinterpret_cast<Bytef*>(const_cast<char*>(gzip_name));
        header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
        header.hcrc = 1;
        EXPECT_EQ(deflateSetHeader(&zs, &header), Z_OK);
    }
    std::vector<uint8_t> out(data.size() * 2 + 256);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(CostUnits, TheFirstDeflateBlockTypeIsReadBehindEachHeaderForm) {
    std::string text;
    for (int i = 0; i < 400; i++) text += "frame pixel glyph " + std::to_string(i * 7919 % 1000);
    struct Case {
        const char* what;
        int level, strategy, window_bits;
        const char* name;
        int type;
    };
    const Case cases[] = {
        {"gzip, dynamic codes", 9, Z_DEFAULT_STRATEGY, 31, nullptr, 2},
        {"gzip with name, comment and header CRC", 9, Z_DEFAULT_STRATEGY, 31, "res/a.txt", 2},
        {"gzip, stored", 0, Z_DEFAULT_STRATEGY, 31, nullptr, 0},
        {"zlib, fixed codes", 9, Z_FIXED, 15, nullptr, 1},
        {"raw deflate, dynamic codes", 9, Z_DEFAULT_STRATEGY, -15, nullptr, 2},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> z = deflate_of(text, c.level, c.strategy, c.window_bits, c.name);
        EXPECT_EQ(sim_deflate_first_block_type(z.data(), z.size()), c.type) << c.what;
    }
    // A call that sees only part of the header cannot tell: no set-up is charged.
    const std::vector<uint8_t> named =
        deflate_of(text, 9, Z_DEFAULT_STRATEGY, 31, "a-long-resource-name.txt");
    EXPECT_EQ(sim_deflate_first_block_type(named.data(), 16), -1);
    EXPECT_EQ(sim_deflate_first_block_type(named.data(), 0), -1);
}

}  // namespace

namespace {

// One frame of 8 x 2 pixels as the sequencer leaves it before the decode.
struct AnimCase {
    const char* what;
    AnimFileColorFormat format;
    uint8_t joint_encoding;  // mask << 4 | pixel encoding
    std::vector<uint8_t> pixels, mask;
    uint16_t mask_bits;
    SimCostUnits expected;
};

SimCostUnits counts(uint64_t calls, std::initializer_list<uint64_t> n) {
    SimCostUnits u;
    u.calls = calls;
    int i = 0;
    for (uint64_t v : n) u.n[i++] = v;
    return u;
}

TEST(CostUnits, AnAnimationFrameIsCountedByWhatEachStepWillDo) {
    const AnimCase cases[] = {
        // Repeat 3 of one block, then 2 literal blocks: 5 bytes unpacked to
        // 10 pixels; a white mask is one run a row.
        {"run-length Gray4, all white",
         AnimFileColorFormatGray4,
         0x11,
         {0x03, 0x00, 0x82, 0xAB, 0xCD},
         {},
         0,
         counts(1, {5, 0, 3, 10, 0, 2, 0})},
        // Bits 11110000 00001111: a white run in each row, 8 white pixels.
        {"QOI colour behind a bitmap",
         AnimFileColorFormatBgr888,
         0x42,
         {0xFE, 1, 2, 3, 0xC6},
         {0xF0, 0x0F},
         16,
         counts(1, {5, 8, 0, 0, 16, 2, 0})},
        // Runs 2 black, 4 white, 4 black, 6 white (3-bit fields 010 100 100
        // 110): two white runs, 30 bytes of raw colour are 10 pixels.
        {"raw colour behind a run-length mask",
         AnimFileColorFormatBgr888,
         0x20,
         std::vector<uint8_t>(30, 7),
         {0x52, 0x60},
         12,
         counts(1, {0, 0, 0, 10, 0, 2, 12})},
    };
    for (const AnimCase& c : cases) {
        std::vector<uint8_t> pixels = c.pixels, mask = c.mask;
        AnimFile file{};
        file.meta.info.width = 8;
        file.meta.info.height = 2;
        file.meta.color_format = c.format;
        file.img.buffer_a = {pixels.data(), pixels.size(), pixels.size(),
                             AnimFileBufferContentFromFile};
        file.mask.mask_buffer = mask.data();
        const AnimFileFrameHeader header{c.joint_encoding, c.mask_bits,
                                         static_cast<uint16_t>(pixels.size())};
        const SimCostUnits u = sim_anim_decode_units(&file, &header);
        EXPECT_EQ(u.calls, c.expected.calls) << c.what;
        for (int i = 0; i < SIM_COST_COUNTS; i++) {
            EXPECT_EQ(u.n[i], c.expected.n[i]) << c.what << ", count " << i;
        }
    }
}

}  // namespace

namespace {

// The intermediate cut: a 3x3 kernel over the picture at the cut-out's
// offset, taps outside the picture skipped.
TEST(CostUnits, AnAnimationCutIsCountedByTheTapsInsideThePicture) {
    struct Case {
        const char* what;
        uint16_t width, height;  // the picture
        size_t cut_w, cut_h;     // the output
        int32_t x, y;            // the output's offset in the picture
        uint64_t taps, pixels, rows, kernel_rows, cleared;
    };
    const Case cases[] = {
        // Columns take 2 3 3 2 taps, rows 2 3 2: 10 x 7.
        {"4x3 cut whole", 4, 3, 4, 3, 0, 0, 70, 12, 3, 7 * 4, 12},
        // Columns 2 and 3 (3 and 2 taps) of row 0 (2 taps); the output row
        // above the picture and the column right of it are only cleared.
        {"3x2 cut at (2,-1), partly outside", 4, 3, 3, 2, 2, -1, 10, 2, 2, 2 * 2, 6},
        // One column: a tap a kernel row.
        {"1x5 column", 1, 5, 1, 5, 0, 0, 13, 5, 5, 13, 5},
        {"cut wholly outside", 4, 3, 2, 2, 4, 0, 0, 0, 2, 0, 4},
    };
    for (const Case& c : cases) {
        AnimFile file{};
        file.options = AnimFileOptionIntermediateInternalBuffer;
        file.meta.info.width = c.width;
        file.meta.info.height = c.height;
        file.img.cutout_w = c.cut_w;
        file.img.cutout_h = c.cut_h;
        file.img.cutout_x = c.x;
        file.img.cutout_y = c.y;
        const SimCostUnits u = sim_anim_cut_units(&file);
        EXPECT_EQ(u.calls, 1u) << c.what;
        EXPECT_EQ(u.n[0], c.taps) << c.what;
        EXPECT_EQ(u.n[1], c.pixels) << c.what;
        EXPECT_EQ(u.n[2], c.rows) << c.what;
        EXPECT_EQ(u.n[3], c.kernel_rows) << c.what;
        EXPECT_EQ(u.n[4], c.cleared) << c.what;
    }
}

}  // namespace
