// Pointer file, update manifest and the configuration check.
#include <toolbox/crc32_calc.h>
#include <toolbox/update_lib/update_config.h>
#include <toolbox/update_lib/updater_manifest.h>

#include "support.h"

using namespace toolbox_test;

namespace {

// Checks the updater's path from pointer file to manifest to configuration verdict, using files
// that the fixture puts on a card. The parse helper covers manifests held in memory, while
// put_package writes a stage file and an update.json carrying that file's real CRC, and load turns
// the result into a verdict. A package therefore has to be written before load runs, and a test
// that damages the stage does so after put_package, which would otherwise store a matching CRC
// again. Several checks also look for a log line, because one verdict can have more than one
// cause.
std::string cstr(const TokaString* s) { return toka_string_get_cstr(s); }

// The caller owns the returned manifest and frees it even when parsing failed; ok is the way to
// learn the outcome.
UpdateManifest* parse(const std::string& json, bool* ok = nullptr) {
    UpdateManifest* m = updater_manifest_alloc();
    bool parsed = updater_manifest_init_from_memory(
        m, reinterpret_cast<const uint8_t*>(json.data()), json.size());
    if (ok) *ok = parsed;
    return m;
}

class Update : public CardTest {
  protected:
    // A package under /ext/update/pkg with a stage file of the right CRC.
    void put_package(const std::string& extra_json, int version = 1, int target = 7) {
        auto stage = random_bytes(3000, 11);
        host_storage_put(card, "/ext/update/pkg/stage.bin", stage);
        uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
        // extra_json is spliced in just before the closing brace, so it has to be empty or begin
        // with its own comma. With an empty string the stage file exists on the card but the
        // manifest does not name it, which load reports as a missing stage.
        std::string json = "{\"version\": " + std::to_string(version) +
                           ", \"target\": " + std::to_string(target) +
                           ", \"updater_stage_crc32\": " + std::to_string(crc) + extra_json + "}";
        host_storage_put(card, "/ext/update/pkg/update.json", json);
    }
    // The config is freed before returning, so nothing but the verdict survives. A test that wants
    // the resolved paths has to keep its own config.
    UpdateConfigValidation load(const char* path = "/ext/update/pkg/update.json") {
        UpdateConfig* c = update_config_alloc();
        UpdateConfigValidation v = update_config_load(c, path);
        update_config_free(c);
        return v;
    }
};

}  // namespace

TEST(UpdateManifest, FieldsDefaultsAndConversions) {
    bool ok = false;
    UpdateManifest* m = parse(R"({"VERSION": 1.9, "target": 300, "updater_stage_crc32": 4294967295,
        "updater_stage": "s.bin", "updater_dfu": 5, "update_name": "Spring", "security_flags": -3,
        "unknown": [1]})",
                              &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(updater_manifest_get_version(m), 1u);  // case-insensitive key, truncated
    EXPECT_EQ(updater_manifest_get_target(m), 44u);  // low 8 bits of 300
    EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m), 0xFFFFFFFFu);
    EXPECT_EQ(cstr(updater_manifest_get_path(m, UpdateManifestPathStage)), "s.bin");
    EXPECT_EQ(cstr(updater_manifest_get_path(m, UpdateManifestPathDfu)), "");  // wrong type
    EXPECT_EQ(cstr(m->update_name), "Spring");
    // The -3 in the text is clamped to 0 instead of wrapping to a huge unsigned value.
    EXPECT_EQ(m->security_flags, 0u);
    EXPECT_EQ(updater_manifest_get_path(m, static_cast<UpdateManifestPath>(5)), nullptr);

    // Out-of-range numbers are clamped before conversion; infinities give
    // the default.
    struct {
        const char* number;
        uint32_t version;
        uint8_t target;
    } numbers[] = {
        {"1e300", 0xFFFFFFFFu, 0xFF},      {"-1e300", 0, 0},      {"1e999", 0, 0}, {"-1e999", 0, 0},
        {"4294967296", 0xFFFFFFFFu, 0xFF}, {"511.99", 511, 0xFF}, {"-0.5", 0, 0}};
    // The manifest from the first parse is reused on purpose: it held "s.bin" as its stage, so a
    // field left over from an earlier load would show up here. For the target, clamping to 32 bits
    // comes before the cut to 8 bits: 4294967296 becomes 0xFFFFFFFF and then 0xFF, and 511.99
    // becomes 511 and then 255.
    for (auto& n : numbers) {
        std::string json =
            std::string("{\"version\": ") + n.number + ", \"target\": " + n.number + "}";
        ASSERT_TRUE(updater_manifest_init_from_memory(
            m, reinterpret_cast<const uint8_t*>(json.data()), json.size()));
        EXPECT_EQ(m->version, n.version) << n.number;
        EXPECT_EQ(m->target, n.target) << n.number;
        EXPECT_EQ(cstr(m->updater_stage), "") << "nothing survives a reload";
    }
    // Unparsable text leaves the manifest unchanged; a non-object parses to
    // all defaults.
    const std::string broken = "{\"version\": 1";
    EXPECT_FALSE(updater_manifest_init_from_memory(
        m, reinterpret_cast<const uint8_t*>(broken.data()), broken.size()));
    // The 0 was left by the last table row, "-0.5". A row added after it with another version
    // would change what this line must expect.
    EXPECT_EQ(m->version, 0u);
    updater_manifest_free(m);
    static const uint8_t arr_bytes[] = "[]";
    // The version inside the nested object is not picked up, because fields are read from the
    // top-level value alone.
    UpdateManifest* arr = parse("[1, 2, {\"version\": 1}]", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(arr->version, 0u);
    updater_manifest_free(arr);
    UpdateManifest* empty = updater_manifest_alloc();
    // A size of zero is a caller error that stops the program, not a parse failure that returns
    // false. The pointer passed is valid, so the size is what triggers the check.
    EXPECT_EQ(host_core_crash_of([&] { updater_manifest_init_from_memory(empty, arr_bytes, 0); }),
              "toka_check failed");
    updater_manifest_free(empty);
}

TEST(UpdateManifest, PathsAreMadeAbsoluteBelowTheManifestFolder) {
    // Outer slashes and surrounding whitespace are dropped before joining, so all three spellings
    // must end in the same path.
    for (const char* dfu : {"fw.dfu", "/fw.dfu/", "  fw.dfu \t"}) {
        std::string json = std::string("{\"updater_dfu\": \"") + dfu +
                           "\", \"updater_resources\": \"\", \"updater_stage\": \"a/b.bin\"}";
        UpdateManifest* m = parse(json);
        updater_manifest_prefix_paths(m, "/ext/update/pkg");
        EXPECT_EQ(cstr(m->updater_dfu), "/ext/update/pkg/fw.dfu") << dfu;
        // An empty entry stays empty instead of turning into the folder path. The stage check
        // depends on this to tell an unnamed stage from one that cannot be opened.
        EXPECT_EQ(cstr(m->updater_resources), "");
        EXPECT_EQ(cstr(m->updater_stage), "/ext/update/pkg/a/b.bin");
        updater_manifest_free(m);
    }
}

TEST_F(Update, PointerFile) {
    // The old text shows that a failed read clears the output string, so a caller cannot mistake a
    // previous path for a new one.
    TokaString* path = toka_string_alloc_set_str("stale");
    EXPECT_FALSE(update_config_read_pointer_file(card, path));
    EXPECT_EQ(cstr(path), "");
    EXPECT_TRUE(
        logged("[E][Updater] Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist"))
        << log();
    // An empty file opens without error, which is why the log says OK, yet zero bytes still count
    // as a failed read.
    host_storage_put(card, "/ext/.sys_update.txt", std::string());
    EXPECT_FALSE(update_config_read_pointer_file(card, path));
    EXPECT_TRUE(logged("[E][Updater] Ptr read failed: OK, Bytes: 0")) << log();

    host_storage_put(card, "/ext/.sys_update.txt", std::string("/ext/update/pkg/update.json\n"));
    ASSERT_TRUE(update_config_read_pointer_file(card, path));
    EXPECT_EQ(cstr(path), "/ext/update/pkg/update.json\n");  // nothing is trimmed
    put_package("");
    // The package exists, but the newline is still part of the path, so the manifest cannot be
    // opened under that name.
    EXPECT_EQ(load(toka_string_get_cstr(path)), UpdateConfigValidationManifestPathInvalid);

    // Only the first 255 of the 300 characters are kept, and the call still succeeds: truncation
    // is not reported to the caller.
    host_storage_put(card, "/ext/.sys_update.txt", std::string(300, 'p'));
    ASSERT_TRUE(update_config_read_pointer_file(card, path));
    EXPECT_EQ(toka_string_size(path), 255u);
    toka_string_free(path);
}

TEST_F(Update, ValidPackageLoadsWithAbsolutePaths) {
    put_package(R"(, "updater_stage": "stage.bin", "updater_dfu": "fw.dfu")");
    UpdateConfig* c = update_config_alloc();
    ASSERT_EQ(update_config_load(c, "/ext/update/pkg/update.json"), UpdateConfigValidationOK)
        << log();
    // The manifest is borrowed from the config and is not freed here, so it is read before
    // update_config_free.
    const UpdateManifest* m = update_config_get_manifest(c);
    EXPECT_EQ(cstr(m->updater_dfu), "/ext/update/pkg/fw.dfu");
    EXPECT_TRUE(logged("[I][Updater] Updater stage from manifest: /ext/update/pkg/stage.bin"));
    update_config_free(c);
}

TEST_F(Update, ChecksRunInOrderAndReportTheFirstFailure) {
    // The first row breaks the version, target and stage rules at once and must report the
    // version, which fixes the order of the checks. In the last row 263 is 256 + 7, so its low 8
    // bits match device target 7 and the package is accepted.
    struct Case {
        std::string extra;
        int version, target;
        UpdateConfigValidation expected;
        const char* message;
    } cases[] = {
        {"", 2, 99, UpdateConfigValidationOutdatedManifestVersion,
         "[E][Updater] Manifest version mismatch: expected 1, got 2"},
        {R"(, "updater_stage": "stage.bin")", 1, 8, UpdateConfigValidationTargetMismatch,
         "[E][Updater] Target mismatch: manifest for '8', device is '7'"},
        {"", 1, 7, UpdateConfigValidationStageMissing,
         "[E][Updater] Stage path is empty in manifest"},
        {R"(, "updater_stage": "nope.bin")", 1, 7, UpdateConfigValidationStageMissing,
         "[E][Updater] Failed to open stage file /ext/update/pkg/nope.bin"},
        {R"(, "updater_stage": "stage.bin")", 1, 263, UpdateConfigValidationOK, nullptr},
    };
    for (const Case& c : cases) {
        // Without this, a message logged by an earlier row could satisfy the check for the current
        // one.
        host_core_clear_log();
        put_package(c.extra, c.version, c.target);
        EXPECT_EQ(load(), c.expected) << c.extra;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << log();
        }
    }
    put_package(R"(, "updater_stage": "stage.bin")");
    std::vector<uint8_t> stage;
    host_storage_get(card, "/ext/update/pkg/stage.bin", &stage);
    // Flipping one bit keeps the length at 3000 bytes, so the checksum alone can reveal the
    // change.
    stage[100] ^= 1;
    host_storage_put(card, "/ext/update/pkg/stage.bin", stage);
    EXPECT_EQ(load(), UpdateConfigValidationStageIntegrityError);
    EXPECT_TRUE(logged("[E][Updater] Stage /ext/update/pkg/stage.bin CRC mismatch: expected "));
}

TEST_F(Update, ManifestSizeLimitAndUnreadableManifests) {
    std::string base = "{\"version\": 2";
    // The base is 13 characters and the brace is one more, so 10226 spaces bring the text to
    // exactly 10240 bytes. Version 2 acts as a marker: a version mismatch proves that the manifest
    // was read and parsed, whereas a size or syntax problem gives ManifestInvalid.
    std::string exact = base + std::string(10240 - base.size() - 1, ' ') + "}";
    ASSERT_EQ(exact.size(), 10240u);
    host_storage_put(card, "/ext/m.json", exact);
    EXPECT_EQ(load("/ext/m.json"), UpdateConfigValidationOutdatedManifestVersion);
    host_storage_put(card, "/ext/m.json", exact + " ");
    EXPECT_EQ(load("/ext/m.json"), UpdateConfigValidationManifestInvalid);
    EXPECT_TRUE(logged("[E][Updater] Failed to read manifest '/ext/m.json'"));
    host_storage_put(card, "/ext/m.json", std::string());
    EXPECT_EQ(load("/ext/m.json"), UpdateConfigValidationManifestInvalid);
    host_storage_put(card, "/ext/m.json", std::string("{not json"));
    EXPECT_EQ(load("/ext/m.json"), UpdateConfigValidationManifestInvalid);
    // An array is valid JSON and parses to defaults, so the failure comes later, when version 0 is
    // compared with the expected 1.
    host_storage_put(card, "/ext/m.json", std::string("[]"));
    EXPECT_EQ(load("/ext/m.json"), UpdateConfigValidationOutdatedManifestVersion);
    EXPECT_EQ(load("/ext/missing.json"), UpdateConfigValidationManifestPathInvalid);
    EXPECT_TRUE(logged("[E][Updater] Failed to open manifest '/ext/missing.json'"));
}
