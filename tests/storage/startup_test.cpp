// Start of the storage service: the card checks, their log lines and which
// mount points come up.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "storage_board.h"

using namespace storage_test;
using sim::sdcard::FaultKind;

namespace {

struct Mounts {
    FS_Error bkp = FSE_INTERNAL;
    FS_Error ext = FSE_INTERNAL;
    bool bkp_read_only = false;
};

// What the client sees of both mount points.
std::function<void(Storage*)> probe(Mounts* mounts) {
    return [mounts](Storage* storage) {
        uint64_t total = 0;
        mounts->bkp = storage_common_fs_info(storage, "/bkp", &total, nullptr);
        mounts->ext = storage_common_stat(storage, "/ext/dir", nullptr);
        File* file = storage_file_alloc(storage);
        mounts->bkp_read_only =
            !storage_file_open(file, "/bkp/x", FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
            storage_file_get_error(file) == FSE_DENIED;
        storage_file_free(file);
    };
}

// Boots, probes and hands the probe back through the child's text.
struct Started {
    BoardResult result;
    Mounts mounts;
};

Started start(const std::string& image, std::function<void(sim::sdcard::Card*)> before = {}) {
    Started s;
    BoardSpec spec;
    spec.image = image;
    spec.before = std::move(before);
    Mounts* mounts = &s.mounts;  // filled in the child
    spec.body = probe(mounts);
    spec.after = [mounts](sim::sdcard::Card*) {
        return std::to_string(mounts->bkp) + " " + std::to_string(mounts->ext) + " " +
               std::to_string(mounts->bkp_read_only);
    };
    s.result = boot(spec);
    int bkp = -1, ext = -1, read_only = -1;
    sscanf(s.result.after.c_str(), "%d %d %d", &bkp, &ext, &read_only);
    s.mounts = {static_cast<FS_Error>(bkp), static_cast<FS_Error>(ext), read_only == 1};
    EXPECT_EQ(s.result.outcome, SimOutcome::Stopped) << s.result.end_reason << s.result.console;
    return s;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Shrinks a FAT32 volume to exactly `clusters` clusters (the FAT stays as
// large as it was) and makes FSInfo agree.
void set_fat32_clusters(const CardImage& card, size_t n, uint32_t clusters) {
    int fd = open(card.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t base = off_t{card.partitions[n].start} * 512;
    uint8_t vbr[512];
    ASSERT_EQ(pread(fd, vbr, 512, base), 512);
    const uint32_t spc = vbr[13];
    const uint32_t reserved = vbr[14] | vbr[15] << 8;
    const uint32_t fats = vbr[16];
    const uint32_t fat_sectors = le32(vbr + 36);
    ASSERT_GE(fat_sectors * 128, clusters + 2) << "the FAT must cover the clusters";
    put_le32(vbr + 32, reserved + fats * fat_sectors + clusters * spc);
    ASSERT_EQ(pwrite(fd, vbr, 512, base), 512);
    const uint32_t fsinfo = vbr[48] | vbr[49] << 8;
    uint8_t info[512];
    ASSERT_EQ(pread(fd, info, 512, base + off_t{fsinfo} * 512), 512);
    put_le32(info + 488, clusters - 1);  // the root folder holds one
    ASSERT_EQ(pwrite(fd, info, 512, base + off_t{fsinfo} * 512), 512);
    close(fd);
}

}  // namespace

TEST(StorageStart, WithoutACardNothingMounts) {
    Started s = start("");
    EXPECT_EQ(log_messages(s.result.console, "Storage"),
              std::vector<std::string>{"Storage bsp init failed: 1"});
    EXPECT_EQ(s.mounts.bkp, FSE_NOT_READY);
    EXPECT_EQ(s.mounts.ext, FSE_NOT_READY);
}

TEST(StorageStart, PartitionsWithoutFilesystems) {
    TempDir dir;
    {
        SCOPED_TRACE("no filesystem at all");
        CardImage card = make_card(dir / "a.img", 64, {{Fs::None, 32768}, {Fs::None, 0}});
        Started s = start(card.path);
        EXPECT_EQ(log_messages(s.result.console, "Storage"),
                  std::vector<std::string>{"Backup mount failed: not ready"});
        EXPECT_EQ(s.mounts.bkp, FSE_NOT_READY);
        EXPECT_EQ(s.mounts.ext, FSE_NOT_READY);
        EXPECT_FALSE(s.mounts.bkp_read_only);
    }
    {
        SCOPED_TRACE("only the backup partition formatted");
        CardImage card = make_card(dir / "b.img", 64, {{Fs::Fat16, 32768}, {Fs::None, 0}});
        Started s = start(card.path);
        EXPECT_EQ(log_messages(s.result.console, "Storage"),
                  std::vector<std::string>{"External mount failed: not ready"});
        EXPECT_EQ(s.mounts.bkp, FSE_OK);
        EXPECT_TRUE(s.mounts.bkp_read_only);
        EXPECT_EQ(s.mounts.ext, FSE_NOT_READY);
    }
}

TEST(StorageStart, BackupSizeLimit) {
    constexpr uint32_t kLimit = 0x20100000;  // bytes; this size is already too big
    constexpr uint32_t kCluster = 4096;
    struct Case {
        const char* name;
        uint32_t clusters;
        bool kept;
    };
    const Case cases[] = {
        {"one cluster below", kLimit / kCluster - 1, true},
        {"at the limit", kLimit / kCluster, false},
    };
    TempDir dir;
    // 516 MiB of FAT32 in 4 KiB clusters, then 20 MiB of FAT16.
    CardImage card =
        make_card(dir / "card.img", 540, {{Fs::Fat32, 1056768, "-s 8"}, {Fs::Fat16, 0}});
    ASSERT_EQ(sh("mmd -i " + card.mtools_image(1) + " ::/dir").status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_fat32_clusters(card, 0, c.clusters);
        Started s = start(card.path);
        if (c.kept) {
            EXPECT_EQ(log_messages(s.result.console, "Storage"), std::vector<std::string>{});
            EXPECT_EQ(s.mounts.bkp, FSE_OK);
            EXPECT_TRUE(s.mounts.bkp_read_only);
            EXPECT_EQ(s.mounts.ext, FSE_OK);
        } else {
            EXPECT_EQ(
                log_messages(s.result.console, "Storage"),
                std::vector<std::string>{
                    "Backup partition is too big, probably old partition table, size: 513MiB"});
            EXPECT_EQ(s.mounts.bkp, FSE_NOT_READY);
            EXPECT_EQ(s.mounts.ext, FSE_NOT_READY);
        }
    }
}

// A card that fails at any block of the start leaves a consistent state: one
// start log line, "/ext" only when "/bkp" passed every check, and a card that
// stays not alive after a failed transfer.
TEST(StorageStart, CardFaultAtEveryBlockOfTheStart) {
    TempDir dir;
    // exFAT finds the free space from a bitmap of a few sectors, so the
    // second mount follows soon after the first.
    CardImage card = make_card(dir / "card.img", 64, {{Fs::Exfat, 32768}, {Fs::Fat16, 0}});
    ASSERT_EQ(sh("mmd -i " + card.mtools_image(1) + " ::/dir").status, 0);
    std::set<std::string> seen;
    int clean_starts = 0;
    for (uint64_t after = 0; after < 64 && clean_starts < 2; after++) {
        SCOPED_TRACE("fault after " + std::to_string(after) + " blocks");
        Started s = start(
            card.path, [after](sim::sdcard::Card* c) { c->arm_fault(FaultKind::DataCrc, after); });
        std::vector<std::string> lines = log_messages(s.result.console, "Storage");
        ASSERT_LE(lines.size(), 1u);
        const std::string line = lines.empty() ? "" : lines[0];
        seen.insert(line.substr(0, line.find(':')));
        if (line.empty()) clean_starts++;
        if (line.empty()) {
            // The fault came after the start, during the probe: from the
            // failed transfer on, every card access fails.
            if (s.mounts.bkp != FSE_OK) {
                EXPECT_NE(s.mounts.ext, FSE_OK);
            }
        } else if (line == "External mount failed: not ready") {
            EXPECT_TRUE(s.mounts.bkp == FSE_INTERNAL || s.mounts.bkp == FSE_NOT_READY)
                << "mounted, but the card is dead: " << s.mounts.bkp;
            EXPECT_EQ(s.mounts.ext, FSE_NOT_READY);
        } else {
            EXPECT_TRUE(line == "Storage bsp init failed: 1" ||
                        line == "Backup mount failed: not ready" ||
                        line == "Backup check failed: ok")
                << line;
            EXPECT_EQ(s.mounts.bkp, FSE_NOT_READY);
            EXPECT_EQ(s.mounts.ext, FSE_NOT_READY);
        }
    }
    // Every stage was hit by some fault position.
    EXPECT_TRUE(seen.count("Storage bsp init failed")) << "identification";
    EXPECT_TRUE(seen.count("Backup mount failed")) << "mount";
    EXPECT_TRUE(seen.count("External mount failed")) << "second mount";
    EXPECT_TRUE(seen.count("")) << "no fault during the start";
}
