// The tar archive reader: interop with GNU tar and gzip, detection, the
// compressed adapters, extraction rules and hostile entries.
#include <heatshrink/heatshrink_encoder.h>
#include <toolbox/tar/tar_archive.h>

#include <filesystem>
#include <map>

#include "support.h"

using namespace toolbox_test;

namespace {

// One ustar header block (POSIX magic unless `gnu_magic`).
std::vector<uint8_t> header_block(const std::string& name, char type, size_t size,
                                  bool gnu_magic = false, const std::string& prefix = "") {
    // Starts zeroed, so fields that are not set and the ends of short names read as NUL.
    std::vector<uint8_t> h(512, 0);
    // A name of 100 bytes or more fills the field with no terminating NUL.
    memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    snprintf(reinterpret_cast<char*>(h.data() + 100), 8, "%07o", 0644);
    snprintf(reinterpret_cast<char*>(h.data() + 108), 8, "%07o", 0);
    snprintf(reinterpret_cast<char*>(h.data() + 116), 8, "%07o", 0);
    // Eleven octal digits and a NUL: a size of 5000 is written as "00000011610".
    snprintf(reinterpret_cast<char*>(h.data() + 124), 12, "%011zo", size);
    snprintf(reinterpret_cast<char*>(h.data() + 136), 12, "%011o", 0);
    h[156] = static_cast<uint8_t>(type);
    if (gnu_magic) {
        // Seven characters and the NUL fill the 8 bytes of magic and version together. The prefix
        // is ignored in this form.
        memcpy(h.data() + 257, "ustar  ", 8);
    } else {
        memcpy(h.data() + 257, "ustar", 6);
        memcpy(h.data() + 263, "00", 2);
        memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    }
    // The checksum is defined with its own field counted as spaces, so they must be in place
    // before summing, and each other field must be final by now.
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    // Six octal digits suffice, since 512 bytes of 255 add up to 130560, or 377000 in octal.
    snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

// The type is the raw ustar flag: '0' or NUL for a file, '2' for a symbolic link, '5' for a
// directory.
struct Entry {
    std::string name;
    char type;
    std::string data;
};

std::vector<uint8_t> build_tar(const std::vector<Entry>& entries, bool gnu_magic = false) {
    std::vector<uint8_t> out;
    for (const Entry& e : entries) {
        auto h = header_block(e.name, e.type, e.data.size(), gnu_magic);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
        // Pads to the next 512-byte border: a header with 1 byte of data makes 513, which becomes
        // 1024. A length already on a border stays.
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    // Two zero blocks mark the end of the archive.
    out.resize(out.size() + 1024, 0);
    return out;
}

// Puts the 7-byte header with window and lookahead in front of the packed archive. The same two
// values must go to the encoder, as a reader takes them from the header.
std::vector<uint8_t> heatshrink_file(const std::vector<uint8_t>& tar, uint8_t w, uint8_t l) {
    std::vector<uint8_t> out = {'H', 'S', 'D', 'S', 1, w, l};
    std::vector<uint8_t> packed(heatshrink_encode_bound(tar.size()));
    size_t n = 0;
    EXPECT_TRUE(heatshrink_encode(tar.data(), tar.size(), w, l, packed.data(), packed.size(), &n));
    // Appends only the n bytes the encoder produced, not the whole buffer.
    out.insert(out.end(), packed.begin(), packed.begin() + n);
    return out;
}

// A host tree with long paths (beyond the 100-byte name field), empty and
// block-sized files.
std::map<std::string, std::vector<uint8_t>> make_tree(const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> files;
    // 19 + 60 + 1 + 50 = 130 characters before the file name, so such a path fits a ustar header
    // only when split between the prefix and name fields.
    std::string deep = "apps_assets/shared/" + std::string(60, 'd') + "/" + std::string(50, 'e');
    files["readme.txt"] = bytes("hello\n");
    files["empty.bin"] = {};
    // Exactly one block needs no padding; the 513 bytes of the next file need 511.
    files["block.bin"] = random_bytes(512, 6);
    files["odd.bin"] = random_bytes(513, 7);
    files[deep + "/picture_with_a_rather_long_name.bin"] = random_bytes(20000, 8);
    files[deep + "/text.txt"] = sample_text(70000);
    for (auto& [rel, data] : files) write_host_file(root + "/" + rel, data);
    // Not in the returned map, which holds files only; the listing and the diff are what notice if
    // it is lost.
    std::filesystem::create_directories(root + "/empty_dir");
    return files;
}

std::vector<std::string> host_listing(const std::string& root) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // The slash after directories gives the same form as the card's listing, so the two can be
        // compared directly.
        out.push_back(std::filesystem::relative(e.path(), root).generic_string() +
                      (e.is_directory() ? "/" : ""));
    }
    // The directory iterator promises no order.
    std::sort(out.begin(), out.end());
    return out;
}

class Tar : public CardTest {
  protected:
    // Stops at a failed open without unpacking, and frees the archive in both cases. False
    // therefore does not tell which step failed; tests check the log for that.
    bool unpack(const std::string& path, TarOpenMode mode, const std::string& dest = "/ext/out") {
        TarArchive* a = tar_archive_alloc(card);
        bool ok = tar_archive_open(a, path.c_str(), mode) &&
                  tar_archive_unpack_to(a, dest.c_str(), nullptr);
        tar_archive_free(a);
        return ok;
    }
    // The marker keeps a missing file apart from an empty one, which returns "".
    std::string file(const std::string& path) {
        std::vector<uint8_t> data;
        if (!host_storage_get(card, path, &data)) return "<missing>";
        return std::string(data.begin(), data.end());
    }
};

}  // namespace

TEST_F(Tar, GnuUstarArchivesUnpackByteIdenticalInEveryMode) {
    require_program("tar", "tar");
    require_program("gzip", "gzip");
    std::string dir = make_temp_dir();
    auto files = make_tree(dir + "/tree");
    ASSERT_EQ(run("tar --format=ustar -C " + dir + "/tree -cf " + dir + "/res.tar ."), 0);
    // -k keeps the plain archive, which is read next; -n leaves name and time out of the gzip
    // header.
    ASSERT_EQ(run("gzip -n -k " + dir + "/res.tar"), 0);
    auto tar = read_host_file(dir + "/res.tar");
    host_storage_put(card, "/ext/res.tar", tar);
    host_storage_put(card, "/ext/res.tar.gz", read_host_file(dir + "/res.tar.gz"));
    host_storage_put(card, "/ext/res.hs", heatshrink_file(tar, 12, 6));

    // The same archive is opened in each format twice, by its explicit mode and by detection. A
    // null message means there is no detection line to check.
    struct {
        const char* path;
        TarOpenMode mode;
        const char* detected;
    } cases[] = {
        {"/ext/res.tar", TarOpenModeRead, nullptr},
        {"/ext/res.tar", TarOpenModeReadAuto, "[D][TarArch] Tarball detected"},
        {"/ext/res.tar.gz", TarOpenModeReadGzip, nullptr},
        {"/ext/res.tar.gz", TarOpenModeReadAuto, "[D][TarArch] Gzip detected"},
        {"/ext/res.hs", TarOpenModeReadHeatshrink, nullptr},
        {"/ext/res.hs", TarOpenModeReadAuto, "[D][TarArch] Heatshrink detected"},
    };
    for (auto& c : cases) {
        // Otherwise a message from an earlier case could satisfy the checks of this one.
        host_core_clear_log();
        ASSERT_TRUE(unpack(c.path, c.mode, "/ext/out")) << c.path << "\n" << log();
        if (c.detected) {
            EXPECT_TRUE(logged(c.detected)) << log();
        }
        EXPECT_TRUE(logged("[I][TarArch] Restoring '/ext/out'"));
        std::vector<std::string> want = host_listing(dir + "/tree");
        EXPECT_EQ(host_storage_list(card, "/ext/out"), want) << c.path;
        for (auto& [rel, data] : files) {
            std::vector<uint8_t> got;
            ASSERT_TRUE(host_storage_get(card, "/ext/out/" + rel, &got)) << rel;
            EXPECT_EQ(got, data) << rel << " via " << c.path;
        }
        ASSERT_TRUE(host_storage_export(card, "/ext/out", dir + "/back"));
        // Compares the trees in both directions, so an extra file fails as well as a missing or
        // changed one.
        ASSERT_EQ(run("diff -r " + dir + "/tree " + dir + "/back"), 0) << c.path;
        std::filesystem::remove_all(dir + "/back");
        for (auto it = files.begin(); it != files.end(); ++it) {
            storage_common_remove(card, ("/ext/out/" + it->first).c_str());
        }
        // Start the next mode from an empty destination.
        auto left = host_storage_list(card, "/ext/out");
        // The listing has a directory before its contents, so walking it backwards empties each
        // directory before removing it.
        for (auto r = left.rbegin(); r != left.rend(); ++r) {
            storage_common_remove(card, ("/ext/out/" + *r).c_str());
        }
    }
}

TEST_F(Tar, GnuFormatIsNotRecognisedButOpensAsPlainTar) {
    // The GNU magic differs from the POSIX one that detection looks for, so automatic mode falls
    // back to plain tar with a warning and still extracts the file.
    host_storage_put(card, "/ext/gnu.tar", build_tar({{"g.txt", '0', "gnu"}}, true));
    ASSERT_TRUE(unpack("/ext/gnu.tar", TarOpenModeReadAuto));
    EXPECT_TRUE(logged("[W][TarArch] File format cannot be recognized, assuming TAR")) << log();
    EXPECT_EQ(file("/ext/out/g.txt"), "gnu");
}

TEST_F(Tar, EntryKindsAndNamesFollowTheExtractionRules) {
    // Entries for the root itself add nothing to the listing, leading "./" parts are dropped even
    // when repeated, and the NUL type counts as a file. The link is skipped with a warning and
    // does not fail the unpacking.
    auto archive = build_tar({
        {"/", '5', ""},
        {"./", '5', ""},
        {"./dir/", '5', ""},
        {"link", '2', ""},
        {"./dir/a.txt", '0', "A"},
        {"old.txt", '\0', "old style"},
        {"././b.txt", '0', "B"},
    });
    host_storage_put(card, "/ext/k.tar", archive);
    ASSERT_TRUE(unpack("/ext/k.tar", TarOpenModeRead)) << log();
    EXPECT_TRUE(logged("[W][TarArch] not extracting unsupported type \"link\""));
    EXPECT_TRUE(logged("[D][TarArch] Extracting 1 bytes to 'dir/a.txt'")) << log();
    EXPECT_EQ(host_storage_list(card, "/ext/out"),
              (std::vector<std::string>{"b.txt", "dir/", "dir/a.txt", "old.txt"}));
    EXPECT_EQ(file("/ext/out/dir/a.txt"), "A");
    EXPECT_EQ(file("/ext/out/b.txt"), "B");
}

TEST_F(Tar, ParentReferencesAreNeverWritten) {
    // Both file names would resolve to /ext/dest/evil.txt from the destination /ext/dest/sub; the
    // last case is a directory entry that names the parent itself.
    for (const char* evil : {"../evil.txt", "a/../../evil.txt", "./.."}) {
        host_core_clear_log();
        char type = std::string(evil) == "./.." ? '5' : '0';
        host_storage_put(
            card, "/ext/e.tar",
            build_tar({{"first.txt", '0', "1"}, {evil, type, "x"}, {"late.txt", '0', "2"}}));
        EXPECT_FALSE(unpack("/ext/e.tar", TarOpenModeRead, "/ext/dest/sub")) << evil;
        EXPECT_TRUE(logged("[E][TarArch] Refusing entry outside the target")) << log();
        // The refusal stops the walk at that entry: what came earlier stays on the card, and what
        // follows is not extracted.
        EXPECT_EQ(file("/ext/dest/sub/first.txt"), "1");
        EXPECT_EQ(file("/ext/dest/sub/late.txt"), "<missing>");
        EXPECT_EQ(file("/ext/dest/evil.txt"), "<missing>");
        EXPECT_EQ(file("/ext/evil.txt"), "<missing>");
    }
    EXPECT_TRUE(tar_archive_name_has_parent_ref(".."));
    // Only a whole component of two dots counts as a parent reference.
    EXPECT_FALSE(tar_archive_name_has_parent_ref("a..b/..c/d.."));
}

TEST_F(Tar, FilterSkipsEntries) {
    host_storage_put(
        card, "/ext/f.tar",
        build_tar({{"keep.txt", '0', "k"}, {"drop/", '5', ""}, {"drop/x.txt", '0', "x"}}));
    TarArchive* a = tar_archive_alloc(card);
    ASSERT_TRUE(tar_archive_open(a, "/ext/f.tar", TarOpenModeRead));
    std::vector<std::pair<std::string, bool>> seen;
    tar_archive_set_file_callback(
        a,
        [](const char* name, bool is_dir, void* ctx) {
            static_cast<decltype(seen)*>(ctx)->push_back({name, is_dir});
            return strncmp(name, "drop", 4) != 0;
        },
        &seen);
    // Skipped entries do not count as failures.
    ASSERT_TRUE(tar_archive_unpack_to(a, "/ext/out", nullptr));
    tar_archive_free(a);
    // The callback is asked about directories too, and refusing "drop/" does not spare it the
    // question about the file inside.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].second);
    EXPECT_TRUE(logged("[W][TarArch] filter: skipping entry \"drop/x.txt\""));
    EXPECT_EQ(host_storage_list(card, "/ext/out"), (std::vector<std::string>{"keep.txt"}));
}

// The archive is read ahead in large blocks; the progress seen by the filter
// callback is still the bytes consumed (each header just read), not how far
// the read-ahead got.
TEST_F(Tar, ReadProgressCountsConsumedBytesNotTheReadAhead) {
    host_storage_put(card, "/ext/p.tar",
                     build_tar({{"a.bin", '0', std::string(1000, 'a')},
                                {"b.bin", '0', std::string(512, 'b')},
                                {"c.bin", '0', ""}}));
    struct Ctx {
        TarArchive* archive;
        // The callback needs both the archive to query and a place to record, so one context
        // carries the two.
        std::vector<int32_t> seen;
    } ctx{tar_archive_alloc(card), {}};
    ASSERT_TRUE(tar_archive_open(ctx.archive, "/ext/p.tar", TarOpenModeRead));
    tar_archive_set_file_callback(
        ctx.archive,
        [](const char*, bool, void* c) {
            auto* x = static_cast<Ctx*>(c);
            int32_t processed = -1, total = -1;
            EXPECT_TRUE(tar_archive_get_read_progress(x->archive, &processed, &total));
            // Eight blocks: header and two data blocks for a.bin, header and one for b.bin, header
            // for c.bin, and two closing blocks.
            EXPECT_EQ(total, 512 * 8);
            x->seen.push_back(processed);
            return true;
        },
        &ctx);
    ASSERT_TRUE(tar_archive_unpack_to(ctx.archive, "/ext/out", nullptr));
    tar_archive_free(ctx.archive);
    // The first header ends at block 1. Two data blocks and the next header make 4, then one data
    // block and a header make 6.
    EXPECT_EQ(ctx.seen, (std::vector<int32_t>{512, 512 * 4, 512 * 6}));
    EXPECT_EQ(file("/ext/out/a.bin"), std::string(1000, 'a'));
    EXPECT_EQ(file("/ext/out/b.bin"), std::string(512, 'b'));
    EXPECT_EQ(file("/ext/out/c.bin"), "");
}

TEST_F(Tar, ParentCreationIsRetriedAtOnceAndOpensAfterPauses) {
    host_storage_put(card, "/ext/r.tar", build_tar({{"d/x.txt", '0', "x"}}));
    // A count this large keeps the directory from being created however often it is tried.
    host_storage_fail_mkdir(card, "/ext/out/d", UINT32_MAX);
    // The total of simulated waiting so far; the checks below compare against it.
    uint64_t delayed = host_core_delayed_ms();
    EXPECT_FALSE(unpack("/ext/r.tar", TarOpenModeRead));
    EXPECT_EQ(count_logged("[W][TarArch] Failed to create parent path '/ext/out/d', retries: "),
              10u);
    EXPECT_TRUE(logged("retries: 0"));
    // Ten failed attempts, yet no time has passed: creating the parent is retried without a pause.
    EXPECT_EQ(host_core_delayed_ms(), delayed);

    host_core_clear_log();
    // Zero lifts the failure set above, so that only opening the file fails now.
    host_storage_fail_mkdir(card, "/ext/out/d", 0);
    host_storage_fail_open(card, "/ext/out/d/x.txt", 3);
    EXPECT_TRUE(unpack("/ext/r.tar", TarOpenModeRead)) << log();
    EXPECT_EQ(count_logged("[W][TarArch] Failed to open '/ext/out/d/x.txt', retries: "), 3u);
    // Three failed opens cost a pause of 25 ms each, 75 ms in total, before the fourth succeeds.
    EXPECT_EQ(host_core_delayed_ms(), delayed + 3 * 25);
    EXPECT_EQ(file("/ext/out/d/x.txt"), "x");

    // Ten failures in a row use up the attempts, and the unpacking fails.
    host_storage_fail_open(card, "/ext/out/d/x.txt", 10);
    EXPECT_FALSE(unpack("/ext/r.tar", TarOpenModeRead));
}

TEST_F(Tar, TruncatedArchivesFailTheirEntryInEveryMode) {
    std::string big(5000, 'q');
    auto tar = build_tar({{"a.txt", '0', "a"}, {"big.txt", '0', big}});
    // The second header starts at 1024 and its data at 1536, so this keeps 512 of the 5000 bytes.
    std::vector<uint8_t> cut_data(tar.begin(), tar.begin() + 2048);    // inside big.txt's data
    // Keeps 76 bytes of the second header.
    std::vector<uint8_t> cut_header(tar.begin(), tar.begin() + 1100);  // inside big.txt's header
    std::string dir = make_temp_dir();
    write_host_file(dir + "/c.tar", cut_data);
    // The gzip file is complete in itself; only the archive inside is short, so the tar layer has
    // to notice.
    ASSERT_EQ(run("gzip -n -k " + dir + "/c.tar"), 0);
    struct {
        std::vector<uint8_t> file;
        TarOpenMode mode;
    } cases[] = {
        {cut_data, TarOpenModeRead},
        {cut_header, TarOpenModeRead},
        {read_host_file(dir + "/c.tar.gz"), TarOpenModeReadGzip},
        {heatshrink_file(cut_data, 8, 4), TarOpenModeReadHeatshrink},
        {heatshrink_file(cut_header, 8, 4), TarOpenModeReadHeatshrink},
    };
    // A gzip stream cut before its trailer.
    auto whole_gz_dir = make_temp_dir();
    write_host_file(whole_gz_dir + "/w.tar", tar);
    ASSERT_EQ(run("gzip -n " + whole_gz_dir + "/w.tar"), 0);
    auto gz = read_host_file(whole_gz_dir + "/w.tar.gz");
    // A gzip trailer has 8 bytes, so 2 of them remain and the compressed data is whole. The
    // archive unpacks in full, and the failure must come from the missing trailer.
    gz.resize(gz.size() - 6);
    int i = 0;
    for (auto& c : cases) {
        host_storage_put(card, "/ext/t.bin", c.file);
        // Each case has its own destination, so the a.txt found there cannot come from an earlier
        // one.
        EXPECT_FALSE(unpack("/ext/t.bin", c.mode, "/ext/o" + std::to_string(i))) << i;
        EXPECT_EQ(file("/ext/o" + std::to_string(i) + "/a.txt"), "a") << i;
        i++;
    }
    host_storage_put(card, "/ext/t.bin", gz);
    EXPECT_FALSE(unpack("/ext/t.bin", TarOpenModeReadGzip, "/ext/gzcut"));
    EXPECT_TRUE(logged("gz_read: stream truncated")) << log();
}

TEST_F(Tar, OpenFailures) {
    // One handle serves the whole test: a failed open must leave it fit for the next one.
    TarArchive* a = tar_archive_alloc(card);
    EXPECT_FALSE(tar_archive_open(a, "/ext/none.tar", TarOpenModeReadAuto));
    EXPECT_TRUE(logged("[E][TarArch] Cannot open file: /ext/none.tar"));
    EXPECT_FALSE(tar_archive_open(a, "/ext/none.tar", TarOpenModeRead));
    host_storage_put(card, "/ext/x.tar", build_tar({{"a", '0', "a"}}));
    EXPECT_FALSE(tar_archive_open(a, "/ext/x.tar", static_cast<TarOpenMode>('x')));
    EXPECT_FALSE(tar_archive_open(a, "/ext/x.tar", TarOpenModeReadHeatshrink));  // no magic
    // Ends after five bytes, before the window and lookahead values.
    host_storage_put(card, "/ext/short.hs", std::string("HSDS\x01"));
    EXPECT_FALSE(tar_archive_open(a, "/ext/short.hs", TarOpenModeReadHeatshrink));
    // Window 16 is above the library's limit of 15, lookahead 8 is not below window 8, 3 and 2 are
    // under the minimums, and the last pair is far too large.
    for (auto wl : {std::pair<int, int>{16, 4}, {8, 8}, {3, 2}, {200, 100}}) {
        std::vector<uint8_t> hs = {
            'H', 'S', 'D', 'S', 1, static_cast<uint8_t>(wl.first), static_cast<uint8_t>(wl.second),
            0,   0,   0};
        host_storage_put(card, "/ext/bad.hs", hs);
        EXPECT_FALSE(tar_archive_open(a, "/ext/bad.hs", TarOpenModeReadAuto)) << wl.first;
    }
    EXPECT_TRUE(logged("[E][Compress] Invalid heatshrink parameters: window 16, lookahead 4"));
    ASSERT_TRUE(tar_archive_open(a, "/ext/x.tar", TarOpenModeRead));
    int32_t processed = -1, total = -1;
    EXPECT_TRUE(tar_archive_get_read_progress(a, &processed, &total));
    // Header, one data block and two closing blocks: 4 * 512.
    EXPECT_EQ(total, 2048);
    // Either output may be left out by passing null.
    EXPECT_TRUE(tar_archive_get_read_progress(a, nullptr, nullptr));
    ASSERT_TRUE(tar_archive_open(a, "/ext/w.tar", TarOpenModeWrite));
    // An archive opened for writing has no read progress to report.
    EXPECT_FALSE(tar_archive_get_read_progress(a, &processed, &total));
    tar_archive_free(a);
}

TEST_F(Tar, CorruptHeadersEndTheWalk) {
    auto tar = build_tar({{"a.txt", '0', "a"}, {"b.txt", '0', "b"}});
    auto bad_sum = tar;
    // The second header starts at 1024, after one header and one data block. The changed byte lies
    // in its name field, behind "b.txt", and raises the sum by 32.
    bad_sum[1024 + 10] ^= 0x20;  // second header changed after its checksum
    auto bad_size = tar;
    // Neither '9' nor 'x' is an octal digit, so the field cannot be read as a size.
    memcpy(bad_size.data() + 1024 + 124, "0000000009x", 11);
    // Keep the checksum right so that the size field itself is refused.
    memset(bad_size.data() + 1024 + 148, ' ', 8);
    // Same steps as in header_block(): the field holds spaces while the bytes are added up.
    unsigned sum = 0;
    for (int i = 0; i < 512; i++) sum += bad_size[1024 + i];
    snprintf(reinterpret_cast<char*>(bad_size.data() + 1024 + 148), 8, "%06o", sum);
    for (auto* t : {&bad_sum, &bad_size}) {
        host_core_clear_log();
        host_storage_put(card, "/ext/c.tar", *t);
        EXPECT_FALSE(unpack("/ext/c.tar", TarOpenModeRead, "/ext/cc"));
        EXPECT_TRUE(logged("[E][TarArch] Archive walk failed")) << log();
        // The first entry was complete before the bad header was reached, so it stays extracted.
        EXPECT_EQ(file("/ext/cc/a.txt"), "a");
        EXPECT_EQ(file("/ext/cc/b.txt"), "<missing>");
    }
}
