// The card backend and its disk driver on the virtual board: the filesystem
// results the service relies on, the volume figures, the disk driver's
// answers, and card faults surfacing as storage errors.
#include <fat/fat_disk.h>
#include <storage/storage_i.h>
#include <toka/core/memmgr.h>
#include <toka_hal/toka_hal_sdmmc.h>

#include <cstring>

#include "storage_board.h"

using namespace storage_test;
using sim::sdcard::FaultKind;

namespace {

// Boots the virtual board on the image and runs the body there with the service's Storage. The
// outcome is checked with EXPECT, so a board that ended in any way but Stopped marks the test
// failed, shows its console and still returns the result.
BoardResult run(const std::string& image, std::function<void(Storage*)> body,
                std::function<void(sim::sdcard::Card*)> before = {}) {
    BoardSpec spec;
    spec.image = image;
    spec.body = std::move(body);
    spec.before = std::move(before);
    BoardResult r = boot(spec);
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
    return r;
}

// Reads entries until storage_dir_read returns false, which happens at the end and on an error
// alike, so a caller that needs to tell them apart looks at the handle's error afterwards. Folders
// get a trailing "/", and names keep the order in which the directory returns them.
std::vector<std::string> list(Storage* storage, File* dir) {
    std::vector<std::string> names;
    char name[300];
    FileInfo info{};
    while (storage_dir_read(dir, &info, name, sizeof(name))) {
        names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ""));
    }
    (void)storage;
    return names;
}

}  // namespace

TEST(StorageBackend, FilesystemResultsOnEachVolumeType) {
    struct Case {
        const char* name;
        Fs fs;
    };
    // The type under test goes into the second partition, the one mounted as "/ext"; the first is
    // a 16 MiB FAT16 partition in all three cases.
    const Case cases[] = {{"FAT16", Fs::Fat16}, {"FAT32", Fs::Fat32}, {"exFAT", Fs::Exfat}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // FAT32 needs a partition of more than 32 MiB.
        CardImage card = make_card(dir / "card.img", 96, {{Fs::Fat16, 32768}, {c.fs, 0}});
        run(card.path, [](Storage* storage) {
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/dir"), FSE_OK);
            // "/ext/dir/file" reaches the backend as "1://dir/file".
            ASSERT_TRUE(client_write(storage, "/ext/dir/file", pattern(3000, 5)));
            // A doubled slash in the path must lead to the same file.
            EXPECT_EQ(client_read(storage, "/ext//dir/file"), pattern(3000, 5));
            ASSERT_TRUE(client_write(storage, "/ext/dir/second", pattern(10, 6)));
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/dir/sub"), FSE_OK);

            // One handle serves all the opens below, for files and folders. Each failed open is
            // still followed by a close, because a failed open keeps its record until then; the
            // heap test further down measures that.
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
            EXPECT_EQ(storage_file_get_internal_error(file), FR_NO_FILE);
            // The close has no open object to work on, so it returns false and replaces the open's
            // error with its own: FR_INVALID_OBJECT inside, FSE_INVALID_PARAMETER outside.
            EXPECT_FALSE(storage_file_close(file)) << "close after a failed open";
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
            EXPECT_EQ(storage_file_get_internal_error(file), FR_INVALID_OBJECT);
            EXPECT_FALSE(storage_file_is_open(file));

            // Here a folder on the way is missing, not just the last name, and the internal error
            // tells the two apart: FR_NO_PATH against FR_NO_FILE above.
            EXPECT_FALSE(storage_file_open(file, "/ext/none/x", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_internal_error(file), FR_NO_PATH);
            storage_file_close(file);
            EXPECT_FALSE(storage_file_open(file, "/ext/dir/file", FSAM_WRITE, FSOM_CREATE_NEW));
            EXPECT_EQ(storage_file_get_error(file), FSE_EXIST);
            storage_file_close(file);
            EXPECT_FALSE(storage_file_open(file, "/ext/bad<name", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_NAME);
            storage_file_close(file);

            // Seeks: from the start to the 32-bit offset, relative onwards.
            ASSERT_TRUE(storage_file_open(file, "/ext/dir/file", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_TRUE(storage_file_seek(file, 1000, true));
            // The second seek adds to the first, 1000 + 1000 = 2000, so the next byte read must be
            // the pattern's byte at index 2000. That read moves the position to 2001, and the
            // absolute seek to 5 then has to go backwards.
            EXPECT_TRUE(storage_file_seek(file, 1000, false));
            EXPECT_EQ(storage_file_tell(file), 2000u);
            uint8_t byte = 0;
            EXPECT_EQ(storage_file_read(file, &byte, 1), 1u);
            EXPECT_EQ(byte, pattern(3000, 5)[2000]);
            EXPECT_TRUE(storage_file_seek(file, 5, true));
            EXPECT_EQ(storage_file_tell(file), 5u);
            storage_file_close(file);

            // A listing: no "." or "..", the end as FSE_NOT_EXIST, a rewind
            // starts again.
            ASSERT_TRUE(storage_dir_open(file, "/ext/dir"));
            EXPECT_EQ(list(storage, file), (std::vector<std::string>{"file", "second", "sub/"}));
            // Shows that list() stopped at the real end of the folder and not at a fault halfway.
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
            EXPECT_FALSE(storage_dir_read(file, nullptr, nullptr, 0)) << "stays at the end";
            EXPECT_TRUE(storage_dir_rewind(file));
            // Room for three characters and the terminator, so "file" comes back as "fil". Only
            // the name is cut; the size in info is still the full 3000.
            char name[4];
            FileInfo info{};
            ASSERT_TRUE(storage_dir_read(file, &info, name, sizeof(name)));
            EXPECT_STREQ(name, "fil") << "cut to the buffer";
            EXPECT_EQ(info.size, 3000u);
            storage_dir_close(file);
            ASSERT_TRUE(storage_dir_open(file, "/ext/dir/sub"));
            EXPECT_EQ(list(storage, file), std::vector<std::string>{});
            storage_dir_close(file);
            // Opening a missing folder follows the same rule as a file: the error is set, and the
            // handle has to be closed before it is used again.
            EXPECT_FALSE(storage_dir_open(file, "/ext/nodir"));
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
            storage_dir_close(file);

            // Stat, mkdir of the root and remove rules of the filesystem.
            EXPECT_EQ(storage_common_stat(storage, "/ext/dir/file", &info), FSE_OK);
            EXPECT_EQ(info.size, 3000u);
            EXPECT_FALSE(file_info_is_dir(&info));
            // The root of a volume counts as an existing folder, with or without the trailing
            // slash, so mkdir answers FSE_EXIST and not a name error.
            EXPECT_EQ(storage_common_mkdir(storage, "/ext"), FSE_EXIST);
            EXPECT_EQ(storage_common_mkdir(storage, "/ext/"), FSE_EXIST);
            EXPECT_EQ(storage_common_mkdir(storage, "/ext/dir"), FSE_EXIST);
            // The folder still holds "file", "second" and "sub". The empty "sub" can be removed on
            // its own two lines down.
            EXPECT_EQ(storage_common_remove(storage, "/ext/dir"), FSE_DENIED) << "not empty";
            EXPECT_EQ(storage_common_remove(storage, "/ext/none"), FSE_NOT_EXIST);
            EXPECT_EQ(storage_common_remove(storage, "/ext/dir/sub"), FSE_OK);
            storage_file_free(file);
        });
        const size_t ext = 1;
        // Runs once the board has stopped, so the checker sees the volume as the storage calls
        // left it on the card. Index 1 is the second entry given to make_card.
        RunResult fsck = fsck_partition(card, ext, c.fs, dir / "p.img");
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
}

TEST(StorageBackend, ClosingAFailedOpenFreesEverything) {
    TempDir dir;
    CardImage card = make_card(dir / "card.img", 64, {{Fs::Fat16, 32768}, {Fs::Fat16, 0}});
    run(card.path, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        for (int round = 0; round < 3; round++) {
            // Taken anew each round and after the handle is allocated, so only what the open and
            // close do is measured. The comparison is exact: one block left behind by either the
            // file or the folder path would show in the same round.
            const size_t before = xPortGetFreeHeapSize();
            EXPECT_FALSE(storage_file_open(file, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_LT(xPortGetFreeHeapSize(), before) << "the record and file object";
            // The close reports failure and yet must give the memory back, so its return value
            // says nothing about whether cleaning up took place.
            EXPECT_FALSE(storage_file_close(file));
            EXPECT_EQ(xPortGetFreeHeapSize(), before) << "round " << round;
            EXPECT_FALSE(storage_dir_open(file, "/ext/none"));
            EXPECT_FALSE(storage_dir_close(file));
            EXPECT_EQ(xPortGetFreeHeapSize(), before) << "round " << round;
        }
        storage_file_free(file);
    });
}

TEST(StorageBackend, VolumeFigures) {
    TempDir dir;
    // 1000 data clusters of 64 sectors on FAT12 ("-a": no alignment padding).
    CardImage card =
        make_card(dir / "card.img", 64,
                  {{Fs::Exfat, 32768}, {Fs::Fat12, 64039, "-a -s 64 -R 1 -r 512 -f 2"}});
    ASSERT_EQ(sh("mlabel -i " + card.mtools_image(1) + " ::CARD12").status, 0);
    RunResult v = sh(tool("fsck.fat", "dosfstools") + " -n -v " +
                     quote(extract_partition(card, 1, dir / "p.img")));
    // The figures below all rest on exactly 1000 clusters, so a different layout from the
    // formatting tool ends the test here.
    ASSERT_NE(v.out.find("1000 data clusters"), std::string::npos) << v.out;
    run(card.path, [](Storage* storage) {
        uint64_t total = 0, free = 0;
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", &total, &free), FSE_OK);
        EXPECT_EQ(total, 1000u * 64 * 512);
        EXPECT_EQ(free, 1000u * 64 * 512);
        // A cluster is 64 * 512 = 32768 bytes, so 40000 bytes take two and 998 stay free. The next
        // call passes null for the total, which has to be accepted when only one figure is wanted.
        ASSERT_TRUE(client_write(storage, "/ext/f", pattern(40000, 1)));  // two clusters
        ASSERT_EQ(storage_common_fs_info(storage, "/ext", nullptr, &free), FSE_OK);
        EXPECT_EQ(free, 998u * 64 * 512);

        SDInfo info;
        // Filled with a non-zero pattern so that a field the service does not set cannot pass by
        // being zero already, and a label or name without its terminator shows up.
        memset(&info, 0xAA, sizeof(info));
        EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_FAT12);
        EXPECT_STREQ(info.label, "CARD12");
        EXPECT_EQ(info.kb_total, 1000u * 64 / 1024 * 512);
        EXPECT_EQ(info.kb_free, 998u * 64 / 1024 * 512);
        EXPECT_EQ(info.cluster_size, 64);
        EXPECT_EQ(info.sector_size, 512);
        // From here to the year the fields describe the card and not the volume. They have to
        // agree with what the virtual card reports about itself.
        EXPECT_EQ(info.manufacturer_id, 0x1D);
        EXPECT_STREQ(info.oem_id, "TK");
        EXPECT_STREQ(info.product_name, "T36SD");
        EXPECT_EQ(info.product_revision_major, 2);
        EXPECT_EQ(info.product_revision_minor, 1);
        EXPECT_EQ(info.product_serial_number, 0x12345678u);
        EXPECT_EQ(info.manufacturing_month, 7);
        EXPECT_EQ(info.manufacturing_year, 2023);
        // The struct is reused for the first partition, which is exFAT, so the type has to change
        // from the FAT12 read before.
        EXPECT_EQ(storage_sd_info(storage, "/bkp", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/int"), FSE_INVALID_NAME);

        // The disk driver's answers.
        LBA_t sectors = 0;
        WORD sector_size = 0;
        DWORD erase_block = 0;
        EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
        EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &sectors), RES_OK);
        // The whole card and not a partition: 64 MiB at 2048 sectors each is 131072.
        EXPECT_EQ(sectors, 64u * 2048);
        EXPECT_EQ(disk_ioctl(0, GET_SECTOR_SIZE, &sector_size), RES_OK);
        EXPECT_EQ(sector_size, 512);
        EXPECT_EQ(disk_ioctl(1, GET_BLOCK_SIZE, &erase_block), RES_OK) << "any drive number";
        EXPECT_EQ(erase_block, 512u);
        EXPECT_EQ(disk_ioctl(0, 4, &erase_block), RES_PARERR);
        EXPECT_EQ(disk_status(0), 0);
        EXPECT_EQ(disk_initialize(0), 0);
    });
}

// A card that stops answering: the transfer's error surfaces as an internal
// error, the card is dead from then on and every later access fails, and
// nothing hangs.
TEST(StorageBackend, CardFaultsSurfaceAsErrors) {
    struct Case {
        const char* name;
        FaultKind fault;
        // Chooses the direction of the transfer that meets the fault, and with it the mode the
        // file is opened in.
        bool write;
    };
    const Case cases[] = {
        {"read time-out", FaultKind::DataTimeout, false},
        {"read CRC", FaultKind::DataCrc, false},
        {"write CRC", FaultKind::DataCrc, true},
        {"removed", FaultKind::Removal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CardImage card = make_card(dir / "card.img", 64, {{Fs::Fat16, 32768}, {Fs::Fat32, 0}});
        // Put on the card from the host before the boot, so the board has a long file to transfer
        // without having written anything itself.
        write_host_file(dir / "big", pattern(200000, 7));
        ASSERT_EQ(
            sh("mcopy -i " + card.mtools_image(1) + " " + quote(dir / "big") + " ::/big").status,
            0);
        // Set by the before callback when the card is inserted and used by the body to arm the
        // fault; the body relies on that order.
        sim::sdcard::Card* slot = nullptr;
        run(
            card.path,
            [&](Storage* storage) {
                File* file = storage_file_alloc(storage);
                ASSERT_TRUE(storage_file_open(
                    file, "/ext/big", c.write ? FSAM_READ_WRITE : FSAM_READ, FSOM_OPEN_EXISTING));
                std::vector<uint8_t> buffer(200000);
                // Armed only after the open has succeeded, so the fault falls into the transfer
                // below and not into the lookup of the file.
                slot->arm_fault(c.fault, 20);
                const size_t n = c.write ? storage_file_write(file, buffer.data(), buffer.size())
                                         : storage_file_read(file, buffer.data(), buffer.size());
                // Part of the data may have moved before the fault, so only a short count is
                // required; the error code carries the reason.
                EXPECT_LT(n, buffer.size());
                EXPECT_EQ(storage_file_get_error(file), FSE_INTERNAL);
                EXPECT_EQ(storage_file_get_internal_error(file), FR_DISK_ERR);
                EXPECT_FALSE(toka_hal_sd_alive());
                // Once the card is dead the driver reports itself uninitialised, and even commands
                // that need no transfer, such as the sector count, are refused as not ready.
                EXPECT_EQ(disk_status(0), STA_NOINIT);
                LBA_t sectors = 0;
                EXPECT_EQ(disk_ioctl(0, GET_SECTOR_COUNT, &sectors), RES_NOTRDY);
                EXPECT_EQ(disk_ioctl(0, CTRL_SYNC, nullptr), RES_NOTRDY);
                // Later calls fail without touching the card.
                uint8_t byte = 0;
                EXPECT_EQ(storage_file_read(file, &byte, 1), 0u);
                EXPECT_NE(storage_file_get_error(file), FSE_OK);
                storage_file_free(file);
                const FS_Error stat = storage_common_stat(storage, "/ext/big", nullptr);
                // Either code is accepted here, since what matters is that the call returns with a
                // failure.
                EXPECT_TRUE(stat == FSE_NOT_READY || stat == FSE_INTERNAL) << stat;
                EXPECT_NE(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
                FS_Error error = FSE_OK;
                EXPECT_TRUE(client_read(storage, "/bkp/x", &error).empty());
                EXPECT_NE(error, FSE_OK);
            },
            [&](sim::sdcard::Card* inserted) { slot = inserted; });
    }
}
