// The storage drive "C": the drive-letter rule, seeking and short reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui_harness.h"
#include "toka_stand_in.h"

namespace {

// Writes one four-byte file into a directory of its own. The seek positions depend on that length
// and the listing test on there being no other file there, so extra files belong elsewhere.
class FsDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness::get();
        std::filesystem::create_directories(asset_root() + "/fsdir");
        std::ofstream(asset_root() + "/fsdir/four.bin", std::ios::binary) << "abcd";
        stand_in::log_clear();
    }
};

TEST_F(FsDriver, DriveLetterSelectsDriveOtherPathsGoToC) {
    lv_fs_file_t f;
    // The file exists, but the letter S has no drive, so the open fails as if it did not.
    EXPECT_EQ(LV_FS_RES_NOT_EX, lv_fs_open(&f, "S:/fsdir/four.bin", LV_FS_MODE_RD));
    EXPECT_TRUE(stand_in::log_contains("unknown driver letter"));
    ASSERT_EQ(LV_FS_RES_OK, lv_fs_open(&f, "/fsdir/four.bin", LV_FS_MODE_RD));
    lv_fs_close(&f);
    ASSERT_EQ(LV_FS_RES_OK, lv_fs_open(&f, "C:/fsdir/four.bin", LV_FS_MODE_RD));
    lv_fs_close(&f);
    EXPECT_NE(LV_FS_RES_OK, lv_fs_open(&f, "/fsdir/missing.bin", LV_FS_MODE_RD));
    // Both successful opens were closed, and the failed ones must not leave a file open.
    EXPECT_EQ(0, stand_in::storage_open_files());
}

TEST_F(FsDriver, SeekFromEndAndShortReads) {
    lv_fs_file_t f;
    ASSERT_EQ(LV_FS_RES_OK, lv_fs_open(&f, "/fsdir/four.bin", LV_FS_MODE_RD));
    // An offset from the end counts backwards: 1 gives 4 - 1 = 3, and 10 stops at 0 instead of
    // wrapping. The order matters, as the last case moves on by 1 from the 2 set just before it.
    struct Case {
        uint32_t pos;
        lv_fs_whence_t whence;
        uint32_t expected;
    } cases[] = {{10, LV_FS_SEEK_END, 0},
                 {1, LV_FS_SEEK_END, 3},
                 {0, LV_FS_SEEK_END, 4},
                 {2, LV_FS_SEEK_SET, 2},
                 {1, LV_FS_SEEK_CUR, 3}};
    for (const Case& c : cases) {
        ASSERT_EQ(LV_FS_RES_OK, lv_fs_seek(&f, c.pos, c.whence));
        // No case expects 99, so a tell that writes nothing is noticed.
        uint32_t pos = 99;
        lv_fs_tell(&f, &pos);
        EXPECT_EQ(c.expected, pos) << c.pos << " whence " << (int)c.whence;
    }
    lv_fs_seek(&f, 2, LV_FS_SEEK_SET);
    char buf[16];
    uint32_t br = 0;
    // From position 2 only "cd" is left. A short read, and even one at the end of the file, still
    // returns OK, so callers must look at the byte count.
    EXPECT_EQ(LV_FS_RES_OK, lv_fs_read(&f, buf, sizeof(buf), &br));
    EXPECT_EQ(2u, br);
    EXPECT_EQ(LV_FS_RES_OK, lv_fs_read(&f, buf, sizeof(buf), &br));
    EXPECT_EQ(0u, br);
    lv_fs_close(&f);
}

TEST_F(FsDriver, DirectoryListing) {
    lv_fs_dir_t d;
    ASSERT_EQ(LV_FS_RES_OK, lv_fs_dir_open(&d, "/fsdir"));
    char name[64];
    ASSERT_EQ(LV_FS_RES_OK, lv_fs_dir_read(&d, name, sizeof(name)));
    EXPECT_STREQ("four.bin", name);
    // The end of the listing is reported as a failed read, not as an empty name.
    EXPECT_NE(LV_FS_RES_OK, lv_fs_dir_read(&d, name, sizeof(name)));
    EXPECT_EQ(LV_FS_RES_OK, lv_fs_dir_close(&d));
}

}  // namespace
