// Our API on freshly formatted in-memory volumes of every type: files,
// directories, names, open modes, the edge cases the storage backend relies
// on, and the write discipline (counted at the disk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_disk.h"
#include "fat/fat_host_disk.h"
#include "fat_test_util.h"

using namespace fat_test;

namespace {

struct VolumeKind {
    const char* name;
    BYTE fmt;
    BYTE expect_type;
    uint32_t p1_sectors;     // partition 1 ("0:")
    uint32_t total_sectors;  // whole disk; partition 2 ("1:") gets the rest
};

const VolumeKind kKinds[] = {
    {"fat12", FM_FAT, FS_FAT12, 8192, 2048 + 8192 + 8192},
    {"fat16", FM_FAT, FS_FAT16, 8192, 2048 + 8192 + 131072},
    {"fat32", FM_FAT32, FS_FAT32, 8192, 2048 + 8192 + 81920},
    {"exfat", FM_EXFAT, FS_EXFAT, 8192, 2048 + 8192 + 131072},
};

class FatVolume : public ::testing::TestWithParam<VolumeKind> {
  protected:
    void SetUp() override {
        const VolumeKind& k = GetParam();
        disk_ = std::make_unique<fat_host::MemoryDisk>(k.total_sectors);
        counting_ = std::make_unique<fat_host::CountingDisk>(disk_.get());
        mounted_ = std::make_unique<MountedMemory>(counting_.get());
        BYTE work[512];
        LBA_t parts[4] = {k.p1_sectors, k.total_sectors, 0, 0};
        ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
        MKFS_PARM any = {FM_ANY, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &any, work, sizeof work), FR_OK);
        MKFS_PARM opt = {k.fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("1:", &opt, work, sizeof work), FR_OK);
        ASSERT_EQ(mounted_->mount(0), FR_OK);
        ASSERT_EQ(mounted_->mount(1), FR_OK);
        ASSERT_EQ(mounted_->fs(1)->fs_type, k.expect_type);
    }
    FATFS* fs() { return mounted_->fs(1); }
    uint32_t cluster() { return fs()->csize * 512; }
    void remount() {
        mounted_->unmount();
        ASSERT_EQ(mounted_->mount(0), FR_OK);
        ASSERT_EQ(mounted_->mount(1), FR_OK);
    }
    std::vector<std::string> list(const char* dir) {
        std::vector<std::string> names;
        DIR d;
        EXPECT_EQ(f_opendir(&d, dir), FR_OK);
        FILINFO fi;
        while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) names.push_back(fi.fname);
        f_closedir(&d);
        return names;
    }

    std::unique_ptr<fat_host::MemoryDisk> disk_;
    std::unique_ptr<fat_host::CountingDisk> counting_;
    std::unique_ptr<MountedMemory> mounted_;
};

TEST_P(FatVolume, FilesOfEverySizeReadBackAfterRemount) {
    const uint32_t c = cluster();
    const size_t sizes[] = {0, 1, 511, 512, 513, c - 1, c, c + 1, 3 * c + 100, (1 << 20) + 7};
    const UINT chunks[] = {1000, 512, 65536};
    int n = 0;
    for (size_t size : sizes) {
        for (UINT chunk : chunks) {
            std::string path = "1:/f" + std::to_string(n++) + ".bin";
            ASSERT_EQ(put(path, pattern(size, n), chunk), FR_OK) << path;
        }
    }
    remount();
    n = 0;
    for (size_t size : sizes) {
        for (UINT chunk : chunks) {
            std::string path = "1:/f" + std::to_string(n++) + ".bin";
            std::vector<uint8_t> back;
            ASSERT_EQ(get(path, &back, chunk == 512 ? 4096 : 777), FR_OK) << path;
            ASSERT_EQ(back, pattern(size, n)) << path << " size " << size;
            FILINFO fi;
            ASSERT_EQ(f_stat(path.c_str(), &fi), FR_OK);
            EXPECT_EQ(fi.fsize, size);
        }
    }
}

TEST_P(FatVolume, SeekOverwriteTruncateAndExtend) {
    std::vector<uint8_t> ref = pattern(3 * cluster() + 3000, 7);
    ASSERT_EQ(put("1:/s.bin", ref), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "1:/s.bin", FA_READ | FA_WRITE), FR_OK);
    // Overwrite across a cluster boundary from a backward seek.
    std::vector<uint8_t> patch = pattern(1500, 99);
    FSIZE_t at = 2 * cluster() - 300;
    ASSERT_EQ(f_lseek(&f, 2 * cluster() + 5), FR_OK);
    ASSERT_EQ(f_lseek(&f, at), FR_OK);
    UINT bw;
    ASSERT_EQ(f_write(&f, patch.data(), (UINT)patch.size(), &bw), FR_OK);
    ASSERT_EQ(bw, patch.size());
    std::copy(patch.begin(), patch.end(), ref.begin() + at);
    EXPECT_EQ(f_tell(&f), at + patch.size());
    // Truncate in the middle of the second cluster.
    FSIZE_t cut = cluster() + 123;
    ASSERT_EQ(f_lseek(&f, cut), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ref.resize(cut);
    EXPECT_EQ(f_size(&f), cut);
    // Seek past the end while writing: the file grows, then write there.
    FSIZE_t far = 5 * cluster() + 10;
    ASSERT_EQ(f_lseek(&f, far), FR_OK);
    EXPECT_EQ(f_size(&f), far);
    ASSERT_EQ(f_write(&f, "tail", 4, &bw), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(get("1:/s.bin", &back), FR_OK);
    ASSERT_EQ(back.size(), far + 4);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), back.begin()));
    EXPECT_EQ(memcmp(back.data() + far, "tail", 4), 0);
    if (GetParam().expect_type == FS_EXFAT) {
        // The gap beyond the old valid length reads as zeros.
        EXPECT_TRUE(
            std::all_of(back.begin() + cut, back.begin() + far, [](uint8_t b) { return b == 0; }));
    }
    // Read-only handles clip seeks to the size.
    ASSERT_EQ(f_open(&f, "1:/s.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&f, far + 1000), FR_OK);
    EXPECT_EQ(f_tell(&f), far + 4);
    EXPECT_TRUE(f_eof(&f));
    ASSERT_EQ(f_close(&f), FR_OK);
}

TEST_P(FatVolume, OpenModesAndHandleErrors) {
    struct Case {
        const char* path;
        BYTE mode;
        FRESULT expect;
    };
    ASSERT_EQ(put("1:/exists.txt", pattern(10, 1)), FR_OK);
    ASSERT_EQ(f_mkdir("1:/adir"), FR_OK);
    const Case cases[] = {
        {"1:/missing.txt", FA_READ, FR_NO_FILE},
        {"1:/nodir/x.txt", FA_READ, FR_NO_PATH},
        {"1:/exists.txt/x", FA_READ, FR_NO_PATH},
        {"1:/exists.txt", FA_WRITE | FA_CREATE_NEW, FR_EXIST},
        {"1:/adir", FA_READ, FR_NO_FILE},
        {"1:/adir", FA_WRITE | FA_CREATE_ALWAYS, FR_DENIED},
        {"1:/", FA_READ, FR_INVALID_NAME},
        {"1:/bad|name", FA_WRITE | FA_CREATE_ALWAYS, FR_INVALID_NAME},
        {"1:/..", FA_READ, FR_INVALID_NAME},
        {"7:/x", FA_READ, FR_INVALID_DRIVE},
        {"1:/exists.txt", FA_READ, FR_OK},
        {"1:/EXISTS.TXT", FA_READ, FR_OK},
        {"1://exists.txt", FA_READ, FR_OK},
        {"1:/./exists.txt", FA_READ, FR_OK},
        {"1:/new.txt", FA_WRITE | FA_OPEN_ALWAYS, FR_OK},
    };
    for (const Case& c : cases) {
        FIL f;
        EXPECT_EQ(f_open(&f, c.path, c.mode), c.expect) << c.path;
        // A handle whose open failed is not open: closing it is refused.
        EXPECT_EQ(f_close(&f), c.expect == FR_OK ? FR_OK : FR_INVALID_OBJECT) << c.path;
        EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT) << c.path;
    }
    // Append mode starts at the end; a read-only handle refuses writes.
    FIL f;
    ASSERT_EQ(f_open(&f, "1:/exists.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    EXPECT_EQ(f_tell(&f), 10u);
    UINT n;
    ASSERT_EQ(f_write(&f, "++", 2, &n), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&f, "1:/exists.txt", FA_READ), FR_OK);
    EXPECT_EQ(f_size(&f), 12u);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    ASSERT_EQ(f_close(&f), FR_OK);
    // Create-always empties an existing file.
    ASSERT_EQ(f_open(&f, "1:/exists.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_size(&f), 0u);
    ASSERT_EQ(f_close(&f), FR_OK);
    FILINFO fi;
    ASSERT_EQ(f_stat("1:/exists.txt", &fi), FR_OK);
    EXPECT_EQ(fi.fsize, 0u);
}

TEST_P(FatVolume, DirectoriesNamesAndListings) {
    ASSERT_EQ(f_mkdir("1:/dir"), FR_OK);
    ASSERT_EQ(f_mkdir("1:/dir/sub"), FR_OK);
    EXPECT_EQ(f_mkdir("1:/dir"), FR_EXIST);
    EXPECT_EQ(f_mkdir("1:/DIR"), FR_EXIST);
    EXPECT_EQ(f_mkdir("1:/"), FR_EXIST);  // a volume root already exists
    EXPECT_EQ(f_mkdir("1:/none/x"), FR_NO_PATH);
    // Two separators after the drive prefix, as the storage service builds.
    ASSERT_EQ(put("1://dir/file.txt", pattern(100, 3)), FR_OK);
    std::vector<uint8_t> back;
    ASSERT_EQ(get("1:/dir/file.txt", &back), FR_OK);
    EXPECT_EQ(back, pattern(100, 3));
    ASSERT_EQ(get("1:/Dir/FILE.txt", &back), FR_OK);

    const std::string long_name(255 - 4, 'L');
    const std::vector<std::string> names = {
        long_name + ".bin",
        "Mixed Case Name.Text",
        "ünïcødé файл.txt",
        "UPPER.TXT",
        "lower.txt",
        "a.b.c.d",
        "   lead.txt",
        "emoji 😀.dat",
        "x+y,z;w=v[1].q",
        "same_prefix_000001.log",
        "same_prefix_000002.log",
        "same_prefix_000003.log",
        "same_prefix_000004.log",
        "same_prefix_000005.log",
        "same_prefix_000006.log",
        "same_prefix_000007.log",
    };
    int i = 0;
    for (auto& n : names) {
        ASSERT_EQ(put("1:/dir/sub/" + n, pattern(i + 1, i)), FR_OK) << n;
        i++;
    }
    auto listed = list("1:/dir/sub");
    std::vector<std::string> want = names;
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
    i = 0;
    for (auto& n : names) {
        ASSERT_EQ(get("1:/dir/sub/" + n, &back), FR_OK) << n;
        EXPECT_EQ(back, pattern(i + 1, i)) << n;
        i++;
    }
    EXPECT_EQ(put("1:/dir/" + std::string(256, 'x'), {}), FR_INVALID_NAME);

    // Listing: no "." or "..", end of directory is an empty name, a null
    // entry rewinds.
    DIR d;
    ASSERT_EQ(f_opendir(&d, "1:/dir"), FR_OK);
    FILINFO fi;
    std::vector<std::string> first;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) first.push_back(fi.fname);
    EXPECT_EQ(first.size(), 2u);
    for (auto& n : first) {
        EXPECT_NE(n, ".");
        EXPECT_NE(n, "..");
    }
    ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_EQ(fi.fname[0], 0);
    ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
    ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
    EXPECT_EQ(std::string(fi.fname), first[0]);
    ASSERT_EQ(f_closedir(&d), FR_OK);
    EXPECT_EQ(f_closedir(&d), FR_INVALID_OBJECT);
    EXPECT_EQ(f_opendir(&d, "1:/dir/file.txt"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, "1:/nothing"), FR_NO_PATH);
    ASSERT_EQ(f_opendir(&d, "1:/dir/."), FR_OK);
    ASSERT_EQ(f_closedir(&d), FR_OK);

    // stat: attributes and sizes; the root cannot be stat'ed.
    ASSERT_EQ(f_stat("1:/dir/sub", &fi), FR_OK);
    EXPECT_TRUE(fi.fattrib & AM_DIR);
    EXPECT_STREQ(fi.fname, "sub");
    ASSERT_EQ(f_stat("1:/DIR/SUB/mixed case name.text", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "Mixed Case Name.Text");
    EXPECT_FALSE(fi.fattrib & AM_DIR);
    EXPECT_EQ(f_stat("1:/", &fi), FR_INVALID_NAME);

    // unlink: non-empty directory refused, then emptied and removed.
    EXPECT_EQ(f_unlink("1:/dir"), FR_DENIED);
    for (auto& n : names) ASSERT_EQ(f_unlink(("1:/dir/sub/" + n).c_str()), FR_OK) << n;
    ASSERT_EQ(f_unlink("1:/dir/sub"), FR_OK);
    ASSERT_EQ(f_unlink("1:/dir/file.txt"), FR_OK);
    ASSERT_EQ(f_unlink("1:/dir"), FR_OK);
    EXPECT_EQ(f_unlink("1:/dir"), FR_NO_FILE);
    EXPECT_TRUE(list("1:/").empty());
    // Everything freed: the free count is back to a fresh volume's.
    DWORD nfree;
    FATFS* f;
    ASSERT_EQ(f_getfree("1:", &nfree, &f), FR_OK);
    remount();
    DWORD again;
    ASSERT_EQ(f_getfree("1:", &again, &f), FR_OK);
    EXPECT_EQ(nfree, again);
    EXPECT_EQ(nfree, f->n_fatent - 2 -
                         (f->fs_type == FS_EXFAT   ? 3
                          : f->fs_type == FS_FAT32 ? 1
                                                   : 0));
}

TEST_P(FatVolume, ManyEntriesGrowTheDirectoryAndKeepUniqueShortNames) {
    ASSERT_EQ(f_mkdir("1:/many"), FR_OK);
    const int count = GetParam().expect_type == FS_FAT12 ? 150 : 400;
    for (int i = 0; i < count; i++) {
        std::string p = "1:/many/Long file name number " + std::to_string(i) + ".dat";
        ASSERT_EQ(put(p, pattern(i % 700, i)), FR_OK) << p;
    }
    // Delete every third, then add more so freed slots are reused.
    for (int i = 0; i < count; i += 3) {
        std::string p = "1:/many/Long file name number " + std::to_string(i) + ".dat";
        ASSERT_EQ(f_unlink(p.c_str()), FR_OK);
    }
    for (int i = count; i < count + 50; i++) {
        std::string p = "1:/many/Long file name number " + std::to_string(i) + ".dat";
        ASSERT_EQ(put(p, pattern(i % 700, i)), FR_OK) << p;
    }
    remount();
    Tree t;
    ASSERT_EQ(walk("1:/many", &t), FR_OK);
    int expected = 0;
    for (int i = 0; i < count + 50; i++) {
        if (i < count && i % 3 == 0) continue;
        expected++;
        std::string rel = "many/Long file name number " + std::to_string(i) + ".dat";
        ASSERT_TRUE(t.count(rel)) << rel;
        EXPECT_EQ(t[rel], pattern(i % 700, i)) << rel;
    }
    EXPECT_EQ((int)t.size(), expected);
    if (GetParam().expect_type != FS_EXFAT) {
        // Short names stay unique.
        DIR d;
        ASSERT_EQ(f_opendir(&d, "1:/many"), FR_OK);
        std::set<std::string> alt;
        FILINFO fi;
        while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
            EXPECT_TRUE(alt.insert(fi.altname).second) << fi.altname;
        }
        f_closedir(&d);
    }
}

TEST_P(FatVolume, FullVolumeGivesShortWritesAndFreeSpaceArithmetic) {
    DWORD nfree;
    FATFS* f;
    ASSERT_EQ(f_getfree("1:", &nfree, &f), FR_OK);
    EXPECT_EQ(f, fs());
    // Fill the volume with one file.
    FIL fil;
    ASSERT_EQ(f_open(&fil, "1:/big", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::vector<uint8_t> chunk(65536, 0x5A);
    uint64_t total = 0;
    for (;;) {
        UINT bw;
        ASSERT_EQ(f_write(&fil, chunk.data(), (UINT)chunk.size(), &bw), FR_OK);
        total += bw;
        if (bw < chunk.size()) break;
    }
    ASSERT_EQ(f_close(&fil), FR_OK);
    EXPECT_EQ(total, (uint64_t)nfree * cluster());
    DWORD after;
    ASSERT_EQ(f_getfree("1:", &after, &f), FR_OK);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(f_mkdir("1:/nospace"), FR_DENIED);
    ASSERT_EQ(f_unlink("1:/big"), FR_OK);
    remount();
    ASSERT_EQ(f_getfree("1:", &after, &f), FR_OK);
    EXPECT_EQ(after, nfree);
}

TEST_P(FatVolume, LabelsAndTwoDrives) {
    ASSERT_EQ(f_setlabel("1:Vornel SD"), FR_OK);
    char label[34];
    DWORD vsn;
    ASSERT_EQ(f_getlabel("1:", label, &vsn), FR_OK);
    EXPECT_STREQ(label, GetParam().expect_type == FS_EXFAT ? "Vornel SD" : "VORNEL SD");
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    EXPECT_EQ(f_setlabel("1:bad*label"), FR_INVALID_NAME);
    EXPECT_EQ(f_setlabel("1:much too long label"), FR_INVALID_NAME);
    // Drives 0 and 1 are separate volumes.
    ASSERT_EQ(put("0:/only0.txt", pattern(5, 5)), FR_OK);
    FILINFO fi;
    EXPECT_EQ(f_stat("1:/only0.txt", &fi), FR_NO_FILE);
    EXPECT_EQ(f_stat("0:/only0.txt", &fi), FR_OK);
    remount();
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, GetParam().expect_type == FS_EXFAT ? "Vornel SD" : "VORNEL SD");
    ASSERT_EQ(f_setlabel("1:"), FR_OK);
    ASSERT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
}

// Creating, writing and closing a small file writes each metadata sector
// once (FAT copies count separately), and leaves nothing for the unmount:
// also for the files whose creation makes the folder grow by a cluster,
// where the new cluster's allocation must not reach the disk ahead of the
// close.
TEST_P(FatVolume, SmallFileWritesEachSectorOnceAndCloseLeavesNothingDirty) {
    const uint32_t c = cluster();
    // "file_N.bin" takes one entry (FAT) or three (exFAT, where entry sets
    // then straddle the folder's clusters): enough files for the folder to
    // grow a dozen times, its clusters spread between the files' over
    // several FAT sectors, so that walking its chain right after a growth
    // needs more room in the cache than is left clean.
    const bool exfat = GetParam().expect_type == FS_EXFAT;
    const int grow_files = (int)(12 * c / (32 * (exfat ? 3 : 1))) + 1;
    struct Case {
        const char* dir;
        const char* name;
        int files;
        DWORD min_growth;  // clusters the folder must gain
    } cases[] = {{"1:/m", "/small file ", 40, 0}, {"1:/grows", "/file_", grow_files, 8}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dir);
        ASSERT_EQ(f_mkdir(k.dir), FR_OK);
        DWORD free_before, free_after;
        FATFS* f;
        ASSERT_EQ(f_getfree("1:", &free_before, &f), FR_OK);
        DWORD file_clusters = 0;
        for (int i = 0; i < k.files; i++) {
            counting_->reset();
            std::string p = k.dir + (k.name + std::to_string(i)) + ".bin";
            const size_t size = 1024 + (size_t)(i * 1543) % 3073;
            file_clusters += (DWORD)((size + c - 1) / c);
            ASSERT_EQ(put(p, pattern(size, i)), FR_OK);
            ASSERT_EQ(counting_->max_writes_in(0, ~0ull), 1u) << p;
        }
        ASSERT_EQ(f_getfree("1:", &free_after, &f), FR_OK);
        EXPECT_GE(free_before - free_after - file_clusters, k.min_growth);
        counting_->reset();
        mounted_->unmount();
        EXPECT_EQ(counting_->write_calls, 0u);
        remount();
        EXPECT_EQ(list(k.dir).size(), (size_t)k.files);
    }
}

uint32_t ld32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Records every write that passes through, for replaying prefixes of them.
class RecordingDisk : public fat_host::BlockDevice {
  public:
    explicit RecordingDisk(BlockDevice* inner) : inner_(inner) {}
    bool read(uint64_t sector, uint8_t* buf, uint32_t count) override {
        return inner_->read(sector, buf, count);
    }
    bool write(uint64_t sector, const uint8_t* buf, uint32_t count) override {
        writes.push_back({sector, std::vector<uint8_t>(buf, buf + count * 512)});
        return inner_->write(sector, buf, count);
    }
    uint64_t sector_count() const override { return inner_->sector_count(); }
    bool sync() override { return inner_->sync(); }
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;

  private:
    BlockDevice* inner_;
};

// What fsck says about a volume beyond what a power cut may leave: lost
// clusters (also as the tail of a chain longer than its file, which fsck
// frees the same way), a stale free count, FAT copies that differ.
std::string fsck_findings(const std::string& part, bool exfat) {
    const RunResult r = run(exfat ? tool("fsck.exfat", "exfatprogs") + " -n " + quote(part)
                                  : tool("fsck.fat", "dosfstools") + " -n " + quote(part));
    std::string findings;
    std::string line, path;
    std::istringstream in(r.out);
    while (std::getline(in, line)) {
        const auto has = [&](const char* t) { return line.find(t) != std::string::npos; };
        if (line.empty() || has("fsck.fat ") || has("exfatprogs version") ||
            has("Leaving filesystem unchanged") || has(" files, ") || has(": clean.") ||
            has("unused cluster") || has("Free cluster summary wrong") ||
            has("FATs differ but appear to be intact") || has("  Using first FAT.") ||
            has("  Auto-correcting.") || has("cluster chain length is > ") ||
            has("  Truncating file to") || has("more clusters are allocated. truncate to") ||
            has(": corrupted. directories ") || has("files corrupted ")) {
            continue;
        }
        if (line[0] == '/') {  // the file the next message is about
            path = line;
            continue;
        }
        findings += path + " " + line + "\n";
    }
    return findings;
}

// A truncation that frees clusters reaches the disk in an order a power cut
// cannot break: after every prefix of its writes fsck finds at most lost
// clusters, never a chain through free clusters or a size beyond the chain
// (whose clusters the next allocation would hand out twice). The file is
// fragmented (a FAT chain on every kind) or one run (exFAT's contiguous
// form), and long enough for its chain to span several FAT sectors.
TEST_P(FatVolume, TruncationIsSafeAfterEveryWrite) {
    const uint32_t c = cluster();
    const bool exfat = GetParam().expect_type == FS_EXFAT;
    for (const bool fragmented : {true, false}) {
        SCOPED_TRACE(fragmented ? "fragmented" : "one run");
        const std::string name = fragmented ? "1:/frag.bin" : "1:/run.bin";
        const std::vector<uint8_t> data = pattern(300 * c, 5);
        FIL a, b;
        ASSERT_EQ(f_open(&a, name.c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        ASSERT_EQ(
            f_open(&b, fragmented ? "1:/other.bin" : "1:/after.bin", FA_WRITE | FA_CREATE_ALWAYS),
            FR_OK);
        UINT bw;
        for (uint32_t i = 0; i < 300; i++) {
            ASSERT_EQ(f_write(&a, data.data() + i * c, c, &bw), FR_OK);
            if (fragmented) {
                ASSERT_EQ(f_write(&b, data.data(), c, &bw), FR_OK);
            }
        }
        if (!fragmented) {
            ASSERT_EQ(f_write(&b, data.data(), c, &bw), FR_OK);
        }
        ASSERT_EQ(f_close(&a), FR_OK);
        ASSERT_EQ(f_close(&b), FR_OK);
        const std::vector<uint8_t> before = disk_->bytes();

        RecordingDisk recording(counting_.get());
        fat_host::attach(0, &recording);
        const FSIZE_t keep = 100 * c + 7;
        ASSERT_EQ(f_open(&a, name.c_str(), FA_READ | FA_WRITE), FR_OK);
        ASSERT_EQ(f_lseek(&a, keep), FR_OK);
        ASSERT_EQ(f_truncate(&a), FR_OK);
        ASSERT_EQ(f_close(&a), FR_OK);
        fat_host::attach(0, counting_.get());
        ASSERT_GE(recording.writes.size(), 2u);

        const uint64_t start = ld32(before.data() + 446 + 16 + 8);
        const uint64_t sectors = ld32(before.data() + 446 + 16 + 12);
        TempDir tmp;
        std::vector<uint8_t> image = before;
        for (size_t k = 0; k <= recording.writes.size(); k++) {
            if (k > 0) {
                const auto& [sector, bytes] = recording.writes[k - 1];
                std::copy(bytes.begin(), bytes.end(), image.begin() + sector * 512);
            }
            const std::string part = tmp / "part.img";
            write_file(part, std::vector<uint8_t>(image.begin() + start * 512,
                                                  image.begin() + (start + sectors) * 512));
            EXPECT_EQ(fsck_findings(part, exfat), "")
                << "after " << k << " of " << recording.writes.size() << " writes";
        }
        std::vector<uint8_t> back;
        ASSERT_EQ(get(name, &back), FR_OK);
        ASSERT_EQ(back.size(), keep);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    }
}

// A freed slot is reused by the next name that fits (first fit), also when
// the search that missed the new name passed it; a name too long for the
// gap goes after the last entry. The listing is read without a remount, so a
// stale read-ahead copy of the directory would show up too.
TEST_P(FatVolume, NewNamesTakeTheFirstGapThatFits) {
    ASSERT_EQ(f_mkdir("1:/gap"), FR_OK);
    for (const char* n : {"aaaa.bin", "bbbb.bin", "cccc.bin", "dddd.bin"}) {
        ASSERT_EQ(put(std::string("1:/gap/") + n, pattern(10, 1)), FR_OK);
    }
    ASSERT_EQ(f_unlink("1:/gap/bbbb.bin"), FR_OK);
    ASSERT_EQ(put("1:/gap/a rather long name that needs many entries.bin", pattern(3, 2)), FR_OK);
    ASSERT_EQ(put("1:/gap/eeee.bin", pattern(20, 3)), FR_OK);
    EXPECT_EQ(list("1:/gap"),
              (std::vector<std::string>{"aaaa.bin", "eeee.bin", "cccc.bin", "dddd.bin",
                                        "a rather long name that needs many entries.bin"}));
    std::vector<uint8_t> back;
    ASSERT_EQ(get("1:/gap/eeee.bin", &back), FR_OK);
    EXPECT_EQ(back, pattern(20, 3));
}

// Creating a file in a folder of 200 reads the folder in a few multi-sector
// transfers, not one command per sector per search.
TEST_P(FatVolume, CreatingInALargeFolderReadsItInFewTransfers) {
    ASSERT_EQ(f_mkdir("1:/big"), FR_OK);
    const int count = GetParam().expect_type == FS_FAT12 ? 100 : 200;
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(put("1:/big/file " + std::to_string(i) + ".bin", pattern(100, i)), FR_OK);
    }
    counting_->reset();
    ASSERT_EQ(put("1:/big/one more.bin", pattern(100, 7)), FR_OK);
    // The folder spans many sectors (at least 2 entries of 32 bytes per name).
    // With one-sector clusters (the small FAT32 volume here) each sector is a
    // transfer of its own, so only the read-back is checked there.
    const uint64_t dir_sectors = count * 64 / 512;
    if (fs()->csize >= 4) {
        EXPECT_LT(counting_->read_calls, dir_sectors / 2) << counting_->sectors_read;
    }
    EXPECT_EQ(list("1:/big").size(), (size_t)count + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatVolume, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Format choices of f_mkfs with option "any" and with explicit types, and the
// partition table of f_fdisk.
TEST(FatFormat, TypeChoiceAndPartitionTable) {
    struct Case {
        uint32_t sectors;
        BYTE fmt;
        DWORD au;
        FRESULT expect;
        BYTE type;
    };
    const Case cases[] = {
        {8192, FM_ANY, 0, FR_OK, FS_FAT12},
        {100000, FM_ANY, 0, FR_OK, FS_FAT16},
        {600000, FM_ANY, 0, FR_OK, FS_FAT32},
        {100000, FM_EXFAT, 0, FR_OK, FS_EXFAT},
        {100000, FM_FAT32, 0, FR_OK, FS_FAT32},
        {30000, FM_FAT32, 0, FR_MKFS_ABORTED, 0},  // too small for FAT32
        {100000, FM_FAT, 32768, FR_OK, FS_FAT12},
        {100000, FM_FAT, 1000, FR_INVALID_PARAMETER, 0},
        {100000, 0, 0, FR_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        fat_host::MemoryDisk disk(2048 + c.sectors);
        MountedMemory m(&disk);
        BYTE work[512];
        LBA_t parts[4] = {c.sectors, 0, 0, 0};
        ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
        MKFS_PARM opt = {c.fmt, 0, 0, 0, c.au};
        ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), c.expect) << c.sectors;
        if (c.expect != FR_OK) continue;
        ASSERT_EQ(m.mount(0), FR_OK);
        EXPECT_EQ(m.fs(0)->fs_type, c.type) << c.sectors;
        if (c.au) {
            EXPECT_EQ(m.fs(0)->csize * 512, c.au);
        }
        // The partition type byte follows the format.
        const uint8_t* e = disk.bytes().data() + 446;
        const int want = c.type == FS_EXFAT   ? 0x07
                         : c.type == FS_FAT32 ? 0x0C
                         : c.type == FS_FAT16 ? (c.sectors < 65536 ? 0x04 : 0x06)
                                              : 0x01;
        EXPECT_EQ(e[4], want) << c.sectors;
    }
    // The firmware's repartitioning: 256 MiB first, the rest second (clipped
    // to the card), both aligned to 1 MiB.
    fat_host::MemoryDisk disk(2000000);
    fat_host::attach(0, &disk);
    BYTE work[512];
    LBA_t parts[4] = {524288, 2000000 - 524288, 0, 0};
    ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
    const uint8_t* mbr = disk.bytes().data();
    auto ld32 = [](const uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
    };
    EXPECT_EQ(ld32(mbr + 446 + 8), 2048u);
    EXPECT_EQ(ld32(mbr + 446 + 12), 524288u);
    EXPECT_EQ(ld32(mbr + 462 + 8), 2048u + 524288u);
    EXPECT_EQ(ld32(mbr + 462 + 12), 2000000u - 2048u - 524288u);
    EXPECT_EQ(mbr[478 + 4], 0);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    fat_host::attach(0, nullptr);
}

// The FAT entry count and cluster size that fs_info arithmetic uses describe
// the volume: (entries - 2) clusters of csize sectors fit inside it.
TEST(FatFormat, EntryCountMatchesTheBootRecord) {
    fat_host::MemoryDisk disk(2048 + 70000);
    MountedMemory m(&disk);
    BYTE work[512];
    LBA_t parts[4] = {70000, 0, 0, 0};
    ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
    MKFS_PARM opt = {FM_FAT, 0, 0, 0, 64 * 512};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    ASSERT_EQ(m.mount(0), FR_OK);
    const uint8_t* b = disk.bytes().data() + 2048 * 512;
    uint32_t tot = b[19] | b[20] << 8;
    if (!tot) tot = b[32] | b[33] << 8 | b[34] << 16 | (uint32_t)b[35] << 24;
    uint32_t rsvd = b[14] | b[15] << 8, fsz = b[22] | b[23] << 8, nroot = b[17] | b[18] << 8;
    uint32_t data = rsvd + 2 * fsz + nroot * 32 / 512;
    EXPECT_EQ(m.fs(0)->csize, 64u);
    EXPECT_EQ(m.fs(0)->n_fatent - 2, (tot - data) / 64);
    DWORD nfree;
    FATFS* f;
    ASSERT_EQ(f_getfree("0:", &nfree, &f), FR_OK);
    EXPECT_EQ(nfree, f->n_fatent - 2);
}

// Disk failures surface as errors and stick to the file.
TEST(FatErrors, DiskFailuresAndMissingDisk) {
    fat_host::MemoryDisk disk(2048 + 20000);
    MountedMemory m(&disk);
    BYTE work[512];
    LBA_t parts[4] = {20000, 0, 0, 0};
    ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
    MKFS_PARM opt = {FM_FAT, 0, 0, 0, 0};
    ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
    ASSERT_EQ(m.mount(0), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/x", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    disk.fail_writes_after(0);
    std::vector<uint8_t> data(8192, 1);
    UINT bw;
    EXPECT_EQ(f_write(&f, data.data(), (UINT)data.size(), &bw), FR_DISK_ERR);
    EXPECT_EQ(f_write(&f, data.data(), 1, &bw), FR_DISK_ERR);  // sticky
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);
    disk.fail_writes_after(-1);
    disk.set_read_only(true);
    EXPECT_EQ(f_mkdir("0:/ro"), FR_WRITE_PROTECTED);
    FILINFO fi;
    EXPECT_EQ(f_stat("0:/x", &fi), FR_OK);
    disk.set_read_only(false);
    fat_host::attach(0, nullptr);
    EXPECT_EQ(f_stat("0:/x", &fi), FR_NOT_READY);
    FATFS unused;
    EXPECT_EQ(f_mount(&unused, "0:", 1), FR_NOT_READY);
    f_mount(nullptr, "0:", 0);
    fat_host::attach(0, &disk);
    FATFS* none = nullptr;
    DWORD n;
    EXPECT_EQ(f_getfree("0:", &n, &none), FR_NOT_ENABLED);
}

}  // namespace
