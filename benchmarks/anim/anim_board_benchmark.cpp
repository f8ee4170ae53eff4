// Animation figures on the virtual board (label benchmark): the open time
// with the frame walk, the decode time of every frame of each shipped asset
// and the card bytes per second of animation.
#include <anim_file/anim_file.h>
#include <gtest/gtest.h>
#include <toka/core/kernel.h>
#include <toka_hal/toka_hal_cortex.h>

#include <cstdio>
#include <fstream>

#include "gfx_card.h"

using namespace storage_test;
using namespace gfx_board;

namespace {

const char* kAssets[] = {"spinner_front_8x8", "spinner_back_16x16", "wave_invitation_72x16"};

// Reads the whole file from the host's asset directory; a file that cannot be opened gives an
// empty vector.
std::vector<uint8_t> asset(const std::string& name) {
    std::ifstream in(std::string(T36_UI_ASSET_DIR) + "/animations/" + name + ".anim",
                     std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(AnimBenchmark, VirtualBoardDecodeTimes) {
    // Keys are paths from the card's root. The board body opens the same files with "/ext" in
    // front.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const char* a : kAssets)
        files["/apps_assets/shared/animations/" + std::string(a) + ".anim"] = asset(a);
    GfxCard c(files);
    BoardResult r = boot(
        {.image = c.image.path, .body = [](Storage* storage) {
             const uint32_t per_us = toka_hal_cpu_get_cycles_per_us();
             for (const char* a : kAssets) {
                 std::string path =
                     "/ext/apps_assets/shared/animations/" + std::string(a) + ".anim";
                 // The unsigned 32-bit subtraction stays right if the counter wraps once between
                 // the two readings.
                 uint32_t t0 = toka_hal_cpu_get_cycle_count();
                 AnimFile* f = anim_file_alloc(storage, path.c_str(), AnimFileOptionNone);
                 uint32_t open_us = (toka_hal_cpu_get_cycle_count() - t0) / per_us;
                 if (!f) {
                     // A non-fatal failure, so the remaining assets are still measured.
                     ADD_FAILURE() << a;
                     continue;
                 }
                 AnimFileInfo info = anim_file_info(f);
                 // Four bytes per pixel, 72 * 16 * 4 = 4608 for the largest asset. The buffer is
                 // declared inside the loop body and outlives the decoder, which is freed first.
                 std::vector<uint8_t> out(info.width * info.height * 4);
                 anim_file_set_out_buf(f, info.width, info.height, out.data());
                 uint32_t worst = 0, total = 0;
                 for (size_t i = 0; i < info.frames; i++) {
                     uint32_t s = toka_hal_cpu_get_cycle_count();
                     anim_file_frame(f);
                     // Each frame is cut to whole microseconds before it is summed, so the printed
                     // mean can be up to 1 us low.
                     uint32_t us = (toka_hal_cpu_get_cycle_count() - s) / per_us;
                     worst = std::max(worst, us);
                     total += us;
                 }
                 anim_file_free(f);
                 std::vector<uint8_t> d = asset(a);
                 // Assembles a little-endian 32-bit byte count from offsets 22 to 25: 0x10 0x27 0
                 // 0 gives 10000. The cast keeps the top byte from being shifted into the sign bit
                 // of an int.
                 uint32_t frames_chunk = d[22] | d[23] << 8 | d[24] << 16 | uint32_t(d[25]) << 24;
                 // Average bytes per frame times the frame rate: 6000 bytes in 12 frames at 10 fps
                 // is 5000 bytes/s.
                 double bytes_per_s = double(frames_chunk) / info.frames * info.fps;
                 printf(
                     "%-22s open %5u us, decode worst %5u us, mean %5u us (goal < 2000 us: %s), "
                     "card %7.0f bytes/s of animation\n",
                     a, open_us, worst, total / uint32_t(info.frames),
                     worst < 2000 ? "met" : "MISSED", bytes_per_s);
                 // Only the slowest frame decides the result; open time, mean and card rate are
                 // just printed.
                 EXPECT_LT(worst, 2000u) << a;
             }
         }});
    printf(
        "(virtual time: card transfers, register accesses and the charged computation: "
        "the decoder's frame loops, copies and fills)\n");
    // Without this check a run that ended early would pass, because the expectations inside the
    // body would not have been reached.
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason;
}
