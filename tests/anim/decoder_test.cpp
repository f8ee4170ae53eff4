// The decoder and sequencer on hand-made files: the format's edge cases, the
// rejected inputs, and the checks that are programming errors.
#include <gtest/gtest.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "anim_builder.h"
#include "anim_support.h"

using namespace anim_test;

namespace {

// Key frame of w x h Bgr888 pixels all of one colour (raw).
Frame key_bgr(size_t pixels, uint8_t b, uint8_t g, uint8_t r) {
    // The high nibble of the joint encoding selects the mask, the low nibble the pixel data: 0x10
    // is a fully white mask, meaning that each pixel is replaced, with raw pixels. Such a mask has
    // no bits of its own.
    Frame f{0x10, {}, 0, {}};
    for (size_t i = 0; i < pixels; i++) f.pixels.insert(f.pixels.end(), {b, g, r});
    return f;
}

// Five 1 x 1 key frames of blue 10..50; sections "default" and "mid" (2..4).
Builder five_frames() {
    Builder b;
    b.width = 1;
    for (uint8_t i = 1; i <= 5; i++) b.frames.push_back(key_bgr(1, uint8_t(10 * i), 0, 0));
    // Ranges include both ends: "head" is frames 0 and 1, with blue 10 and 20.
    b.sections = {{0, 4, -1, "default"}, {2, 4, -1, "mid"}, {0, 1, -1, "head"}};
    return b;
}

// The output is blue, green, red, alpha, so the first byte identifies a frame of five_frames().
uint8_t blue(const std::vector<uint8_t>& pic) { return pic[0]; }

// Spelled out as bytes instead of coming from Builder, so that the decoder is also checked against
// a file that build() did not produce.
const uint8_t kMinimal[65] = {'b',  'i',  'c',  'y',  'c',  'l',  'e',  '1',  0x00, 0x02, 0x01,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x14, 0x00, 0x00, 0x00,
                              0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00,
                              0x00, 0x00, 'd',  'e',  'f',  'a',  'u',  'l',  't',  0x00, 0x10,
                              0x00, 0x00, 0x06, 0x00, 1,    2,    3,    4,    5,    6};

// Each case gets a fresh card and has to free the file it opened before that card, and with it the
// storage, goes away.
struct EdgeCase {
    const char* name;
    std::function<void(Card&)> run;
};

const EdgeCase kEdgeCases[] = {
    {"minimal 65-byte file draws its eight bytes",
     [](Card& c) {
         AnimFile* f = c.open(std::vector<uint8_t>(kMinimal, kMinimal + 65));
         ASSERT_NE(f, nullptr);
         AnimFileInfo info = anim_file_info(f);
         EXPECT_EQ(info.width, 2u);
         EXPECT_EQ(info.height, 1u);
         EXPECT_EQ(info.fps, 10u);
         EXPECT_EQ(info.frames, 1u);
         Played p = play(f, 2);
         // Three stored bytes per pixel become four, with alpha 255 added.
         EXPECT_EQ(p.pictures[0], (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
         EXPECT_EQ(p.infos[0].index, 0u);
         // The single frame is both the first after a switch and the last of its range, so both
         // flags are set at once.
         EXPECT_EQ(p.infos[0].flags, AnimFileFrameFlagSwitchToRequested | AnimFileFrameFlagLast);
         EXPECT_EQ(p.infos[1].flags, AnimFileFrameFlagFinished);
         anim_file_free(f);
     }},
    {"one extra byte is rejected",
     [](Card& c) {
         std::vector<uint8_t> d(kMinimal, kMinimal + 65);
         d.push_back(0);
         EXPECT_EQ(c.open(d), nullptr);
         EXPECT_EQ(error_lines(), 1);
     }},
    {"12 trailing bytes after the last record end the walk",
     [](Card& c) {
         Builder b = five_frames();
         // A record takes at least 13 bytes, three 32-bit numbers and the 0 that ends its name, so
         // 12 bytes cannot hold another one.
         b.trailing_section_bytes.assign(12, 0);
         AnimFile* f = c.open(b.build());
         ASSERT_NE(f, nullptr);
         EXPECT_TRUE(anim_file_set_section(f, 0, "mid"));
         anim_file_free(f);
     }},
    {"13 trailing bytes are a record beyond the count",
     [](Card& c) {
         Builder b = five_frames();
         // Thirteen zeros do form a record, one with an empty name; it is the fourth where the
         // header counts three.
         b.trailing_section_bytes.assign(13, 0);
         EXPECT_EQ(c.open(b.build()), nullptr);
         EXPECT_NE(detail_lines().find("more sections than count"), std::string::npos);
     }},
    {"a missing section name changes nothing",
     [](Card& c) {
         AnimFile* f = c.open(five_frames().build());
         ASSERT_NE(f, nullptr);
         // The loop flag passed with the unknown name must not stick either: the sixth call below
         // reports the end instead of looping.
         EXPECT_FALSE(anim_file_set_section(f, AnimFilePlayFlagLoop, "nope"));
         Played p = play(f, 6);
         for (int i = 0; i < 5; i++) EXPECT_EQ(blue(p.pictures[i]), 10 * (i + 1));
         EXPECT_EQ(p.infos[5].flags, AnimFileFrameFlagFinished);
         EXPECT_EQ(error_lines(), 0);
         anim_file_free(f);
     }},
    {"looping 2..4 draws 2, 3, 4, 2 and reports 2, 2, 3, 4",
     [](Card& c) {
         AnimFile* f = c.open(five_frames().build());
         ASSERT_NE(f, nullptr);
         ASSERT_TRUE(anim_file_set_section(f, AnimFilePlayFlagLoop, "mid"));
         Played p = play(f, 4);
         // Apart from a switch, the reported index is the frame that was current before the call.
         // The second call draws frame 3 (blue 40) but reports 2, and the fourth draws frame 2
         // again (blue 30) but reports 4.
         const size_t index[] = {2, 2, 3, 4};
         const uint8_t drawn[] = {30, 40, 50, 30};
         const uint8_t flags[] = {AnimFileFrameFlagSwitchToRequested, 0, AnimFileFrameFlagLast,
                                  AnimFileFrameFlagLooping};
         for (int i = 0; i < 4; i++) {
             EXPECT_EQ(p.infos[i].index, index[i]) << i;
             EXPECT_EQ(blue(p.pictures[i]), drawn[i]) << i;
             EXPECT_EQ(p.infos[i].flags, flags[i]) << i;
         }
         anim_file_free(f);
     }},
    {"without the loop flag the end is reported again and again, picture kept",
     [](Card& c) {
         AnimFile* f = c.open(five_frames().build());
         ASSERT_TRUE(anim_file_set_section(f, 0, "head"));
         Played p = play(f, 5);
         EXPECT_EQ(blue(p.pictures[1]), 20);
         // Calls 0 and 1 drew both frames of "head"; from call 2 on there is nothing left to draw.
         for (int i = 2; i < 5; i++) {
             EXPECT_EQ(p.infos[i].flags, AnimFileFrameFlagFinished);
             EXPECT_EQ(blue(p.pictures[i]), 20);
         }
         anim_file_free(f);
     }},
    {"finish-current mid-range waits for the range's end",
     [](Card& c) {
         AnimFile* f = c.open(five_frames().build());
         ASSERT_TRUE(anim_file_set_section(f, 0, "head"));
         std::vector<uint8_t> out(4);
         anim_file_set_out_buf(f, 1, 1, out.data());
         anim_file_frame(f);  // frame 0 of "head"
         // Asked for while frame 0 of "head" is current, so frame 1 is still drawn, flagged as the
         // last, and "mid" begins with the call after it.
         ASSERT_TRUE(anim_file_set_section(f, AnimFilePlayFlagFinishCurrent, "mid"));
         AnimFileFrameInfo i1 = anim_file_frame(f);
         EXPECT_EQ(out[0], 20);
         EXPECT_EQ(i1.flags, AnimFileFrameFlagLast);
         AnimFileFrameInfo i2 = anim_file_frame(f);
         EXPECT_EQ(out[0], 30);
         EXPECT_EQ(i2.flags, AnimFileFrameFlagSwitchToRequested);
         anim_file_free(f);
     }},
    {"finish-current while the last frame is current switches at once",
     [](Card& c) {
         AnimFile* f = c.open(five_frames().build());
         ASSERT_TRUE(anim_file_set_section(f, 0, "head"));
         std::vector<uint8_t> out(4);
         anim_file_set_out_buf(f, 1, 1, out.data());
         anim_file_frame(f);
         anim_file_frame(f);  // frame 1, the last of "head"
         // With the range already at its end, the next call goes straight to frame 2 and no
         // Finished is reported in between.
         ASSERT_TRUE(anim_file_set_section(f, AnimFilePlayFlagFinishCurrent, "mid"));
         AnimFileFrameInfo i = anim_file_frame(f);
         EXPECT_EQ(out[0], 30);
         EXPECT_EQ(i.index, 2u);
         EXPECT_TRUE(i.flags & AnimFileFrameFlagSwitchToRequested);
         anim_file_free(f);
     }},
    {"a fully black frame keeps the picture",
     [](Card& c) {
         Builder b;
         // A mask encoding of 0 has no white pixels, so the second frame carries no pixel data and
         // is still valid: it gets the Last flag, not Error.
         b.frames = {key_bgr(2, 7, 8, 9), Frame{0x00, {}, 0, {}}};
         AnimFile* f = c.open(b.build());
         ASSERT_NE(f, nullptr);
         Played p = play(f, 2);
         EXPECT_EQ(p.infos[1].flags, AnimFileFrameFlagLast);
         EXPECT_EQ(p.pictures[1], p.pictures[0]);
         anim_file_free(f);
     }},
    {"Gray4 allows one padding nibble, not two",
     [](Card& c) {
         Builder b;
         b.width = 3;
         b.color_format = 1;
         // 3 white pixels: levels 1, 2, 15 and a padding nibble; then the
         // same with one byte too many.
         b.frames = {Frame{0x10, {}, 0, {0x12, 0xF0}}, Frame{0x10, {}, 0, {0x12, 0xF0, 0x00}}};
         AnimFile* f = c.open(b.build());
         ASSERT_NE(f, nullptr);
         Played p = play(f, 2);
         // Two pixels share a byte, high nibble first, and a level is multiplied by 16: 1, 2 and
         // 15 give 16, 32 and 240. Three pixels leave one nibble of the two bytes unused; the
         // third byte of the other frame adds two more, which is an error.
         EXPECT_EQ(p.pictures[0],
                   (std::vector<uint8_t>{16, 16, 16, 255, 32, 32, 32, 255, 240, 240, 240, 255}));
         EXPECT_EQ(p.infos[1].flags, AnimFileFrameFlagError);
         EXPECT_EQ(p.pictures[1], p.pictures[0]);
         anim_file_free(f);
     }},
    {"a first-white run-length mask starting with 0 begins black",
     [](Card& c) {
         Builder b;
         b.width = 4;
         // Runs: white 0, black 1, white 2 (3 bits each: 000 001 010).
         b.frames = {key_bgr(4, 1, 1, 1), Frame{0x30, {0x05, 0x00}, 9, {9, 9, 9, 8, 8, 8}}};
         AnimFile* f = c.open(b.build());
         ASSERT_NE(f, nullptr);
         Played p = play(f, 2);
         EXPECT_EQ(p.infos[1].flags, AnimFileFrameFlagLast);
         // Pixel 0 is the black run and pixels 1 and 2 the white one, taking the two stored
         // colours. Pixel 3 lies behind the last run and keeps the key frame's value.
         EXPECT_EQ(p.pictures[1],
                   (std::vector<uint8_t>{1, 1, 1, 255, 9, 9, 9, 255, 8, 8, 8, 255, 1, 1, 1, 255}));
         anim_file_free(f);
     }},
    {"offset (0.5, 0) averages horizontal neighbours, truncated",
     [](Card& c) {
         Builder b;
         b.width = 3;
         b.frames = {Frame{0x10, {}, 0, {10, 20, 31, 21, 40, 100, 0, 0, 0}}};
         // An offset needs the intermediate buffer; in direct mode setting one is a failed check,
         // as ProgrammingErrorsAreFailedChecks shows.
         AnimFile* f = c.open(b.build(), AnimFileOptionIntermediateInternalBuffer);
         ASSERT_NE(f, nullptr);
         std::vector<uint8_t> out(3 * 4);
         anim_file_set_out_buf(f, 3, 1, out.data());
         // A positive offset moves the sampling point to the right. Pixel 1 mixes (21, 40, 100)
         // with (0, 0, 0) and gives 10, 20, 50 after truncation; pixel 2 mixes with the empty
         // border, which halves its alpha to 127.
         anim_file_set_offset(f, 0.5f, 0);
         anim_file_frame(f);
         // Pixel 0: (10+21)/2, (20+40)/2, (31+100)/2, (255+255)/2; pixel 2
         // reads the canvas border on its right.
         EXPECT_EQ(out, (std::vector<uint8_t>{15, 30, 65, 255, 10, 20, 50, 255, 0, 0, 0, 127}));
         anim_file_free(f);
     }},
    {"a third of a pixel is at most 1/256 darker (weights truncated to 8 bits)",
     [](Card& c) {
         Builder b;
         b.width = 2;
         b.frames = {Frame{0x10, {}, 0, {200, 200, 200, 200, 200, 200}}};
         AnimFile* f = c.open(b.build(), AnimFileOptionIntermediateInternalBuffer);
         std::vector<uint8_t> out(4);
         // With the intermediate buffer the output may be smaller than the animation, here 1 x 1
         // out of 2 x 1.
         anim_file_set_out_buf(f, 1, 1, out.data());
         // 256 / 3 is cut to 85 and 256 * 2 / 3 to 170. The lost 1/256 shows in the result: 200 *
         // 255 / 256 gives 199, and 255 * 255 / 256 gives 254.
         anim_file_set_offset(f, 1.0f / 3, 0);
         anim_file_frame(f);
         // Weights 170 + 85 = 255 of 256.
         EXPECT_EQ(out, (std::vector<uint8_t>{199, 199, 199, 254}));
         anim_file_free(f);
     }},
    {"a cut-out at a negative offset leaves outside pixels 0",
     [](Card& c) {
         Builder b;
         b.width = 2;
         b.frames = {Frame{0x10, {}, 0, {1, 2, 3, 4, 5, 6}}};
         AnimFile* f = c.open(b.build(), AnimFileOptionIntermediateInternalBuffer);
         // Filled with 0xAA so that the expected zeros prove that the decoder writes the outside
         // pixels and does not skip them.
         std::vector<uint8_t> out(8, 0xAA);
         anim_file_set_out_buf(f, 2, 1, out.data());
         // Output pixel x shows animation pixel x - 1: the first falls outside, the second is (1,
         // 2, 3), and (4, 5, 6) is cut off.
         anim_file_set_offset(f, -1, 0);
         anim_file_frame(f);
         EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 255}));
         anim_file_free(f);
     }},
};

}  // namespace

TEST(AnimDecoder, EdgeCases) {
    for (const EdgeCase& e : kEdgeCases) {
        SCOPED_TRACE(e.name);
        // A new card per case also empties the log, so the error counts start from zero.
        Card card;
        e.run(card);
    }
}

namespace {

// A valid 2 x 1 file of two frames to break one field at a time.
Builder base() {
    // Without sections of its own it gets one "default" record for frames 0 to 1, so the chunks
    // are 20 and 2 * 11 = 22 bytes and the file is 76.
    Builder b;
    b.frames = {key_bgr(2, 1, 2, 3), key_bgr(2, 4, 5, 6)};
    return b;
}

// Overwrites four bytes in place, low byte first, and leaves the file size alone. It reaches the
// chunk lengths, for which Builder has no override.
void set32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = uint8_t(v >> (8 * i));
}

struct OpenCase {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    // Has to occur in the logged detail, so a file refused for a different reason fails the case.
    const char* check;  // the named check
};

const OpenCase kOpenRejections[] = {
    {"short header", [] { return std::vector<uint8_t>(kMinimal, kMinimal + 33); }, "header read"},
    {"signature",
     [] {
         auto d = base().build();
         d[7] = '2';
         return d;
     },
     "signature"},
    {"colour format 3",
     [] {
         Builder b = base();
         b.color_format = 3;
         return b.build();
     },
     "color format"},
    {"flags",
     [] {
         Builder b = base();
         b.flags = 1;
         return b.build();
     },
     "flags"},
    {"width 0",
     [] {
         Builder b = base();
         b.width = 0;
         return b.build();
     },
     "frame size 0"},
    {"height 0",
     [] {
         Builder b = base();
         b.height = 0;
         return b.build();
     },
     "frame size 0"},
    {"section count 0",
     [] {
         Builder b = base();
         // Just the number in the header changes; the record itself is still written.
         b.section_count = 0;
         return b.build();
     },
     "section count 0"},
    {"frame count 0",
     [] {
         Builder b = base();
         b.frame_count = 0;
         return b.build();
     },
     "frame count 0"},
    {"one byte short",
     [] {
         auto d = base().build();
         d.pop_back();
         return d;
     },
     "file size"},
    {"chunk lengths whose 32-bit sum wraps to the file size",
     [] {
         auto d = base().build();
         // The two low bytes are enough for chunks this small. The lengths 20 and 22 become 120
         // and 2^32 - 78, whose sum is 42 again in 32 bits, so a check done in 32 bits would
         // accept the file.
         uint32_t s = d[18] | d[19] << 8, f = d[22] | d[23] << 8;
         set32(d, 18, s + 100);
         set32(d, 22, f - 100);  // wraps: s + f is unchanged modulo 2^32
         return d;
     },
     "file size"},
    {"sections chunk of 19 bytes",
     [] {
         auto d = base().build();
         // One less than the 20 bytes of the shortest chunk possible, a single "default" record.
         // The total no longer fits the file size either, but the chunk length is the check that
         // must be named.
         set32(d, 18, 19);
         return d;
     },
     "sections chunk length"},
    {"sections chunk of 4 GiB",
     [] {
         auto d = base().build();
         set32(d, 18, 0xFFFFFFFF);
         return d;
     },
     "sections chunk length"},
    {"sections chunk not ending with 0",
     [] {
         Builder b = base();
         // The extra byte is included in the chunk length, so the sizes agree and what fails is
         // the last byte of the chunk, 1 instead of 0.
         b.trailing_section_bytes = {1};
         return b.build();
     },
     "sections chunk not terminated"},
    {"section 0 not named default",
     [] {
         Builder b = base();
         // Range and offset are right here, which leaves the name as the one thing wrong.
         b.sections = {{0, 1, -1, "opening"}};
         return b.build();
     },
     "section 0 name"},
    {"section 0 not from frame 0",
     [] {
         Builder b = base();
         b.sections = {{1, 1, -1, "default"}};
         return b.build();
     },
     "section 0 range"},
    {"section 0 not to the last frame",
     [] {
         Builder b = base();
         b.sections = {{0, 0, -1, "default"}};
         return b.build();
     },
     "section 0 range"},
    {"section 0 not at the frames chunk",
     [] {
         Builder b = base();
         // One past the real start of the frames chunk, 34 + 20 = 54.
         b.sections = {{0, 1, 55, "default"}};
         return b.build();
     },
     "section 0 offset"},
    {"more records than the section count",
     [] {
         Builder b = base();
         b.sections = {{0, 1, -1, "default"}, {1, 1, -1, "b"}};
         b.section_count = 1;
         return b.build();
     },
     "more sections than count"},
    {"frame count beyond the frames",
     [] {
         Builder b = base();
         b.frame_count = 3;
         // The section is stretched to match the false count; otherwise its range would be refused
         // before the missing third frame is noticed.
         b.sections = {{0, 2, -1, "default"}};
         return b.build();
     },
     "frame count beyond the frames chunk"},
    {"frames chunk longer than its frames",
     [] {
         Builder b = base();
         b.frame_count = 1;
         // Shortened to match the count of 1, so that what remains wrong is the 11 bytes of the
         // second frame, which belong to no counted frame.
         b.sections = {{0, 0, -1, "default"}};
         return b.build();
     },
     "frames do not fill the frames chunk"},
    {"a later default record that is malformed",
     [] {
         Builder b = base();
         // Broken records under other names are refused when they are selected, as in
         // MalformedSectionRecordsAreRefused; one named "default" already keeps the file from
         // opening.
         b.sections = {{0, 1, -1, "default"}, {1, 0, -1, "default"}};
         return b.build();
     },
     "section record does not match the frames"},
};

}  // namespace

TEST(AnimDecoder, RejectedFilesLogOneLine) {
    for (const OpenCase& oc : kOpenRejections) {
        SCOPED_TRACE(oc.name);
        Card card;
        EXPECT_EQ(card.open(oc.make()), nullptr);
        // One error line however the file is broken; the name of the check goes to the separate
        // debug line.
        EXPECT_EQ(error_lines(), 1);
        EXPECT_NE(detail_lines().find(oc.check), std::string::npos) << detail_lines();
    }
    // A file that does not exist has to fail in the same way, with null and one error line.
    Card card;
    EXPECT_EQ(anim_file_alloc(card.storage, "/ext/missing.anim", AnimFileOptionNone), nullptr);
    EXPECT_EQ(error_lines(), 1);
}

TEST(AnimDecoder, MalformedSectionRecordsAreRefused) {
    Builder b = five_frames();
    // With five frames the last valid index is 4, so "past" ends one too far and "far" starts
    // outside. Frame 2 really lies at 34 + 117 + 2 * 8 = 167, not at 70.
    b.sections = {{0, 4, -1, "default"},      {3, 2, -1, "backwards"}, {2, 5, -1, "past"},
                  {2, 3, 70, "wrong offset"}, {9, 9, 0, "far"},        {1, 2, -1, "fine"}};
    Card card;
    AnimFile* f = card.open(b.build());
    ASSERT_NE(f, nullptr);
    for (const char* name : {"backwards", "past", "wrong offset", "far"}) {
        // Cleared for each name, so that each refusal must log its own line.
        log_clear();
        EXPECT_FALSE(anim_file_set_section(f, 0, name)) << name;
        EXPECT_EQ(error_lines(), 1) << name;
    }
    // The refusals above leave the file usable: a sound section still plays, frames 1 and 2 with
    // blue 20 and 30.
    EXPECT_TRUE(anim_file_set_section(f, 0, "fine"));
    Played p = play(f, 2);
    EXPECT_EQ(blue(p.pictures[0]), 20);
    EXPECT_EQ(blue(p.pictures[1]), 30);
    anim_file_free(f);
}

namespace {

struct FrameCase {
    const char* name;
    uint8_t color_format;
    Frame frame;
    // Zero or more is written to the header as the maximum mask length; -2 instead lowers the
    // maximum pixel length to 1.
    int32_t max_mask;  // -1: computed
    const char* check;
};

// Each is the second frame of a 2 x 1 file after a key frame.
const FrameCase kFrameRejections[] = {
    {"joint encoding 0x50", 0, {0x50, {}, 0, {}}, -1, "mask encoding"},
    {"pixel encoding 3", 0, {0x13, {}, 0, {1, 2, 3, 4, 5, 6}}, -1, "pixel encoding"},
    {"fully white with mask bits",
     0,
     {0x10, {0xFF}, 8, {1, 2, 3, 4, 5, 6}},
     -1,
     "mask length of a plain mask"},
    {"fully black with mask bits", 0, {0x00, {0xFF}, 1, {}}, -1, "mask length of a plain mask"},
    {"bitmap mask above the maximum",
     0,
     {0x40, {0xC0, 0}, 9, {1, 2, 3, 4, 5, 6}},
     8,
     "mask length above the maximum"},
    {"run-length pixels above the maximum",
     0,
     {0x11, {}, 0, {0x02, 1, 2, 3}},
     -2,
     "pixel length above the maximum"},
    {"raw Bgr888 not whole pixels",
     0,
     {0x10, {}, 0, {1, 2, 3, 4, 5, 6, 7}},
     -1,
     "Bgr888 pixels not a whole number"},
    {"raw Bgra8888 not whole pixels",
     2,
     {0x10, {}, 0, {1, 2, 3, 4, 5, 6, 7}},
     -1,
     "Bgra8888 pixels not a whole number"},
    {"fewer pixels than white",
     0,
     {0x10, {}, 0, {1, 2, 3}},
     -1,
     "fewer pixels than white mask pixels"},
    {"more pixels than white",
     0,
     {0x40, {0x80}, 1, {1, 2, 3, 4, 5, 6}},
     -1,
     "more pixels than white mask pixels"},
    {"run-length literal past the data",
     0,
     {0x11, {}, 0, {0x82, 1, 2, 3, 4, 5}},
     -1,
     "run-length pixels"},
    {"run-length repeat block cut short", 0, {0x11, {}, 0, {0x02, 1, 2}}, -1, "run-length pixels"},
    {"run-length output past the buffer",
     0,
     {0x11, {}, 0, {0x7F, 1, 2, 3, 0x7F, 1, 2, 3}},
     -1,
     "run-length pixels"},
    {"QOI RGB cut short", 0, {0x12, {}, 0, {0xFE, 1, 2}}, -1, "qoi: RGB cut short"},
    {"QOI RGBA cut short", 2, {0x12, {}, 0, {0xFF, 1, 2, 3}}, -1, "qoi: RGBA cut short"},
    {"QOI LUMA cut short", 0, {0x12, {}, 0, {0xC0, 0x80}}, -1, "qoi: LUMA cut short"},
    {"QOI more pixels than fit",
     0,
     {0x12, {}, 0, {0xFD, 0xFD, 0xFD, 0xFD}},
     -1,
     "qoi: more pixels than fit"},
};

}  // namespace

// A bad frame does not keep the file from opening; it shows up when its turn to be drawn comes.
// The frame sits between two good ones, so that the test sees both the kept picture and the
// recovery.
TEST(AnimDecoder, BadFramesReportErrorAndKeepThePicture) {
    for (const FrameCase& fc : kFrameRejections) {
        SCOPED_TRACE(fc.name);
        Builder b;
        b.color_format = fc.color_format;
        Frame key = key_bgr(2, 1, 2, 3);
        // Colour format 2 stores four bytes per pixel, so the surrounding key frames need an alpha
        // byte or they would be rejected themselves.
        if (fc.color_format == 2) key.pixels = {1, 2, 3, 255, 4, 5, 6, 255};
        // Some of the inputs traced: run-length byte 0x82 announces two literal pixels, six bytes,
        // but five follow. Mask 0x80 with one bit has one white pixel, but data for two. In QOI,
        // 0xFD is a run of 62 pixels, and the frame has room for two.
        b.frames = {key, fc.frame, key_bgr(2, 9, 9, 9)};
        if (fc.color_format == 2) b.frames[2].pixels = {9, 9, 9, 255, 9, 9, 9, 255};
        if (fc.max_mask >= 0) b.max_mask_length = fc.max_mask;
        // The run-length case has four bytes of pixel data, above this maximum.
        if (fc.max_mask == -2) b.max_pixel_length = 1;
        Card card;
        AnimFile* f = card.open(b.build());
        ASSERT_NE(f, nullptr);
        // Drops what opening may have logged, so the single error line counted below comes from
        // drawing.
        log_clear();
        Played p = play(f, 3);
        EXPECT_EQ(p.infos[1].flags, AnimFileFrameFlagError);
        EXPECT_EQ(p.infos[1].index, 0u);
        EXPECT_EQ(p.pictures[1], p.pictures[0]);
        EXPECT_EQ(error_lines(), 1);
        EXPECT_NE(detail_lines().find(fc.check), std::string::npos) << detail_lines();
        // The next call moves on to the following frame.
        EXPECT_EQ(p.infos[2].flags, AnimFileFrameFlagLast);
        // The bad frame is passed over, not tried again: the third call draws the third frame.
        EXPECT_EQ(p.pictures[2][0], 9);
        anim_file_free(f);
    }
}

TEST(AnimDecoder, MaskEncodingsClipToTheFrame) {
    // 3 x 2 frame. Bitmap longer than the picture: bits past pixel 5 ignored.
    // Run-length with a white run past the last row: clipped.
    struct Case {
        const char* name;
        Frame frame;
        // Also sets how much pixel data the test supplies, three bytes for each index.
        std::vector<int> changed;  // pixel indices that take the new value
    };
    // Bitmap bits run from the high bit down: 0b01110111 marks 1, 2, 3, 5, 6 and 7, of which 6 and
    // 7 are outside the six pixels. Run lengths take three bits, and 111 means that eight more
    // bits hold the length. The long field reads 111 00000010 100: black 2, then white 4, pixels 2
    // to 5. The clipped run reads 001 111 00100000: black 1, then white 32, of which pixels 1 to 5
    // remain.
    const Case cases[] = {
        {"bitmap across rows, extra bits", {0x40, {0b01110111, 0xFF}, 16, {}}, {1, 2, 3, 5}},
        {"bitmap shorter than the picture", {0x40, {0b10100000}, 3, {}}, {0, 2}},
        {"run-length first black, long field",
         {0x20, {0b11100000, 0b01010000}, 14, {}},
         {2, 3, 4, 5}},
        {"run-length field cut short", {0x30, {0b00001000}, 5, {}}, {}},
        {"run-length white run past the last row",
         {0x20, {0b00111100, 0b10000000}, 14, {}},
         {1, 2, 3, 4, 5}},
        {"run-length first white, runs of 1 alternating",
         {0x30, {0b00100100, 0b10010000}, 12, {}},
         {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        b.width = 3;
        b.height = 2;
        Frame f = c.frame;
        // The pixel data must match the white pixels left after clipping, or the frame would be
        // refused for too few or too many.
        for (size_t i = 0; i < c.changed.size(); i++) f.pixels.insert(f.pixels.end(), {7, 7, 7});
        b.frames = {key_bgr(6, 1, 1, 1), f};
        Card card;
        AnimFile* a = card.open(b.build());
        ASSERT_NE(a, nullptr);
        Played p = play(a, 2);
        // Clipping is not an error: the frame must come back as an ordinary last one. Stopping
        // here on failure avoids six misleading pixel messages.
        ASSERT_EQ(p.infos[1].flags, AnimFileFrameFlagLast) << detail_lines();
        for (int i = 0; i < 6; i++) {
            bool changed = std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
            // Four output bytes per pixel, so this compares the blue byte of pixel i; 1 is the key
            // frame's value and 7 the new one.
            EXPECT_EQ(p.pictures[1][i * 4], changed ? 7 : 1) << "pixel " << i;
        }
        anim_file_free(a);
    }
}

// Misuse by the caller must crash, unlike a bad file, which yields null or an error flag.
// host_core_crash_of returns a text that is empty when nothing crashed.
TEST(AnimDecoder, ProgrammingErrorsAreFailedChecks) {
    Card card;
    std::vector<uint8_t> d(kMinimal, kMinimal + 65);
    // Stored first so that a missing file cannot be what makes the calls below fail.
    host_storage_put(card.storage, "/ext/a.anim", d);
    EXPECT_NE(
        host_core_crash_of([&] { anim_file_alloc(card.storage, nullptr, AnimFileOptionNone); }),
        "");
    EXPECT_NE(
        host_core_crash_of([&] { anim_file_alloc(nullptr, "/ext/a.anim", AnimFileOptionNone); }),
        "");
    EXPECT_NE(host_core_crash_of(
                  [&] { anim_file_alloc(card.storage, "/ext/a.anim", AnimFileOptionMAX); }),
              "");
    AnimFile* f = card.open(d);
    ASSERT_NE(f, nullptr);
    // Room for four pixels, more than any size tried here needs, so the refusals are about the
    // stated size and not about this vector.
    std::vector<uint8_t> out(16);
    // Direct mode needs the animation's size, and no offset.
    EXPECT_NE(host_core_crash_of([&] { anim_file_set_out_buf(f, 1, 1, out.data()); }), "");
    EXPECT_NE(host_core_crash_of([&] { anim_file_set_out_buf(f, 2, 1, nullptr); }), "");
    EXPECT_NE(host_core_crash_of([&] { anim_file_set_offset(f, 0.5f, 0); }), "");
    // A null name is a failed check, whereas an unknown name just returns false.
    EXPECT_NE(host_core_crash_of([&] { anim_file_set_section(f, 0, nullptr); }), "");
    // The same file went through several caught crashes and must still be freed normally.
    anim_file_free(f);
    // With the intermediate option, an output larger than the animation.
    f = card.open(d, AnimFileOptionIntermediateInternalBuffer);
    // Three pixels wide against an animation of two; a smaller output is allowed in this mode.
    EXPECT_NE(host_core_crash_of([&] { anim_file_set_out_buf(f, 3, 1, out.data()); }), "");
    anim_file_free(f);
}
