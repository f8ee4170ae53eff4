// t36-pack: builds update packages (DfuSe firmware, resource archive with
// its Manifest, updater stage, JSON manifest, pointer and session files)
// and explains existing ones with the updater's own checks.
#include <cjson/cJSON.h>
#include <heatshrink/heatshrink_decoder.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toka/core/record.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/tar/tar_archive.h>
#include <toolbox/update_lib/dfu_file.h>
#include <toolbox/update_lib/resource_manifest.h>
#include <toolbox/update_lib/update_config.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_hal.h>
#include <toolbox_host/host_storage.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "pack_formats.h"
#include "resource_archive.h"
#include "tool_cli.h"

using namespace t36pack;
namespace fs = std::filesystem;

namespace {

// Goes to stdout with exit status 0 for --help, and to stderr with the input-error status when no
// arguments are left to act on.
const char* kUsage = R"(usage:
  t36-pack --out DIR --target N --stage FILE [payloads] [options]
  t36-pack inspect PACKAGE_DIR | update.json | FILE.dfu | ARCHIVE | Manifest [--target N]

Builds an update package directory DIR:
  update.json        manifest (format version 1, relative paths, stage CRC-32)
  updater_stage.bin  the updater stage file (--stage)
  firmware.dfu       DfuSe file (vendor 0x0483, product 0xDF11, device 0xFFFF)
  wifi_app.rps       SiWx917 application image (--wifi-app)
  wifi_nwp.rps       SiWx917 network-processor image (--wifi-nwp)
  resources.tar[.hs|.gz]  the resources folder with its Manifest (--resources)
  .sys_update.txt    pointer file: the manifest's path on the card (no line break)
  .update_session.json  session file with the four payload switches

payloads:
  --firmware FILE          raw binary at 0x08000000 (--firmware-address), or a
                           DfuSe file from another packer (repaired if needed)
  --element ADDR:FILE      one element of the firmware image (repeatable)
  --wifi-app FILE, --wifi-nwp FILE, --resources DIR
options:
  --target N               hardware target, 0..255 (required)
  --compress none|heatshrink|gzip   resource archive container (default none)
  --window N --lookahead N heatshrink parameters (default 11, 4)
  --name TEXT              update_name in the manifest
  --card-dir PATH          package folder on the card (default /ext/update/<DIR name>)
  --timestamp N            resource Manifest timestamp (default: SOURCE_DATE_EPOCH or now)
  --skip-firmware, --skip-wifi-app, --skip-wifi-nwp, --skip-resources
                           switch a payload off in the session file
  --into IMAGE             also write the package, pointer and session files onto
                           a card image made by t36-card (needs t36-card beside it)
  --progress               a progress bar while the resources are packed (shown
                           anyway on a terminal)
  --help, --version

Every argument is checked before anything is written. The package is built
in a temporary folder beside DIR and renamed into place when it is complete;
an existing DIR must hold a package (only the files listed above) and is
replaced whole. Resources are packed as a stream, in memory that does not
grow with the folder. Symbolic links inside the resources folder are packed
under their own names; links leading out of it, looping or pointing nowhere
are refused. inspect recognises a file by its content. Options also take the
form --option=value.
Exit status: 0 done, 1 usage or input error, 2 rejected by a check (inspect:
the updater would refuse it).
)";

// An error that ends the run; what was written so far is taken back on the
// way out (see TempFolder).
struct PackError {
    // Text without the program's name or a line break; main adds both when it prints the message.
    std::string message;
};

// Throws rather than exits, so that destructors on the way up to main still run; build relies on
// this to have its temporary folder removed. Code after a call may assume the checked condition
// holds, because control does not come back.
[[noreturn]] void die(const std::string& message) { throw PackError{message}; }

// Loads the whole file into memory. Only the opening is checked, so an empty file gives an empty
// buffer and no error.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or cuts an existing one to nothing first. The stream remembers a failed open as
// well as a failed write, so the single test after the write covers both.
void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + path.string());
}

// Writes the characters as they are and adds no line break. The pointer file depends on this, and
// callers that want a final line break append it themselves.
void write_file(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// Base 0 lets the prefix choose the notation: "0x10" gives 16, "16" gives 16 and "010" gives 8.
// Callers pass a max of at most 0xFFFFFFFF, so the range check also makes the narrowing at the end
// lossless.
uint32_t parse_number(const std::string& text, const std::string& what, uint64_t max) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Empty text needs its own test because strtoull would stop at the terminator and look
    // successful. A leading minus is refused because strtoull accepts it and wraps the value
    // round. errno catches numbers too large for 64 bits, and the test on end catches trailing
    // characters such as "12k".
    if (text.empty() || *end != '\0' || errno != 0 || v > max || text[0] == '-') {
        die("invalid " + what + ": '" + text + "' (0.." + std::to_string(max) + ")");
    }
    return static_cast<uint32_t>(v);
}

// ---------------------------------------------------------------- build

struct BuildOptions {
    std::string out;
    // Left unset until --target is given, so that a target of 0 can be told apart from a missing
    // option.
    std::optional<uint32_t> target;
    // An empty string means the option was not given. For stage that is an error, for name and
    // card_dir a default is worked out in build, and for the others the step is left out.
    std::string stage, firmware, wifi_app, wifi_nwp, resources, name, card_dir, into;
    uint32_t firmware_address = 0x08000000;
    // Address and file path of each --element, in command-line order; the files are not read until
    // firmware_dfu runs.
    std::vector<std::pair<uint32_t, std::string>> elements;
    std::string compress = "none";
    uint32_t window = 11, lookahead = 4;
    std::optional<uint64_t> timestamp;
    // Switches written to the session file only. Turning one off does not keep the payload out of
    // the package, and they stay true for payloads that were never given.
    bool do_fw = true, do_app = true, do_nwp = true, do_res = true;
};

// Produces the bytes of firmware.dfu in one of two ways. Input that is already DfuSe is parsed and
// written out again from its targets, which normalises its layout; raw input becomes elements of
// one new target. The result is built in memory, so a refused input is reported before build
// creates its folder.
Bytes firmware_dfu(const BuildOptions& o) {
    std::vector<DfuElement> elements;
    if (!o.firmware.empty()) {
        Bytes input = read_file(o.firmware);
        // The content decides, not the file name, so a raw binary called x.dfu is still wrapped as
        // one element at firmware_address.
        if (is_dfuse(input)) {
            DfuParse p = dfuse_parse(input);
            if (!p.ok) die(o.firmware + ": " + p.error);
            if (!p.unrepairable.empty()) die(o.firmware + ": cannot be used: " + p.unrepairable[0]);
            // A mismatch has to stop the run here: dfuse_write produces a new file from the parsed
            // targets, and damaged data would otherwise be carried into a fresh package.
            if (!p.crc_ok) die(o.firmware + ": suffix CRC does not match the file (damaged?)");
            // Differences that can be repaired do not stop the run. Each is reported on stderr so
            // that the user knows the packaged file will not be byte for byte the one supplied.
            for (const std::string& d : p.differences) {
                std::cerr << "t36-pack: " << o.firmware << ": rewriting: " << d << "\n";
            }
            return dfuse_write(p.targets);
        }
        elements.push_back({o.firmware_address, input});
    }
    for (auto& [address, path] : o.elements) elements.push_back({address, read_file(path)});
    for (const DfuElement& e : elements) {
        char b[64];
        snprintf(b, sizeof(b), "0x%08X", e.address);
        // 8192 is the 8 KiB page size, so 0x08002000 passes and 0x08001000 is refused.
        if (e.address % 8192 != 0)
            die(std::string("element at ") + b + " is not on an 8 KiB page boundary");
        // The sum is made in 64 bits because an address near the top of the 32-bit range plus the
        // size would wrap and appear to fit. The end is exclusive: 0x2000 bytes at 0x083FE000 end
        // exactly at 0x08400000 and pass, while one byte more is refused.
        if (e.address < 0x08000000u || uint64_t{e.address} + e.data.size() > 0x08400000u) {
            die(std::string("element at ") + b + " does not fit the 4 MiB flash");
        }
    }
    DfuTarget target;
    target.name = "T36 internal flash";
    target.elements = elements;
    return dfuse_write({target});
}

// Runs the card tool that sits beside this program, without a shell, so no
// path can change what is run; dies with its message when it fails.
void run_card_tool(const std::vector<std::string>& args) {
    // The link /proc/self/exe names the running program itself, so the tool is found beside it
    // whatever the current folder or PATH is.
    fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "t36-card";
    if (!fs::exists(tool)) die("--into needs t36-card beside t36-pack (" + tool.string() + ")");
    std::vector<char*> argv;
    std::string program = tool.string();
    argv.push_back(program.data());
    // execv wants pointers to writable characters, while args is const. This copy owns the strings
    // that argv points into, so it must stay alive and unchanged until the child has been started.
    // The closing null pointer marks the end of the list.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("cannot start t36-card");
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit leaves without flushing the stdio buffers or
        // running the exit handlers inherited from the parent, which would otherwise happen twice.
        // The parent sees status 127 and reports a failure.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit status, so that case is tested first and counts as a
    // failure too. The message names the subcommand, args.front(), so args must not be empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die("t36-card " + args.front() + " failed while writing onto the card");
    }
}

// Puts the package folder at `card_dir`, and the pointer and session files
// at the root of /ext, on a card image made by t36-card.
void copy_onto_card(const std::string& image, const fs::path& out, const std::string& card_dir) {
    // The folder has to exist before the files are put into it; the image and the path on the card
    // are joined with a colon to form the tool's destination argument.
    run_card_tool({"mkdir", "-p", image + ":" + card_dir});
    std::vector<std::string> put = {"put"};
    for (const auto& entry : fs::directory_iterator(out)) {
        std::string name = entry.path().filename().string();
        // These two belong at the root of /ext and not in the package folder, so they are left out
        // here and sent by the last call.
        if (name == ".sys_update.txt" || name == ".update_session.json") continue;
        put.push_back(entry.path().string());
    }
    put.push_back(image + ":" + card_dir);
    run_card_tool(put);
    run_card_tool({"put", (out / ".sys_update.txt").string(),
                   (out / ".update_session.json").string(), image + ":/ext"});
    std::cout << "package, pointer and session files written onto " << image << "\n";
}

// Names a package folder holds; a folder with anything else is not replaced.
bool package_file_name(const std::string& name) {
    static const char* const kNames[] = {
        "update.json",     "updater_stage.bin",   "firmware.dfu",     "wifi_app.rps",
        "wifi_nwp.rps",    "resources.tar",       "resources.tar.hs", "resources.tar.gz",
        ".sys_update.txt", ".update_session.json"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

void need_readable_file(const std::string& path, const std::string& what) {
    std::error_code ec;
    // Tested apart from opening because on Linux a folder can be opened as a stream and fails only
    // when it is read. The error_code overload makes a missing path come back as false instead of
    // an exception.
    if (!fs::is_regular_file(path, ec)) die("cannot read " + what + " " + path + ": not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + what + " " + path);
}

// The folder the package is built in, beside its final place; removed with
// everything in it unless the package was moved into place.
class TempFolder {
  public:
    explicit TempFolder(const fs::path& out) {
        // The temporary folder shares the parent of the final place, which keeps both on one file
        // system in the usual case, so that commit can move it with a rename. For out "build/pkg"
        // the pattern becomes build/.pkg.t36-pack-XXXXXX below the current folder.
        fs::path parent = fs::absolute(out).lexically_normal().parent_path();
        std::string pattern =
            (parent / ("." + out.filename().string() + ".t36-pack-XXXXXX")).string();
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            die("cannot create a folder beside " + out.string() + ": " + std::strerror(errno));
        }
        path_ = name.data();
        // mkdtemp makes the folder private; the package gets the usual mode.
        const mode_t mask = umask(0);
        // umask can only be read by setting it, so the old value is put back at once.
        umask(mask);
        // With a mask of 022 the folder gets mode 0755.
        chmod(path_.c_str(), 0777 & ~mask);
    }
    // An empty path_ means commit has moved the folder away and nothing is left to remove. The
    // error_code overload keeps a failed removal from throwing, which during the unwinding from a
    // PackError would end the program.
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Puts the finished package at `out`, replacing an earlier package whole.
    void commit(const fs::path& out) {
        std::error_code ec;
        fs::path old;
        if (fs::exists(out, ec)) {
            // The += on a path appends text without a separator, so the earlier package is set
            // aside next to the temporary folder as .pkg.t36-pack-ab12CD.old, not inside it.
            old = path_;
            old += ".old";
            fs::rename(out, old, ec);
            if (ec) die("cannot replace " + out.string() + ": " + ec.message());
        }
        // The earlier package is already out of the way, because a rename cannot land on a folder
        // that has content. If this step fails, the earlier package is moved back before the error
        // is raised.
        fs::rename(path_, out, ec);
        if (ec) {
            if (!old.empty()) fs::rename(old, out);
            die("cannot move the package to " + out.string() + ": " + ec.message());
        }
        // Disarms the destructor. It comes before the earlier package is deleted, and a failure of
        // that deletion is ignored because the new package is already in place.
        path_.clear();
        if (!old.empty()) fs::remove_all(old, ec);
    }

  private:
    fs::path path_;
};

// Progress of the resource packing on stderr, in steps of a percent.
struct PackProgress {
    // Set when stderr is a terminal or --progress was given; otherwise show and end print nothing.
    bool enabled = false;
    uint64_t total = 0;
    // Percentage drawn last, or -1 before the first drawing, so that 0 % is drawn too and end can
    // tell whether there is a line to finish.
    int last = -1;
    void show(uint64_t done) {
        // A total of 0, as with a folder of empty files, would make the division below fail.
        if (!enabled || total == 0) return;
        const int percent = static_cast<int>(done * 100 / total);
        // Redraws only when the whole percentage changes, which bounds the output to about a
        // hundred lines of bar however often the writer reports.
        if (percent == last) return;
        last = percent;
        const int width = 30, fill = percent * width / 100;
        // The two precision arguments cut the constant strings to length: at 50 % fill is 15,
        // which gives 15 hash marks and 15 dots. The carriage return draws over the previous bar,
        // so no line break is written until end.
        std::fprintf(stderr, "\rpacking resources [%.*s%.*s] %3d%% %.1f / %.1f MiB", fill,
                     "##############################", width - fill,
                     "..............................", percent, done / 1048576.0,
                     total / 1048576.0);
        std::fflush(stderr);
    }
    void end() {
        if (enabled && last >= 0) std::fputs("\n", stderr);
    }
};

// Chains three stages so that the archive is never held whole: the tar writer hands its blocks to
// the archive stream, which packs them as o.compress asks and passes the result to the sink, which
// appends to the file. Items and manifest must come from the same resource_plan call.
void write_resources(const BuildOptions& o, const std::vector<ResourceItem>& items,
                     const std::string& manifest, const fs::path& file, bool show_progress) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) die("cannot write " + file.string() + ": " + std::strerror(errno));
    auto sink = [out](const uint8_t* data, size_t size) {
        // A short write, for example on a full disk, returns false and stops the stages above it.
        return std::fwrite(data, 1, size, out) == size;
    };
    ArchiveStream::Kind kind = o.compress == "gzip"         ? ArchiveStream::Kind::Gzip
                               : o.compress == "heatshrink" ? ArchiveStream::Kind::Heatshrink
                                                            : ArchiveStream::Kind::Plain;
    ArchiveStream stream(kind, static_cast<uint8_t>(o.window), static_cast<uint8_t>(o.lookahead),
                         sink);
    TarWriter tar([&stream](const uint8_t* data, size_t size) { return stream.write(data, size); });
    PackProgress progress;
    progress.enabled = show_progress;
    for (const ResourceItem& item : items) progress.total += item.size;
    std::string error;
    // finish runs only after the tar data was written without error, and its own result counts,
    // since a compressor may still hold output at that point.
    const bool ok =
        resource_archive_write(
            items, manifest, &tar, [&](uint64_t done) { progress.show(done); }, &error) &&
        stream.finish();
    progress.end();
    // The file is closed on the failure path too. The result matters because buffered data may
    // reach the disk only now, so a full disk can first show up here.
    const bool closed = std::fclose(out) == 0;
    // The archive writer's own message is preferred; a failure in finish leaves it empty, and then
    // the file is named instead.
    if (!ok) die(error.empty() ? "cannot write " + file.string() : error);
    if (!closed) die("cannot write " + file.string() + ": " + std::strerror(errno));
}

// Runs in three stages. Arguments and inputs are checked and the firmware and resource plan are
// worked out first, then the files are written to a TempFolder, and last the folder is moved into
// place. A die before the commit leaves an earlier package as it was.
int build(const BuildOptions& o, bool show_progress) {
    // Every argument and input is checked before anything is written.
    if (o.out.empty()) die("--out DIR is required (see --help)");
    if (!o.target) die("--target N is required (0..255)");
    if (o.stage.empty()) die("--stage FILE is required");
    if (o.compress != "none" && o.compress != "heatshrink" && o.compress != "gzip") {
        die("--compress must be none, heatshrink or gzip");
    }
    // Window and lookahead matter for heatshrink alone and are ignored otherwise. parse_number has
    // already held them to 15 and 14, so the casts lose nothing. With the default window of 11,
    // the lookahead may be 3 to 10.
    if (o.compress == "heatshrink" && !heatshrink_params_valid(static_cast<uint8_t>(o.window),
                                                               static_cast<uint8_t>(o.lookahead))) {
        die("heatshrink window must be 4..15 and lookahead 3..window-1 (got " +
            std::to_string(o.window) + ", " + std::to_string(o.lookahead) + ")");
    }
    need_readable_file(o.stage, "stage file");
    if (!o.firmware.empty()) need_readable_file(o.firmware, "firmware");
    for (auto& element : o.elements) need_readable_file(element.second, "element");
    if (!o.wifi_app.empty()) need_readable_file(o.wifi_app, "SiWx917 application");
    if (!o.wifi_nwp.empty()) need_readable_file(o.wifi_nwp, "SiWx917 network processor image");
    if (!o.into.empty() && !fs::is_regular_file(o.into)) {
        die("card image " + o.into + " does not exist (make one with t36-card create)");
    }
    fs::path out = o.out;
    std::error_code ec;
    if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) die(out.string() + " exists and is not a folder");
        for (const auto& entry : fs::directory_iterator(out, ec)) {
            // An entry must have a known name and also be a file, so a subfolder called
            // update.json is refused as well. This guards unrelated data, since commit deletes the
            // earlier folder whole.
            if (!package_file_name(entry.path().filename().string()) ||
                !entry.is_regular_file(ec)) {
                die(out.string() + " holds " + entry.path().filename().string() +
                    ", which is not part of a package; give a new or empty folder");
            }
        }
    }
    // The path is made absolute and normalised first, so that --out ../pkg still gives the plain
    // folder name and the card path /ext/update/pkg.
    std::string card_dir =
        o.card_dir.empty()
            ? "/ext/update/" + fs::absolute(out).lexically_normal().filename().string()
            : o.card_dir;
    if (card_dir.compare(0, 5, "/ext/") != 0) die("--card-dir must be below /ext/");
    while (card_dir.size() > 1 && card_dir.back() == '/') card_dir.pop_back();
    std::string pointer = card_dir + "/update.json";
    // Measured on the complete path, with /update.json included, because that is the text stored
    // in the pointer file.
    if (pointer.size() > 255) die("the manifest path on the card exceeds 255 bytes: " + pointer);

    Bytes dfu;
    if (!o.firmware.empty() || !o.elements.empty()) dfu = firmware_dfu(o);
    std::vector<ResourceItem> items;
    std::string resource_manifest;
    if (!o.resources.empty()) {
        // An explicit --timestamp wins, then SOURCE_DATE_EPOCH, then the clock. Fixing one of the
        // first two keeps the time in the resource Manifest the same from run to run.
        uint64_t timestamp = o.timestamp ? *o.timestamp
                             : std::getenv("SOURCE_DATE_EPOCH")
                                 ? std::strtoull(std::getenv("SOURCE_DATE_EPOCH"), nullptr, 10)
                                 : static_cast<uint64_t>(std::time(nullptr));
        std::string error;
        // Plans the archive before the temporary folder exists, so an unusable resources folder is
        // reported without anything written. The plan fills both the item list and the Manifest
        // text that write_resources uses later.
        if (!resource_plan(o.resources, timestamp, &items, &resource_manifest, &error)) die(error);
    }

    // From here to the commit, leaving this function by an exception removes the folder and what
    // was written into it.
    TempFolder temp(out);
    const fs::path& dir = temp.path();
    cJSON* manifest = cJSON_CreateObject();
    cJSON_AddNumberToObject(manifest, "version", 1);
    cJSON_AddNumberToObject(manifest, "target", *o.target);
    cJSON_AddStringToObject(manifest, "update_name",
                            o.name.empty() ? out.filename().c_str() : o.name.c_str());

    // The file is read once, and the same bytes are both written and summed, so the CRC in the
    // manifest matches the packaged stage even if the source changes meanwhile.
    Bytes stage = read_file(o.stage);
    write_file(dir / "updater_stage.bin", stage);
    cJSON_AddStringToObject(manifest, "updater_stage", "updater_stage.bin");
    cJSON_AddNumberToObject(manifest, "updater_stage_crc32",
                            crc32_calc_buffer(0, stage.data(), stage.size()));

    // Payload keys are added only for files the package holds; inspect_package shows an empty path
    // as "none".
    if (!dfu.empty()) {
        write_file(dir / "firmware.dfu", dfu);
        cJSON_AddStringToObject(manifest, "updater_dfu", "firmware.dfu");
    }
    if (!o.wifi_app.empty()) {
        write_file(dir / "wifi_app.rps", read_file(o.wifi_app));
        cJSON_AddStringToObject(manifest, "updater_sil_fw", "wifi_app.rps");
    }
    if (!o.wifi_nwp.empty()) {
        write_file(dir / "wifi_nwp.rps", read_file(o.wifi_nwp));
        cJSON_AddStringToObject(manifest, "updater_sil_radio_fw", "wifi_nwp.rps");
    }
    if (!o.resources.empty()) {
        // The suffix follows the container, for example resources.tar.hs. Each of these names must
        // also be known to package_file_name.
        std::string name = "resources.tar";
        if (o.compress == "gzip") name += ".gz";
        if (o.compress == "heatshrink") name += ".hs";
        write_resources(o, items, resource_manifest, dir / name, show_progress);
        cJSON_AddStringToObject(manifest, "updater_resources", name.c_str());
    }
    // cJSON_Print returns a buffer of its own that the caller has to release, separately from the
    // tree; the text is copied into the file before that.
    char* json = cJSON_Print(manifest);
    write_file(dir / "update.json", std::string(json) + "\n");
    cJSON_free(json);
    cJSON_Delete(manifest);
    // Holds the path on the card, not the local one, and has no line break at the end.
    write_file(dir / ".sys_update.txt", pointer);

    cJSON* session = cJSON_CreateObject();
    cJSON_AddBoolToObject(session, "do_update_u5_firmware", o.do_fw);
    cJSON_AddBoolToObject(session, "do_update_917_firmware", o.do_app);
    cJSON_AddBoolToObject(session, "do_update_917_radio_stack", o.do_nwp);
    cJSON_AddBoolToObject(session, "do_update_resources", o.do_res);
    char* stext = cJSON_Print(session);
    write_file(dir / ".update_session.json", std::string(stext) + "\n");
    cJSON_free(stext);
    cJSON_Delete(session);

    // Comes after the last file is written, so that an incomplete package never appears under the
    // final name.
    temp.commit(out);
    std::cout << "package written to " << out.string() << " (card path " << pointer << ")\n";
    // Uses the finished folder, so it has to follow the commit. If the card tool fails, the run
    // ends with an error but the package in DIR stays.
    if (!o.into.empty()) copy_onto_card(o.into, out, card_dir);
    return 0;
}

// ---------------------------------------------------------------- inspect

struct Inspector {
    // Borrowed from inspect, which allocates and frees it.
    Storage* card = nullptr;
    // Decides both the closing verdict and the exit status, so a finding that is only printed and
    // not counted does not make the file rejected.
    int problems = 0;
    // The files are inspected on an in-memory card; messages name them by
    // their local paths.
    std::string card_dir, local_dir;

    // Turns a card path back into a local one: with card_dir /ext/update/pkg and local_dir
    // out/pkg, /ext/update/pkg/firmware.dfu is shown as out/pkg/firmware.dfu. The slash belongs to
    // the comparison so that /ext/update/pkg2 does not match. Other paths are returned unchanged.
    std::string shown(const std::string& card_path) const {
        if (card_path.compare(0, card_dir.size() + 1, card_dir + "/") == 0) {
            return (fs::path(local_dir) / card_path.substr(card_dir.size() + 1)).string();
        }
        return card_path;
    }

    void reject(const std::string& why) {
        std::cout << "  REJECTED: " << why << "\n";
        problems++;
    }

    // Looks at the file twice. dfuse_parse works on data and only explains the layout, while the
    // verdict comes from the updater library reading card_path from the in-memory card. The caller
    // must therefore have stored the same bytes there.
    void inspect_dfu(const std::string& card_path, const Bytes& data) {
        std::cout << "DFU file " << shown(card_path) << " (" << data.size() << " bytes)\n";
        DfuParse p = dfuse_parse(data);
        if (!p.error.empty()) std::cout << "  layout: " << p.error << "\n";
        for (auto& t : p.targets) {
            std::cout << "  target alt " << int(t.alternate) << " '" << t.name
                      << "': " << t.elements.size() << " element(s)\n";
            for (auto& e : t.elements) {
                char b[80];
                snprintf(b, sizeof(b), "    element 0x%08X, %zu bytes", e.address, e.data.size());
                std::cout << b << "\n";
            }
        }
        // These two lists are information only. They add no problem by themselves; the checks
        // below decide.
        for (auto& d : p.differences) std::cout << "  differs: " << d << "\n";
        for (auto& d : p.unrepairable) std::cout << "  cannot be repaired: " << d << "\n";
        File* f = storage_file_alloc(card);
        if (!storage_file_open(f, card_path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
            reject("cannot open " + shown(card_path));
            storage_file_free(f);
            return;
        }
        if (!dfu_file_validate_crc(f, nullptr, nullptr)) reject("suffix CRC check fails");
        uint8_t targets = dfu_file_validate_headers(f, &qrv_dfu_params);
        // The header check returns the number of targets, which the walk needs, so 0 stands for
        // failure and the walk is skipped.
        if (targets == 0) {
            reject("header check fails (see the differences above)");
        } else {
            DfuUpdateTask task{};
            // Static because the callback below has no captures and cannot reach an ordinary local
            // variable. It is reset before each walk so that counts do not add up between calls.
            static size_t pages;
            pages = 0;
            // Stands in for the flash writer: it counts the block, ignores its data and reports
            // success, so the walk goes through the whole file without programming anything.
            task.task_cb = [](uint16_t, const uint8_t*, uint16_t) { return ++pages > 0; };
            task.address_cb = [](uint32_t a) { return a >= 0x08000000u && a <= 0x08400000u; };
            if (!dfu_file_process_targets(&task, f, targets)) {
                reject("element walk fails (unaligned element, or data past the image)");
            } else {
                std::cout << "  walk: " << pages << " page block(s) would be programmed\n";
            }
        }
        storage_file_free(f);
    }

    void inspect_archive(const std::string& card_path) {
        std::cout << "archive " << shown(card_path) << "\n";
        TarArchive* a = tar_archive_alloc(card);
        // The automatic mode lets the library find the container itself; the mode is asked for
        // afterwards only to print it.
        if (!tar_archive_open(a, card_path.c_str(), TarOpenModeReadAuto)) {
            reject("archive cannot be opened");
            tar_archive_free(a);
            return;
        }
        const char* mode = "plain tar";
        if (tar_archive_get_mode(a) == TarOpenModeReadGzip) mode = "gzip";
        if (tar_archive_get_mode(a) == TarOpenModeReadHeatshrink) mode = "heatshrink";
        std::cout << "  container: " << mode << "\n";
        // Static for the same reason as the page counter in inspect_dfu: the listing callback has
        // no captures.
        static int unsafe;
        static size_t count;
        unsafe = 0;
        count = 0;
        bool ok = tar_archive_list(
            a,
            [](const char* name, char type, uint64_t size, void*) {
                count++;
                // An offending entry is marked and counted, but the callback still returns true,
                // so the listing goes on and shows the rest of the archive.
                bool bad = tar_archive_name_has_parent_ref(name);
                if (bad) unsafe++;
                std::cout << "    "
                          << (type == '5'                ? "dir "
                              : type == '0' || type == 0 ? "file"
                                                         : "other")
                          << " " << size << " " << name << (bad ? "   <- has '..': refused" : "")
                          << "\n";
                return true;
            },
            nullptr);
        if (!ok) reject("archive walk fails (truncated or damaged)");
        // Adds one problem however many entries are affected; the number appears in the message.
        if (unsafe) reject(std::to_string(unsafe) + " entr(y/ies) with '..' would end the unpack");
        std::cout << "  " << count << " entries\n";
        tar_archive_free(a);
    }

    void inspect_manifest(const std::string& card_path) {
        std::cout << "resource manifest " << shown(card_path) << "\n";
        ResourceManifestReader* r = resource_manifest_reader_alloc(card);
        if (!resource_manifest_reader_open(r, card_path.c_str())) {
            reject("cannot be opened");
        } else {
            size_t n = 0;
            // The reader hands out one entry at a time and ends the loop with a null pointer. An
            // empty manifest is therefore listed with 0 entries and is not rejected.
            while (ResourceManifestEntry* e = resource_manifest_reader_next(r)) {
                // Indexed directly by the entry type, so the order must follow the library's
                // enumeration and a new type needs a name here.
                static const char* kinds[] = {"?", "version", "timestamp", "dir", "file"};
                std::cout << "    " << kinds[e->type] << " " << toka_string_get_cstr(e->name);
                if (e->type == ResourceManifestEntryTypeFile) {
                    std::cout << " (" << e->size << " bytes, md5 " << hex(e->hash, 16) << ")";
                }
                if ((e->type == ResourceManifestEntryTypeFile ||
                     e->type == ResourceManifestEntryTypeDirectory) &&
                    !resource_manifest_path_is_safe(toka_string_get_cstr(e->name))) {
                    std::cout << "   <- unsafe path: never removed";
                    // Counted by hand instead of through reject, because the note belongs at the
                    // end of the entry's own line. Each such path adds one problem.
                    problems++;
                }
                std::cout << "\n";
                n++;
            }
            std::cout << "  " << n << " entries\n";
        }
        resource_manifest_reader_free(r);
    }

    void inspect_package(const std::string& card_manifest, std::optional<uint32_t> target) {
        UpdateConfig* c = update_config_alloc();
        // Without --target the device is taken to match the package.
        if (!target) {
            // A first reading of the manifest, only to learn its target. It has to happen before
            // update_config_load, which runs with the hardware target set here.
            UpdateManifest* probe = updater_manifest_alloc();
            File* f = storage_file_alloc(card);
            if (storage_file_open(f, card_manifest.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
                updater_manifest_init_from_file(probe, f);
            }
            storage_file_free(f);
            host_hal_set_hw_target(probe->target);
            updater_manifest_free(probe);
        } else {
            host_hal_set_hw_target(static_cast<uint8_t>(*target));
        }
        // The manifest is printed below even when this check fails, so that the user can see what
        // was refused.
        UpdateConfigValidation v = update_config_load(c, card_manifest.c_str());
        const UpdateManifest* m = update_config_get_manifest(c);
        std::cout << "package manifest " << shown(card_manifest) << "\n";
        std::cout << "  version " << m->version << ", target " << int(m->target) << ", name '"
                  << toka_string_get_cstr(m->update_name) << "'\n";
        if (v != UpdateConfigValidationOK) {
            reject(std::string("configuration check: ") + update_config_validation_name(v) +
                   " (code " + std::to_string(v) + ")");
        } else {
            std::cout << "  configuration check: OK\n";
        }
        struct {
            const char* what;
            const TokaString* path;
        } payloads[] = {{"firmware", m->updater_dfu},
                        {"SiWx917 application", m->updater_sil_fw},
                        {"SiWx917 network processor", m->updater_sil_radio_fw},
                        {"resources", m->updater_resources}};
        // A payload that is absent is fine, one that is named but missing is a problem. Firmware
        // and resources are then examined in depth, while the two SiWx917 images are only checked
        // for existence.
        for (auto& p : payloads) {
            std::string path = toka_string_get_cstr(p.path);
            if (path.empty()) {
                std::cout << "  " << p.what << ": none\n";
                continue;
            }
            if (!storage_file_exists(card, path.c_str())) {
                reject(std::string(p.what) + " file missing: " + shown(path));
                continue;
            }
            std::cout << "  " << p.what << ": " << shown(path) << "\n";
            // Compares pointers, not text: it asks which manifest field this row came from, so two
            // payloads with equal paths are still told apart.
            if (p.path == m->updater_dfu) {
                Bytes data;
                std::vector<uint8_t> raw;
                host_storage_get(card, path, &raw);
                inspect_dfu(path, raw);
            } else if (p.path == m->updater_resources) {
                inspect_archive(path);
            }
        }
        update_config_free(c);
    }
};

// What a file holds, judged by its content.
enum class Kind { Package, Dfu, Archive, ResourceManifest, Unknown };

// Tries the binary formats by their signatures first and parses as text only what is left. A JSON
// object of whatever content counts as a package manifest; whether it is a valid one is left to
// inspect_package.
Kind kind_of(const Bytes& data) {
    if (is_dfuse(data)) return Kind::Dfu;
    // A tar header fills 512 bytes and carries "ustar" at offset 257. The size is tested first so
    // that the comparison stays inside the data.
    const bool tarball = data.size() >= 512 && memcmp(&data[257], "ustar", 5) == 0;
    // 18 bytes are the 10-byte gzip header plus the 8-byte trailer, the least a gzip file can
    // have; the third byte, 8, is the deflate method.
    const bool gzip = data.size() >= 18 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 8;
    const bool heatshrink = data.size() >= 7 && memcmp(data.data(), "HSDS", 4) == 0;
    if (tarball || gzip || heatshrink) return Kind::Archive;
    std::string text(data.begin(), data.end());
    // A zero byte rules out text. It would also cut the string short for cJSON_Parse, which could
    // then accept the beginning of a binary file as JSON.
    if (text.find('\0') == std::string::npos) {
        cJSON* json = cJSON_Parse(text.c_str());
        const bool object = json != nullptr && cJSON_IsObject(json);
        // Must come after the type has been read from the tree; it accepts the null pointer left
        // by a failed parse.
        cJSON_Delete(json);
        if (object) return Kind::Package;
        // A resource manifest starts with its version line.
        if (text.compare(0, 2, "V:") == 0) return Kind::ResourceManifest;
    }
    return Kind::Unknown;
}

int inspect(const std::string& path, std::optional<uint32_t> target) {
    std::error_code ec;
    fs::path p = path;
    // A folder is a package: its update.json is checked as the updater does,
    // whatever it holds.
    const bool folder = fs::is_directory(p, ec);
    // From here a folder and the path of its update.json are handled alike, except that for a
    // folder the content does not choose the kind.
    if (folder) p /= "update.json";
    if (!fs::is_regular_file(p, ec)) die("not found: " + p.string());
    Bytes data = read_file(p.string());
    const Kind kind = folder ? Kind::Package : kind_of(data);
    if (kind == Kind::Unknown) {
        die(p.string() +
            ": not recognised (neither a package manifest, a DFU file, an archive nor a "
            "resource manifest)");
    }

    Storage* card = host_storage_alloc();
    // Registers the in-memory card under the name "storage", so that library code which looks
    // storage up by record works on it.
    toka_record_create("storage", card);
    // Static because the log callback below has no captures and reads the two folder names from
    // here. It is set anew on each call, and the names are filled in before any check runs.
    static Inspector in;
    in = Inspector{card};
    // The updater's messages name the in-memory card's paths; they are shown
    // as the local files.
    host_core_set_log_sink([](TokaLogLevel level, const char* tag, const char* message) {
        // Levels grow with detail, so this keeps errors and warnings and drops the rest.
        if (level > TokaLogLevelWarn) return;
        std::string text = message;
        const std::string from = in.card_dir + "/";
        const std::string to = in.local_dir.empty() ? "" : in.local_dir + "/";
        // The search goes on after the inserted text. Otherwise a local path that itself contains
        // the card path would be found again and replaced without end.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
        std::cout << "  log: [" << tag << "] " << text << "\n";
    });
    std::string name = p.filename().string();
    fs::path local_dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    // For "inspect out/pkg" the card folder is /ext/update/pkg and the manifest is
    // /ext/update/pkg/update.json. Making the path absolute gives a name even when a bare file
    // name was passed.
    in.card_dir = "/ext/update/" + fs::absolute(local_dir).lexically_normal().filename().string();
    // Stays empty for a bare file name, so that messages show "x.dfu" and not "./x.dfu".
    in.local_dir = p.parent_path().string();
    const std::string card_path = in.card_dir + "/" + name;
    switch (kind) {
        case Kind::Package:
            // A package needs the whole folder on the card, because its manifest refers to the
            // files beside it. The other kinds stand alone and are stored as a single file.
            if (!host_storage_import(card, local_dir.string(), in.card_dir)) {
                die("cannot read " + local_dir.string());
            }
            in.inspect_package(card_path, target);
            break;
        case Kind::Dfu:
            host_storage_put(card, card_path, data);
            in.inspect_dfu(card_path, data);
            break;
        case Kind::Archive:
            host_storage_put(card, card_path, data);
            in.inspect_archive(card_path);
            break;
        case Kind::ResourceManifest:
            host_storage_put(card, card_path, data);
            in.inspect_manifest(card_path);
            break;
        case Kind::Unknown:
            break;
    }
    std::cout << (in.problems == 0 ? "the updater would accept this\n"
                                   : "the updater would reject this (" +
                                         std::to_string(in.problems) + " problem(s))\n");
    host_storage_free(card);
    // A rejected file has its own status, so that scripts can tell it from a path that could not
    // be read, which goes through die.
    return in.problems == 0 ? 0 : t36_tool::kExitRejected;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = t36_tool::arguments(argc, argv);
    if (args.empty()) {
        std::cerr << kUsage;
        return t36_tool::kExitInput;
    }
    // Only the default; --progress turns the bar on where stderr is not a terminal, and inspect
    // makes no use of it.
    bool progress = isatty(STDERR_FILENO);
    // Handles the options that are valid for both commands, wherever they stand, before the
    // command is looked at.
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--help" || *it == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (*it == "--version") {
            std::cout << t36_tool::version_text("t36-pack");
            return 0;
        }
        if (*it == "--progress") {
            progress = true;
            // Removed from the list because the parsers below refuse options they do not know.
            // erase returns the next element, so the iterator is advanced only in the other
            // branch.
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    // The list can be empty now if --progress was the only argument.
    if (args.empty()) {
        std::cerr << kUsage;
        return t36_tool::kExitInput;
    }
    try {
        if (args[0] == "inspect") {
            if (args.size() < 2) die("inspect needs a path");
            std::optional<uint32_t> target;
            for (size_t i = 2; i < args.size(); i++) {
                if (args[i] == "--target" && i + 1 < args.size()) {
                    target = parse_number(args[++i], "target", 255);
                } else {
                    die("unknown option for inspect: " + args[i]);
                }
            }
            return inspect(args[1], target);
        }
        BuildOptions o;
        // The word build is optional; without it the options start at the first argument.
        size_t start = args[0] == "build" ? 1 : 0;
        for (size_t i = start; i < args.size(); i++) {
            const std::string& a = args[i];
            // Returns the argument after the current option and moves i onto it, so the loop does
            // not read it as an option. It must be called exactly once per option that takes a
            // value.
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size()) die(a + " needs a value");
                return args[++i];
            };
            if (a == "--out")
                o.out = value();
            else if (a == "--target")
                o.target = parse_number(value(), "target", 255);
            else if (a == "--stage")
                o.stage = value();
            else if (a == "--firmware")
                o.firmware = value();
            else if (a == "--firmware-address")
                o.firmware_address = parse_number(value(), "address", 0xFFFFFFFF);
            else if (a == "--element") {
                std::string v = value();
                // Splits at the first colon, so the file name may contain more of them:
                // 0x08010000:a:b.bin gives the address 0x08010000 and the file a:b.bin.
                size_t colon = v.find(':');
                if (colon == std::string::npos) die("--element wants ADDR:FILE");
                o.elements.push_back(
                    {parse_number(v.substr(0, colon), "element address", 0xFFFFFFFF),
                     v.substr(colon + 1)});
            } else if (a == "--wifi-app")
                o.wifi_app = value();
            else if (a == "--wifi-nwp")
                o.wifi_nwp = value();
            else if (a == "--resources")
                o.resources = value();
            else if (a == "--compress")
                o.compress = value();
            else if (a == "--window")
                o.window = parse_number(value(), "window", 15);
            else if (a == "--lookahead")
                o.lookahead = parse_number(value(), "lookahead", 14);
            else if (a == "--name")
                o.name = value();
            else if (a == "--card-dir")
                o.card_dir = value();
            else if (a == "--timestamp")
                o.timestamp = parse_number(value(), "timestamp", 0xFFFFFFFF);
            else if (a == "--into")
                o.into = value();
            else if (a == "--skip-firmware")
                o.do_fw = false;
            else if (a == "--skip-wifi-app")
                o.do_app = false;
            else if (a == "--skip-wifi-nwp")
                o.do_nwp = false;
            else if (a == "--skip-resources")
                o.do_res = false;
            else
                die("unknown option: " + a + " (see --help)");
        }
        return build(o, progress);
    } catch (const PackError& e) {
        // Input errors from both commands end here, after the unwinding has already removed a
        // temporary folder.
        std::cerr << "t36-pack: " << e.message << "\n";
        return t36_tool::kExitInput;
    } catch (const ToolboxCrash& crash) {
        // The package code's own checks stopped on the input.
        std::cerr << "t36-pack: internal check failed: " << crash.message << "\n";
        return t36_tool::kExitInput;
    }
}
