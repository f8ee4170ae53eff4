// Animation file sizes (label benchmark): our encoder against the raw
// frames, gzip -9 of them and the best single fixed (mask, pixel) pair.
#include <anim_file/anim_file.h>
#include <gtest/gtest.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>

#include <cstdio>
#include <fstream>

#include "anim_encode.h"
#include "frames.h"

using namespace anim_test;

namespace {

const char* kAssets[] = {"spinner_front_8x8", "spinner_back_16x16", "wave_invitation_72x16"};

std::vector<uint8_t> asset(const std::string& name) {
    std::ifstream in(std::string(T36_UI_ASSET_DIR) + "/animations/" + name + ".anim",
                     std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Gets the compressed size by running the gzip command on a temporary file and counting its
// output. It returns 0 when the file or the pipe cannot be opened, and a 0 makes the gzip goals
// print as MISSED.
size_t gzip9(const std::vector<uint8_t>& data) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/t36-anim-raw-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    // Closing flushes the buffered bytes; gzip would otherwise read an incomplete file.
    fclose(f);
    // -n leaves the file name and time stamp out of the header, so the random name does not affect
    // the size.
    FILE* p = popen((std::string("gzip -9 -n -c ") + path + " | wc -c").c_str(), "r");
    size_t n = 0;
    if (p && fscanf(p, "%zu", &n) != 1) n = 0;
    if (p) pclose(p);
    remove(path);
    return n;
}

// The raw frames in the colour format's own layout.
std::vector<uint8_t> raw_frames(const std::vector<AnimSourceFrame>& frames,
                                const AnimEncodeOptions& o) {
    std::vector<uint8_t> out;
    for (const AnimSourceFrame& f : frames) {
        std::vector<uint32_t> px;
        size_t q = 0;
        std::string err;
        anim_encode_convert(f, o, &px, &q, &err);
        for (size_t i = 0; i < px.size(); i++) {
            // Two pixels share a byte, the first in the high half: 0xA0 then 0x5F gives 0xA5. The
            // index restarts with each frame, so an odd pixel count leaves the last low half zero
            // and the next frame starts a fresh byte.
            if (o.color_format == AnimFileColorFormatGray4) {
                if (i % 2 == 0)
                    out.push_back(uint8_t(px[i] & 0xF0));
                else
                    out.back() |= uint8_t((px[i] & 0xF0) >> 4);
                continue;
            }
            // Low byte first: 0x00112233 is written as 33 22 11, and the fourth byte follows only
            // for Bgra8888.
            for (int c = 0; c < (o.color_format == AnimFileColorFormatBgra8888 ? 4 : 3); c++)
                out.push_back(uint8_t(px[i] >> (8 * c)));
        }
    }
    return out;
}

struct Clip {
    std::string name;
    std::vector<AnimSourceFrame> frames;
    AnimFileColorFormat format;
    bool gzip_goal;  // at least 1.5 times smaller than gzip -9
};

// The frames of a shipped asset, through our decoder (the format is lossless).
Clip decoded_asset(const char* name, Storage* card) {
    // The preset format is what the caller gets, with no frames, if the file cannot be opened.
    Clip c{name, {}, AnimFileColorFormatBgr888, false};
    // Every asset overwrites the same path, which works because the decoder is freed before the
    // next call.
    host_storage_put(card, "/ext/a.anim", asset(name));
    AnimFile* f = anim_file_alloc(card, "/ext/a.anim", AnimFileOptionNone);
    if (!f) return c;
    AnimFileInfo info = anim_file_info(f);
    std::vector<uint8_t> out(info.width * info.height * 4);
    anim_file_set_out_buf(f, info.width, info.height, out.data());
    // Takes the colour format from byte 11 of the file, so the clip is encoded again in the format
    // it was shipped in.
    c.format = AnimFileColorFormat(asset(name)[11]);
    for (size_t i = 0; i < info.frames; i++) {
        anim_file_frame(f);
        AnimSourceFrame s{uint32_t(info.width), uint32_t(info.height), out};
        // Exchanges the first and third colour bytes to turn the decoder's order into the RGBA of
        // the source frames. It works on the copy in `s`, so the decoder's output buffer stays
        // untouched.
        for (size_t p = 0; p < out.size(); p += 4) std::swap(s.rgba[p], s.rgba[p + 2]);
        c.frames.push_back(s);
    }
    anim_file_free(f);
    return c;
}

}  // namespace

TEST(AnimBenchmark, FileSizes) {
    Storage* card = host_storage_alloc();
    std::vector<Clip> clips = {
        {"spinner 8x8 (synthetic)", spinner_frames(8, 12, false), AnimFileColorFormatBgr888, true},
        {"scrolling text 72x16", scrolling_text_frames(48), AnimFileColorFormatBgr888, true},
        {"fade 160x80 gray4", fade_frames(16), AnimFileColorFormatGray4, false},
        {"noise 32x16", noise_frames(32, 16, 8, false, 3), AnimFileColorFormatBgr888, false},
    };
    for (const char* a : kAssets) clips.push_back(decoded_asset(a, card));
    // Index 4 is the first asset, behind the four synthetic clips. Adding a clip to the list above
    // shifts it.
    clips[4].gzip_goal = true;  // the shipped front spinner
    host_storage_free(card);
    // gzip -9 twice: of all raw frames as one stream (it matches across
    // frames), and of each raw frame on its own (what a decoder reading one
    // frame at a time could use).
    printf("\n%-26s %7s %7s %8s %9s %10s %s\n", "animation", "ours", "raw", "gzip -9", "gzip/frame",
           "best fixed", "goals");
    bool all = true;
    for (const Clip& c : clips) {
        AnimEncodeOptions o;
        o.color_format = c.format;
        std::vector<uint8_t> ours, fixed;
        std::string err;
        // The encoder's own choice is measured first, before the loops below write fixed pairs
        // into the same options.
        ASSERT_TRUE(anim_encode(c.frames, o, &ours, nullptr, &err)) << c.name << ": " << err;
        // A pair that fails to encode is skipped; if all failed, this value would remain and the
        // goal would count as met.
        size_t best_fixed = SIZE_MAX;
        for (uint8_t m = AnimFileMaskEncodingFullyWhite; m < AnimFileMaskEncodingMAX; m++)
            for (uint8_t p = 0; p < AnimFilePixelEncodingMAX; p++) {
                o.fixed_mask = AnimFileMaskEncoding(m);
                o.fixed_pixel = AnimFilePixelEncoding(p);
                if (anim_encode(c.frames, o, &fixed, nullptr, &err))
                    best_fixed = std::min(best_fixed, fixed.size());
            }
        o.fixed_mask = AnimFileMaskEncodingFullyBlack;
        std::vector<uint8_t> raw = raw_frames(c.frames, o);
        size_t gz = gzip9(raw), gz_frames = 0;
        // Every frame compressed alone carries its own gzip header and trailer, at least 18 bytes,
        // which weighs heavily on tiny frames.
        for (const AnimSourceFrame& f : c.frames) gz_frames += gzip9(raw_frames({f}, o));
        bool fixed_ok = ours.size() <= best_fixed;
        all = all && fixed_ok;
        std::string goals = std::string("fixed pair ") + (fixed_ok ? "met" : "MISSED");
        if (c.gzip_goal) {
            char g[160];
            // The 1.5 ratio is tested in whole numbers: 1000 bytes against 1500 is 3000 <= 3000
            // and met, against 1499 it is missed.
            snprintf(g, sizeof(g), "; 1.5x below gzip: stream %s (x%.2f), per frame %s (x%.2f)",
                     ours.size() * 3 <= gz * 2 ? "met" : "MISSED", double(gz) / ours.size(),
                     ours.size() * 3 <= gz_frames * 2 ? "met" : "MISSED",
                     double(gz_frames) / ours.size());
            goals += g;
        }
        printf("%-26s %7zu %7zu %8zu %9zu %10zu %s\n", c.name.c_str(), ours.size(), raw.size(), gz,
               gz_frames, best_fixed, goals.c_str());
    }
    // Only the fixed-pair goal can fail the test; the gzip goals are just printed.
    EXPECT_TRUE(all);
}
