// Encoder to decoder: every frame comes back pixel-exact, in both output
// modes and across section switches at random times.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "anim_builder.h"
#include "anim_encode.h"
#include "anim_support.h"
#include "frames.h"

using namespace anim_test;

namespace {

// The source frame as the decoder must leave it: blue, green, red, alpha.
std::vector<uint8_t> expected(const AnimSourceFrame& f, const AnimEncodeOptions& o) {
    // The expectation passes through the encoder's own conversion, so quantised formats are
    // compared after rounding. What is tested is therefore storage and decoding, not the colour
    // conversion.
    std::vector<uint32_t> px;
    size_t q = 0;
    std::string err;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(anim_encode_convert(f, o, &px, &q, &err)) << err;
    std::vector<uint8_t> out(px.size() * 4);
    // Takes the lowest byte first: 0xFF643219 becomes 19 32 64 FF, which is blue, green, red,
    // alpha.
    for (size_t i = 0; i < px.size(); i++)
        for (int c = 0; c < 4; c++) out[i * 4 + c] = uint8_t(px[i] >> (8 * c));
    return out;
}

// One named clip with the colour format it is to be stored in.
struct Clip {
    const char* name;
    std::vector<AnimSourceFrame> frames;
    AnimFileColorFormat format;
};

// Covers each kind of source picture, with sizes such as 13 x 7 and 5 x 3 to reach odd widths and
// odd pixel counts.
std::vector<Clip> clips() {
    return {
        {"spinner", spinner_frames(8, 12, false), AnimFileColorFormatBgr888},
        {"spinner grey", spinner_frames(16, 12, true), AnimFileColorFormatGray4},
        {"scrolling text", scrolling_text_frames(24), AnimFileColorFormatBgr888},
        {"fade", fade_frames(16), AnimFileColorFormatGray4},
        {"noise", noise_frames(13, 7, 6, false, 1), AnimFileColorFormatBgr888},
        {"noise with alpha", noise_frames(9, 5, 6, true, 2), AnimFileColorFormatBgra8888},
        {"odd grey noise", noise_frames(5, 3, 6, false, 3), AnimFileColorFormatGray4},
    };
}

}  // namespace

// Leaves the choice of encodings to the encoder, then checks the header's maxima and every decoded
// picture.
TEST(AnimRoundTrip, EveryFrameComesBackExact) {
    for (const Clip& clip : clips()) {
        SCOPED_TRACE(clip.name);
        AnimEncodeOptions o;
        o.color_format = clip.format;
        std::vector<uint8_t> file;
        std::string err;
        ASSERT_TRUE(anim_encode(clip.frames, o, &file, nullptr, &err)) << err;
        // The header's maxima are those of the frames (pixels: compressed only).
        uint32_t max_mask = 0, max_pixel = 0;
        for (size_t i = 0; i < clip.frames.size(); i++) {
            uint32_t at = frame_offset(file, uint32_t(i));
            uint32_t ml = file[at + 1] | file[at + 2] << 8, pl = file[at + 3] | file[at + 4] << 8;
            max_mask = std::max(max_mask, ml);
            // A low nibble of 0 marks uncompressed pixels, whose length does not count towards the
            // maximum.
            if (file[at] & 0x0F) max_pixel = std::max(max_pixel, pl);
        }
        // Bytes 12 and 13 hold the largest mask length and bytes 14 and 15 the largest compressed
        // pixel length, low byte first.
        EXPECT_EQ(file[12] | file[13] << 8, int(max_mask));
        EXPECT_EQ(file[14] | file[15] << 8, int(max_pixel));
        for (AnimFileOption option :
             {AnimFileOptionNone, AnimFileOptionIntermediateInternalBuffer}) {
            Card card;
            AnimFile* f = card.open(file, option);
            ASSERT_NE(f, nullptr) << detail_lines();
            // One call more than there are frames: the extra one must report Finished and nothing
            // else.
            Played p = play(f, clip.frames.size() + 1);
            for (size_t i = 0; i < clip.frames.size(); i++) {
                EXPECT_EQ(p.infos[i].flags & AnimFileFrameFlagError, 0) << "frame " << i;
                EXPECT_EQ(p.pictures[i], expected(clip.frames[i], o)) << "frame " << i;
            }
            EXPECT_EQ(p.infos.back().flags, AnimFileFrameFlagFinished);
            anim_file_free(f);
        }
    }
}

// Runs a small model of the sequencer beside the decoder and compares flags and pixels after each
// of 300 calls per option.
TEST(AnimRoundTrip, SectionsSwitchedAtRandomTimes) {
    // Three sections of different pictures; each starts on a key frame, so a
    // switch from any frame shows the section's frames exactly.
    std::vector<AnimSourceFrame> frames = spinner_frames(8, 5, false);
    for (auto& f : noise_frames(8, 8, 4, false, 9)) frames.push_back(f);
    for (auto& f : spinner_frames(8, 6, false)) {
        // Sets blue in all pixels, dots included, so no picture of this section equals one from
        // the first spinner.
        for (size_t i = 0; i < f.rgba.size(); i += 4) f.rgba[i + 2] = 200;  // blue background
        frames.push_back(f);
    }
    AnimEncodeOptions o;
    // Both ends are inclusive, and the 5 + 4 + 6 frames fill 0 to 14. The starts and ends arrays
    // below must repeat these numbers.
    o.sections = {{"a", 0, 4}, {"b", 5, 8}, {"c", 9, 14}};
    std::vector<uint8_t> file;
    std::string err;
    ASSERT_TRUE(anim_encode(frames, o, &file, nullptr, &err)) << err;
    const char* names[] = {"a", "b", "c"};
    const size_t starts[] = {0, 5, 9}, ends[] = {4, 8, 14};
    for (AnimFileOption option : {AnimFileOptionNone, AnimFileOptionIntermediateInternalBuffer}) {
        Card card;
        AnimFile* f = card.open(file, option);
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> out(8 * 8 * 4);
        anim_file_set_out_buf(f, 8, 8, out.data());
        // A fixed seed for each option, so a failing call number comes up again on the next run.
        std::mt19937 rng(option + 5);
        // What should be on screen: the sequencer's rules, frame by frame.
        size_t cur = 0, start = 0, end = frames.size() - 1;
        bool loop = false, fresh = true, pending = false;
        size_t p_start = 0, p_end = 0;
        bool p_loop = false;
        for (int call = 0; call < 300; call++) {
            if (rng() % 4 == 0) {
                int s = int(rng() % 3);
                uint8_t flags = uint8_t((rng() % 2 ? AnimFilePlayFlagLoop : 0) |
                                        (rng() % 2 ? AnimFilePlayFlagFinishCurrent : 0));
                ASSERT_TRUE(anim_file_set_section(f, flags, names[s]));
                // FinishCurrent only waits when frames are left. From frame 2 of section a, a
                // request for c shows 3, 4 and then 9; from frame 4 it goes to 9 at once. A later
                // request replaces one that is still waiting.
                if ((flags & AnimFilePlayFlagFinishCurrent) && cur != end) {
                    pending = true;
                    p_start = starts[s];
                    p_end = ends[s];
                    p_loop = flags & AnimFilePlayFlagLoop;
                } else {
                    cur = start = starts[s];
                    end = ends[s];
                    loop = flags & AnimFilePlayFlagLoop;
                    fresh = true;
                    // An immediate switch also drops a waiting one, which would otherwise take
                    // over at the end of the new section.
                    pending = false;
                }
            }
            bool draws = true;
            if (fresh) {
                fresh = false;
            } else if (cur != end) {
                // The order of these branches is the rule: remaining frames come first, then a
                // waiting section, and only then the loop. A looping section therefore gives way
                // at its last frame instead of starting again.
                cur++;
            } else if (pending) {
                cur = start = p_start;
                end = p_end;
                loop = p_loop;
                pending = false;
            } else if (loop) {
                cur = start;
            } else {
                // cur stays on the last frame, so the comparison below also proves that a finished
                // animation leaves the output buffer untouched.
                draws = false;
            }
            AnimFileFrameInfo info = anim_file_frame(f);
            ASSERT_EQ(info.flags & AnimFileFrameFlagError, 0) << "call " << call;
            // Finished must be set on exactly those calls that draw nothing.
            EXPECT_EQ(bool(info.flags & AnimFileFrameFlagFinished), !draws) << "call " << call;
            ASSERT_EQ(out, expected(frames[cur], o)) << "call " << call << " frame " << cur;
        }
        anim_file_free(f);
    }
}

TEST(AnimEncoder, ChoosesTheSmallestAndKeepsTheRules) {
    // Never larger than any single fixed (mask, pixel) pair.
    for (const Clip& clip : clips()) {
        SCOPED_TRACE(clip.name);
        AnimEncodeOptions o;
        o.color_format = clip.format;
        std::vector<uint8_t> best, fixed;
        std::string err;
        // Encoded before the loop fills in the fixed fields, while the encoder is still free to
        // choose for itself.
        ASSERT_TRUE(anim_encode(clip.frames, o, &best, nullptr, &err));
        for (uint8_t m = AnimFileMaskEncodingFullyWhite; m < AnimFileMaskEncodingMAX; m++)
            for (uint8_t px = 0; px < AnimFilePixelEncodingMAX; px++) {
                o.fixed_mask = AnimFileMaskEncoding(m);
                o.fixed_pixel = AnimFilePixelEncoding(px);
                // Some pairs cannot store a given clip; a refusal is passed over and is no failure
                // of this test.
                if (!anim_encode(clip.frames, o, &fixed, nullptr, &err)) continue;
                EXPECT_LE(best.size(), fixed.size()) << int(m) << "/" << int(px);
            }
    }
}

// Each case must fail and give an error that contains the listed text, so the wording of these
// messages is part of what is tested.
TEST(AnimEncoder, RefusesWhatItCannotStore) {
    struct Case {
        const char* name;
        std::vector<AnimSourceFrame> frames;
        AnimEncodeOptions options;
        const char* message;
    };
    AnimEncodeOptions gray_exact;
    gray_exact.color_format = AnimFileColorFormatGray4;
    gray_exact.exact = true;
    AnimEncodeOptions bad_section;
    bad_section.sections = {{"x", 2, 9}};
    AnimEncodeOptions zero_fps;
    zero_fps.fps = 0;
    // The expected message names pixel 0,0 of frame 0, which relies on this seed giving that pixel
    // an alpha below 255.
    std::vector<AnimSourceFrame> translucent = noise_frames(4, 4, 2, true, 4);
    std::vector<AnimSourceFrame> mixed = spinner_frames(8, 2, false);
    // The 16 x 16 picture lands at index 2, the number the message must name.
    mixed.push_back(spinner_frames(16, 1, false)[0]);
    const Case cases[] = {
        {"translucent Bgr888", translucent, {}, "frame 0: pixel 0,0 is translucent"},
        {"grey level between steps", spinner_frames(8, 2, false), gray_exact, "--exact"},
        {"frames of different sizes", mixed, {}, "frame 2 is 16x16"},
        {"section past the last frame", spinner_frames(8, 3, false), bad_section, "section x"},
        {"fps 0", spinner_frames(8, 1, false), zero_fps, "--fps"},
        {"frame above 65535 bytes",
         noise_frames(255, 255, 1, false, 5),
         {},
         "frame 0 does not fit"},
        {"no frames", {}, {}, "no frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        std::string err;
        EXPECT_FALSE(anim_encode(c.frames, c.options, &out, nullptr, &err));
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(AnimEncoder, FlattensAndQuantises) {
    // One half-transparent pixel and one opaque grey. On black the first becomes 200 * 128 / 255 =
    // 100, then 50 and 25 in the same way.
    AnimSourceFrame f{2, 1, {200, 100, 50, 128, 0x17, 0x17, 0x17, 255}};
    AnimEncodeOptions o;
    o.flatten = true;
    std::vector<uint32_t> px;
    size_t q = 0;
    std::string err;
    ASSERT_TRUE(anim_encode_convert(f, o, &px, &q, &err));
    EXPECT_EQ(px[0], 0xFF000000u | 100u << 16 | 50u << 8 | 25u);  // onto black, rounded
    o.color_format = AnimFileColorFormatGray4;
    ASSERT_TRUE(anim_encode_convert(f, o, &px, &q, &err));
    EXPECT_EQ(px[1], 0xFF101010u);  // 0x17 is nearest to 0x10
    // Both pixels are counted as changed by the time the grey conversion is done.
    EXPECT_EQ(q, 2u);
}
