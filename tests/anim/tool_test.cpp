// t36-asset's animation commands as a user runs them: refusals leave no
// output file, inspect explains a file and warns, render writes the frames.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The exit code, or -1 when the tool did not exit normally, and the text of both output streams.
struct ToolRun {
    int status;
    std::string out;
};

ToolRun tool(const std::string& args) {
    // The shell joins stderr to stdout, so errors and reports can be searched in one string.
    // Arguments are not quoted, so paths must not contain spaces.
    std::string cmd = std::string(T36_ASSET_TOOL) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ToolRun r{-1, ""};
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) r.out += buf;
    // Called only after the output has been read to its end, so the tool cannot stall on a full
    // pipe. The result is a wait status and has to be unpacked.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Scratch directory, removed with everything in it at the end of the test.
struct Dir {
    fs::path path;
    Dir() {
        char tmpl[] = "/tmp/t36-animtool-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Dir() { fs::remove_all(path); }
    std::string operator/(const std::string& n) const { return (path / n).string(); }
};

// A w x h PNG: black with one pixel of `value` at x = i, translucent when asked.
void frame_png(const std::string& path, int w, int h, int i, uint8_t value, uint8_t alpha = 255) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
    for (size_t p = 3; p < rgba.size(); p += 4) rgba[p] = 255;
    // The index wraps at the width and the pixel always lies in the top row.
    uint8_t* px = &rgba[size_t(i % w) * 4];
    px[0] = px[1] = px[2] = value;
    px[3] = alpha;
    png_image im{};
    im.version = PNG_IMAGE_VERSION;
    im.width = uint32_t(w);
    im.height = uint32_t(h);
    im.format = PNG_FORMAT_RGBA;
    png_image_write_to_file(&im, path.c_str(), 0, rgba.data(), 0, nullptr);
}

}  // namespace

// Each case must exit with 1, name its reason and leave no output file. All share one output path,
// so the successful run has to come after them.
TEST(AnimTool, RefusalsWriteNothing) {
    Dir d;
    // 0xF0 is a multiple of 16, while the 0x17 below falls between two gray4 steps.
    for (int i = 0; i < 3; i++) frame_png(d / ("f" + std::to_string(i) + ".png"), 4, 2, i, 0xF0);
    frame_png(d / "odd.png", 4, 2, 0, 0x17);
    frame_png(d / "glass.png", 4, 2, 0, 0xF0, 100);
    frame_png(d / "big.png", 5, 2, 0, 0xF0);
    const std::string f = d / "f0.png" + " " + d / "f1.png" + " " + d / "f2.png";
    const std::string out = d / "x.anim";
    const struct {
        const char* name;
        std::string args;
        const char* message;
    } cases[] = {
        {"no fps", "anim " + f + " -o " + out, "--fps"},
        {"fps 0", "anim " + f + " -o " + out + " --fps 0", "--fps is 1 to 255"},
        {"bad format", "anim " + f + " -o " + out + " --fps 5 --format rgb", "--format"},
        {"bad section", "anim " + f + " -o " + out + " --fps 5 --section intro", "NAME:START-END"},
        {"section past the end", "anim " + f + " -o " + out + " --fps 5 --section a:1-3",
         "section a"},
        {"missing frame", "anim " + d / "nope.png" + " -o " + out + " --fps 5", "nope.png"},
        {"sizes differ", "anim " + f + " " + d / "big.png" + " -o " + out + " --fps 5",
         "frame 3 is 5x2"},
        {"translucent", "anim " + d / "glass.png" + " -o " + out + " --fps 5", "--flatten"},
        {"grey level with --exact",
         "anim " + d / "odd.png" + " -o " + out + " --fps 5 --format gray4 --exact", "--exact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(out));
    }
    // Only the output is written, and no temporary file stays beside it.
    ToolRun ok = tool("anim " + d / "odd.png" + " -o " + out + " --fps 5 --format=gray4");
    EXPECT_EQ(ok.status, 0) << ok.out;
    // Of the eight pixels only the 0x17 one moves; black is already a step.
    EXPECT_NE(ok.out.find("quantised 1 pixels"), std::string::npos) << ok.out;
    size_t files = 0;
    // Counts the animation itself and any name containing "tmp", so a leftover temporary file
    // would make the total 2.
    for (auto& e : fs::directory_iterator(d.path))
        files += e.path().extension() == ".anim" ||
                 e.path().filename().string().find("tmp") != std::string::npos;
    EXPECT_EQ(files, 1u);
}

TEST(AnimTool, InspectAndRender) {
    Dir d;
    std::string frames;
    for (int i = 0; i < 4; i++) {
        // The values are 0x3F, 0x7F, 0xBF and 0xFF, and the bright pixel moves along, so all four
        // frames differ.
        frame_png(d / ("f" + std::to_string(i) + ".png"), 4, 2, i, uint8_t(0x40 * (i + 1) - 1));
        frames += " " + d / ("f" + std::to_string(i) + ".png");
    }
    ASSERT_EQ(tool("anim" + frames + " -o " + d / "x.anim --fps 8 --section tail:2-3").status, 0);
    ToolRun r = tool("inspect " + d / "x.anim");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* text : {"size: 4 x 2", "fps: 8", "section \"tail\": frames 2-3",
                             "frame 2: offset", "key frame", "firmware: accepted"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // A file whose fps byte is 0, and one cut short.
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(d / "x.anim", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Byte 16 of the header is the frame rate. Changing it keeps the file size right, so only a
    // warning is expected.
    bytes[16] = 0;
    std::ofstream(d / "still.anim", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    r = tool("inspect " + d / "still.anim");
    EXPECT_NE(r.out.find("warning: fps 0"), std::string::npos) << r.out;
    // One byte short no longer matches the size the file should have. Inspect then exits with 2,
    // not with the 1 used for refused arguments.
    std::ofstream(d / "cut.anim", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 1));
    r = tool("inspect " + d / "cut.anim");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("firmware: refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("check failed: file size"), std::string::npos) << r.out;

    // --strip sets the chosen frames side by side in one PNG, here the two frames of the section.
    r = tool("render " + d / "x.anim" + " " + d / "t.png --section tail --strip");
    EXPECT_EQ(r.status, 0) << r.out;
    png_image im{};
    im.version = PNG_IMAGE_VERSION;
    // Reading the header is enough to get the size; png_image_free then releases what libpng
    // holds, as no pixels are read.
    ASSERT_TRUE(png_image_begin_read_from_file(&im, (d / "t.png").c_str()));
    EXPECT_EQ(im.width, 8u);  // two frames of 4
    EXPECT_EQ(im.height, 2u);
    png_image_free(&im);
    // Without --strip each frame gets its own file, numbered from 000, so four frames end at 003.
    r = tool("render " + d / "x.anim" + " " + d / "all.png");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(d / "all_003.png"));
    EXPECT_FALSE(fs::exists(d / "all_004.png"));
    r = tool("render " + d / "x.anim" + " " + d / "n.png --section nope");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no usable section nope"), std::string::npos) << r.out;
}
