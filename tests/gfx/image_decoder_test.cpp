// The binary image decoder: the header rules, the older layout, compressed
// images, indexed and alpha-only expansion, and refusal of malformed files.
#include <gtest/gtest.h>
#include <gui/modules/builtin_images.h>
#include <gui/modules/image.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "gui_harness.h"
#include "toka_stand_in.h"

namespace {

// Returns the path as the library expects it, without the asset root. The stream is a temporary,
// so the file is closed before the caller opens it, and an existing file of that name is replaced.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(asset_root() + "/img");
    std::ofstream(asset_root() + "/img/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return "/img/" + name;
}

// Builds a file image: the 12-byte header, then the body unchanged. Nothing is checked against
// anything else, so tests can also build headers that contradict their data.
std::vector<uint8_t> image_bytes(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride,
                                 const std::vector<uint8_t>& body, uint16_t flags = 0) {
    lv_image_header_t hd{LV_IMAGE_HEADER_MAGIC, cf, flags, w, h, stride, 0};
    std::vector<uint8_t> out(12 + body.size());
    memcpy(out.data(), &hd, 12);
    for (size_t i = 0; i < body.size(); i++) out[12 + i] = body[i];
    return out;
}

// The tests call the library directly, so the lock is taken before each body and held until
// TearDown.
class ImageDecoder : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness::get();
        stand_in::log_clear();
        lv_lock();
    }
    void TearDown() override { lv_unlock(); }
};

TEST_F(ImageDecoder, OnlyTheImageExtensionIsTaken) {
    // Two RGB888 pixels need 2 * 3 = 6 bytes, which is the stride. The same bytes go into both
    // files, so only the extension can decide the outcome.
    std::vector<uint8_t> rgb = image_bytes(LV_COLOR_FORMAT_RGB888, 2, 1, 6, {1, 2, 3, 4, 5, 6});
    lv_image_header_t h;
    EXPECT_NE(LV_RESULT_OK, lv_image_decoder_get_info(write_file("pic.png", rgb).c_str(), &h));
    ASSERT_EQ(LV_RESULT_OK, lv_image_decoder_get_info(write_file("pic.image", rgb).c_str(), &h));
    EXPECT_EQ(2, h.w);
    EXPECT_EQ(LV_COLOR_FORMAT_RGB888, h.cf);
    // The file was written with flags 0, so this flag is added while the header is read.
    EXPECT_EQ(LV_IMAGE_FLAGS_MODIFIABLE, h.flags & LV_IMAGE_FLAGS_MODIFIABLE);
}

TEST_F(ImageDecoder, OlderHeaderIsAcceptedWithALogLine) {
    // One ARGB8888 pixel with a stride of 4. The format byte stays 0, because the older layout has
    // the format in the first byte.
    std::vector<uint8_t> b = image_bytes(0, 1, 1, 4, {9, 8, 7, 255});
    b[0] = LV_COLOR_FORMAT_ARGB8888;  // the colour format where the magic would be
    std::string path = write_file("legacy.image", b);
    lv_image_header_t h;
    ASSERT_EQ(LV_RESULT_OK, lv_image_decoder_get_info(path.c_str(), &h));
    EXPECT_EQ(LV_COLOR_FORMAT_ARGB8888, h.cf);
    // The magic is filled in while reading, so later code sees an ordinary header.
    EXPECT_EQ(LV_IMAGE_HEADER_MAGIC, h.magic);
    EXPECT_TRUE(stand_in::log_contains("Legacy bin image detected: " + path));
    lv_image_decoder_dsc_t d;
    ASSERT_EQ(LV_RESULT_OK, lv_image_decoder_open(&d, path.c_str(), nullptr));
    // The first pixel byte is found right after the 12 header bytes, as in the current layout.
    EXPECT_EQ(9, d.decoded->data[0]);
    lv_image_decoder_close(&d);
}

TEST_F(ImageDecoder, CompressedImagesAreRefusedAndShowTheLoadErrorImage) {
    struct Case {
        uint32_t method;
        const char* message;
    } cases[] = {{1, "RLE decompress is not enabled"},
                 {2, "LZ4 decompress is not enabled"},
                 {7, "Unknown compression method: 7"}};
    GuiHarness& harness = GuiHarness::get();
    Widget* root = harness.root(LayerMain, GuiDisplayIdBack);
    for (const Case& c : cases) {
        // The body starts with three little-endian 32-bit words: the method, then two sizes of 4.
        // Four data bytes follow, which is also what a 2 x 2 A8 image holds, so the sizes agree
        // and the method is the reason for the refusal.
        std::vector<uint8_t> body = {
            (uint8_t)c.method, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
        std::string path =
            write_file("packed" + std::to_string(c.method) + ".image",
                       image_bytes(LV_COLOR_FORMAT_A8, 2, 2, 2, body, LV_IMAGE_FLAGS_COMPRESSED));
        lv_image_decoder_dsc_t d;
        EXPECT_NE(LV_RESULT_OK, lv_image_decoder_open(&d, path.c_str(), nullptr));
        EXPECT_TRUE(stand_in::log_contains(c.message)) << c.message;
        // The same file through the image widget: the call reports false, yet the widget ends up
        // with a visible source, so a screen shows the error picture instead of nothing.
        Image* image = image_alloc(root);
        EXPECT_FALSE(image_set_source(image, path.c_str()));
        EXPECT_EQ(&I_load_error_9x9, lv_image_get_src(image_get_lvgl_image(image)));
        image_free(image);
    }
}

TEST_F(ImageDecoder, MalformedFilesAreRefusedBeforeAllocating) {
    // Each case pairs a file with a piece of the message it must log. Some numbers: the short
    // header has 5 of 12 bytes; a 4 pixel RGB888 row needs 12 bytes, but the stride says 2; a 4 x
    // 4 image with stride 12 needs 48 bytes, but 20 are there; an I8 palette takes 256 * 4 = 1024
    // bytes, but 3 are there.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* log;
    } cases[] = {
        {"short header",
         {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_A8, 0, 0, 2},
         "Read file header failed"},
        {"unknown colour format", image_bytes(0, 1, 1, 1, {0}), "Image color format is unknown"},
        {"absurd size", image_bytes(LV_COLOR_FORMAT_ARGB8888, 60000, 60000, 0, {1, 2, 3, 4}),
         "out of range"},
        {"stride times height beyond 32 bits",
         image_bytes(LV_COLOR_FORMAT_ARGB8888, 4000, 4000, 65535, {1}), "too large"},
        {"stride below the width", image_bytes(LV_COLOR_FORMAT_RGB888, 4, 1, 2, {1, 2, 3}),
         "stride"},
        {"data shorter than the size says",
         image_bytes(LV_COLOR_FORMAT_RGB888, 4, 4, 12, std::vector<uint8_t>(20, 1)), "truncated"},
        {"palette missing", image_bytes(LV_COLOR_FORMAT_I8, 1, 1, 1, {0, 0, 0}), "palette"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a message from an earlier file cannot satisfy this one.
        stand_in::log_clear();
        std::string path = write_file("bad.image", c.bytes);
        lv_image_decoder_dsc_t d;
        EXPECT_NE(LV_RESULT_OK, lv_image_decoder_open(&d, path.c_str(), nullptr)) << c.what;
        EXPECT_TRUE(stand_in::log_contains(c.log)) << c.what;
    }
    // Refusal must also close the file, whichever check failed.
    EXPECT_EQ(0, stand_in::storage_open_files());
}

TEST_F(ImageDecoder, IndexedImagesExpandOrKeepTheirPalette) {
    // I1, 3 x 1: palette entry 0 blue, 1 red; pixels 1 0 1.
    std::vector<uint8_t> body = {255, 0, 0, 255, 0, 0, 255, 255, 0xA0};
    // Palette entries are stored as blue, green, red, alpha. The pixel byte 0xA0 is 1010 0000 in
    // binary and is read from the top bit, which gives the indices 1, 0, 1.
    std::string path = write_file("indexed.image", image_bytes(LV_COLOR_FORMAT_I1, 3, 1, 1, body));
    lv_image_decoder_dsc_t d;
    ASSERT_EQ(LV_RESULT_OK, lv_image_decoder_open(&d, path.c_str(), nullptr));
    // Opened without arguments, an indexed image is turned into full colour.
    EXPECT_EQ(LV_COLOR_FORMAT_ARGB8888, d.decoded->header.cf);
    const uint8_t* px = d.decoded->data;
    // Puts the four bytes of a pixel together, alpha highest, so the checks below read as ARGB
    // values.
    auto argb = [&](int i) {
        return (uint32_t)px[i * 4 + 3] << 24 | px[i * 4 + 2] << 16 | px[i * 4 + 1] << 8 | px[i * 4];
    };
    EXPECT_EQ(0xFFFF0000u, argb(0));  // red
    EXPECT_EQ(0xFF0000FFu, argb(1));  // blue
    EXPECT_EQ(0xFFFF0000u, argb(2));
    // Closed before the descriptor is used again; px is not valid after this.
    lv_image_decoder_close(&d);

    // With these arguments the image stays I1. The palette is then handed over separately, and the
    // data starts at the index byte instead of at the palette.
    lv_image_decoder_args_t keep{LV_COLOR_FORMAT_UNKNOWN, true};
    ASSERT_EQ(LV_RESULT_OK, lv_image_decoder_open(&d, path.c_str(), &keep));
    EXPECT_EQ(LV_COLOR_FORMAT_I1, d.decoded->header.cf);
    ASSERT_EQ(2u, d.palette_size);
    EXPECT_EQ(255, d.palette[1].red);
    EXPECT_EQ(0xA0, d.decoded->data[0]);
    lv_image_decoder_close(&d);
}

TEST_F(ImageDecoder, AlphaOnlyFormatsExpandToA8) {
    // A2, 4 x 1: values 0, 1, 2, 3.
    std::string path = write_file("alpha.image", image_bytes(LV_COLOR_FORMAT_A2, 4, 1, 1, {0x1B}));
    lv_image_decoder_dsc_t d;
    ASSERT_EQ(LV_RESULT_OK, lv_image_decoder_open(&d, path.c_str(), nullptr));
    EXPECT_EQ(LV_COLOR_FORMAT_A8, d.decoded->header.cf);
    const uint8_t* a = d.decoded->data;
    // 0x1B is 00 01 10 11 in binary. Two bits have a maximum of 3, so each value is multiplied by
    // 255 / 3 = 85 to fill the 8-bit range. The bytes are copied for the comparison before the
    // close below.
    EXPECT_EQ((std::vector<uint8_t>{0, 85, 170, 255}), std::vector<uint8_t>(a, a + 4));
    lv_image_decoder_close(&d);
}

}  // namespace
