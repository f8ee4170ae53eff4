// The card-image tool end to end: create, put a tree, get it back identical,
// its own check and the peers' fsck pass; the other commands and the errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fat_test_util.h"

using namespace fat_test;

namespace {

// The tests start the tool as a separate process through this path, so what they see of it is its
// exit status, its output and the image it leaves.
const std::string kCard = T36_CARD_PATH;

// A shell prefix that limits a tool's memory. The sanitizers reserve far more
// address space than any such limit allows; there their own allocator
// reports oversized allocations instead.
#ifdef T36_SANITIZE
const char* const kMemoryLimit = "";
#else
// The shell counts this limit in KiB, so it is a little under 1 GiB. The prefix is a command of
// its own, and what the same shell starts afterwards inherits the limit.
const char* const kMemoryLimit = "ulimit -v 1000000; ";
#endif

// Only the tool's path is quoted here. The arguments go to the shell as they are, so callers quote
// their own paths and addresses.
RunResult card(const std::string& args) { return run(quote(kCard) + " " + args); }

// A key ending in a slash is a folder and has no content. The four files differ in length, so a
// mix-up between them shows when whole trees are compared, and the empty folder must survive the
// round trip too.
Tree local_sample() {
    Tree t;
    t["hello.txt"] = pattern(12, 1);
    t["Some Long Name (copy).bin"] = pattern(2 << 20, 2);
    t["ßpecial ñame.txt"] = pattern(300, 3);
    t["folder/"] = {};
    t["folder/inner/"] = {};
    t["folder/inner/deep.dat"] = pattern(70000, 4);
    t["folder/empty/"] = {};
    return t;
}

// `fs` goes to `--fs`, names the test instance and selects the label expected from `info`;
// `fsck_kind` goes to `peer_check`.
struct FsCase {
    const char* fs;
    const char* fsck_kind;
};

class CardRoundTrip : public ::testing::TestWithParam<FsCase> {};

// The steps build on each other: each works on the image as the earlier ones left it. Those that
// later steps need use ASSERT, so a failure there ends the test.
TEST_P(CardRoundTrip, CreatePutGetCheck) {
    TempDir tmp;
    std::string img = tmp / "card.img";
    RunResult r = card("create " + quote(img) + " --size 700M --fs " + GetParam().fs);
    ASSERT_EQ(r.status, 0) << r.out;
    // The firmware's layout: partition 1 of 524288 sectors at 2048, then /ext.
    EXPECT_EQ(partition_offset(img, 1), 2048u * 512);
    // 524288 sectors are 256 MiB, so /ext starts at 257 MiB, which is byte 269484032.
    EXPECT_EQ(partition_offset(img, 2), (2048u + 524288u) * 512);

    std::string src = tmp / "src";
    write_local_tree(src, local_sample());
    // `src` exists but `one.txt` is written only after this call, so one good source beside a
    // missing one must still fail. The same command is then repeated and must succeed whatever
    // this run left. No mkdir comes before, so put itself has to make /ext/in/here.
    r = card("put " + quote(src) + " " + quote(tmp / "one.txt") + " " +
             quote(img + ":/ext/in/here"));
    EXPECT_NE(r.status, 0) << "a missing local file must fail";
    write_file(tmp / "one.txt", pattern(999, 9));
    r = card("put " + quote(src) + " " + quote(tmp / "one.txt") + " " +
             quote(img + ":/ext/in/here"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = card("put " + quote(tmp / "one.txt") + " " + quote(img + ":/bkp"));
    ASSERT_EQ(r.status, 0) << r.out;

    std::string out = tmp / "out";
    // `out` does not exist yet, so it becomes the copy of `src` itself. With an extra `src/` level
    // inside it, the comparison with `local_sample()` would fail.
    r = card("get " + quote(img + ":/ext/in/here/src") + " " + quote(out));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_local_tree(out), local_sample());
    r = card("get " + quote(img + ":/bkp/one.txt") + " " + quote(tmp / "back.txt"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(tmp / "back.txt"), pattern(999, 9));

    r = card("cat " + quote(img + ":/ext/in/here/src/hello.txt"));
    ASSERT_EQ(r.status, 0);
    // The comparison covers the whole output, so `cat` may add nothing to the file's bytes, not
    // even a final newline.
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), pattern(12, 1));
    r = card("ls " + quote(img + ":/ext/in/here/src"));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Some Long Name (copy).bin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("folder/"), std::string::npos) << r.out;
    // Without an address behind the image name, `tree` covers both volumes: `deep.dat` lies on
    // /ext, and /bkp must be listed too.
    r = card("tree " + quote(img));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("deep.dat"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/bkp"), std::string::npos) << r.out;

    r = card("mkdir -p " + quote(img + ":/ext/a/b/c"));
    ASSERT_EQ(r.status, 0) << r.out;
    // The refusal must also leave the folder in place, since the next command removes it with -r
    // and has to succeed.
    r = card("rm " + quote(img + ":/ext/in/here/src/folder"));
    EXPECT_NE(r.status, 0) << "a folder needs -r";
    r = card("rm -r " + quote(img + ":/ext/in/here/src/folder"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = card("rm " + quote(img + ":/ext/in/here/one.txt"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = card("ls " + quote(img + ":/ext/in/here/src/folder"));
    EXPECT_NE(r.status, 0);

    // This runs after the removals on purpose: clusters that `rm` failed to free would now be in
    // use without an owner.
    r = card("check " + quote(img));
    EXPECT_EQ(r.status, 0) << r.out;
    std::string report;
    EXPECT_TRUE(peer_check(img, 1, GetParam().fsck_kind, tmp, &report)) << report;
    EXPECT_TRUE(peer_check(img, 2, GetParam().fsck_kind, tmp, &report)) << report;
    r = card("info " + quote(img));
    ASSERT_EQ(r.status, 0) << r.out;
    // Wrapping the name in std::string compares the text; two plain `const char*` values would be
    // compared by address.
    EXPECT_NE(r.out.find(std::string(GetParam().fs) == "exfat" ? "exFAT" : "FAT32"),
              std::string::npos)
        << r.out;
}

// The last argument turns the filesystem name into the end of the test name. GoogleTest accepts
// only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Fs, CardRoundTrip,
                         ::testing::Values(FsCase{"exfat", "exfat"}, FsCase{"fat32", "fat32"}),
                         [](const auto& info) { return std::string(info.param.fs); });

TEST(CardTool, RefusesBadInputWithNonZeroExit) {
    TempDir tmp;
    std::string img = tmp / "c.img";
    // The cases below that address /ext or /other need a sound image, so that the address or the
    // missing name is what gets refused.
    ASSERT_EQ(card("create " + quote(img) + " --size 400M").status, 0);
    struct Case {
        std::string args;
        const char* says;
    };
    // In the "no room" case the first partition starts at 1 MiB, so 1 + 100 MiB is already more
    // than the 100 MiB image.
    const Case cases[] = {
        {"create " + quote(tmp / "x.img"), "--size"},
        {"create " + quote(tmp / "x.img") + " --size 12Q", "bad --size"},
        {"create " + quote(tmp / "x.img") + " --size 100M --bkp-size 100M", "no room"},
        {"frobnicate", "unknown command"},
        {"get " + quote(img + ":/ext/none") + " " + quote(tmp / "o"), "no such"},
        {"ls " + quote(img + ":/other/x"), "not an address"},
        {"cat " + quote(img + ":/ext/none.txt"), "no such file"},
        {"info " + quote(tmp / "missing.img"), "No such file"},
        {"rm " + quote(img + ":/ext"), "refusing"},
    };
    for (const Case& c : cases) {
        RunResult r = card(c.args);
        // The status must be exactly 1: `check` uses 2 for its findings, and a shell that cannot
        // start the tool gives 126 or 127.
        EXPECT_EQ(r.status, 1) << c.args << ": usage and input errors exit with 1";
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_EQ(card("--help").status, 0);
    RunResult version = card("--version");
    EXPECT_EQ(version.status, 0);
    // `rfind` with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(version.out.rfind("t36-card r", 0), 0u) << version.out;
    // Both options must also work when joined to their value by an equals sign.
    RunResult eq = card("create " + quote(tmp / "eq.img") + " --size=16M --bkp-size=4M");
    EXPECT_EQ(eq.status, 0) << eq.out;
}

// A /bkp the firmware would refuse to mount (more than 513 MiB of clusters)
// is refused, and no image is left behind; one just below is accepted.
TEST(CardTool, BkpSizeRule) {
    TempDir tmp;
    RunResult r = card("create " + quote(tmp / "big.img") + " --size 2G --bkp-size 600M");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("513 MiB"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(tmp / "big.img"));
    // The limit counts clusters, not the partition. The filesystem's own structures take part of
    // the 513 MiB, so the clusters stay below it.
    r = card("create " + quote(tmp / "ok.img") + " --size 2G --bkp-size 513M");
    ASSERT_EQ(r.status, 0) << r.out;
    r = card("create " + quote(tmp / "k.img") + " --size 1048576K --bkp-size 131072K");
    ASSERT_EQ(r.status, 0) << r.out;
    // 131072K is 128 MiB, or 262144 sectors, so the second partition starts at sector 264192. A K
    // suffix taken for another unit would move it.
    EXPECT_EQ(partition_offset(tmp / "k.img", 2), (2048u + 262144u) * 512);
}

// FAT32 volumes of the sizes whose FAT once came out too small for their
// cluster count: the tool's check and fsck.fat find them clean.
TEST(CardTool, Fat32SizesThatOnceGotTooSmallAFat) {
    // A FAT32 entry takes 4 bytes, so one 512-byte FAT sector describes 128 clusters, and two
    // entries at the front belong to no cluster. A FAT one sector short leaves the last clusters
    // without an entry.
    TempDir tmp;
    struct Case {
        const char* sizes;
        int partition;  // the one that came out wrong (fsck.fat checks it)
    };
    // /ext gets what is left after the first 1 MiB and /bkp: 145 - 1 - 33 = 111 MiB. The first and
    // the last case therefore try the same volume size, once as partition 2 and once as partition
    // 1.
    for (const Case& c :
         {Case{"--size 145M --bkp-size 33M", 2}, Case{"--size 600M --bkp-size 64M", 1},
          Case{"--size 300M --bkp-size 111M", 1}}) {
        SCOPED_TRACE(c.sizes);
        const std::string img = tmp / "c.img";
        // The cases share one file name, so each `create` must start without the image of the case
        // before.
        std::filesystem::remove(img);
        RunResult r = card("create " + quote(img) + " " + c.sizes + " --fs fat32");
        ASSERT_EQ(r.status, 0) << r.out;
        r = card("check " + quote(img));
        EXPECT_EQ(r.status, 0) << r.out;
        std::string report;
        EXPECT_TRUE(peer_check(img, c.partition, "fat32", tmp, &report)) << report;
    }
}

// A volume too small for its filesystem is refused up front, naming the
// volume, the filesystem and the smallest size; nothing is left behind.
TEST(CardTool, TooSmallForTheFilesystemSaysTheMinimum) {
    TempDir tmp;
    struct Case {
        const char* args;
        const char* says;
        const char* fits;  // the same with the size the message names
    };
    // In the second case /ext gets 40 - 1 - 33 = 6 MiB. The size to suggest is 1 + 33 + 32.5 =
    // 66.5 MiB, rounded up to 67M; likewise 32.5 MiB for /bkp becomes 33M.
    const Case cases[] = {
        {"--size 100M --bkp-size 16M --fs fat32",
         "/bkp of 16.0 MiB is too small for fat32; the smallest is 32.5 MiB (--bkp-size 33M)",
         "--size 100M --bkp-size 33M --fs fat32"},
        {"--size 40M --bkp-size 33M --fs fat32",
         "/ext of 6.0 MiB is too small for fat32; the smallest is 32.5 MiB (--size 67M with this "
         "/bkp)",
         "--size 67M --bkp-size 33M --fs fat32"},
        {"--size 100M --bkp-size 1M --fs exfat",
         "/bkp of 1.0 MiB is too small for exfat; the smallest is 2.0 MiB (--bkp-size 2M)",
         "--size 100M --bkp-size 2M --fs exfat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string img = tmp / "small.img";
        RunResult r = card("create " + quote(img) + " " + c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // The refusal has to come from the size check before formatting, not from a formatter that
        // gave up halfway.
        EXPECT_EQ(r.out.find("format aborted"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(img));
        // The suggested size must really work, so the advice in the message is followed to the
        // letter and the result is checked.
        r = card("create " + quote(img) + " " + c.fits);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(card("check " + quote(img)).status, 0);
        // A leftover image would make the next case's test for a missing file fail.
        std::filesystem::remove(img);
    }
}

// check finds damage: a cluster marked in use that nothing owns, and a file
// whose chain runs into a free cluster.
TEST(CardTool, CheckReportsDamage) {
    TempDir tmp;
    std::string img = tmp / "c.img";
    ASSERT_EQ(card("create " + quote(img) + " --size 400M --fs fat32").status, 0);
    write_file(tmp / "f.bin", pattern(200000, 5));
    ASSERT_EQ(card("put " + quote(tmp / "f.bin") + " " + quote(img + ":/ext")).status, 0);
    // The image must pass before it is damaged; otherwise the findings below could have another
    // cause.
    ASSERT_EQ(card("check " + quote(img)).status, 0);
    // /ext's first FAT: mark cluster 1000 as end-of-chain (lost), and cut
    // the file's chain short by freeing its second cluster.
    uint64_t vbr = partition_offset(img, 2);
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t rs[2];
    // Bytes 14 and 15 of a FAT boot record hold the number of reserved sectors, low byte first,
    // and the first FAT follows them. With bytes 0x20 and 0x00 the FAT starts 32 * 512 = 16384
    // bytes into the volume.
    f.seekg((std::streamoff)vbr + 14);
    f.read((char*)rs, 2);
    uint64_t fat = vbr + (uint64_t)(rs[0] | rs[1] << 8) * 512;
    auto put32 = [&](uint64_t at, uint32_t v) {
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        f.seekp((std::streamoff)at);
        f.write((const char*)b, 4);
    };
    // Cluster 1000 is free before this: even with 512-byte clusters the 200000-byte file takes 391
    // of them, 3 to 393. With clusters of 64 KiB it still needs four, so cluster 4 below belongs
    // to it.
    put32(fat + 1000 * 4, 0x0FFFFFFF);
    // Entry 3 still points to cluster 4, so a walk along the file's chain arrives at an entry that
    // says free.
    put32(fat + 4 * 4, 0);  // root is 2, the file starts at 3
    // Closing writes out what the stream still buffers; the tool is another process and reads the
    // file itself.
    f.close();
    RunResult r = card("check " + quote(img));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("lost cluster"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("free cluster"), std::string::npos) << r.out;
}

// Little-endian fields of an image file, for damaging it on purpose.
struct ImageBytes {
    // Changes may stay in this stream's buffer until it is closed, so the object must be destroyed
    // before the tool reads the image.
    std::fstream f;
    explicit ImageBytes(const std::string& path)
        : f(path, std::ios::in | std::ios::out | std::ios::binary) {}
    // `bytes` must be 1 to 4, the size of the buffer. The loop starts at the highest byte: 34 12
    // in the file gives 0x12, then 0x1234.
    uint32_t get(uint64_t at, int bytes) {
        uint8_t b[4] = {};
        f.seekg((std::streamoff)at);
        f.read((char*)b, bytes);
        uint32_t v = 0;
        for (int i = bytes; i-- > 0;) v = v << 8 | b[i];
        return v;
    }
    // Writes the low byte first, so 0x1234 over two bytes becomes 34 12. The seek is needed each
    // time: a file stream shares one position between reading and writing and must be repositioned
    // when it changes from one to the other.
    void set(uint64_t at, int bytes, uint32_t v) {
        f.seekp((std::streamoff)at);
        for (int i = 0; i < bytes; i++) {
            char c = (char)(v >> (8 * i));
            f.write(&c, 1);
        }
    }
};

// A copy onto a full volume fails and takes back what it wrote; messages
// name places as the user writes them, never the filesystem's drive paths.
TEST(CardTool, FailedCopyLeavesNothingAndSpeaksInUserPaths) {
    TempDir tmp;
    std::string img = tmp / "c.img";
    // /ext gets 16 - 1 - 4 = 11 MiB, so the 20 MiB file cannot fit whatever the cluster size.
    ASSERT_EQ(card("create " + quote(img) + " --size 16M --bkp-size 4M").status, 0);
    write_local_tree(tmp / "src",
                     {{"small.txt", pattern(100, 1)}, {"big.bin", pattern(20 << 20, 2)}});
    RunResult r = card("put " + quote(tmp / "src") + " " + quote(img + ":/ext"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(img + ":/ext/src/big.bin: writing failed: volume full"), std::string::npos)
        << r.out;
    // An address such as c.img:/ext has a letter before the colon, so this text can only come from
    // a drive path.
    EXPECT_EQ(r.out.find("1:/"), std::string::npos) << r.out;
    r = card("ls " + quote(img + ":/ext"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "the folder and the file copied before the failure are gone";
    // An empty listing is not enough: clusters of the removed files that stayed marked in use
    // would be found here.
    EXPECT_EQ(card("check " + quote(img)).status, 0);

    for (const std::string& args :
         {"cat " + quote(img + ":/ext/none.txt"), "mkdir " + quote(img + ":/ext/a/b"),
          "rm " + quote(img + ":/bkp/none")}) {
        r = card(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.out.find(img + ":/"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" 1:/"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" 0:/"), std::string::npos) << r.out;
    }
}

// put onto a name that does not exist copies under that name, as cp does.
TEST(CardTool, PutUnderANewName) {
    TempDir tmp;
    std::string img = tmp / "c.img";
    ASSERT_EQ(card("create " + quote(img) + " --size 16M --bkp-size 4M").status, 0);
    // The folder has to exist first, since put creates the new name but not its missing parent, as
    // the last step shows.
    ASSERT_EQ(card("mkdir " + quote(img + ":/ext/dir")).status, 0);
    write_file(tmp / "fw.bin", pattern(3000, 4));
    RunResult r = card("put " + quote(tmp / "fw.bin") + " " + quote(img + ":/ext/dir/new.dfu"));
    ASSERT_EQ(r.status, 0) << r.out;
    r = card("cat " + quote(img + ":/ext/dir/new.dfu"));
    const std::vector<uint8_t> data = pattern(3000, 4);
    EXPECT_EQ(r.out, std::string(data.begin(), data.end()));
    // Onto the existing file: replaced; into a folder that is missing: refused.
    write_file(tmp / "fw.bin", pattern(10, 5));
    ASSERT_EQ(card("put " + quote(tmp / "fw.bin") + " " + quote(img + ":/ext/dir/new.dfu")).status,
              0);
    // The file was 3000 bytes long, so a length of 10 shows that the old tail is gone as well.
    EXPECT_EQ(card("cat " + quote(img + ":/ext/dir/new.dfu")).out.size(), 10u);
    r = card("put " + quote(tmp / "fw.bin") + " " + quote(img + ":/ext/none/x.dfu"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no such folder"), std::string::npos) << r.out;
}

// An image cut short says so in every command.
TEST(CardTool, TruncatedImageSaysSo) {
    TempDir tmp;
    std::string img = tmp / "c.img";
    ASSERT_EQ(card("create " + quote(img) + " --size 16M --bkp-size 4M").status, 0);
    // /bkp occupies 1 to 5 MiB and /ext runs from 5 MiB towards 16, so the cut at 10 MiB goes
    // through /ext alone. Commands on the complete /bkp must report it all the same.
    std::filesystem::resize_file(img, 10 << 20);
    write_file(tmp / "f.txt", pattern(10, 1));
    for (const std::string& args :
         {"ls " + quote(img + ":/ext"), "ls " + quote(img + ":/bkp"), "tree " + quote(img),
          "cat " + quote(img + ":/ext/x"), "get " + quote(img + ":/ext/x") + " " + quote(tmp / "o"),
          "put " + quote(tmp / "f.txt") + " " + quote(img + ":/bkp"),
          "mkdir " + quote(img + ":/bkp/d"), "rm " + quote(img + ":/bkp/x"),
          "info " + quote(img)}) {
        RunResult r = card(args);
        EXPECT_EQ(r.status, 1) << args;
        // `/ext/x` and `/bkp/x` do not exist, so the length has to be checked before the name is
        // looked up.
        EXPECT_NE(r.out.find("is truncated"), std::string::npos) << args << "\n" << r.out;
    }
    RunResult r = card("check " + quote(img));
    // For `check` a short image is a finding, hence 2, while the other commands fail with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("truncated"), std::string::npos) << r.out;
}

// check on hostile boot records and directory loops ends in a finding,
// within a memory limit and in bounded time.
TEST(CardTool, CheckIsBoundedOnHostileVolumes) {
    TempDir tmp;
    struct Case {
        const char* what;
        const char* fs;
        // Gets the open image and the byte offset of /ext's boot record, to which the field
        // offsets are added.
        std::function<void(ImageBytes&, uint64_t vbr)> damage;
        const char* finding;
    };
    const Case cases[] = {
        {"FAT32 FAT length 0x400000 of a volume claiming 2 TiB", "fat32",
         [](ImageBytes& b, uint64_t vbr) {
             // 0x400000 sectors of FAT are 2 GiB, more than the memory limit, so a check that
             // loads the whole table before comparing sizes would fail here.
             b.set(vbr + 36, 4, 0x400000);
             b.set(vbr + 32, 4, 0xFFFFFFFF);
         },
         "volume is larger than its partition"},
        {"FAT32 FAT length 0xFFFFFFFF", "fat32",
         [](ImageBytes& b, uint64_t vbr) { b.set(vbr + 36, 4, 0xFFFFFFFF); }, "no data area"},
        {"exFAT FAT length 0xFFFFFFFF", "exfat",
         [](ImageBytes& b, uint64_t vbr) { b.set(vbr + 84, 4, 0xFFFFFFFF); }, "FAT overlaps"},
        {"exFAT folders pointing at the root directory", "exfat",
         [](ImageBytes& b, uint64_t vbr) {
             const uint32_t heap = b.get(vbr + 88, 4), root = b.get(vbr + 96, 4);
             const uint32_t cluster_sectors = 1u << b.get(vbr + 109, 1);
             // Cluster numbers start at 2. With the heap at sector 4096, root cluster 4 and 8
             // sectors per cluster, the directory is at sector 4096 + 2 * 8 = 4112 of the volume.
             const uint64_t dir = vbr + (heap + (uint64_t)(root - 2) * cluster_sectors) * 512;
             // Entries are 32 bytes long and type 0 ends the directory. The walk reads straight on
             // without following the FAT, which is enough as the root holds just the volume's own
             // entries and two folders.
             for (uint64_t at = dir; b.get(at, 1) != 0; at += 32) {
                 // 0x85 is the type of a file entry, and 0x10 in its attributes marks a folder.
                 // Other entries are stepped over one at a time.
                 if (b.get(at, 1) != 0x85 || !(b.get(at + 4, 2) & 0x10)) continue;
                 // The second byte counts the entries that follow in the set: 0x0285 read as two
                 // bytes gives 2.
                 const uint32_t secondary = b.get(at, 2) >> 8;
                 b.set(at + 32 + 1, 1, b.get(at + 32 + 1, 1) & ~2u);  // chained, not contiguous
                 b.set(at + 32 + 20, 4, root);
                 // The set's checksum must be renewed after the edits, or the set would count as
                 // corrupt instead of as a loop. Each byte is added after rotating the sum right
                 // by one bit: 0x85 and then 0x02 give 0x8000 + 0x42 + 2 = 0x8044. Bytes 2 and 3
                 // hold the checksum itself and are left out.
                 uint16_t sum = 0;
                 for (uint32_t k = 0; k < (secondary + 1) * 32; k++) {
                     if (k == 2 || k == 3) continue;
                     sum = (uint16_t)(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b.get(at + k, 1));
                 }
                 b.set(at + 2, 2, sum);
             }
         },
         "is also used by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = tmp / "c.img";
        ASSERT_EQ(card("create " + quote(img) + " --size 300M --bkp-size 40M --fs " + c.fs).status,
                  0);
        ASSERT_EQ(card("mkdir " + quote(img + ":/ext/a")).status, 0);
        ASSERT_EQ(card("mkdir " + quote(img + ":/ext/b")).status, 0);
        {
            // The inner block closes the stream, so the damage is in the file before `check` opens
            // it.
            ImageBytes bytes(img);
            c.damage(bytes, partition_offset(img, 2));
        }
        RunResult r =
            run(std::string(kMemoryLimit) + "timeout 120 " + quote(kCard) + " check " + quote(img));
        // `timeout` exits with 124 when the time runs out, so status 2 also shows that the check
        // ended by itself.
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
    }
}

}  // namespace
