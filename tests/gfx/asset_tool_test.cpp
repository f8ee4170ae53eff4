// The asset tool: pictures and fonts in, firmware formats out, inspection,
// previews and clear errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gui_harness.h"

namespace {

struct ToolRun {
    int status;
    std::string out;
};

// `limits` runs first in the same shell (ulimit ...).
ToolRun run(const std::string& args, const std::string& limits = "") {
    // The shell splits args, so quotes in it work, as around the Hello of the render call. limits
    // is put in front as it stands and must bring its own separator, as the ulimit call does with
    // its semicolon.
    std::string cmd = limits + std::string(T36_ASSET_TOOL) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ToolRun r{-1, ""};
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    // By now the pipe has been read to its end, so the tool cannot be stuck on a full pipe while
    // pclose waits for it. An abort comes out as -1 or as a shell status above 128, neither equal
    // to the 1 or 2 the tool gives for a refusal.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string out_dir() {
    std::string d = std::string(T36_GFX_OUT_DIR) + "/tool";
    std::filesystem::create_directories(d);
    return d;
}

std::string assets() { return std::string(T36_GFX_GOLDEN_DIR) + "/../assets"; }

TEST(AssetTool, ImageFormatsConvertAndAreAccepted) {
    struct Case {
        const char* format;
        const char* expect;
    } cases[] = {{"ARGB8888", "ARGB8888"},
                 {"RGB565", "RGB565"},
                 {"I1", "I1"},
                 {"I4", "I4"},
                 {"A4", "A4"},
                 {"L8", "L8"},
                 {"XRGB8888", "XRGB8888"}};
    // Each format takes the full way through a file: image writes it, inspect reads it back. A
    // failed conversion ends the test, since inspect would then judge a leftover or nothing.
    for (const Case& c : cases) {
        std::string out = out_dir() + "/check_" + c.format + ".image";
        ToolRun conv =
            run("image " + assets() + "/checkmark_back_11x11.png " + out + " --format " + c.format);
        ASSERT_EQ(0, conv.status) << conv.out;
        ToolRun info = run("inspect " + out);
        EXPECT_EQ(0, info.status) << info.out;
        EXPECT_NE(std::string::npos, info.out.find("size: 11 x 11")) << info.out;
        EXPECT_NE(std::string::npos, info.out.find(std::string("color format: ") + c.expect))
            << info.out;
        EXPECT_NE(std::string::npos, info.out.find("firmware: accepted")) << info.out;
    }
}

TEST(AssetTool, LegacyHeaderAndRefusedFilesAreReported) {
    std::string legacy = out_dir() + "/legacy.image";
    ASSERT_EQ(0,
              run("image " + assets() + "/checkmark_front_8x8.png " + legacy + " --legacy").status);
    ToolRun info = run("inspect " + legacy);
    EXPECT_NE(std::string::npos, info.out.find("older header")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("Legacy bin image detected")) << info.out;
    // Just the first 40 bytes are kept, so the data ends before the picture is complete; inspect
    // has to answer with status 2. The temporary stream is closed at the end of its statement, so
    // the bytes are on disk before the tool reads them.
    std::string cut = out_dir() + "/cut.image";
    {
        std::ifstream in(legacy, std::ios::binary);
        std::vector<char> d((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(cut, std::ios::binary).write(d.data(), 40);
    }
    ToolRun bad = run("inspect " + cut);
    EXPECT_EQ(2, bad.status);
    EXPECT_NE(std::string::npos, bad.out.find("firmware: refused")) << bad.out;
}

TEST(AssetTool, ErrorsAreClear) {
    // A case passes with any exit code but 0 and the message somewhere in the output. The outline
    // font needs --size because it has no pixel size of its own; the pixel font below is converted
    // without it.
    struct Case {
        std::string args;
        const char* message;
    } cases[] = {
        {"", "usage"},
        {"frobnicate", "unknown command"},
        {"image /no/such.png " + out_dir() + "/x.image", "cannot read PNG"},
        {"image " + assets() + "/checkmark_front_8x8.png " + out_dir() + "/x.image --format Q9",
         "unknown format"},
        {"font /no/such.pcf " + out_dir() + "/x.font", "cannot read font"},
        {"font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf " + out_dir() + "/x.font",
         "need --size"},
        {"inspect " + assets() + "/checkmark_front_8x8.png", "neither an image nor a font"},
    };
    for (const Case& c : cases) {
        ToolRun r = run(c.args);
        EXPECT_NE(0, r.status) << c.args;
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << c.args << ": " << r.out;
    }
    // Two colours do not fit an image of one colour index bit... three do not fit I1.
    ToolRun many = run("image " + std::string(T36_GFX_GOLDEN_DIR) + "/install_37_front.png " +
                       out_dir() + "/x.image --format I1");
    // An I1 image has a palette of two entries, and the tool refuses a picture with more colours
    // instead of reducing them.
    EXPECT_NE(0, many.status);
    EXPECT_NE(std::string::npos, many.out.find("more than 2 colours")) << many.out;
}

// render checks an image header as the decoder does before it allocates
// anything: a 65535 x 65535 header is refused under a memory limit, never
// an abort; the common options of the desk tools work here too.
TEST(AssetTool, RenderRefusesOversizedHeaderFirst) {
    const std::string huge = out_dir() + "/huge.image";
    {
        // Little-endian header: width and height 0xFFFF, stride 0xFFFC. At 4 bytes a pixel that
        // announces 65535 x 65535 x 4, about 17 GB, while 64 bytes follow it.
        const uint8_t header[12] = {LV_IMAGE_HEADER_MAGIC,
                                    LV_COLOR_FORMAT_ARGB8888,
                                    0,
                                    0,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0xFF,
                                    0xFC,
                                    0xFF,
                                    0,
                                    0};
        std::ofstream out(huge, std::ios::binary);
        out.write(reinterpret_cast<const char*>(header), sizeof(header));
        out.write(std::string(64, '\0').data(), 64);
    }
    const std::string png = out_dir() + "/huge.png";
    // A picture left by an earlier run would make the check for no output fail.
    std::filesystem::remove(png);
#ifdef T36_SANITIZE
    // The sanitizers reserve more address space than a limit allows; their
    // allocator reports an oversized allocation itself.
    ToolRun r = run("render " + huge + " " + png);
#else
    // The limit of 2000000 KiB, about 2 GB, is inherited by the tool, so trying to hold the
    // announced picture would end in a failed allocation instead of the message checked below.
    ToolRun r = run("render " + huge + " " + png, "ulimit -v 2000000; ");
#endif
    // Status 2 stands for a file that was read and refused, 1 for one that cannot be read, as the
    // missing file below shows.
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("the image is refused")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("65535x65535 out of range")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(png));

    ToolRun missing = run("render " + assets() + "/none.image " + png);
    EXPECT_EQ(1, missing.status) << missing.out;
    EXPECT_EQ(0, run("--version").status);
    std::string small = out_dir() + "/opt.image";
    ToolRun conv = run("image " + assets() + "/checkmark_back_11x11.png " + small + " --format=L8");
    EXPECT_EQ(0, conv.status) << conv.out;
    EXPECT_NE(std::string::npos, run("inspect " + small).out.find("color format: L8"));
}

TEST(AssetTool, FontsFromPixelAndOutlineFontsLoadAndRender) {
    std::string pcf = out_dir() + "/pcf.font";
    // The two ranges hold 0x7E - 0x20 + 1 = 95 and 0xFF - 0xC0 + 1 = 64 characters, together the
    // 159 glyphs expected below.
    ASSERT_EQ(0, run("font /usr/share/fonts/X11/misc/6x13.pcf.gz " + pcf +
                     " --range 0x20-0x7E --range 0xC0-0xFF --line-height 13 --base-line 2")
                     .status);
    ToolRun info = run("inspect " + pcf);
    EXPECT_NE(std::string::npos, info.out.find("line height: 13")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("base line: 2")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("U+0020..U+007E (95 glyphs)")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("glyphs: 159")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("firmware: accepted")) << info.out;

    std::string ttf = out_dir() + "/ttf.font";
    ASSERT_EQ(0, run("font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf " + ttf +
                     " --size 12 --bpp 4 --range 0x20-0x7E")
                     .status);
    std::string png = out_dir() + "/ttf.png";
    ToolRun r = run("render " + ttf + " \"Hello\" " + png + " --scale 2");
    ASSERT_EQ(0, r.status) << r.out;
    Picture pic;
    ASSERT_TRUE(picture_read_png(png, &pic));
    lv_point_t size;
    // The expected picture size comes from the library itself, measuring the same text with the
    // same font file. The preview adds 4 pixels to each dimension before scaling: a text of 30 x
    // 14 gives 68 x 36.
    std::ifstream in(ttf, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), {});
    lv_font_t* f = lv_binfont_create_from_buffer(d.data(), (uint32_t)d.size());
    ASSERT_NE(nullptr, f);
    lv_text_get_size(&size, "Hello", f, 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
    EXPECT_EQ((uint32_t)(size.x + 4) * 2, pic.w);
    EXPECT_EQ((uint32_t)(size.y + 4) * 2, pic.h);
    lv_binfont_destroy(f);
    // One bright pixel is enough to show that text was drawn; letter shapes are not compared.
    bool lit = false;
    for (size_t i = 0; i < pic.rgba.size(); i += 4) lit |= pic.rgba[i] > 128;
    EXPECT_TRUE(lit);
}

TEST(AssetTool, ImagePreviewShowsThePicture) {
    std::string img = out_dir() + "/preview.image";
    ASSERT_EQ(0,
              run("image " + assets() + "/checkmark_front_8x8.png " + img + " --format I2").status);
    std::string png = out_dir() + "/preview.png";
    ASSERT_EQ(0, run("render " + img + " " + png).status);
    Picture pic;
    ASSERT_TRUE(picture_read_png(png, &pic));
    // Asserted because the offset below counts 8 pixels a row: row 1, column 7 is pixel 15, byte
    // 60.
    ASSERT_EQ(8u, pic.w);
    const uint8_t* p = &pic.rgba[(1 * 8 + 7) * 4];  // a green checkmark pixel
    EXPECT_EQ(34, p[0]);
    EXPECT_EQ(197, p[1]);
    EXPECT_EQ(94, p[2]);
}

}  // namespace
