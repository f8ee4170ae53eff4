// Interoperation with programs we did not write: volumes made by mkfs.fat
// and mkfs.exfat mount, trees written by mtools read back byte for byte,
// trees we write read back with mtools, and fsck finds nothing wrong with
// what we wrote or formatted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fat/fat.h"
#include "fat_test_util.h"

using namespace fat_test;

namespace {

// The kind string also becomes the test instance name, so each has to be unique and plain
// alphanumeric. Sizes are in 512-byte sectors: 8192 is 4 MiB and 139264 is 68 MiB.
struct PeerKind {
    const char* kind;     // peer_format kind
    BYTE type;            // our fs_type
    uint64_t p1_sectors;  // partition size
};

// kFatKinds picks rows 0 to 2 by index, so the three FAT rows must stay first.
const PeerKind kPeerKinds[] = {
    {"fat12", FS_FAT12, 8192},
    {"fat16", FS_FAT16, 131072},
    {"fat32", FS_FAT32, 139264},
    {"exfat", FS_EXFAT, 131072},
};

bool is_fat(const PeerKind& k) { return std::string(k.kind) != "exfat"; }

// The trailing space lets this go straight in front of a program path, so the shell sets both
// variables for that one command. The UTF-8 locale is what lets mtools convert the non-ASCII names
// in the sample tree.
std::string mtools_env() { return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 "; }

// mtools takes "image@@offset" with the offset in bytes: a partition at sector 2048 gives
// @@1048576.
std::string mtarget(const std::string& image, uint64_t offset) {
    return quote(image + "@@" + std::to_string(offset));
}

// A tree with long and non-ASCII names, nesting and a range of sizes.
Tree sample_tree(uint32_t seed) {
    // Every file gets its own seed, so contents swapped between two files show up as a difference.
    // The sizes include an empty file and 513 bytes, one more than a sector.
    Tree t;
    t["top.txt"] = pattern(100, seed);
    t["A Long File Name With Spaces.dat"] = pattern(70000, seed + 1);
    t["ünïcødé.bin"] = pattern(4096, seed + 2);
    t["nested/"] = {};
    t["nested/deeper/"] = {};
    t["nested/deeper/leaf file.bin"] = pattern(1 << 20, seed + 3);
    t["nested/empty.txt"] = {};
    t["nested/UPPER.TXT"] = pattern(513, seed + 4);
    t["emptydir/"] = {};
    return t;
}

class PeerVolume : public ::testing::TestWithParam<PeerKind> {
  protected:
    void SetUp() override {
        image_ = tmp_ / "card.img";
        // The image ends where partition 1 ends, so there is no room for a second one. All FAT
        // kinds share partition type c; exFAT gets 7.
        make_partitioned(image_, 2048 + GetParam().p1_sectors, GetParam().p1_sectors, false,
                         is_fat(GetParam()) ? "c" : "7");
        // A fatal assertion only returns from the helper it is in, so this wrapper is needed to
        // stop SetUp as well. The partition table has to exist by now, because peer_format reads
        // the position from it.
        ASSERT_NO_FATAL_FAILURE(peer_format(image_, 1, GetParam().kind));
        offset_ = partition_offset(image_, 1);
    }
    TempDir tmp_;
    std::string image_;
    uint64_t offset_ = 0;
};

TEST_P(PeerVolume, MountsWithTypeAndLabel) {
    MountedImage m(image_);
    ASSERT_EQ(m.mount_result(0), FR_OK);
    EXPECT_EQ(m.fs(0)->fs_type, GetParam().type);
    EXPECT_EQ(m.mount_result(1), FR_NO_FILESYSTEM);  // no second partition
    char label[34];
    ASSERT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    // These are the labels that peer_format passes to the two mkfs programs.
    EXPECT_STREQ(label, is_fat(GetParam()) ? "PEERFAT" : "PEEREX");
    DWORD nfree;
    FATFS* f;
    ASSERT_EQ(f_getfree("0:", &nfree, &f), FR_OK);
    // n_fatent counts two reserved entries besides the clusters. With 1000 clusters, more than 900
    // must be free on the new volume.
    EXPECT_GT(nfree, (f->n_fatent - 2) * 9 / 10);
}

// Our writes (with deletes in between, so files end up fragmented) leave a
// volume the peer checker accepts and, on FAT, mtools reads back exactly.
TEST_P(PeerVolume, OurTreeReadsBackWithPeersAndChecksClean) {
    Tree tree = sample_tree(10);
    {
        // The inner scope ends our use of the image before any peer program opens the file.
        MountedImage m(image_);
        ASSERT_EQ(m.mount_result(0), FR_OK);
        ASSERT_EQ(f_mkdir("0:/frag"), FR_OK);
        for (int i = 0; i < 12; i++) {
            ASSERT_EQ(put("0:/frag/keep" + std::to_string(i), pattern(9000, i)), FR_OK);
            // Seeds 50 to 61 keep these contents apart from the keep files, which use 0 to 11, so
            // data left over from a deleted file cannot pass for a kept one.
            ASSERT_EQ(put("0:/frag/drop" + std::to_string(i), pattern(9000, 50 + i)), FR_OK);
        }
        for (int i = 0; i < 12; i++)
            ASSERT_EQ(f_unlink(("0:/frag/drop" + std::to_string(i)).c_str()), FR_OK);
        ASSERT_EQ(write_tree("0:/", tree), FR_OK);
        ASSERT_EQ(put("0:/frag/spread.bin", pattern(300000, 77)), FR_OK);
        // An overwrite in the middle and an append.
        FIL f;
        // FA_OPEN_APPEND starts at the end of the file, so top.txt grows from 100 to 108 bytes.
        ASSERT_EQ(f_open(&f, "0:/top.txt", FA_WRITE | FA_OPEN_APPEND), FR_OK);
        UINT bw;
        ASSERT_EQ(f_write(&f, "appended", 8, &bw), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        m.close();
    }
    tree["top.txt"].insert(tree["top.txt"].end(), {'a', 'p', 'p', 'e', 'n', 'd', 'e', 'd'});
    // The expected tree must mirror every change made above. The drop files are left out, so one
    // that survived its unlink would fail the comparison.
    tree["frag/"] = {};
    for (int i = 0; i < 12; i++) tree["frag/keep" + std::to_string(i)] = pattern(9000, i);
    tree["frag/spread.bin"] = pattern(300000, 77);

    std::string report;
    EXPECT_TRUE(peer_check(image_, 1, GetParam().kind, tmp_, &report)) << report;
    if (is_fat(GetParam())) {
        std::string out = tmp_ / "out";
        std::filesystem::create_directories(out);
        RunResult r = run(mtools_env() + tool("mcopy", "mtools") + " -s -n -i " +
                          mtarget(image_, offset_) + " '::/*' " + quote(out + "/"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_local_tree(out), tree);
        r = run(mtools_env() + tool("mtype", "mtools") + " -i " + mtarget(image_, offset_) +
                " ::/top.txt");
        ASSERT_EQ(r.status, 0) << r.out;
        // run() merges stderr into the output, so a warning from mtype would also break this
        // comparison.
        EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), tree["top.txt"]);
    }
    // And through our own API after a fresh mount.
    MountedImage m(image_, false);
    ASSERT_EQ(m.mount_result(0), FR_OK);
    Tree back;
    ASSERT_EQ(walk("0:/", &back), FR_OK);
    EXPECT_EQ(back, tree);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerVolume, ::testing::ValuesIn(kPeerKinds),
                         [](const auto& info) { return std::string(info.param.kind); });

// A suite of its own allows a separate parameter list: mtools handles only FAT, so exFAT is not
// instantiated here. SetUp is inherited.
class MtoolsVolume : public PeerVolume {};

// Trees written by mtools, with files fragmented by interleaved writes and
// deletes, read back byte for byte through our API.
TEST_P(MtoolsVolume, PeerWrittenTreeReadsBackIdentical) {
    std::string mc = mtools_env() + tool("mcopy", "mtools") + " -i " + mtarget(image_, offset_);
    std::string md = mtools_env() + tool("mdel", "mtools") + " -i " + mtarget(image_, offset_);
    Tree tree = sample_tree(20);
    std::string src = tmp_ / "src";
    write_local_tree(src, tree);
    // Fragmentation: interleave small files, drop every other one, then
    // write large files that must fill the holes.
    std::string small = tmp_ / "small";
    std::filesystem::create_directories(small);
    for (int i = 0; i < 16; i++)
        write_file(small + "/s" + std::to_string(i), pattern(5000, 100 + i));
    // One mcopy run per file fixes the order in which the small files reach the volume.
    for (int i = 0; i < 16; i++) {
        RunResult r = run(mc + " " + quote(small + "/s" + std::to_string(i)) + " ::/");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // Removes s0, s2 up to s14. The odd ones stay and are added to the expected tree below.
    for (int i = 0; i < 16; i += 2) {
        RunResult r = run(md + " ::/s" + std::to_string(i));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    RunResult r = run(mc + " -s " + quote(src) + "/* ::/");
    ASSERT_EQ(r.status, 0) << r.out;
    for (int i = 1; i < 16; i += 2) tree["s" + std::to_string(i)] = pattern(5000, 100 + i);

    MountedImage m(image_, false);
    ASSERT_EQ(m.mount_result(0), FR_OK);
    Tree back;
    ASSERT_EQ(walk("0:/", &back), FR_OK);
    EXPECT_EQ(back, tree);
    // A fragmented file: its clusters are not one run.
    FIL f;
    ASSERT_EQ(f_open(&f, "0:/nested/deeper/leaf file.bin", FA_READ), FR_OK);
    std::vector<uint8_t> buf(1 << 20);
    UINT br;
    // 12345 is 57 bytes into sector 24, and 1000 bytes from there end in sector 26. The read
    // therefore starts and ends inside a sector, after a seek instead of a sequential read.
    ASSERT_EQ(f_lseek(&f, 12345), FR_OK);
    ASSERT_EQ(f_read(&f, buf.data(), 1000, &br), FR_OK);
    ASSERT_EQ(br, 1000u);
    const auto& leaf = tree["nested/deeper/leaf file.bin"];
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, leaf.begin() + 12345));
    f_close(&f);
}

const PeerKind kFatKinds[] = {kPeerKinds[0], kPeerKinds[1], kPeerKinds[2]};
INSTANTIATE_TEST_SUITE_P(Mtools, MtoolsVolume, ::testing::ValuesIn(kFatKinds),
                         [](const auto& info) { return std::string(info.param.kind); });

// Our partitioning and formatting, checked by the peers.
TEST(OurFormat, FdiskAndMkfsAcceptedByPeerCheckers) {
    struct Case {
        BYTE fmt;
        uint64_t p1, total;
        const char* kind;
        const char* ptype;  // partition type byte as sfdisk shows it
    };
    // Each total is the 2048-sector gap, partition 1 and the space left for partition 2. FM_FAT
    // leaves the choice between FAT12 and FAT16 to f_mkfs, which goes by volume size, so the first
    // two rows differ only in size and expected result.
    const Case cases[] = {
        {FM_FAT, 8192, 2048 + 8192 + 8192, "fat12", "1"},
        {FM_FAT, 131072, 2048 + 131072 + 8192, "fat16", "6"},
        {FM_FAT32, 139264, 2048 + 139264 + 8192, "fat32", "c"},
        {FM_EXFAT, 131072, 2048 + 131072 + 8192, "exfat", "7"},
        {FM_EXFAT, 524288, 2048 + 524288 + 65536, "exfat", "7"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        std::string image = tmp / "ours.img";
        ASSERT_EQ(run("truncate -s " + std::to_string(c.total * 512) + " " + quote(image)).status,
                  0);
        {
            fat_host::FileDisk disk;
            std::string err;
            ASSERT_TRUE(disk.open(image, true, &err)) << err;
            fat_host::attach(0, &disk);
            BYTE work[512];
            // The second entry asks for the whole disk, which is more than remains, so it is cut
            // to what follows partition 1. A zero ends the list.
            LBA_t parts[4] = {(LBA_t)c.p1, (LBA_t)c.total, 0, 0};
            ASSERT_EQ(f_fdisk(0, parts, work), FR_OK);
            MKFS_PARM opt = {c.fmt, 0, 0, 0, 0};
            ASSERT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK) << c.kind;
            // In the FAT32 case partition 2 has 8192 sectors, far below the 65525 clusters FAT32
            // needs even at one sector each, so the format has to be refused.
            ASSERT_EQ(f_mkfs("1:", &opt, work, sizeof work),
                      c.fmt == FM_FAT32 ? FR_MKFS_ABORTED : FR_OK);
            // The drive must be detached before the disk object goes out of scope.
            fat_host::attach(0, nullptr);
        }
        // The partition table reads back with sfdisk.
        RunResult r = run(tool("sfdisk", "fdisk") + " -d " + quote(image));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("start=        2048,"), std::string::npos) << r.out;
        // The leading space makes the whole number match, not the tail of a longer one.
        EXPECT_NE(r.out.find(" " + std::to_string(c.p1) + ", type=" + c.ptype), std::string::npos)
            << r.out;
        std::string report;
        EXPECT_TRUE(peer_check(image, 1, c.kind, tmp, &report)) << c.kind << "\n" << report;
        {
            MountedImage m(image);
            ASSERT_EQ(m.mount_result(0), FR_OK);
            ASSERT_EQ(f_setlabel("0:Vornel SD"), FR_OK);
            ASSERT_EQ(write_tree("0:/", sample_tree(30)), FR_OK);
        }
        // Checking again after the writes separates formatting errors from errors made while
        // writing files.
        EXPECT_TRUE(peer_check(image, 1, c.kind, tmp, &report)) << c.kind << " after writing\n"
                                                                << report;
        if (std::string(c.kind) != "exfat") {
            std::string out = tmp / "out";
            std::filesystem::create_directories(out);
            r = run(mtools_env() + tool("mcopy", "mtools") + " -s -n -i " +
                    mtarget(image, partition_offset(image, 1)) + " '::/*' " + quote(out + "/"));
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_local_tree(out), sample_tree(30));
            r = run(mtools_env() + tool("mlabel", "mtools") + " -s -i " +
                    mtarget(image, partition_offset(image, 1)) + " ::");
            // FAT volume labels are stored in upper case, so the mixed-case label set above comes
            // back in capitals.
            EXPECT_NE(r.out.find("VORNEL SD"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
