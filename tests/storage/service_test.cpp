// The storage service's rules through the client API on the virtual board:
// path resolution and aliases, the already-open and remove rules, the
// read-only backup partition, handle bookkeeping, blocking opens and
// shutdown.
#include <storage/storage_i.h>
#include <toka/core/kernel.h>
#include <toka/core/thread.h>

#include "storage_board.h"

using namespace storage_test;

namespace {

// A card with a FAT16 "/bkp" holding one file and a FAT32 "/ext" holding
// a.txt (100 bytes) and the folder dir.
struct Card {
    // Declared ahead of image, so it is constructed first and destroyed last. The card image and
    // the scratch files of host_read are created under it.
    TempDir dir;
    CardImage image;
    // Builds the card from the host side, before a board exists. Partition 0 is what the board
    // mounts as "/bkp" and partition 1 is "/ext"; host_read and host_exists take the same index.
    // The checks are EXPECT rather than ASSERT because a fatal assertion returns from the
    // function, which googletest does not support in a constructor. A failed copy is therefore
    // reported and the test goes on with an incomplete card.
    Card() {
        // Partition sizes count 512-byte sectors, so 32768 gives a 16 MiB backup partition. The
        // size 0 of the second one means the rest of the 64 MiB card.
        image = make_card(dir / "card.img", 64, {{Fs::Fat16, 32768}, {Fs::Fat32, 0}});
        write_host_file(dir / "a.txt", pattern(100, 1));
        write_host_file(dir / "bkp.txt", pattern(300, 2));
        EXPECT_EQ(sh("mcopy -i " + image.mtools_image(1) + " " + quote(dir / "a.txt") + " ::/a.txt")
                      .status,
                  0);
        EXPECT_EQ(sh("mmd -i " + image.mtools_image(1) + " ::/dir").status, 0);
        EXPECT_EQ(
            sh("mcopy -i " + image.mtools_image(0) + " " + quote(dir / "bkp.txt") + " ::/bkp.txt")
                .status,
            0);
    }
    // Reads a file straight from the image with mtools, so the result does not depend on the
    // service under test. The image holds the final state once run() has returned. A failed copy
    // gives an empty vector, the same as an empty file, so compare with non-empty content or use
    // host_exists to tell them apart.
    std::vector<uint8_t> host_read(size_t partition, const std::string& path) {
        const std::string out = dir / "out.bin";
        // The output name is shared by successive calls. Removing the old copy keeps the content
        // of an earlier call from being taken for this one; removing a file that is not there is
        // no error.
        std::filesystem::remove(out);
        RunResult r = sh("mcopy -n -i " + image.mtools_image(partition) + " " + quote("::" + path) +
                         " " + quote(out));
        if (r.status != 0) return {};
        return read_host_file(out);
    }
    // Goes by the exit status of mdir, so false covers a failed listing of whatever cause as well
    // as a missing entry.
    bool host_exists(size_t partition, const std::string& path) {
        return sh("mdir -b -i " + image.mtools_image(partition) + " " + quote("::" + path))
                   .status == 0;
    }
};

// Boots the board on the card's image, runs the body as the client and requires an orderly stop.
// The body runs in a child process: variables it sets do not come back to the test. What has to be
// checked afterwards must be read from the returned console text or from the card image.
BoardResult run(Card& card, std::function<void(Storage*)> body) {
    BoardResult r = boot({.image = card.image.path, .body = std::move(body)});
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
    return r;
}

// Takes the mode as a plain byte because or-ing FSOM_NONBLOCKING into a mode gives an integer,
// which C++ does not convert back to the enum by itself. The cast is kept here so the call sites
// can combine flags freely.
bool open_file(File* file, const char* path, FS_AccessMode access, uint8_t mode) {
    return storage_file_open(file, path, access, static_cast<FS_OpenMode>(mode));
}

}  // namespace

TEST(StorageService, PathsOutsideTheMountPointsAreInvalidNames) {
    Card card;
    run(card, [](Storage* storage) {
        // The near misses matter most here: "/bkpx/file" and "/extra" begin with the letters of a
        // mount point but do not end or continue with a slash after it, so a bare prefix
        // comparison would wrongly accept them. "ext/a.txt" lacks the leading slash.
        for (const char* path : {"/bkpx/file", "/int/file", "/extra", "ext/a.txt", "/", ""}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(storage_common_stat(storage, path, nullptr), FSE_INVALID_NAME);
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_NAME);
            EXPECT_TRUE(storage_file_is_open(file))
                << "a failed open leaves the handle marked open";
            // Close is still called after a failed open, although the service has no record to
            // release. It returns false and replaces the open's error, so the error of the open
            // has to be read first, as above.
            EXPECT_FALSE(storage_file_close(file));
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
            storage_file_free(file);
        }
        // "/ext" alone is the partition root.
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        std::vector<std::string> names;
        char name[64];
        while (storage_dir_read(dir, nullptr, name, sizeof(name))) names.push_back(name);
        // The order is that of the folder entries: the Card constructor copies a.txt before it
        // makes dir. Swapping those two steps would change this result.
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir"}));
        storage_file_free(dir);
    });
}

TEST(StorageService, ReadersShareAPathAndWritersWait) {
    Card card;
    run(card, [](Storage* storage) {
        // Both readers stay open through the conflict cases and the refused removals. The same
        // handles are then given to the Closer thread, whose closes let the waiting writer in.
        File* r1 = storage_file_alloc(storage);
        File* r2 = storage_file_alloc(storage);
        File* w = storage_file_alloc(storage);
        ASSERT_TRUE(open_file(r1, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(open_file(r2, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));

        struct Case {
            const char* path;
            FS_AccessMode access;
            uint8_t mode;
        };
        // Writers, read-writers and opens that create, truncate or append
        // conflict with the readers; the name compares as the card does.
        const Case conflicts[] = {
            {"/ext/a.txt", FSAM_WRITE, FSOM_OPEN_EXISTING},
            {"/ext/a.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING},
            {"/ext/a.txt", FSAM_READ, FSOM_CREATE_ALWAYS},
            {"/ext/a.txt", FSAM_READ, FSOM_OPEN_APPEND},
            {"/ext/a.txt", FSAM_READ, FSOM_OPEN_ALWAYS},
            {"/ext/A.TXT", FSAM_WRITE, FSOM_OPEN_EXISTING},
            {"/ext//a.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS},
            {"/ext/./A.txt", FSAM_WRITE, FSOM_OPEN_EXISTING},
        };
        // One handle, w, is reused for the whole table. After a refused open it is marked open
        // without a record, so the close at the end of a round brings it back to a state from
        // which the next open can start.
        for (const Case& c : conflicts) {
            SCOPED_TRACE(std::string(c.path) + " mode " + std::to_string(c.mode));
            // FSOM_NONBLOCKING turns the conflict into an immediate FSE_ALREADY_OPEN. Without it
            // the open would wait for r1 and r2, which this same thread holds, and the test would
            // hang.
            EXPECT_FALSE(open_file(w, c.path, c.access, c.mode | FSOM_NONBLOCKING));
            EXPECT_EQ(storage_file_get_error(w), FSE_ALREADY_OPEN);
            EXPECT_FALSE(storage_file_close(w)) << "no record was made";
            EXPECT_EQ(storage_file_get_error(w), FSE_INVALID_PARAMETER);
        }
        // A removal of an open file, in any spelling, is refused too.
        for (const char* path : {"/ext/a.txt", "/ext/A.TXT", "/ext//a.txt"}) {
            // Remove takes no mode flag: it reports the conflict at once instead of waiting as a
            // blocking open does.
            EXPECT_EQ(storage_common_remove(storage, path), FSE_ALREADY_OPEN) << path;
        }

        // A blocking writer waits until both readers have closed. The
        // closing thread logs when it closes, in virtual time.
        struct Closer {
            // Shared between the body and the Closer thread and kept on the body's stack, so the
            // body must join the thread before the struct goes out of scope.
            File* r1;
            File* r2;
            uint32_t closed_at = 0;
        } closer{r1, r2};
        TokaThread* thread = toka_thread_alloc_ex(
            "Closer", 4096,
            [](void* context) -> int32_t {
                auto* c = static_cast<Closer*>(context);
                toka_delay_ms(100);
                storage_file_close(c->r1);
                toka_delay_ms(100);
                // The time is stored before the close, not after it. The close is what releases
                // the writer, which may run and compare closed_at before this thread gets to its
                // next statement.
                c->closed_at = toka_get_tick();
                storage_file_close(c->r2);
                return 0;
            },
            &closer);
        toka_thread_start(thread);
        const uint32_t start = toka_get_tick();
        // No FSOM_NONBLOCKING here, so the call waits. With start at tick T, r1 closes at about
        // T+100, which still leaves a reader, and r2 at about T+200. An open that returned after
        // the first close would fail the 200 tick check below.
        EXPECT_TRUE(open_file(w, "/ext/a.txt", FSAM_WRITE, FSOM_OPEN_EXISTING));
        const uint32_t opened = toka_get_tick();
        EXPECT_GE(opened - start, 200u);
        EXPECT_GE(opened, closer.closed_at);
        toka_thread_join(thread);
        toka_thread_free(thread);

        // A directory open of the same path, and a reader, now conflict.
        EXPECT_FALSE(open_file(r1, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING | FSOM_NONBLOCKING));
        EXPECT_EQ(storage_file_get_error(r1), FSE_ALREADY_OPEN);
        // Clears the open mark the refused open left on r1, whose own reader record was already
        // released by the Closer thread.
        storage_file_close(r1);
        EXPECT_TRUE(storage_file_close(w));
        EXPECT_FALSE(storage_file_close(w)) << "a second close";
        EXPECT_EQ(storage_file_get_error(w), FSE_INVALID_PARAMETER);
        // With readers and writer closed, the removal refused earlier now succeeds. The name
        // differs in case from the one on the card, and the stat that follows confirms that it was
        // a.txt that went.
        EXPECT_EQ(storage_common_remove(storage, "/ext/A.TXT"), FSE_OK);
        EXPECT_EQ(storage_common_stat(storage, "/ext/a.txt", nullptr), FSE_NOT_EXIST);
        storage_file_free(r1);
        storage_file_free(r2);
        storage_file_free(w);
    });
    // Checked in the image too, so a removal that changed just the service's view would be
    // noticed.
    EXPECT_FALSE(card.host_exists(1, "/a.txt"));
}

TEST(StorageService, OpenDirectoriesAndFilesBlockEachOther) {
    Card card;
    run(card, [](Storage* storage) {
        File* d1 = storage_file_alloc(storage);
        File* d2 = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(d1, "/ext/dir"));
        File* f = storage_file_alloc(storage);
        // The expected answer is the conflict with d1, not a complaint that a folder is being
        // opened as a file. The name is given in upper case so that the comparison has to ignore
        // case for folders as well.
        EXPECT_FALSE(open_file(f, "/ext/DIR", FSAM_READ, FSOM_OPEN_EXISTING | FSOM_NONBLOCKING));
        EXPECT_EQ(storage_file_get_error(f), FSE_ALREADY_OPEN);
        EXPECT_EQ(storage_common_remove(storage, "/ext/dir"), FSE_ALREADY_OPEN);
        ASSERT_TRUE(storage_dir_close(d1));
        EXPECT_FALSE(storage_dir_close(d1));
        EXPECT_EQ(storage_file_get_error(d1), FSE_INVALID_PARAMETER);
        // Takes the path again through another handle, which shows that closing d1 released it and
        // that the failed second close left nothing behind.
        EXPECT_TRUE(storage_dir_open(d2, "/ext/dir"));
        storage_file_free(f);
        storage_file_free(d1);
        // The removal below depends on this: freeing d2 must release the folder, or the result
        // would be FSE_ALREADY_OPEN as it was while d1 was open.
        storage_file_free(d2);  // closes it
        EXPECT_EQ(storage_common_remove(storage, "/ext/dir"), FSE_OK);
    });
}

TEST(StorageService, EverySpellingOfAnOpenFileIsTheSameFile) {
    struct Volume {
        const char* name;
        Fs fs;
    };
    // A fresh image is made for each volume type because the body writes to the card. The backup
    // partition stays FAT16; the second partition, mounted as "/ext", is the one that varies.
    for (const Volume& volume : {Volume{"FAT32", Fs::Fat32}, Volume{"exFAT", Fs::Exfat}}) {
        SCOPED_TRACE(volume.name);
        TempDir dir;
        CardImage image = make_card(dir / "card.img", 64, {{Fs::Fat16, 32768}, {volume.fs, 0}});
        const bool exfat = volume.fs == Fs::Exfat;
        BoardResult r = boot(
            {.image = image.path, .body = [exfat](Storage* storage) {
                 for (const char* path :
                      {"/ext/a.txt", "/ext/dir/f.txt", "/ext/été.txt", "/ext/longfilename.txt"}) {
                     // The folder has to exist before the file inside it can be written, so it is
                     // made when the loop reaches that path.
                     if (std::string(path) == "/ext/dir/f.txt")
                         storage_simply_mkdir(storage, "/ext/dir");
                     ASSERT_TRUE(client_write(storage, path, pattern(10, 1))) << path;
                 }
                 struct Case {
                     // Pairs a path that is held open with a second name for the same file. The
                     // rule under test is that locking follows what the volume resolves, not the
                     // text of the path.
                     const char* open;      // held open for writing
                     const char* spelling;  // another name the volume resolves to it
                     bool fat_only;         // exFAT has no short names
                 };
                 // The rows cover trailing dots and spaces, a backslash as separator, "."
                 // components, case folding beyond ASCII, and FAT short names. A short name is
                 // made from the first six characters, a number and the extension:
                 // longfilename.txt becomes LONGFI~1.TXT. exFAT stores no such name, so that row
                 // is skipped there.
                 const Case cases[] = {
                     {"/ext/a.txt", "/ext/a.txt.", false},
                     {"/ext/a.txt", "/ext/a.txt ", false},
                     {"/ext/a.txt", "/ext/a.txt. .", false},
                     {"/ext/a.txt", "/ext/\\a.txt", false},
                     {"/ext/dir/f.txt", "/ext/dir\\f.txt", false},
                     {"/ext/dir/f.txt", "/ext/DIR/./F.TXT", false},
                     {"/ext/été.txt", "/ext/ÉTÉ.txt", false},
                     {"/ext/longfilename.txt", "/ext/LONGFI~1.TXT", true},
                 };
                 File* holder = storage_file_alloc(storage);
                 File* other = storage_file_alloc(storage);
                 for (const Case& c : cases) {
                     if (c.fat_only && exfat) continue;
                     SCOPED_TRACE(c.spelling);
                     // Settles first that the spelling reaches an existing file. Otherwise a
                     // refusal further down would say nothing about two names for one file.
                     ASSERT_EQ(storage_common_stat(storage, c.spelling, nullptr), FSE_OK)
                         << "the volume resolves the spelling";
                     ASSERT_TRUE(open_file(holder, c.open, FSAM_WRITE, FSOM_OPEN_EXISTING));
                     // FSOM_CREATE_ALWAYS is the dangerous one: if it got past the check it would
                     // empty a file that holder is writing. The content comparison after the table
                     // would then fail.
                     for (uint8_t mode :
                          {FSOM_OPEN_EXISTING, FSOM_CREATE_ALWAYS, FSOM_OPEN_APPEND}) {
                         EXPECT_FALSE(
                             open_file(other, c.spelling, FSAM_WRITE, mode | FSOM_NONBLOCKING));
                         EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN) << (int)mode;
                         storage_file_close(other);
                     }
                     EXPECT_FALSE(open_file(other, c.spelling, FSAM_READ, FSOM_NONBLOCKING));
                     EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN)
                         << "reader of a writer";
                     storage_file_close(other);
                     EXPECT_EQ(storage_common_remove(storage, c.spelling), FSE_ALREADY_OPEN);
                     // Fatal on failure, since a holder that stayed open as a writer would make
                     // the reader checks below and the following rows meaningless.
                     ASSERT_TRUE(storage_file_close(holder));
                     // A reader does not block another reader under any name.
                     ASSERT_TRUE(open_file(holder, c.open, FSAM_READ, FSOM_OPEN_EXISTING));
                     EXPECT_TRUE(open_file(other, c.spelling, FSAM_READ, FSOM_NONBLOCKING));
                     storage_file_close(other);
                     ASSERT_TRUE(storage_file_close(holder));
                 }
                 // An open directory under another spelling.
                 File* folder = storage_file_alloc(storage);
                 // The folder is held as "/ext/dir/.", removed as "/ext/DIR." and opened as
                 // "/ext/\Dir", so none of the three texts match and the conflicts can come just
                 // from resolving them to the same folder.
                 ASSERT_TRUE(storage_dir_open(folder, "/ext/dir/."));
                 EXPECT_EQ(storage_common_remove(storage, "/ext/DIR."), FSE_ALREADY_OPEN);
                 EXPECT_FALSE(open_file(other, "/ext/\\Dir", FSAM_READ, FSOM_NONBLOCKING));
                 EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN);
                 storage_file_close(other);
                 storage_file_free(folder);
                 for (const char* path :
                      {"/ext/a.txt", "/ext/dir/f.txt", "/ext/été.txt", "/ext/longfilename.txt"}) {
                     EXPECT_EQ(client_read(storage, path), pattern(10, 1)) << path << " survived";
                 }
                 // Files never opened are not held by a similar open one.
                 ASSERT_TRUE(open_file(holder, "/ext/a.txt", FSAM_WRITE, FSOM_OPEN_EXISTING));
                 // The counterpart to the refusals: two writers at once are fine when the files
                 // differ, even though both files have the same ten bytes of content. It guards
                 // against a check that is too broad.
                 EXPECT_TRUE(open_file(other, "/ext/dir/f.txt", FSAM_WRITE, FSOM_NONBLOCKING));
                 storage_file_free(other);
                 storage_file_free(holder);
             }});
        EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
        // Checks that the volume is still consistent on the host after the refused opens and
        // removals; p.img is a scratch file in the temporary folder.
        RunResult fsck = fsck_partition(image, 1, volume.fs, dir / "p.img");
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
}

TEST(StorageService, BackupPartitionIsReadOnly) {
    Card card;
    run(card, [](Storage* storage) {
        uint64_t total = 0;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, nullptr), FSE_OK);
        EXPECT_GT(total, 0u);
        struct Case {
            FS_AccessMode access;
            uint8_t mode;
        };
        // Reading opens that would create, truncate or append are writes.
        const Case writes[] = {
            {FSAM_WRITE, FSOM_OPEN_EXISTING}, {FSAM_READ_WRITE, FSOM_OPEN_EXISTING},
            {FSAM_READ, FSOM_CREATE_ALWAYS},  {FSAM_READ, FSOM_OPEN_APPEND},
            {FSAM_READ, FSOM_CREATE_NEW},     {FSAM_READ, FSOM_OPEN_ALWAYS},
        };
        for (const Case& c : writes) {
            SCOPED_TRACE(std::to_string(c.access) + " " + std::to_string(c.mode));
            // One path exists and the other does not, yet both must give FSE_DENIED. For new.txt
            // with FSOM_OPEN_EXISTING this shows that the write check comes before the lookup,
            // which would otherwise report a missing file.
            for (const char* path : {"/bkp/bkp.txt", "/bkp/new.txt"}) {
                File* file = storage_file_alloc(storage);
                EXPECT_FALSE(open_file(file, path, c.access, c.mode));
                EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
                EXPECT_FALSE(storage_file_close(file)) << "no record was made";
                EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
                storage_file_free(file);
            }
        }
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/bkp/bkp.txt"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
        // This call names no mount point, and it is refused as well: new partitions would take the
        // backup with them.
        EXPECT_EQ(storage_sd_make_partitions(storage), FSE_DENIED);
        EXPECT_EQ(client_read(storage, "/bkp/bkp.txt"), pattern(300, 2));
    });
    EXPECT_EQ(card.host_read(0, "/bkp.txt"), pattern(300, 2)) << "untouched";
    EXPECT_FALSE(card.host_exists(0, "/new.txt"));
}

TEST(StorageService, DataAliasUsesTheCallersAppFolder) {
    Card card;
    run(card, [](Storage* storage) {
        // The card starts without an apps_data folder, so this write succeeds just because
        // resolving "/data" also creates the folders behind it. The read below uses the full path
        // to show where the file really went.
        EXPECT_TRUE(client_write(storage, "/data/x", pattern(10, 3)));
        EXPECT_EQ(client_read(storage, "/ext/apps_data/update_executor/x"), pattern(10, 3));
        FileInfo info{};
        EXPECT_EQ(storage_common_stat(storage, "/data", &info), FSE_OK);
        EXPECT_TRUE(file_info_is_dir(&info));
        // "/assets" maps without creating folders.
        EXPECT_EQ(storage_common_stat(storage, "/assets/y", nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_assets", nullptr), FSE_NOT_EXIST);
        // The folders are made one level at a time, parent first, because mkdir does not create
        // missing parents. With them in place the same "/assets/y" that failed above can be
        // written.
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/apps_assets"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/apps_assets/update_executor"), FSE_OK);
        EXPECT_TRUE(client_write(storage, "/assets/y", pattern(5, 4)));
        EXPECT_EQ(client_read(storage, "/ext/apps_assets/update_executor/y"), pattern(5, 4));
    });
    EXPECT_EQ(card.host_read(1, "/apps_data/update_executor/x"), pattern(10, 3));
}

TEST(StorageService, PathHelpers) {
    Card card;
    run(card, [](Storage* storage) {
        EXPECT_FALSE(storage_file_exists(storage, "/ext/dir")) << "a directory";
        EXPECT_TRUE(storage_file_exists(storage, "/ext/a.txt"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/none"));

        EXPECT_EQ(storage_common_mkdir(storage, "/ext"), FSE_EXIST) << "the volume root";
        // "/ext/p" is missing, and mkdir makes just the last component. The mkpath call below is
        // the one that fills in the levels between.
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/p/q"), FSE_NOT_EXIST);
        EXPECT_TRUE(storage_simply_mkpath(storage, "/ext/a/b/c"));
        FileInfo info{};
        EXPECT_EQ(storage_common_stat(storage, "/ext/a/b/c", &info), FSE_OK);
        EXPECT_TRUE(file_info_is_dir(&info));
        EXPECT_TRUE(storage_simply_mkpath(storage, "/ext/a/b/c")) << "already there";
        EXPECT_FALSE(storage_simply_mkpath(storage, "/ext/a.txt/sub")) << "a file in the way";

        TokaString* next = toka_string_alloc();
        storage_get_next_filename(storage, "/ext", "log", ".txt", next, 255);
        EXPECT_STREQ(toka_string_get_cstr(next), "log");
        EXPECT_TRUE(client_write(storage, "/ext/log.txt", {}));
        EXPECT_TRUE(client_write(storage, "/ext/log1.txt", {}));
        // The result is a name without folder or extension. With no log.txt it was the bare "log";
        // now log.txt and log1.txt are taken, so the first free number gives "log2".
        storage_get_next_filename(storage, "/ext", "log", ".txt", next, 255);
        EXPECT_STREQ(toka_string_get_cstr(next), "log2");
        // "log2" has four characters and the limit is three, so the helper falls back to the bare
        // name. That name is in use here, which means a caller with a tight limit cannot take the
        // result as proof that the file is new.
        storage_get_next_filename(storage, "/ext", "log", ".txt", next, 3);
        EXPECT_STREQ(toka_string_get_cstr(next), "log");
        toka_string_free(next);
    });
}

TEST(StorageService, FileCallsOnOneHandle) {
    Card card;
    run(card, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        uint8_t byte = 0;
        // A handle that was never opened moves nothing.
        EXPECT_EQ(storage_file_read(file, &byte, 1), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_EQ(storage_file_read(file, &byte, 0), 0u);

        ASSERT_TRUE(open_file(file, "/ext/a.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_size(file), 100u);
        std::vector<uint8_t> buffer(300);
        EXPECT_FALSE(storage_file_eof(file));
        EXPECT_EQ(storage_file_read(file, buffer.data(), buffer.size()), 100u)
            << "a read past the end gives what there is";
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(storage_file_eof(file));
        EXPECT_TRUE(storage_file_seek(file, 10, true));
        // The last argument chooses the origin: true counts from the start, false from the current
        // position. So 10 and then 15 more gives 25. Truncate cuts at that position, taking the
        // size from 100 to 25, and the three bytes written there bring it to 28.
        EXPECT_TRUE(storage_file_seek(file, 15, false));
        EXPECT_EQ(storage_file_tell(file), 25u);
        EXPECT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 25u);
        EXPECT_EQ(storage_file_write(file, "xyz", 3), 3u);
        EXPECT_TRUE(storage_file_sync(file));
        EXPECT_EQ(storage_file_size(file), 28u);
        EXPECT_TRUE(storage_file_close(file));
        EXPECT_FALSE(storage_file_is_open(file));
        // Zero is also the valid position at the start of a file, so the error code is what tells
        // a closed handle from an open one.
        EXPECT_EQ(storage_file_tell(file), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER) << "closed handle";
        storage_file_free(file);
    });
    // Relies on pattern(25, 1) being the first 25 bytes of pattern(100, 1), the part that survives
    // the truncate.
    std::vector<uint8_t> expected = pattern(25, 1);
    expected.insert(expected.end(), {'x', 'y', 'z'});
    EXPECT_EQ(card.host_read(1, "/a.txt"), expected);
}

TEST(StorageService, AClosedHandleMovesNothingWhateverTheHeapReuses) {
    Card card;
    run(card, [](Storage* storage) {
        File* stale = storage_file_alloc(storage);
        File* other = storage_file_alloc(storage);
        ASSERT_TRUE(open_file(stale, "/ext/a.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
        // The id is read before the close, while it still belongs to a live record.
        const uintptr_t closed_id = stale->file_id;
        ASSERT_TRUE(storage_file_close(stale));
        ASSERT_TRUE(open_file(other, "/ext/other.bin", FSAM_READ_WRITE, FSOM_CREATE_ALWAYS));
        // The test has a point just when both ids are equal: a stale request that went by the id
        // alone would then land on the other file. Keep the close and the next open adjacent, as
        // an allocation between them could take the freed place.
        ASSERT_EQ(other->file_id, closed_id)
            << "the fixture needs the new record where the closed one was";
        const std::vector<uint8_t> data = pattern(100, 5);
        ASSERT_EQ(storage_file_write(other, data.data(), data.size()), data.size());

        // Every request on the stale handle fails and touches nothing: once
        // closed, and again after a reopen that failed before any record was
        // made (the handle then says "open").
        auto expect_inert = [&](const char* phase) {
            SCOPED_TRACE(phase);
            uint8_t buffer[8] = {};
            struct Op {
                const char* name;
                std::function<uint64_t()> call;
            };
            // The calls are brought to one return type so a single loop can check them. Zero is
            // the failure value throughout: no bytes, position or size 0, or false.
            const Op ops[] = {
                {"write", [&] { return storage_file_write(stale, "EVIL", 4); }},
                {"read", [&] { return storage_file_read(stale, buffer, sizeof(buffer)); }},
                {"seek", [&] { return (uint64_t)storage_file_seek(stale, 0, true); }},
                {"tell", [&] { return storage_file_tell(stale); }},
                {"size", [&] { return storage_file_size(stale); }},
                {"truncate", [&] { return (uint64_t)storage_file_truncate(stale); }},
                {"sync", [&] { return (uint64_t)storage_file_sync(stale); }},
                {"eof", [&] { return (uint64_t)storage_file_eof(stale); }},
            };
            for (const Op& op : ops) {
                EXPECT_EQ(op.call(), 0u) << op.name;
                EXPECT_EQ(storage_file_get_error(stale), FSE_INVALID_PARAMETER) << op.name;
            }
            // The write above left the position at 100. A stray read, seek or write would move it,
            // and a stray truncate at another position or a longer write would show in the size.
            EXPECT_EQ(storage_file_tell(other), 100u) << "the other file's position";
            EXPECT_EQ(storage_file_size(other), 100u);
        };
        expect_inert("closed");
        // other still holds this path, so the reopen is refused before a record is made, but the
        // handle is marked open again. The second round shows that the mark alone does not give
        // access to other's record.
        EXPECT_FALSE(
            open_file(stale, "/ext/other.bin", FSAM_WRITE, FSOM_OPEN_EXISTING | FSOM_NONBLOCKING));
        EXPECT_EQ(storage_file_get_error(stale), FSE_ALREADY_OPEN);
        expect_inert("failed reopen");
        EXPECT_FALSE(storage_file_close(stale));
        EXPECT_EQ(storage_file_get_error(stale), FSE_INVALID_PARAMETER);
        EXPECT_TRUE(storage_file_close(other)) << "the other file's record survived";
        storage_file_free(stale);
        storage_file_free(other);
    });
    EXPECT_EQ(card.host_read(1, "/other.bin"), pattern(100, 5));
    EXPECT_EQ(card.host_read(1, "/a.txt"), pattern(100, 1));
}

TEST(StorageService, ConcurrentShutdownsAllReturnOnceSynced) {
    struct Case {
        const char* name;
        bool first_through_power;  // the first caller is the power thread's subscriber
    };
    for (const Case& c :
         {Case{"two client threads", false}, Case{"power thread and a client", true}}) {
        SCOPED_TRACE(c.name);
        Card card;
        BoardResult r = run(card, [&](Storage* storage) {
            // Left open and unsynced on purpose, so that the 5000 bytes found on the card
            // afterwards are there through the shutdown and not through a close.
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(open_file(file, "/ext/open.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            std::vector<uint8_t> data = pattern(5000, 9);
            ASSERT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
            struct Caller {
                Storage* storage;
                bool through_power;
                bool returned = false;
            };
            // Both start before the service runs, so both find the gate open.
            Caller callers[2] = {{storage, c.first_through_power}, {storage, false}};
            TokaThread* threads[2];
            for (int i = 0; i < 2; i++) {
                threads[i] = toka_thread_alloc_ex(
                    i ? "Second" : "First", 4096,
                    [](void* context) -> int32_t {
                        auto* caller = static_cast<Caller*>(context);
                        if (caller->through_power) {
                            // The publish returns once the subscribers have handled the event or
                            // the wait runs out. With no time limit, true here means that the
                            // storage shutdown behind it came back.
                            caller->returned = power_publish(PowerEventShutdown, TokaWaitForever);
                        } else {
                            storage_common_shutdown(caller->storage);
                            caller->returned = true;
                        }
                        return 0;
                    },
                    &callers[i]);
            }
            toka_thread_start(threads[0]);
            toka_thread_start(threads[1]);
            toka_delay_ms(2000);
            for (int i = 0; i < 2; i++) {
                // The flag is looked at before joining, because a join on a caller that is still
                // blocked would hang the run and hide which of the two was stuck.
                EXPECT_TRUE(callers[i].returned) << "caller " << i;
                // A blocked thread stays as it is: the run ends here.
                if (callers[i].returned) {
                    toka_thread_join(threads[i]);
                    toka_thread_free(threads[i]);
                }
            }
        });
        // One line for two callers: the shutdown work is done once, and the caller that did not
        // start it returns all the same.
        EXPECT_EQ(log_messages(r.console, "StorageProcessing"),
                  std::vector<std::string>{"Storage shutdown done"});
        EXPECT_EQ(card.host_read(1, "/open.bin"), pattern(5000, 9)) << "synced before returning";
    }
}

TEST(StorageService, ShutdownSyncsWritersAndStopsServing) {
    Card card;
    BoardResult r = run(card, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(open_file(file, "/ext/open.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        std::vector<uint8_t> data = pattern(5000, 9);
        ASSERT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
        // Other events are ignored; the shutdown returns once files are synced.
        EXPECT_TRUE(power_publish(PowerEventChargeAmountUpdate, 1000));
        EXPECT_TRUE(power_publish(PowerEventShutdown, 1000));
        // A second announcement does not block the power thread.
        EXPECT_TRUE(power_publish(PowerEventShutdown, 1000));
        // The service was already shut down through the power event. The direct call must notice
        // this and come back without waiting for an answer.
        storage_common_shutdown(storage);  // returns at once too

        // A request now never completes.
        struct Late {
            Storage* storage;
            bool done = false;
        } late{storage};
        TokaThread* thread = toka_thread_alloc_ex(
            "Late", 4096,
            [](void* context) -> int32_t {
                auto* l = static_cast<Late*>(context);
                // Expected to block for good, which is why it runs in a thread of its own: made
                // from the body, the call would stop the test. The done flag after it stays false
                // as long as the request is unanswered.
                storage_common_stat(l->storage, "/ext/a.txt", nullptr);
                l->done = true;
                return 0;
            },
            &late);
        toka_thread_start(thread);
        toka_delay_ms(5000);
        EXPECT_FALSE(late.done);
        // The handle and the thread stay as they are: the run ends here.
    });
    // Two shutdown events and one direct call leave a single line, so the repeats did not run the
    // sync again.
    EXPECT_EQ(log_messages(r.console, "StorageProcessing"),
              std::vector<std::string>{"Storage shutdown done"});
    EXPECT_EQ(card.host_read(1, "/open.bin"), pattern(5000, 9)) << "synced, never closed";
    // The file was synced but not closed, so the check makes sure that the folder entry, the FAT
    // and the free space agree in that state too.
    RunResult fsck = fsck_partition(card.image, 1, Fs::Fat32, card.dir / "p.img");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}
