// The counts the cost wrappers derive from what they can see of a call: the
// type of a deflate stream's first block behind its gzip or zlib header.
#include <gtest/gtest.h>
#include <sim/cost_table.h>
#include <zlib.h>

#include <string>
#include <vector>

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
