// Against programs we did not write: qoiconv (the published QOI format) for
// the QOI-like pixel streams, and ImageMagick's coalescing for GIF import.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "anim_builder.h"
#include "anim_encode.h"
#include "anim_support.h"
#include "frames.h"

using namespace anim_test;
namespace fs = std::filesystem;

namespace {

// Scratch directory that is deleted with its contents when the test leaves scope, also after a
// failed ASSERT. The / operator returns a string and binds tighter than +, so commands can be
// joined without brackets.
struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/t36-anim-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Returns the raw wait status, not an exit code, so callers only compare it with 0. The command's
// own output is discarded.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::vector<uint8_t> read_file(const std::string& path) {
    // A file that cannot be opened reads as empty; the caller's size check turns that into a test
    // failure.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string& path, const std::vector<uint8_t>& d) {
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // next program is started.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

bool read_png(const std::string& path, AnimSourceFrame* f) {
    png_image im{};
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&im, path.c_str())) return false;
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it. libpng then converts whatever the file holds to four
    // bytes per pixel.
    im.format = PNG_FORMAT_RGBA;
    f->w = im.width;
    f->h = im.height;
    f->rgba.resize(PNG_IMAGE_SIZE(im));
    return png_image_finish_read(&im, nullptr, f->rgba.data(), 0, nullptr) != 0;
}
bool write_png(const std::string& path, const AnimSourceFrame& f, bool alpha) {
    png_image im{};
    im.version = PNG_IMAGE_VERSION;
    im.width = f.w;
    im.height = f.h;
    im.format = PNG_FORMAT_RGBA;
    // With alpha the pixels go out as they are; otherwise every fourth byte is dropped and the PNG
    // has no alpha channel at all.
    if (alpha) return png_image_write_to_file(&im, path.c_str(), 0, f.rgba.data(), 0, nullptr);
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < f.rgba.size(); i += 4)
        rgb.insert(rgb.end(), {f.rgba[i], f.rgba[i + 1], f.rgba[i + 2]});
    im.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&im, path.c_str(), 0, rgb.data(), 0, nullptr);
}

// RGBA of the decoder's BGRA output.
std::vector<uint8_t> to_rgba(const std::vector<uint8_t>& bgra) {
    std::vector<uint8_t> out(bgra.size());
    // Swaps the first and third byte of each pixel; the size must be a multiple of four.
    for (size_t i = 0; i < bgra.size(); i += 4) {
        out[i] = bgra[i + 2];
        out[i + 1] = bgra[i + 1];
        out[i + 2] = bgra[i];
        out[i + 3] = bgra[i + 3];
    }
    return out;
}

void be32(std::vector<uint8_t>& v, uint32_t x) {
    // Highest byte first, as QOI headers need: 207 becomes 00 00 00 CF.
    for (int i = 3; i >= 0; i--) v.push_back(uint8_t(x >> (8 * i)));
}

// A missing program fails the test instead of skipping it. The function returns void because the
// ASSERT macros need that.
void require(const char* program) {
    ASSERT_EQ(run(std::string("command -v ") + program), 0)
        << program << " is missing: scripts/deps.sh installs it";
}

}  // namespace

// Takes the pixel bytes out of an encoded key frame, dresses them as a QOI file and checks that
// qoiconv and the decoder under test arrive at the same picture.
TEST(AnimPeers, QoiconvDecodesOurKeyFrameStreams) {
    require("qoiconv");
    TempDir dir;
    struct Case {
        const char* name;
        AnimSourceFrame frame;
        AnimFileColorFormat format;
    };
    const Case cases[] = {
        {"opaque noise", noise_frames(23, 9, 1, false, 11)[0], AnimFileColorFormatBgr888},
        {"noise with alpha", noise_frames(17, 6, 1, true, 12)[0], AnimFileColorFormatBgra8888},
        {"scrolling text (runs, index hits)", scrolling_text_frames(1)[0],
         AnimFileColorFormatBgr888},
        {"fade (small differences)", fade_frames(8)[4], AnimFileColorFormatGray4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnimEncodeOptions o;
        o.color_format = c.format;
        // Fixing both encodings makes the frame hold one QOI-like stream that covers the whole
        // picture, with no mask bytes before it.
        o.fixed_mask = AnimFileMaskEncodingFullyWhite;
        o.fixed_pixel = AnimFilePixelEncodingQoiLike;
        std::vector<uint8_t> file;
        std::string err;
        ASSERT_TRUE(anim_encode({c.frame}, o, &file, nullptr, &err)) << err;
        // The key frame's pixel data, wrapped as a QOI file of one row.
        uint32_t at = frame_offset(file, 0);
        ASSERT_EQ(file[at], 0x12);
        // A frame starts with one encoding byte, a two-byte mask length and a two-byte pixel
        // length, both low byte first. With the mask empty, the pixel data begins at offset 5.
        uint32_t len = file[at + 3] | file[at + 4] << 8;
        std::vector<uint8_t> qoi = {'q', 'o', 'i', 'f'};
        // QOI streams carry no row breaks, so a 23 x 9 picture can pass as 207 x 1. The later
        // comparison uses flat bytes and does not see the changed shape.
        be32(qoi, c.frame.w * c.frame.h);
        be32(qoi, 1);
        // Four channels and colour space 0 complete the 14-byte QOI header.
        qoi.insert(qoi.end(), {4, 0});
        qoi.insert(qoi.end(), file.begin() + at + 5, file.begin() + at + 5 + len);
        // The end marker that closes a QOI file: seven zero bytes and a one.
        qoi.insert(qoi.end(), {0, 0, 0, 0, 0, 0, 0, 1});
        write_file(dir / "k.qoi", qoi);
        ASSERT_EQ(run("qoiconv " + dir / "k.qoi" + " " + dir / "k.png"), 0);
        AnimSourceFrame theirs;
        ASSERT_TRUE(read_png(dir / "k.png", &theirs));
        // Ours, through the decoder.
        Card card;
        AnimFile* f = card.open(file);
        ASSERT_NE(f, nullptr);
        Played p = play(f, 1);
        EXPECT_EQ(theirs.rgba, to_rgba(p.pictures[0]));
        anim_file_free(f);
    }
}

// The opposite direction: qoiconv compresses the picture, and its stream is placed unchanged in a
// hand-built animation file.
TEST(AnimPeers, OurDecoderReadsQoiconvStreams) {
    require("qoiconv");
    TempDir dir;
    struct Case {
        const char* name;
        AnimSourceFrame frame;
        bool alpha;
    };
    const Case cases[] = {
        {"opaque noise", noise_frames(19, 11, 1, false, 21)[0], false},
        {"noise with alpha", noise_frames(12, 12, 1, true, 22)[0], true},
        {"spinner", spinner_frames(16, 12, false)[5], false},
        {"scrolling text", scrolling_text_frames(3)[2], false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_png(dir / "s.png", c.frame, c.alpha));
        ASSERT_EQ(run("qoiconv " + dir / "s.png" + " " + dir / "s.qoi"), 0);
        std::vector<uint8_t> qoi = read_file(dir / "s.qoi");
        // Header and end marker take 14 + 8 = 22 bytes, so anything longer has at least one byte
        // of pixel data, and the iterators below stay in order.
        ASSERT_GT(qoi.size(), 22u);
        std::vector<uint8_t> stream(qoi.begin() + 14, qoi.end() - 8);
        Builder b;
        // The file stores sizes in one byte, so case pictures must stay at or below 255 in each
        // direction.
        b.width = uint8_t(c.frame.w);
        b.height = uint8_t(c.frame.h);
        b.color_format = c.alpha ? AnimFileColorFormatBgra8888 : AnimFileColorFormatBgr888;
        // 0x12 is the encoding byte the previous test found for a fully white mask with QOI-like
        // pixels.
        b.frames = {Frame{0x12, {}, 0, stream}};
        Card card;
        AnimFile* f = card.open(b.build());
        ASSERT_NE(f, nullptr);
        Played p = play(f, 1);
        EXPECT_EQ(p.infos[0].flags & AnimFileFrameFlagError, 0) << detail_lines();
        EXPECT_EQ(to_rgba(p.pictures[0]), c.frame.rgba);
        anim_file_free(f);
    }
}

// Transparent pixels compare by alpha alone.
std::vector<uint8_t> clear_transparent(std::vector<uint8_t> rgba) {
    // Used on both sides of a comparison, so only colour hidden under alpha 0 is forgiven; a
    // differing alpha still shows.
    for (size_t i = 0; i < rgba.size(); i += 4)
        if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    return rgba;
}

TEST(AnimPeers, GifImportMatchesImageMagickCoalesce) {
    require("convert");
    TempDir dir;
    // Opaque frames, which an optimising writer turns into sub-rectangles;
    // and spinner dots on a transparent background under each disposal.
    std::vector<AnimSourceFrame> opaque = spinner_frames(16, 6, false);
    std::vector<AnimSourceFrame> sparse = spinner_frames(12, 5, false);
    // Every dot has a red level of at least 48, so red and green both 0 picks out the background
    // alone.
    for (auto& f : sparse)
        for (size_t i = 0; i < f.rgba.size(); i += 4)
            if (f.rgba[i] == 0 && f.rgba[i + 1] == 0) f.rgba[i + 3] = 0;
    struct Case {
        const char* name;
        const std::vector<AnimSourceFrame>& frames;
        bool alpha;
        const char* options;
        const char* format;
    };
    const Case cases[] = {
        {"optimised sub-rectangles", opaque, false, "-layers Optimize", "bgr888"},
        {"dispose none", sparse, true, "-dispose None", "bgra8888"},
        {"dispose background", sparse, true, "-dispose Background", "bgra8888"},
        {"dispose previous", sparse, true, "-dispose Previous", "bgra8888"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases have six or five frames, so an emptied directory keeps a picture of an earlier
        // case from being compared by mistake.
        fs::remove_all(dir.path);
        fs::create_directories(dir.path);
        std::string list;
        for (size_t i = 0; i < c.frames.size(); i++) {
            std::string name = dir / ("f" + std::to_string(i) + ".png");
            ASSERT_TRUE(write_png(name, c.frames[i], c.alpha));
            list += " " + name;
        }
        std::string gif = dir / "x.gif";
        // A delay of 10 hundredths of a second is 10 frames per second, matching the --fps 10
        // given to the tool below.
        ASSERT_EQ(run(std::string("convert -delay 10 -loop 0 ") + c.options + list + " " + gif), 0);
        // Coalescing turns partial GIF frames into full pictures, one PNG per frame, to serve as
        // the reference.
        ASSERT_EQ(run("convert " + gif + " -coalesce " + dir / "c_%02d.png"), 0);
        ASSERT_EQ(run(std::string(T36_ASSET_TOOL) + " anim " + gif + " -o " + dir / "x.anim" +
                      " --fps 10 --format " + c.format),
                  0);
        ASSERT_EQ(
            run(std::string(T36_ASSET_TOOL) + " render " + dir / "x.anim" + " " + dir / "r.png"),
            0);
        for (size_t i = 0; i < c.frames.size(); i++) {
            SCOPED_TRACE(i);
            AnimSourceFrame theirs, ours;
            char name[32];
            // The two programs number their files differently: two digits in the pattern given to
            // convert, three from the tool's render command.
            snprintf(name, sizeof(name), "c_%02zu.png", i);
            ASSERT_TRUE(read_png(dir / name, &theirs));
            snprintf(name, sizeof(name), "r_%03zu.png", i);
            ASSERT_TRUE(read_png(dir / name, &ours));
            EXPECT_EQ(clear_transparent(ours.rgba), clear_transparent(theirs.rgba));
        }
    }
}
