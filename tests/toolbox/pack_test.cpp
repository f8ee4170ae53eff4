// The package builder t36-pack, checked with the updater's own readers and
// with tools we did not write (dfu-suffix, md5sum).
#include <sys/resource.h>
#include <toolbox/tar/tar_archive.h>
#include <toolbox/update_lib/dfu_file.h>
#include <toolbox/update_lib/update_config.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "pack_formats.h"
#include "support.h"

using namespace toolbox_test;

namespace {

// The path is pasted unquoted into shell commands, as are the temporary folders, so none of them
// may contain spaces.
const std::string kPack = std::string(T36_BIN_DIR) + "/t36-pack";

std::string text_of(const std::string& path) {
    auto b = read_host_file(path);
    return std::string(b.begin(), b.end());
}

// Gives each test a fresh host folder with payloads and a small resource tree, beside the card
// that CardTest provides. The sizes and paths set here are relied on further down, for example the
// count of three resource files.
class Pack : public CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        dir = make_temp_dir();
        write_host_file(dir + "/stage.bin", random_bytes(4000, 1));
        write_host_file(dir + "/fw.bin", random_bytes(20000, 2));
        write_host_file(dir + "/app.rps", random_bytes(500, 3));
        write_host_file(dir + "/nwp.rps", random_bytes(600, 4));
        write_host_file(dir + "/res/fonts/a.bin", random_bytes(3000, 5));
        write_host_file(dir + "/res/fonts/deep/b.txt", sample_text(9000));
        write_host_file(dir + "/res/top.txt", bytes("top\n"));
        // No file lies in this folder, so it has to be made by hand. It shows whether an empty
        // folder survives packing and unpacking.
        std::filesystem::create_directories(dir + "/res/empty");
    }
    // Runs t36-pack through the shell and returns its exit status. Both output streams go to
    // out.txt, which each call overwrites, so output() tells only about the latest run and must be
    // read before the next one.
    int pack(const std::string& args) {
        return run(kPack + " " + args + " > " + dir + "/out.txt 2>&1");
    }
    std::string output() { return text_of(dir + "/out.txt"); }
    std::string dir;
};

}  // namespace

TEST_F(Pack, PackageIsAcceptedByTheUpdaterAndByForeignTools) {
    require_program("dfu-suffix", "dfu-util");
    require_program("md5sum", "coreutils");
    // The same package is built once for each container. The reading side is the same for all
    // three, since the archive is opened in a mode that detects the format itself.
    for (const char* compress : {"none", "gzip", "heatshrink"}) {
        std::string out = dir + "/pkg_" + compress;
        ASSERT_EQ(pack("--out " + out + " --target 7 --stage " + dir + "/stage.bin --firmware " +
                       dir + "/fw.bin --wifi-app " + dir + "/app.rps --wifi-nwp " + dir +
                       "/nwp.rps --resources " + dir + "/res --compress " + compress +
                       " --skip-wifi-nwp --timestamp 1700000000"),
                  0)
            << output();
        EXPECT_EQ(run("dfu-suffix -c " + out + "/firmware.dfu > /dev/null 2>&1"), 0);

        std::string pointer = text_of(out + "/.sys_update.txt");
        // The pointer holds the path on the card, built from the last part of --out: a folder
        // pkg_gzip on the host becomes /ext/update/pkg_gzip.
        EXPECT_EQ(pointer, std::string("/ext/update/pkg_") + compress + "/update.json");
        std::string session = text_of(out + "/.update_session.json");
        // A radio image was given with --wifi-nwp, so the false here comes from --skip-wifi-nwp
        // and not from a missing payload.
        EXPECT_NE(session.find("\"do_update_917_radio_stack\":\tfalse"), std::string::npos)
            << session;
        EXPECT_NE(session.find("\"do_update_u5_firmware\":\ttrue"), std::string::npos);

        // The updater's checks on the card copy of the package.
        host_storage_import(card, out, std::string("/ext/update/pkg_") + compress);
        UpdateConfig* c = update_config_alloc();
        ASSERT_EQ(update_config_load(c, pointer.c_str()), UpdateConfigValidationOK) << log();
        const UpdateManifest* m = update_config_get_manifest(c);
        File* f = storage_file_alloc(card);
        ASSERT_TRUE(storage_file_open(f, toka_string_get_cstr(m->updater_dfu), FSAM_READ,
                                      FSOM_OPEN_EXISTING));
        EXPECT_EQ(dfu_file_validate_headers(f, &qrv_dfu_params), 1u);
        EXPECT_TRUE(dfu_file_validate_crc(f, nullptr, nullptr));
        storage_file_free(f);

        TarArchive* a = tar_archive_alloc(card);
        ASSERT_TRUE(
            tar_archive_open(a, toka_string_get_cstr(m->updater_resources), TarOpenModeReadAuto));
        ASSERT_TRUE(tar_archive_unpack_to(a, "/ext", nullptr)) << log();
        tar_archive_free(a);
        // The manifest m was obtained from c, so c is freed only after the last path has been read
        // from m.
        update_config_free(c);
        std::vector<uint8_t> got;
        ASSERT_TRUE(host_storage_get(card, "/ext/fonts/deep/b.txt", &got));
        EXPECT_EQ(got, read_host_file(dir + "/res/fonts/deep/b.txt"));
        EXPECT_TRUE(host_storage_is_dir(card, "/ext/empty"));

        // The resource Manifest: MD5 values as md5sum computes them, every
        // folder before what it holds.
        ASSERT_TRUE(host_storage_get(card, "/ext/Manifest", &got));
        std::istringstream lines(std::string(got.begin(), got.end()));
        std::string line;
        std::vector<std::string> dirs_seen;
        int files = 0;
        std::getline(lines, line);
        EXPECT_EQ(line, "V:1");
        std::getline(lines, line);
        // The value of --timestamp, which makes this line predictable.
        EXPECT_EQ(line, "T:1700000000");
        while (std::getline(lines, line)) {
            if (line[0] == 'D') {
                dirs_seen.push_back(line.substr(2));
                continue;
            }
            ASSERT_EQ(line[0], 'F') << line;
            // A file line reads F:hash:size:path. The hash takes positions 2 to 33 and a colon
            // sits at 34, so the size starts at 35 and runs to the next colon. For
            // F:hash:3000:fonts/a.bin that colon is at 39 and the path starts at 40.
            std::string hash = line.substr(2, 32);
            size_t second = line.find(':', 35);
            std::string rel = line.substr(second + 1);
            std::string parent = std::filesystem::path(rel).parent_path().generic_string();
            // Files at the top, such as top.txt, have no parent folder to look for. For the others
            // the folder must already be in dirs_seen, which holds only lines read so far, so a
            // folder listed after its file fails here.
            if (!parent.empty()) {
                EXPECT_NE(std::find(dirs_seen.begin(), dirs_seen.end(), parent), dirs_seen.end())
                    << rel;
            }
            run("md5sum " + dir + "/res/" + rel + " > " + dir + "/md5.txt");
            EXPECT_EQ(text_of(dir + "/md5.txt").substr(0, 32), hash) << rel;
            EXPECT_EQ(line.substr(35, second - 35),
                      std::to_string(std::filesystem::file_size(dir + "/res/" + rel)));
            files++;
        }
        // Without this count a Manifest with no file lines would pass, as the checks above run
        // once per line found.
        EXPECT_EQ(files, 3);
        EXPECT_EQ(run(kPack + " inspect " + out + " > /dev/null"), 0);
    }
}

TEST_F(Pack, ForeignDfuseFilesAreExplainedAndRewritten) {
    require_program("dfu-suffix", "dfu-util");
    t36pack::DfuTarget target;
    target.name = "flash";
    // The second element lies 0x204000 into the flash, above 2 MiB, so the rewrite must carry high
    // addresses through as well.
    target.elements = {{0x08000000, random_bytes(9000, 6)}, {0x08204000, random_bytes(100, 7)}};
    auto proper = t36pack::dfuse_write({target});
    // Another packer's layout: the image size counts the suffix, bcdDevice
    // 0x0000 and the default bcdDFU 0x0100.
    std::vector<uint8_t> body(proper.begin(), proper.end() - 16);
    uint32_t counted = static_cast<uint32_t>(body.size() + 16);
    memcpy(body.data() + 6, &counted, 4);
    write_host_file(dir + "/foreign.dfu", body);
    // With no -S option dfu-suffix writes its default bcdDFU, which supplies the third difference
    // the report must name.
    ASSERT_EQ(
        run("dfu-suffix -v 0x0483 -p 0xdf11 -d 0x0000 -a " + dir + "/foreign.dfu > /dev/null 2>&1"),
        0);

    // Inspecting this file fails because the updater would refuse it, yet the build below takes
    // the same file as firmware and writes it out anew with correct fields.
    EXPECT_NE(pack("inspect " + dir + "/foreign.dfu"), 0);
    std::string report = output();
    EXPECT_NE(report.find("DFUImageSize counts the 16-byte suffix too"), std::string::npos)
        << report;
    EXPECT_NE(report.find("bcdDevice is 0x0000, not 0xFFFF"), std::string::npos) << report;
    EXPECT_NE(report.find("bcdDFU is 0x0100, not 0x011A"), std::string::npos) << report;
    EXPECT_NE(report.find("REJECTED: header check fails"), std::string::npos) << report;

    ASSERT_EQ(pack("--out " + dir + "/p --target 3 --stage " + dir + "/stage.bin --firmware " +
                   dir + "/foreign.dfu"),
              0)
        << output();
    auto rewritten = read_host_file(dir + "/p/firmware.dfu");
    // The layout has a fixed size for the same elements, 11 + 274 + 8 + 9000 + 8 + 100 + 16 = 9417
    // bytes, so equal lengths mean that nothing was dropped or added.
    EXPECT_EQ(rewritten.size(), proper.size());
    auto parsed = t36pack::dfuse_parse(rewritten);
    ASSERT_TRUE(parsed.ok);
    // An empty list means the parser found none of the deviations reported for the foreign file.
    EXPECT_TRUE(parsed.differences.empty());
    ASSERT_EQ(parsed.targets.size(), 1u);
    ASSERT_EQ(parsed.targets[0].elements.size(), 2u);
    EXPECT_EQ(parsed.targets[0].elements[1].address, 0x08204000u);
    EXPECT_EQ(parsed.targets[0].elements[1].data, target.elements[1].data);
    EXPECT_EQ(run("dfu-suffix -c " + dir + "/p/firmware.dfu > /dev/null 2>&1"), 0);
    EXPECT_EQ(pack("inspect " + dir + "/p/firmware.dfu"), 0) << output();
}

TEST_F(Pack, BadInputIsRefusedWithAReason) {
    t36pack::DfuTarget target;
    // 0x1000 is half of an 8 KiB page. dfuse_write does not object to the address, which is what
    // lets the test produce such a file at all.
    target.elements = {{0x08001000, random_bytes(10, 8)}};
    write_host_file(dir + "/unaligned.dfu", t36pack::dfuse_write({target}));
    // Each command line has a single thing wrong with it, and the expected text is the part of the
    // message that names it. A non-zero status alone could come from some other failure.
    struct {
        std::string args;
        const char* reason;
    } cases[] = {
        {"--out " + dir + "/x --target 256 --stage " + dir + "/stage.bin", "invalid target: '256'"},
        {"--out " + dir + "/x --target -1 --stage " + dir + "/stage.bin", "invalid target"},
        {"--out " + dir + "/x --target seven --stage " + dir + "/stage.bin", "invalid target"},
        {"--out " + dir + "/x --stage " + dir + "/stage.bin", "--target N is required"},
        {"--out " + dir + "/x --target 1 --stage " + dir + "/stage.bin --firmware " + dir +
             "/unaligned.dfu",
         "not on an 8 KiB page boundary"},
        {"--out " + dir + "/x --target 1 --stage " + dir +
             "/stage.bin --element 0x08000100:" + dir + "/fw.bin",
         "not on an 8 KiB page boundary"},
        {"--out " + dir + "/x --target 1 --stage " + dir + "/missing.bin", "cannot read"},
        {"--out " + dir + "/x --target 1 --stage " + dir + "/stage.bin --resources " + dir +
             "/res --compress heatshrink --window 8 --lookahead 8",
         "lookahead 3..window-1"},
        {"--bogus", "unknown option"},
    };
    for (auto& c : cases) {
        EXPECT_NE(pack(c.args), 0) << c.args;
        EXPECT_NE(output().find(c.reason), std::string::npos) << c.args << "\n" << output();
    }
    EXPECT_EQ(pack("--help"), 0);
    EXPECT_NE(output().find("usage:"), std::string::npos);
    // Unlike the wrong suffix fields of a foreign file, a misaligned address cannot be put right
    // by rewriting, and the report has to say so.
    EXPECT_NE(pack("inspect " + dir + "/unaligned.dfu"), 0);
    EXPECT_NE(output().find("cannot be repaired: element at 0x08001000"), std::string::npos)
        << output();
}

TEST_F(Pack, IntoPutsPackagePointerAndSessionOntoACard) {
    const std::string card_tool = std::string(T36_BIN_DIR) + "/t36-card";
    const std::string image = dir + "/card.img";
    ASSERT_EQ(run(card_tool + " create " + image + " --size 64M --bkp-size 16M > /dev/null"), 0);
    // One command builds the package folder and also copies it onto the image. The name pkg
    // decides the folder under /ext/update on the card.
    ASSERT_EQ(pack("--out " + dir + "/pkg --target 36 --stage " + dir + "/stage.bin --firmware " +
                   dir + "/fw.bin --resources " + dir + "/res --compress gzip --into " + image),
              0)
        << output();
    // What lands on the card is byte for byte what the package folder holds.
    struct {
        const char* card_path;
        const char* local;
    } files[] = {
        {"/ext/.sys_update.txt", "/pkg/.sys_update.txt"},
        {"/ext/.update_session.json", "/pkg/.update_session.json"},
        {"/ext/update/pkg/update.json", "/pkg/update.json"},
        {"/ext/update/pkg/firmware.dfu", "/pkg/firmware.dfu"},
        {"/ext/update/pkg/resources.tar.gz", "/pkg/resources.tar.gz"},
        {"/ext/update/pkg/updater_stage.bin", "/pkg/updater_stage.bin"},
    };
    for (auto& f : files) {
        ASSERT_EQ(run(card_tool + " cat " + image + ":" + f.card_path + " > " + dir + "/got"), 0)
            << f.card_path;
        EXPECT_EQ(read_host_file(dir + "/got"), read_host_file(dir + f.local)) << f.card_path;
    }
    EXPECT_EQ(text_of(dir + "/pkg/.sys_update.txt"), "/ext/update/pkg/update.json");
    // Run after the copies so that it examines the file system with everything already written to
    // it.
    EXPECT_EQ(run(card_tool + " check " + image + " > /dev/null"), 0);

    // A card that does not exist is refused before anything is written.
    EXPECT_NE(pack("--out " + dir + "/pkg2 --target 36 --stage " + dir + "/stage.bin --into " +
                   dir + "/missing.img"),
              0);
    EXPECT_NE(output().find("does not exist"), std::string::npos) << output();
    // The folder must be missing too: the image is checked before the build, so a bad --into
    // leaves nothing on the host either.
    EXPECT_FALSE(std::filesystem::exists(dir + "/pkg2"));
}

namespace {

// Folders beside the packages that a build left behind.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".t36-pack-") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace

// Symbolic links inside the resources are packed under their own names;
// links that leave the folder, loop or dangle are refused, naming the link.
TEST_F(Pack, ResourceLinksStayInsideTheFolder) {
    namespace fs = std::filesystem;
    // Link texts are resolved from the folder that holds the link, so this one means
    // res/fonts/a.bin.
    fs::create_symlink("fonts/a.bin", dir + "/res/alias.bin");
    fs::create_directory_symlink("fonts", dir + "/res/fonts_again");
    ASSERT_EQ(pack("--out " + dir + "/p --target 1 --stage " + dir + "/stage.bin --resources " +
                   dir + "/res"),
              0)
        << output();
    // An unrelated tar program must unpack the whole archive first; the names are listed only if
    // that worked. The unpacked files go to a folder of their own, which keeps dir unchanged.
    ASSERT_EQ(run("tar -xf " + dir + "/p/resources.tar -C " + make_temp_dir() + " && tar -tf " +
                  dir + "/p/resources.tar > " + dir + "/list.txt"),
              0);
    const std::string list = text_of(dir + "/list.txt");
    EXPECT_NE(list.find("alias.bin\n"), std::string::npos) << list;
    // The linked folder is walked to its full depth, so deep/b.txt appears a second time under the
    // name of the link.
    EXPECT_NE(list.find("fonts_again/deep/b.txt\n"), std::string::npos) << list;
    EXPECT_EQ(list.find(".."), std::string::npos) << list;
    ASSERT_EQ(run("tar -xOf " + dir + "/p/resources.tar alias.bin > " + dir + "/alias"), 0);
    // The entry must hold the bytes of the file the link points to, not just the right name.
    EXPECT_EQ(read_host_file(dir + "/alias"), read_host_file(dir + "/res/fonts/a.bin"));

    struct Case {
        const char* what;
        std::function<void(const std::string& res)> make;
        const char* link;
        const char* says;
    } cases[] = {
        {"a host file",
         [](const std::string& res) { fs::create_symlink("/etc/passwd", res + "/pw"); }, "/pw",
         "leads out of the folder"},
        {"a folder outside",
         [](const std::string& res) {
             // The parent of res also contains the link itself, so this could be called a loop as
             // well. The expected message shows that leaving the folder is what gets reported.
             fs::create_directory_symlink(fs::path(res).parent_path(), res + "/fonts/st");
         },
         "/fonts/st", "leads out of the folder"},
        {"a loop of links",
         [](const std::string& res) {
             // Each link points to the other, so neither ever reaches a file. The message is
             // expected to name l1.
             fs::create_symlink("l2", res + "/l1");
             fs::create_symlink("l1", res + "/l2");
         },
         "/l1", "loops"},
        {"a folder that holds the link",
         [](const std::string& res) { fs::create_directory_symlink("..", res + "/fonts/up"); },
         "/fonts/up", "loops"},
        {"nothing", [](const std::string& res) { fs::create_symlink("gone", res + "/dangling"); },
         "/dangling", "points nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for every case keeps the bad link of one case from causing the refusal in the
        // next.
        const std::string res = make_temp_dir();
        write_host_file(res + "/fonts/a.bin", random_bytes(100, 1));
        c.make(res);
        const std::string out = dir + "/refused";
        EXPECT_EQ(
            pack("--out " + out + " --target 1 --stage " + dir + "/stage.bin --resources " + res),
            1);
        // The link is named by its full host path, res followed by the link part of the case, so
        // the user can find it.
        EXPECT_NE(output().find("link " + res + c.link + " " + c.says), std::string::npos)
            << output();
        EXPECT_FALSE(fs::exists(out));
    }
    // Checked after all the refused builds together: none may leave its working folder behind,
    // even when it fails halfway through the resources.
    EXPECT_TRUE(leftovers(dir).empty());
}

// Arguments are checked before anything is written; the package is built
// beside its place and replaces an earlier one whole, so no payload of the
// earlier run survives, on the host or onto a card.
TEST_F(Pack, BuildIsWholeOrNothing) {
    namespace fs = std::filesystem;
    const std::string out = dir + "/pkg";
    // Shared by the builds into pkg, so each of them aims at the same folder and a later one has
    // to replace the earlier.
    const std::string base = "--out " + out + " --target 36 --stage " + dir + "/stage.bin";
    EXPECT_EQ(
        pack(base + " --firmware " + dir + "/fw.bin --resources " + dir + "/res --compress lzma"),
        1);
    EXPECT_NE(output().find("--compress must be none, heatshrink or gzip"), std::string::npos);
    EXPECT_FALSE(fs::exists(out)) << "nothing written before the arguments are checked";
    EXPECT_EQ(pack(base + " --firmware " + dir + "/missing.bin"), 1);
    EXPECT_FALSE(fs::exists(out));

    // This build succeeds and leaves an archive in pkg, which the next one must not inherit.
    ASSERT_EQ(pack(base + " --firmware " + dir + "/fw.bin --resources " + dir +
                   "/res --compress heatshrink"),
              0)
        << output();
    EXPECT_TRUE(fs::exists(out + "/resources.tar.hs"));
    // A second build without resources: the old archive is gone, here and on the card.
    const std::string card_tool = std::string(T36_BIN_DIR) + "/t36-card";
    const std::string image = dir + "/card.img";
    ASSERT_EQ(run(card_tool + " create " + image + " --size 64M --bkp-size 16M > /dev/null"), 0);
    ASSERT_EQ(pack(base + " --firmware " + dir + "/fw.bin --into " + image), 0) << output();
    EXPECT_FALSE(fs::exists(out + "/resources.tar.hs"));
    // Only the second build went to this card, so an archive found there could only have been
    // carried over from the earlier contents of the host folder.
    EXPECT_NE(run(card_tool + " ls " + image + ":/ext/update/pkg/resources.tar.hs 2>/dev/null"), 0);
    // A failing build leaves the earlier package as it was.
    const auto before = read_host_file(out + "/firmware.dfu");
    EXPECT_EQ(pack(base + " --firmware " + dir + "/fw.bin --resources " + dir + "/none"), 1);
    EXPECT_EQ(read_host_file(out + "/firmware.dfu"), before);
    // A folder holding other files is not a package and is not replaced.
    write_host_file(dir + "/mine/notes.txt", bytes("keep"));
    // The stage file and the target are valid here; the refusal comes from notes.txt alone, and
    // the message must name it.
    EXPECT_EQ(pack("--out " + dir + "/mine --target 1 --stage " + dir + "/stage.bin"), 1);
    EXPECT_NE(output().find("holds notes.txt"), std::string::npos) << output();
    EXPECT_EQ(text_of(dir + "/mine/notes.txt"), "keep");
    EXPECT_TRUE(leftovers(dir).empty());
}

// Heatshrink packing is a stream: the memory it takes does not grow with the
// folder (the whole-buffer encoder took about 26 bytes per input byte).
TEST_F(Pack, HeatshrinkPackingMemoryIsBounded) {
    const std::string res = make_temp_dir();
    std::vector<uint8_t> text = sample_text(2 << 20);
    // Three files of 2 MiB each make 6 MiB of input. At 26 bytes per input byte the old way would
    // need about 156 MiB, well above the limit of 96 MiB checked below.
    for (int i = 0; i < 3; i++) write_host_file(res + "/f" + std::to_string(i) + ".txt", text);
    ASSERT_EQ(pack("--out " + dir + "/big --target 1 --stage " + dir + "/stage.bin --resources " +
                   res + " --compress heatshrink --progress"),
              0)
        << output();
    EXPECT_NE(output().find("100%"), std::string::npos) << "progress bar";
#ifndef T36_SANITIZE
    rusage usage{};
    // This gives the peak of the largest child waited for so far, in KiB on Linux, not a sum.
    // Programs started earlier by the same test process count too. It is read before the inspect
    // run below, so that run cannot affect it.
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 96 * 1024) << "KiB of the largest child, for 6 MiB of resources";
#endif
    EXPECT_EQ(pack("inspect " + dir + "/big/resources.tar.hs"), 0) << output();
    // 2097152 is 2 << 20, the full length of the last file, so the stream can be read back to its
    // end.
    EXPECT_NE(output().find("file 2097152 f2.txt"), std::string::npos) << output();
}

// inspect goes by content and names the local files; the common options.
TEST_F(Pack, InspectRecognisesFilesByContent) {
    // Uses the --name=value form for two options and separate values for the others; both must
    // work in one command.
    ASSERT_EQ(pack("--out " + dir + "/p --target=36 --stage=" + dir + "/stage.bin --firmware " +
                   dir + "/fw.bin --resources " + dir + "/res"),
              0)
        << output();
    // The new name has no telling extension, so recognising it as a tar archive has to come from
    // its content.
    std::filesystem::copy_file(dir + "/p/resources.tar", dir + "/archive.dat");
    write_host_file(dir + "/manifest.bin", bytes("V:1\nT:1700000000\nD:fonts\n"));
    write_host_file(dir + "/noise.bin", random_bytes(3000, 11));
    write_host_file(dir + "/q/update.json", random_bytes(300, 12));
    struct Case {
        std::string path;
        int status;
        const char* says;
    } cases[] = {
        {dir + "/p", 0, "firmware: "},
        {dir + "/archive.dat", 0, "container: plain tar"},
        {dir + "/manifest.bin", 0, "resource manifest "},
        {dir + "/noise.bin", 1, "not recognised"},
        {dir + "/q", 2, "REJECTED: configuration check"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pack("inspect " + c.path), c.status) << c.path << "\n" << output();
        EXPECT_NE(output().find(c.says), std::string::npos) << c.path << "\n" << output();
        // The user gave host paths, so the report must not show the card paths that the package
        // carries inside.
        EXPECT_EQ(output().find("/ext/update/"), std::string::npos) << output();
    }
    // Run again because the loop has overwritten the output of the first case.
    EXPECT_EQ(pack("inspect " + dir + "/p"), 0);
    EXPECT_NE(output().find("DFU file " + dir + "/p/firmware.dfu"), std::string::npos) << output();

    EXPECT_EQ(pack("--help"), 0);
    EXPECT_EQ(output().find("\\n"), std::string::npos) << "no literal \\n in the help";
    EXPECT_NE(output().find("Exit status: 0 done, 1 usage or input error, 2 rejected"),
              std::string::npos);
    EXPECT_EQ(pack("--version"), 0);
    // A result of 0 from rfind with start 0 means the text begins with these characters, not
    // merely that it contains them.
    EXPECT_EQ(output().rfind("t36-pack r", 0), 0u) << output();
}
