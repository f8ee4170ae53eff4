// The drive "C" file-system driver through the real storage service on a
// card: the library's file calls (with their read cache) and the driver's
// own callbacks.
#include <lvgl_addons/fs/lv_storage_fs.h>
#include <toka/core/memmgr.h>

#include <set>

#include "gfx_card.h"

using namespace storage_test;
using namespace gfx_board;

namespace {

// "/ext/four.bin" holds "ABCD"; "/ext/big.bin" is larger than two read caches.
const std::vector<uint8_t> big = pattern(12000, 7);

// Runs file calls against a card with three known files and checks contents, positions and result
// codes at two levels: the library's lv_fs functions and the driver's own callbacks. Fixture
// builds the card, and run() boots the board on it, sets up the driver and calls the test body
// there. Checks in the body see the file system from the board; once run() has returned,
// host_read() can look into the card image from the host. Each test has its own Fixture, so a
// write in one cannot reach another.
struct Fixture {
    GfxCard card{{{"/four.bin", bytes("ABCD")}, {"/big.bin", big}, {"/dir/one.txt", bytes("1")}}};
    void run(std::function<void()> body) {
        BoardResult r = boot({.image = card.image.path, .body = [&](Storage*) {
                                  lv_storage_driver_init();
                                  body();
                              }});
        EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
    }
};

// Reads up to n bytes and cuts the text to the count reported, so a short read is visible in the
// length of the result. The count starts at 0, so a read that reports nothing gives an empty
// string.
std::string read_text(lv_fs_file_t* f, uint32_t n, lv_fs_res_t expect = LV_FS_RES_OK) {
    std::string out(n, '\0');
    uint32_t got = 0;
    EXPECT_EQ(lv_fs_read(f, out.data(), n, &got), expect);
    out.resize(got);
    return out;
}

uint32_t tell(lv_fs_file_t* f) {
    uint32_t pos = 0;
    EXPECT_EQ(lv_fs_tell(f, &pos), LV_FS_RES_OK);
    return pos;
}

}  // namespace

TEST(GfxBoardFs, ReadSeekTellOfASmallFile) {
    Fixture fx;
    fx.run([] {
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, "/ext/four.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        // Ten bytes are asked for and four arrive, leaving the position at 4. The next read gives
        // 0 bytes, still with OK: the end of the file is told by the count, not by an error code.
        EXPECT_EQ(read_text(&f, 10), "ABCD") << "a read past the end is short and OK";
        EXPECT_EQ(tell(&f), 4u);
        EXPECT_EQ(read_text(&f, 3), "");

        // The rows share one open file, so their order matters for the relative seek: the row
        // before it goes to 2 and reads "C", which leaves 3, and 1 more gives 4. From the end, the
        // offset counts backwards: 1 gives 4 - 1 = 3.
        const struct {
            uint32_t pos;
            lv_fs_whence_t whence;
            uint32_t at;
            const char* next;
        } seeks[] = {
            {10, LV_FS_SEEK_END, 0, "AB"},  // beyond the size: the start
            {1, LV_FS_SEEK_END, 3, "D"},   {0, LV_FS_SEEK_END, 4, ""},
            {2, LV_FS_SEEK_SET, 2, "C"},   {1, LV_FS_SEEK_CUR, 4, ""},
        };
        for (const auto& s : seeks) {
            SCOPED_TRACE(std::to_string(s.pos) + " whence " + std::to_string(s.whence));
            EXPECT_EQ(lv_fs_seek(&f, s.pos, s.whence), LV_FS_RES_OK);
            EXPECT_EQ(tell(&f), s.at);
            // Reads just as many bytes as the row expects. A row with an empty string asks for 0
            // bytes and checks the position only.
            EXPECT_EQ(read_text(&f, static_cast<uint32_t>(strlen(s.next))), s.next);
        }
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    });
}

TEST(GfxBoardFs, DriverSeekIsAbsoluteOnTheStorageFile) {
    Fixture fx;
    fx.run([] {
        lv_fs_drv_t* drv = &lv_storage_fs_driver;
        // Calls the callbacks directly, past the library and its cache. The pointer returned is
        // the driver's own handle: it goes into each later callback and must be given back through
        // close_cb.
        void* file = drv->open_cb(drv, "/ext/four.bin", LV_FS_MODE_RD);
        ASSERT_NE(file, nullptr);
        const struct {
            uint32_t pos;
            // An int rather than the enum, so that the table can hold the value 7, which is no
            // valid whence.
            int whence;
            uint32_t at;
        } seeks[] = {
            {3, LV_FS_SEEK_SET, 3},  {1, LV_FS_SEEK_SET, 1}, {2, LV_FS_SEEK_CUR, 3},
            {10, LV_FS_SEEK_END, 0}, {1, LV_FS_SEEK_END, 3}, {2, 7, 0},  // unknown whence
        };
        // Nothing is read between the rows, so the relative seek starts where the row before it
        // ended: 1 + 2 = 3. The unknown whence still returns OK and goes to the start.
        for (const auto& s : seeks) {
            SCOPED_TRACE(std::to_string(s.pos) + " whence " + std::to_string(s.whence));
            EXPECT_EQ(drv->seek_cb(drv, file, s.pos, static_cast<lv_fs_whence_t>(s.whence)),
                      LV_FS_RES_OK);
            // Starts at a value no row expects, so a tell that writes nothing fails, also in the
            // rows that expect 0.
            uint32_t at = 99;
            EXPECT_EQ(drv->tell_cb(drv, file, &at), LV_FS_RES_OK);
            EXPECT_EQ(at, s.at);
        }
        char buffer[8] = {};
        uint32_t got = 0;
        // The last row left the position at 0, which is why the whole file comes back. The buffer
        // is larger than the file, so the count must be 4 and not 8.
        EXPECT_EQ(drv->read_cb(drv, file, buffer, sizeof(buffer), &got), LV_FS_RES_OK);
        EXPECT_EQ(std::string(buffer, got), "ABCD");
        EXPECT_EQ(drv->close_cb(drv, file), LV_FS_RES_OK);
    });
}

TEST(GfxBoardFs, LargeFileReadsThroughAndAroundTheCache) {
    Fixture fx;
    fx.run([] {
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, "/ext/big.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        std::vector<uint8_t> whole;
        // Small reads refill the 5120-byte cache across its ends.
        for (;;) {
            // 700 does not divide 5120: seven reads end at 4900, and the eighth covers 4900 to
            // 5599, across the first cache end. Of the 12000 bytes, seventeen full reads take
            // 11900, the next gets 100, and the one after it gets 0 and ends the loop.
            uint8_t chunk[700];
            uint32_t got = 0;
            ASSERT_EQ(lv_fs_read(&f, chunk, sizeof(chunk), &got), LV_FS_RES_OK);
            if (got == 0) break;
            whole.insert(whole.end(), chunk, chunk + got);
        }
        EXPECT_TRUE(whole == big) << "read " << whole.size() << " bytes";
        // A read larger than the cache goes to the file directly.
        std::vector<uint8_t> part(6000);
        uint32_t got = 0;
        // Comes back from the end of the file to an offset within the first 5120 bytes. 100 + 6000
        // = 6100 is below the size of 12000, so the full count is expected, and the position must
        // follow although the cache is not used.
        EXPECT_EQ(lv_fs_seek(&f, 100, LV_FS_SEEK_SET), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_read(&f, part.data(), 6000, &got), LV_FS_RES_OK);
        EXPECT_EQ(got, 6000u);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), big.begin() + 100));
        EXPECT_EQ(tell(&f), 6100u);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    });
}

TEST(GfxBoardFs, DriveLetterRule) {
    Fixture fx;
    fx.run([] {
        // The two error codes tell the cases apart: NOT_EX means that no driver has the letter,
        // UNKNOWN that the driver was found but could not open the path.
        const struct {
            const char* path;
            lv_fs_res_t res;
        } cases[] = {
            {"/ext/four.bin", LV_FS_RES_OK},         // no prefix: drive C, unchanged
            {"C:/ext/four.bin", LV_FS_RES_OK},       // the prefix is dropped
            {"S:/ext/four.bin", LV_FS_RES_NOT_EX},   // no drive S
            {"c:/ext/four.bin", LV_FS_RES_UNKNOWN},  // lower case: a path on C, invalid there
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            lv_fs_file_t f;
            EXPECT_EQ(lv_fs_open(&f, c.path, LV_FS_MODE_RD), c.res);
            // Only a successful open leaves a file to read and close.
            if (c.res == LV_FS_RES_OK) {
                EXPECT_EQ(read_text(&f, 4), "ABCD");
                EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
            }
        }
    });
}

TEST(GfxBoardFs, MissingFilesFailWithoutLeaking) {
    Fixture fx;
    fx.run([] {
        lv_fs_file_t f;
        // Warm up the storage service's own allocations first.
        ASSERT_EQ(lv_fs_open(&f, "/ext/four.bin", LV_FS_MODE_RD), LV_FS_RES_OK);
        lv_fs_close(&f);
        // One failed open also runs before the heap is measured, so that anything allocated once
        // on that path does not count as a leak.
        EXPECT_EQ(lv_fs_open(&f, "/ext/none.bin", LV_FS_MODE_RD), LV_FS_RES_UNKNOWN);
        const size_t free_before = xPortGetFreeHeapSize();
        // A missing file in the root, one in an existing folder, and one whose folder is missing
        // too.
        for (const char* path : {"/ext/none.bin", "/ext/dir/none.bin", "/ext/nodir/x"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(lv_fs_open(&f, path, LV_FS_MODE_RD), LV_FS_RES_UNKNOWN);
            // Writing opens existing files only: nothing is created.
            EXPECT_EQ(lv_fs_open(&f, path, LV_FS_MODE_WR), LV_FS_RES_UNKNOWN);
            lv_fs_dir_t d;
            EXPECT_EQ(lv_fs_dir_open(&d, path), LV_FS_RES_UNKNOWN);
        }
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before) << "failed opens free their handles";
    });
    EXPECT_TRUE(fx.card.host_read("/none.bin").empty());
}

TEST(GfxBoardFs, WriteModeWritesInPlaceAndDirectoriesList) {
    Fixture fx;
    fx.run([] {
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, "/ext/four.bin", LV_FS_MODE_WR), LV_FS_RES_OK);
        uint32_t written = 0;
        // Writes over bytes 1 and 2 only. "ABCD" becomes "AxyD": the kept "A" and "D" show that
        // opening for writing neither empties the file nor moves to its end.
        EXPECT_EQ(lv_fs_seek(&f, 1, LV_FS_SEEK_SET), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_write(&f, "xy", 2, &written), LV_FS_RES_OK);
        EXPECT_EQ(written, 2u);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);

        lv_fs_dir_t d;
        ASSERT_EQ(lv_fs_dir_open(&d, "/ext/dir"), LV_FS_RES_OK);
        std::set<std::string> names;
        char name[64];
        // The end of the listing is an empty name with an OK result, so both conditions are needed
        // to stop.
        while (lv_fs_dir_read(&d, name, sizeof(name)) == LV_FS_RES_OK && name[0])
            names.insert(name);
        EXPECT_EQ(names, std::set<std::string>{"one.txt"});
        EXPECT_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
    });
    // Read by the host after the close and the end of the run, so this checks what reached the
    // card image, not what the board still held in memory.
    EXPECT_EQ(fx.card.host_read("/four.bin"), bytes("AxyD"));
}
