// The package builder t36-pack, checked with the updater's own readers and
// with tools we did not write (dfu-suffix, md5sum).
#include <toolbox/tar/tar_archive.h>
#include <toolbox/update_lib/dfu_file.h>
#include <toolbox/update_lib/update_config.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "pack_formats.h"
#include "support.h"

using namespace toolbox_test;

namespace {

const std::string kPack = std::string(T36_BIN_DIR) + "/t36-pack";

std::string text_of(const std::string& path) {
    auto b = read_host_file(path);
    return std::string(b.begin(), b.end());
}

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
        std::filesystem::create_directories(dir + "/res/empty");
    }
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
        EXPECT_EQ(pointer, std::string("/ext/update/pkg_") + compress + "/update.json");
        std::string session = text_of(out + "/.update_session.json");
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
        EXPECT_EQ(line, "T:1700000000");
        while (std::getline(lines, line)) {
            if (line[0] == 'D') {
                dirs_seen.push_back(line.substr(2));
                continue;
            }
            ASSERT_EQ(line[0], 'F') << line;
            std::string hash = line.substr(2, 32);
            size_t second = line.find(':', 35);
            std::string rel = line.substr(second + 1);
            std::string parent = std::filesystem::path(rel).parent_path().generic_string();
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
        EXPECT_EQ(files, 3);
        EXPECT_EQ(run(kPack + " inspect " + out + " > /dev/null"), 0);
    }
}

TEST_F(Pack, ForeignDfuseFilesAreExplainedAndRewritten) {
    require_program("dfu-suffix", "dfu-util");
    t36pack::DfuTarget target;
    target.name = "flash";
    target.elements = {{0x08000000, random_bytes(9000, 6)}, {0x08204000, random_bytes(100, 7)}};
    auto proper = t36pack::dfuse_write({target});
    // Another packer's layout: the image size counts the suffix, bcdDevice
    // 0x0000 and the default bcdDFU 0x0100.
    std::vector<uint8_t> body(proper.begin(), proper.end() - 16);
    uint32_t counted = static_cast<uint32_t>(body.size() + 16);
    memcpy(body.data() + 6, &counted, 4);
    write_host_file(dir + "/foreign.dfu", body);
    ASSERT_EQ(
        run("dfu-suffix -v 0x0483 -p 0xdf11 -d 0x0000 -a " + dir + "/foreign.dfu > /dev/null 2>&1"),
        0);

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
    EXPECT_EQ(rewritten.size(), proper.size());
    auto parsed = t36pack::dfuse_parse(rewritten);
    ASSERT_TRUE(parsed.ok);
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
    target.elements = {{0x08001000, random_bytes(10, 8)}};
    write_host_file(dir + "/unaligned.dfu", t36pack::dfuse_write({target}));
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
    EXPECT_NE(pack("inspect " + dir + "/unaligned.dfu"), 0);
    EXPECT_NE(output().find("cannot be repaired: element at 0x08001000"), std::string::npos)
        << output();
}

TEST_F(Pack, IntoPutsPackagePointerAndSessionOntoACard) {
    const std::string card_tool = std::string(T36_BIN_DIR) + "/t36-card";
    const std::string image = dir + "/card.img";
    ASSERT_EQ(run(card_tool + " create " + image + " --size 64M --bkp-size 16M > /dev/null"), 0);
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
    EXPECT_EQ(run(card_tool + " check " + image + " > /dev/null"), 0);

    // A card that does not exist is refused before anything is written.
    EXPECT_NE(pack("--out " + dir + "/pkg2 --target 36 --stage " + dir + "/stage.bin --into " +
                   dir + "/missing.img"),
              0);
    EXPECT_NE(output().find("does not exist"), std::string::npos) << output();
    EXPECT_FALSE(std::filesystem::exists(dir + "/pkg2"));
}
