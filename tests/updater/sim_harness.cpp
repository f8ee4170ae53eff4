/*
 * Prepares packages, card images and DFU files for the updater tests, runs the virtual board on
 * them and takes its results apart. Input files come from seeded generators, and the command-line
 * tools, called through the shell, turn them into a package and then a card image. The board runs
 * in a child process, so its report is packed into one string there and unpacked again in the test
 * process. From that report come the log messages, stage times and the fingerprint that tests
 * compare. Helpers that prepare files through a tool record a failure as a test expectation and
 * carry on, so they still return a path or a map after one.
 */
#include "sim_harness.h"

#include <child_process.h>
#include <gtest/gtest.h>
#include <sim/cpu.h>
#include <sim/sdcard/card.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace updater_test {

namespace {

// Writes a field as its length, a colon and the bytes, such as "5:hello". The reader goes by the
// length, so console text may hold colons, line ends or zero bytes without any escaping.
void put_field(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Reads the field that starts at `at` and moves `at` behind it. When the colon is missing or the
// text is too short, it returns false and leaves both `at` and the field as they were.
bool take_field(const std::string& in, size_t& at, std::string& field) {
    size_t colon = in.find(':', at);
    if (colon == std::string::npos) return false;
    size_t length = std::stoul(in.substr(at, colon - at));
    // The last field may end exactly at the end of the input; only a length that reaches beyond it
    // is refused.
    if (colon + 1 + length > in.size()) return false;
    field = in.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

// Packs a report into six fields: all numbers as one space-separated list, then five texts. The
// list has no names or tags, so decode must read the same values in the same order; a value added
// here has to be added there at the same place.
std::string encode(const sim::board::RunReport& r, const std::string& after) {
    std::string out;
    std::ostringstream numbers;
    numbers << static_cast<int>(r.outcome) << ' ' << r.end_cycle << ' ' << r.until_met << ' '
            << r.crashed << ' ' << r.heap_total << ' ' << r.heap_high_water << ' '
            << r.card_bus_cycles << ' ' << r.card_cycles << ' ' << r.card_read_cycles << ' '
            << r.card_write_cycles << ' ' << r.card_clock_hz << ' ' << r.card_bus_width << ' '
            << r.flash_busy_cycles << ' ' << r.card_read_commands << ' ' << r.card_write_commands
            << ' ' << r.card_blocks_read << ' ' << r.card_blocks_written << ' ' << r.card_commands
            << ' ' << r.card_status_commands << ' ' << r.wall_s << ' ' << r.engine.accesses << ' '
            << r.engine.events << ' ' << r.engine.exceptions << ' ' << r.engine.switches << ' '
            << r.stages.size();
    for (const auto& mark : r.stages) {
        numbers << ' ' << mark.stage << ' ' << mark.cycle << ' ' << mark.card_bus_cycles << ' '
                << mark.card_cycles << ' ' << mark.card_read_cycles << ' ' << mark.card_write_cycles
                << ' ' << mark.flash_busy_cycles << ' ' << mark.wall_s << ' '
                << mark.compute_cycles;
    }
    // Busy time of the named lines (threads), at every mark and at the end.
    auto put_busy = [&numbers](const std::vector<SimBusyLine>& lines) {
        // The count is written ahead of the lines and uses the same condition as the loop below.
        // If the two differed, the reader would take a name for a number. Exception lines and
        // unnamed ones are left out, so the report in the test process lacks them.
        size_t named = 0;
        for (const auto& line : lines) named += line.exception == 0 && line.name[0] != 0;
        numbers << ' ' << named;
        for (const auto& line : lines) {
            if (line.exception == 0 && line.name[0] != 0) {
                // The length goes before the name because a name may contain spaces: "A B" with
                // 1200 cycles becomes " 1200 3 A B".
                numbers << ' ' << line.cycles << ' ' << std::strlen(line.name) << ' ' << line.name;
            }
        }
    };
    // The busy lines follow after all the marks instead of inside each one, since decode builds
    // the list of marks first and then fills them in a second pass.
    for (const auto& mark : r.stages) put_busy(mark.busy);
    put_busy(r.busy);
    numbers << ' ' << r.compute_cycles << ' ' << r.asleep_cycles;
    put_field(out, numbers.str());
    put_field(out, r.end_reason);
    put_field(out, r.console);
    put_field(out, r.failure_text);
    put_field(out, r.failure_code);
    put_field(out, after);
    return out;
}

// Reverses encode. A false result can leave the report partly filled, so run_board sets child_ok
// only after this has returned true.
bool decode(const std::string& in, BoardRun* run) {
    size_t at = 0;
    std::string numbers;
    if (!take_field(in, at, numbers) || !take_field(in, at, run->report.end_reason) ||
        !take_field(in, at, run->report.console) || !take_field(in, at, run->report.failure_text) ||
        !take_field(in, at, run->report.failure_code) || !take_field(in, at, run->after)) {
        return false;
    }
    std::istringstream is(numbers);
    // An enum has no stream input of its own, so the outcome travels as an int and is cast back
    // below.
    int outcome = 0;
    size_t count = 0;
    sim::board::RunReport& r = run->report;
    is >> outcome >> r.end_cycle >> r.until_met >> r.crashed >> r.heap_total >> r.heap_high_water >>
        r.card_bus_cycles >> r.card_cycles >> r.card_read_cycles >> r.card_write_cycles >>
        r.card_clock_hz >> r.card_bus_width >> r.flash_busy_cycles >> r.card_read_commands >>
        r.card_write_commands >> r.card_blocks_read >> r.card_blocks_written >> r.card_commands >>
        r.card_status_commands >> r.wall_s >> r.engine.accesses >> r.engine.events >>
        r.engine.exceptions >> r.engine.switches >> count;
    r.outcome = static_cast<SimOutcome>(outcome);
    for (size_t i = 0; i < count; i++) {
        sim::board::StageMark mark{};
        is >> mark.stage >> mark.cycle >> mark.card_bus_cycles >> mark.card_cycles >>
            mark.card_read_cycles >> mark.card_write_cycles >> mark.flash_busy_cycles >>
            mark.wall_s >> mark.compute_cycles;
        r.stages.push_back(mark);
    }
    auto take_busy = [&is](std::vector<SimBusyLine>& lines) {
        size_t named = 0;
        is >> named;
        // The stream is checked in each round, so a damaged count ends the loop at the first
        // failed read.
        for (size_t i = 0; i < named && is; i++) {
            SimBusyLine line{};
            size_t length = 0;
            is >> line.cycles >> length;
            is.get();  // the space before the name
            std::string name(length, '\0');
            is.read(name.data(), static_cast<std::streamsize>(length));
            // The array has a fixed size; snprintf cuts a longer name and always ends it with a
            // zero byte.
            std::snprintf(line.name, sizeof(line.name), "%s", name.c_str());
            lines.push_back(line);
        }
    };
    for (auto& mark : r.stages) take_busy(mark.busy);
    take_busy(r.busy);
    is >> r.compute_cycles >> r.asleep_cycles;
    // A stream that has failed once stays failed, so this one check covers every number read
    // above.
    return static_cast<bool>(is);
}

}  // namespace

// Both callbacks run in the child, `before` ahead of the board's construction and `after` while
// the board still exists. What they change in memory stays in that process; the string returned by
// `after` is the way to bring a finding back, and it arrives in run.after.
BoardRun run_board(const sim::board::Scenario& scenario,
                   const std::function<std::string(sim::board::Board&)>& after,
                   const std::function<void()>& before) {
    BoardRun run;
    const t36_test::ChildResult child = t36_test::run_in_child([&] {
        if (before) before();
        sim::board::Board board(scenario);
        sim::board::RunReport report = board.run();
        std::string extra = after ? after(board) : std::string();
        return encode(report, extra);
    });
    if (!child.ran) return run;
    if (!decode(child.text, &run)) {
        ADD_FAILURE() << "the board's child process sent a malformed report";
        return run;
    }
    // Set last, so that it stands for a complete, decoded report. Tests assert it before they look
    // at the rest.
    run.child_ok = true;
    return run;
}

namespace {

// 64-bit FNV-1a: each byte is XORed in first, then the hash is multiplied. The size is printed in
// front, so a changed length shows at once. Empty input gives "0 cbf29ce484222325".
std::string fnv1a(const void* data, size_t size) {
    uint64_t h = 14695981039346656037ull;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    char text[40];
    std::snprintf(text, sizeof(text), "%zu %016llx", size, static_cast<unsigned long long>(h));
    return text;
}

// The console without what names the build (version, date, commit, branch).
std::string without_build_banner(const std::string& console) {
    std::string out;
    size_t at = 0;
    while (at < console.size()) {
        size_t end = console.find('\n', at);
        // The line keeps its line end, and a last line without one runs to the end of the console.
        end = end == std::string::npos ? console.size() : end + 1;
        const std::string line = console.substr(at, end - at);
        bool banner = false;
        for (const char* key :
             {"\tFirmware version:", "\tBuild date:", "\tGit Commit:", "\tGit Branch:"}) {
            // rfind with position 0 tries only the start of the line, so the same words further
            // along do not count.
            banner = banner || line.rfind(key, 0) == 0;
        }
        // Only the value is replaced: "\tBuild date: ..." becomes "\tBuild date: *". The line
        // itself stays, so a banner line that disappears still changes the hash.
        out += banner ? line.substr(0, line.find(':') + 1) + " *\n" : line;
        at = end;
    }
    return out;
}

}  // namespace

// Tests compare this text literally, so its wording, order and spacing are as much part of the
// reference as the figures. Wall time is left out because it differs between runs. Both files are
// read here, so the call must come after the run and before anything else changes them.
std::string run_fingerprint(const sim::board::RunReport& r, const std::string& card,
                            const std::string& flash) {
    std::ostringstream out;
    out << "outcome " << sim_outcome_name(r.outcome) << " at " << r.end_cycle << "\n";
    for (const auto& m : r.stages) {
        out << "stage " << m.stage << " at " << m.cycle << " bus " << m.card_bus_cycles << " card "
            << m.card_cycles << " read " << m.card_read_cycles << " write " << m.card_write_cycles
            << " flash " << m.flash_busy_cycles << "\n";
    }
    out << "totals bus " << r.card_bus_cycles << " card " << r.card_cycles << " read "
        << r.card_read_cycles << " write " << r.card_write_cycles << " flash "
        << r.flash_busy_cycles << "\n";
    out << "card commands " << r.card_read_commands << " read (" << r.card_blocks_read
        << " blocks) " << r.card_write_commands << " write (" << r.card_blocks_written
        << " blocks), clock " << r.card_clock_hz << " width " << r.card_bus_width << "\n";
    out << "card commands in all " << r.card_commands << ", status " << r.card_status_commands
        << "\n";
    out << "heap " << r.heap_high_water << "\n";
    const std::string console = without_build_banner(r.console);
    out << "console " << fnv1a(console.data(), console.size()) << "\n";
    const std::vector<uint8_t> card_bytes = read_file(card);
    out << "card file " << fnv1a(card_bytes.data(), card_bytes.size()) << "\n";
    const std::vector<uint8_t> flash_bytes = read_file(flash);
    out << "flash file " << fnv1a(flash_bytes.data(), flash_bytes.size()) << "\n";
    return out.str();
}

// Collects the messages of one tag in console order. The brackets are part of the marker, so the
// tag has to match in full and not just as a part of a longer one.
std::vector<std::string> log_messages(const std::string& console, const std::string& tag) {
    std::vector<std::string> result;
    const std::string marker = "][" + tag + "] \x1b[0m";
    size_t at = 0;
    while ((at = console.find(marker, at)) != std::string::npos) {
        size_t start = at + marker.size();
        size_t end = console.find("\r\n", start);
        // For a last message without a line end, `end` is npos and the length becomes huge; substr
        // then takes what is left, so a message cut off by the end of the run is still returned.
        result.push_back(console.substr(start, end - start));
        at = start;
    }
    return result;
}

// Turns "[42%] stage 3: Writing flash" into percent 42, stage 3 and status "Writing flash".
// Messages of the same tag that have another form are passed over.
std::vector<Report> reports(const std::string& console) {
    std::vector<Report> result;
    for (const std::string& message : log_messages(console, "UpdExecutor")) {
        Report report{};
        int used = 0;
        // %n stores how many characters were read and does not count in the result, hence the
        // comparison with 2. The space before it skips the blank ahead of the status.
        if (std::sscanf(message.c_str(), "[%u%%] stage %u: %n", &report.percent, &report.stage,
                        &used) == 2) {
            report.status = message.substr(static_cast<size_t>(used));
            result.push_back(report);
        }
    }
    return result;
}

// Returns the status of the first report for stage 13, or an empty string when the console has
// none.
std::string error_status(const std::string& console) {
    for (const Report& report : reports(console)) {
        if (report.stage == 13) return report.status;
    }
    return "";
}

// Pass a single command: the locale setting applies to the first command in the line and the
// redirection to the last. Error output is merged into `out`, so tests find messages there
// whichever stream the tool used.
Shell sh(const std::string& command) {
    Shell result;
    std::string full = "LC_ALL=C.UTF-8 " + command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    // A process ended by a signal has no exit status and gives -1, which no expected status can
    // match.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Nothing can be escaped inside single quotes in the shell, so a quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string bin(const std::string& tool) { return std::string(T36_BIN_DIR) + "/" + tool; }

TempDir::TempDir() {
    std::string base = (fs::temp_directory_path() / "t36-updater-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable copy that ends in a zero byte.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    path_ = mkdtemp(name.data());
}

TempDir::~TempDir() {
    // With an error code remove_all reports instead of throwing, which matters in a destructor; a
    // folder that cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// A 32-bit xorshift generator that keeps the low byte of each step. The same seed gives the same
// bytes, and a shorter result is the beginning of a longer one. Seed 0 starts at x = 1, whose
// first step is 270369 and first byte 0x21; the added 1 matters because xorshift never leaves 0.
// The reference figures depend on these bytes.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return data;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    // Missing folders are made on the way, so tests can write to nested paths directly.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds a DfuSe file: an 11-byte prefix, one target holding the elements, and a 16-byte suffix
// that ends in the checksum. Numbers are little-endian. One element of 100 bytes gives a target of
// 274 + 8 + 100 = 382 bytes and a file of 409.
std::vector<uint8_t> make_dfu(const std::vector<DfuElement>& elements, const DfuOptions& options) {
    auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [](std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    std::vector<uint8_t> target;
    uint32_t target_size = 0;
    // Each element counts with its 8-byte header of address and size; the target's own 274-byte
    // header is not included.
    for (const auto& e : elements) target_size += 8 + static_cast<uint32_t>(e.data.size());
    for (char ch : std::string("Target")) target.push_back(static_cast<uint8_t>(ch));
    target.push_back(0);  // alternate setting
    target.push_back(0);  // not named
    // Fills the rest of the 4-byte name flag and the 255-byte name, which stay zero as the target
    // is not named.
    target.resize(target.size() + 3 + 255, 0);
    put32(target, target_size);
    put32(target, static_cast<uint32_t>(elements.size()));
    for (const auto& e : elements) {
        put32(target, e.address);
        put32(target, static_cast<uint32_t>(e.data.size()));
        target.insert(target.end(), e.data.begin(), e.data.end());
    }
    std::vector<uint8_t> file;
    for (char ch : std::string("DfuSe")) file.push_back(static_cast<uint8_t>(ch));
    file.push_back(1);
    // The size in the prefix covers the prefix and the target but not the suffix: 11 + 382 = 393
    // for the 100-byte element.
    put32(file, static_cast<uint32_t>(11 + target.size()));
    file.push_back(1);
    file.insert(file.end(), target.begin(), target.end());
    put16(file, options.device);
    put16(file, options.product);
    put16(file, options.vendor);
    put16(file, 0x011A);
    file.push_back('U');
    file.push_back('F');
    file.push_back('D');
    file.push_back(16);
    // The checksum covers everything before it, including the first 12 suffix bytes, so it has to
    // be computed last. zlib inverts its result at the end and the DFU suffix holds the value
    // without that, so the XOR undoes it.
    uint32_t crc =
        0xFFFFFFFFu ^ static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size())));
    // One flipped bit gives a file that is well formed apart from its checksum.
    if (options.corrupt_crc) crc ^= 1;
    put32(file, crc);
    return file;
}

// The fixed timestamp and stage bytes keep the package from changing with the time of the run.
// `args` goes into the command line as it is, so callers quote the paths in it.
std::string make_package(const TempDir& dir, const std::string& name, const std::string& args,
                         int target) {
    std::string stage = dir / (name + "-stage.bin");
    write_file(stage, pattern(1024, 77));
    std::string out = dir / name;
    Shell r = sh(bin("t36-pack") + " --out " + quote(out) + " --target " + std::to_string(target) +
                 " --stage " + quote(stage) + " --timestamp 1767225600 " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

std::string make_card(const TempDir& dir, const std::string& name, const CardLayout& layout) {
    std::string card = dir / name;
    const std::string options =
        layout.create_options.empty() ? "--size 128M --bkp-size 16M" : layout.create_options;
    Shell r = sh(bin("t36-card") + " create " + quote(card) + " " + options);
    EXPECT_EQ(r.status, 0) << r.out;
    // These items go into /ext ahead of the package.
    for (const std::string& item : layout.ext_content) {
        r = sh(bin("t36-card") + " put " + quote(item) + " " + quote(card + ":/ext"));
        EXPECT_EQ(r.status, 0) << r.out;
    }
    if (!layout.package.empty()) {
        // The package folder keeps its name on the card: a package in ".../pkg" lands in
        // /ext/update/pkg.
        std::string pkg_name = fs::path(layout.package).filename().string();
        std::string on_card = card + ":/ext/update/" + pkg_name;
        r = sh(bin("t36-card") + " mkdir -p " + quote(on_card));
        EXPECT_EQ(r.status, 0) << r.out;
        std::string files;
        for (const auto& entry : fs::directory_iterator(layout.package)) {
            std::string file = entry.path().filename().string();
            // Hidden files do not belong in the package folder; the pointer file and the session
            // file are put into /ext itself further down.
            if (file[0] == '.') continue;
            files += " " + quote(entry.path().string());
        }
        r = sh(bin("t36-card") + " put" + files + " " + quote(on_card));
        EXPECT_EQ(r.status, 0) << r.out;
        std::string root = quote(layout.package + "/.sys_update.txt");
        // Without the session file the update finds only the pointer file in /ext, unless
        // ext_content brought one.
        if (layout.with_session) root += " " + quote(layout.package + "/.update_session.json");
        r = sh(bin("t36-card") + " put " + root + " " + quote(card + ":/ext"));
        EXPECT_EQ(r.status, 0) << r.out;
    }
    return card;
}

std::string make_reference_package(const TempDir& dir, bool with_wifi) {
    write_file(dir / "fw.bin", pattern(2 * 1024 * 1024, 1));
    // 3000 files of about 7 KiB of text-like data (20 MiB), in 30 folders.
    std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "frame ", "pixel ", "glyph "};
    for (int i = 0; i < 3000; i++) {
        std::vector<uint8_t> data;
        // Each file has its own start value, so contents differ between files but repeat from run
        // to run. The added 7 keeps file 0 from starting at 0, where the generator would stay.
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
        // Each round adds a word and a digit, 6 or 7 bytes, so a file ends up with 6990 to 6996
        // bytes.
        while (data.size() < 6990) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const std::string& w = words[x % 7];
            data.insert(data.end(), w.begin(), w.end());
            data.push_back(static_cast<uint8_t>('0' + (x >> 8) % 10));
        }
        char name[64];
        // The remainder spreads the files evenly, 100 to a folder: file 31 becomes d01/f0031.bin.
        std::snprintf(name, sizeof(name), "res/assets/d%02d/f%04d.bin", i % 30, i);
        write_file(dir / name, data);
    }
    std::string wifi;
    if (with_wifi) {
        write_file(dir / "app.rps", pattern(1536 * 1024, 2));
        write_file(dir / "nwp.rps", pattern(512 * 1024, 3));
        wifi = " --wifi-app " + quote(dir / "app.rps") + " --wifi-nwp " + quote(dir / "nwp.rps");
    }
    return make_package(dir, "ref",
                        "--firmware " + quote(dir / "fw.bin") + " --resources " +
                            quote(dir / "res") + " --compress heatshrink" + wifi);
}

// Goes by the exit status of ls alone, so a card image that cannot be read also counts as the path
// being absent.
bool card_exists(const std::string& card, const std::string& path) {
    return sh(bin("t36-card") + " ls " + quote(card + ":" + path)).status == 0;
}

// The text includes error output, as sh merges the two, so a failed cat returns its message
// instead of file content.
std::string card_cat(const std::string& card, const std::string& path) {
    return sh(bin("t36-card") + " cat " + quote(card + ":" + path)).out;
}

std::string card_tree(const std::string& card) {
    return sh(bin("t36-card") + " tree " + quote(card)).out;
}

// Copies the path out of the image and maps each file's path relative to it to its bytes. Folders
// have no entry, so an empty one leaves no trace in the map.
std::map<std::string, std::vector<uint8_t>> card_files(const TempDir& dir, const std::string& card,
                                                       const std::string& path) {
    std::map<std::string, std::vector<uint8_t>> files;
    std::string out = dir / ("get-" + std::to_string(std::rand()));
    Shell r = sh(bin("t36-card") + " get " + quote(card + ":" + path) + " " + quote(out));
    EXPECT_EQ(r.status, 0) << r.out;
    // The directory iterator throws on a missing folder; after a failed get the map is returned
    // empty instead.
    if (!fs::exists(out)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), out).string()] = read_file(entry.path().string());
    }
    return files;
}

sim::board::Scenario scenario(const std::string& card, const std::string& flash) {
    sim::board::Scenario s;
    s.card_path = card;
    s.flash_path = flash;
    return s;
}

// Computes how long reading `bytes` should take in commands of `command_bytes`, at the clock and
// width the run ended with. For 10000 bytes in commands of 4096 that is three commands of 8, 8 and
// 4 blocks. `command_bytes` must be above 0 or the loop does not advance. The latencies are the
// defaults of CardTiming, so a scenario with other timings does not match.
double card_read_seconds(const sim::board::RunReport& report, uint64_t bytes,
                         uint64_t command_bytes) {
    const sim::sdcard::CardTiming timing{};
    const double clock = static_cast<double>(report.card_clock_hz);
    const double command =
        (48 + 8 + 48) / clock + static_cast<double>(timing.command_latency_ns) * 1e-9;
    // At width 4 a block takes 1024 + 18 = 1042 clocks, about 13 microseconds at 80 MHz.
    const double block = (512.0 * 8 / report.card_bus_width + 16 + 2) / clock;
    double total = 0;
    for (uint64_t at = 0; at < bytes; at += command_bytes) {
        const double blocks =
            static_cast<double>((std::min<uint64_t>(command_bytes, bytes - at) + 511) / 512);
        // The access time is paid once per command and the gap only between blocks. A read of more
        // than one block costs a second command to end it.
        total += command + static_cast<double>(timing.read_access_ns) * 1e-9 + blocks * block +
                 (blocks - 1) * static_cast<double>(timing.read_gap_ns) * 1e-9 +
                 (blocks > 1 ? command : 0);
    }
    return total;
}

// Measures from the first mark of a stage to the next mark of a different one. In the reference
// run stage 6 has marks at 211534491 and 375800170 and stage 7 begins at 377333909, so stage 6
// lasts 165799418 cycles. A stage that was not reached gives the default StageTime.
StageTime stage_time(const sim::board::RunReport& report, int stage) {
    StageTime time;
    for (size_t i = 0; i < report.stages.size(); i++) {
        if (report.stages[i].stage != stage) continue;
        size_t end = i;
        while (end < report.stages.size() && report.stages[end].stage == stage) end++;
        // When the stage is the last one marked, `end` equals the number of marks, so the list
        // cannot be indexed directly here.
        const sim::board::StageMark to = report.mark_or_end(end);
        const sim::board::StageMark& from = report.stages[i];
        time.total_s = static_cast<double>(to.cycle - from.cycle) / SIM_CPU_HZ;
        time.card_read_s =
            static_cast<double>(to.card_read_cycles - from.card_read_cycles) / SIM_CPU_HZ;
        time.compute_s = static_cast<double>(to.compute_cycles - from.compute_cycles) / SIM_CPU_HZ;
        // Only the first unbroken run of marks counts; a later return to the same stage is not
        // added.
        break;
    }
    return time;
}

}  // namespace updater_test
