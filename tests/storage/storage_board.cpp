/*
 * Boots the storage service on a simulated board inside a child process, and gives tests the means
 * to build, drive and inspect card images. boot() sets up the device models, an optional card and
 * three services, runs the firmware from Reset_Handler, and hands the outcome to the parent as one
 * string of length-prefixed fields, which the parent takes apart in the same order. During the run
 * the client thread executes the test body, and it can ask the power thread for events through a
 * queue and a flag reached by a file-level pointer. The host helpers shell out to partition,
 * format, copy and check images, while the client helpers work through the storage API and so
 * belong inside the body.
 */
#include "storage_board.h"

#include <board.h>
#include <child_process.h>
#include <sim/misc/board_models.h>
#include <sim/sdcard/sdmmc_controller.h>
#include <sys/wait.h>
#include <toka/core/check.h>
#include <toka/core/event_flag.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/message_queue.h>
#include <toka/core/pubsub.h>
#include <toka/core/record.h>
#include <toka_hal/toka_hal_rtc.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

// The generated tables are not linked: every boot brings its own.
const VornelInternalApplication VORNEL_SERVICES[] = {
    {nullptr, nullptr, nullptr, 0, VornelInternalApplicationFlagDefault}};
// The count leaves out the null entry above, which is there because standard C++ has no
// zero-length arrays.
const size_t VORNEL_SERVICES_COUNT = 0;
const VornelInternalOnStartHook VORNEL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VORNEL_ON_SYSTEM_START_COUNT = 0;

int32_t storage_srv(void* p);

// The power stand-in: the record "power" with its event hub, and a queue
// through which the client thread has events published on this thread.
struct Power {
    TokaPubSub* pubsub;
    TokaMessageQueue* requests;
    TokaEventFlag* published;
};

TokaPubSub* power_get_pubsub(Power* power) {
    toka_check(power != nullptr);
    return power->pubsub;
}

bool power_is_battery_ready(Power* power) {
    toka_check(power != nullptr);
    return true;
}

namespace storage_test {

namespace {

// The console's FIFO and the frame on its line: 9 frames, 0.4 ms at 230400 baud.
constexpr uint32_t kConsoleDrainMs = 1;

// Null until test_power_srv has filled the object; power_publish checks for that.
Power* board_power;
// Borrowed from the caller of boot() for the length of the run; test_client finds the body here
// because its thread argument is unused.
const BoardSpec* board_spec;

// Subscribers run on this thread, inside toka_pubsub_publish. The flag is set after that call
// returns, so a waiting client learns that the publish has finished and not merely that the
// request was fetched.
int32_t test_power_srv(void*) {
    Power* power = new Power;
    power->pubsub = toka_pubsub_alloc();
    power->requests = toka_message_queue_alloc(1, sizeof(uint8_t));
    power->published = toka_event_flag_alloc();
    board_power = power;
    // Created last, so that whoever opens the record finds the event hub, queue and flag in place.
    toka_record_create(RECORD_POWER, power);
    for (;;) {
        uint8_t type = 0;
        toka_message_queue_get(power->requests, &type, TokaWaitForever);
        PowerEvent event{type};
        toka_pubsub_publish(power->pubsub, &event);
        toka_event_flag_set(power->published, 1);
    }
}

int32_t test_client(void*) {
    Storage* storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    if (board_spec->body) board_spec->body(storage);
    toka_record_close(RECORD_STORAGE);
    // What the console port still holds goes out before the run ends.
    toka_delay_ms(kConsoleDrainMs);
    // The thread function has no return path: sim_request_stop is expected not to come back, and
    // sim_halt names the case in which it does.
    sim_request_stop();
    sim_halt("sim_request_stop returned");
}

// "abc" becomes "3:abc" and an empty field "0:". The length is a byte count, so a field may itself
// hold colons, line ends or escape codes, as console output does.
void put_field(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Reads the field at `at` and moves `at` behind it. With "3:abc0:" the first call finds the colon
// at 1, yields "abc" and sets `at` to 5; the second yields an empty field and sets it to 7; the
// third finds no colon and returns false, leaving both outputs as they were.
bool take_field(const std::string& in, size_t& at, std::string& field) {
    size_t colon = in.find(':', at);
    if (colon == std::string::npos) return false;
    size_t length = std::stoul(in.substr(at, colon - at));
    field = in.substr(colon + 1, length);
    at = colon + 1 + length;
    return true;
}

}  // namespace

// ok needs both flags. The expectation fires for a child that ran and reported failures; for one
// that did not run it adds nothing, and ok is what tells the caller.
ChildResult in_child(const std::function<std::string()>& fn) {
    const t36_test::ChildResult child = t36_test::run_in_child(fn);
    ChildResult result;
    result.ok = child.ran && child.passed;
    result.text = child.text;
    // The child printed its failures; the parent test must fail with them.
    EXPECT_TRUE(!child.ran || child.passed) << "the child process reported failures (above)";
    return result;
}

// The lambda captures by reference but works on the child's copy of memory, so whatever it or the
// spec's callbacks change stays there. The returned string is the way back to the parent.
BoardResult boot(const BoardSpec& spec) {
    ChildResult child = in_child([&]() -> std::string {
        // Every device the hardware layer's start-up touches, and the card.
        sim::misc::BoardModels models;
        sim::sdcard::SdmmcController& controller = models.sdmmc;
        // Declared outside the if so that an inserted card lives through the run and the `after`
        // callback. It stays null for an empty slot, and both callbacks then receive null.
        std::unique_ptr<sim::sdcard::Card> card;
        if (!spec.image.empty()) {
            sim::sdcard::CardConfig config;
            config.kind = spec.kind;
            config.image_path = spec.image;
            card = std::make_unique<sim::sdcard::Card>(config);
            controller.insert(card.get());
        }
        if (spec.before) spec.before(card.get());

        // The console: what the firmware sends on USART6.
        sim::uart::Console usart6(*models.uarts.back());
        std::string console;
        // Must be set before the board runs, because the client thread reads it.
        board_spec = &spec;
        // The tables point at this local array, so it has to live until they are withdrawn after
        // the run. The 3 below is its length and must change with it; the null and 0 mean no start
        // hooks.
        const VornelInternalApplication services[] = {
            {spec.storage_entry ? spec.storage_entry : storage_srv, "StorageSrv", "storage", 8192,
             VornelInternalApplicationFlagDefault},
            {test_power_srv, "PowerSrv", "power_srv", 2048, VornelInternalApplicationFlagDefault},
            {test_client, "UpdateExecutorSvc", "update_executor", 8192,
             VornelInternalApplicationFlagDefault},
        };
        VornelTables tables{services, 3, nullptr, 0};
        vornel_set_tables(&tables);
        toka_hal_nvm_reset();
        SimBoardConfig config;
        // The limit is counted in simulated cycles, so a slow host does not shorten the run.
        config.limit_cycles = sim_ms_to_cycles(spec.limit_ms);
        sim_board_config(config);
        SimOutcome outcome = sim_board_run(Reset_Handler);
        vornel_set_tables(nullptr);
        console = usart6.captured();

        std::string after = spec.after ? spec.after(card.get()) : std::string();
        std::string out;
        // The order of these fields is a contract with the take_field calls in the parent:
        // outcome, end reason, console, after, clock, width.
        put_field(out, std::to_string(static_cast<int>(outcome)));
        put_field(out, sim_board_end_reason());
        put_field(out, console);
        put_field(out, after);
        put_field(out, std::to_string(controller.card_clock_hz()));
        put_field(out, std::to_string(controller.bus_width()));
        return out;
    });
    BoardResult result;
    result.child_ok = child.ok;
    size_t at = 0;
    std::string outcome;
    // The chain stops at the first missing field, and numbers are converted only once their fields
    // were read. A child that returned no text therefore leaves the defaults of BoardResult
    // instead of making std::stoi throw on an empty string.
    if (take_field(child.text, at, outcome) && take_field(child.text, at, result.end_reason) &&
        take_field(child.text, at, result.console) && take_field(child.text, at, result.after)) {
        result.outcome = static_cast<SimOutcome>(std::stoi(outcome));
        std::string clock, width;
        if (take_field(child.text, at, clock) && take_field(child.text, at, width)) {
            result.card_clock_hz = std::stoull(clock);
            result.bus_width = static_cast<uint32_t>(std::stoul(width));
        }
    }
    return result;
}

std::vector<std::string> log_messages(const std::string& console, const std::string& tag) {
    // A line reads "<tick> ESC[..m[L][tag] ESC[0m<message>\r\n".
    std::vector<std::string> result;
    // The leading "]" closes the level bracket, so a tag matches as a whole: asking for "Srv" does
    // not find "[StorageSrv]".
    const std::string marker = "][" + tag + "] \x1b[0m";
    size_t at = 0;
    while ((at = console.find(marker, at)) != std::string::npos) {
        size_t start = at + marker.size();
        size_t end = console.find("\r\n", start);
        // If the console ends in the middle of a line, `end` is npos and the difference is still
        // larger than what remains, so substr takes the rest.
        result.push_back(console.substr(start, end - start));
        at = start;
    }
    return result;
}

// The type travels as one byte, the item size of the request queue. A wait that times out gives a
// value other than 1 and so returns false.
bool power_publish(PowerEventType type, uint32_t timeout_ms) {
    toka_check(board_power != nullptr);
    // Cleared before the request goes out: a bit set late by an earlier call that had timed out
    // would otherwise end this wait at once.
    toka_event_flag_clear(board_power->published, 1);
    uint8_t value = static_cast<uint8_t>(type);
    toka_check(toka_message_queue_put(board_power->requests, &value, TokaWaitForever) ==
               TokaStatusOk);
    return toka_event_flag_wait(board_power->published, 1, TokaFlagWaitAny, timeout_ms) == 1;
}

// ---- Host side ---------------------------------------------------------------------

RunResult sh(const std::string& command) {
    RunResult result;
    // The text is wrapped, not the whole pipeline: the assignments reach the first command and
    // 2>&1 applies to the last. In "printf ... | sfdisk ..." it is sfdisk whose error output is
    // captured.
    std::string full = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    // The status stays -1 when no shell could be started.
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    // The exit code has meaning only after a normal exit. Death by a signal gives -1, so 0 is left
    // to mean success alone.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The sbin directories are searched by full path because an ordinary user's PATH often lacks them.
// When nothing is found the failure is recorded but not fatal, and the bare name is returned so
// that the caller can still form its command.
std::string tool(const std::string& name, const std::string& package) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    ADD_FAILURE() << name << " is missing: install the Debian package " << package
                  << " (scripts/deps.sh does)";
    return name;
}

// Inside single quotes the shell has no escape, so each quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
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

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "storage_test_XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer with a terminating
    // zero.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    path_ = mkdtemp(buffer.data());
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on file system errors, which a destructor
    // must not let out; leftovers are tolerated.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A xorshift generator, so equal arguments give equal bytes and a shorter size gives a prefix of a
// longer one. The + 1 makes seed 0 start from state 1, since a zero state would yield only zeros.
// From 1 the three steps give 0x2001, 0x2001 and 0x42021, so the first byte is 0x21.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<uint8_t>(x);
    }
    return data;
}

void write_host_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_host_file(const std::string& path) {
    // A file that cannot be opened reads as an empty vector, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::string CardImage::mtools_image(size_t n) const {
    // mtools takes a byte offset after "@@": start sector 2048 gives 1048576. The product is made
    // in 64 bits because from sector 8388608 on it no longer fits in 32.
    return quote(path) + "@@" + std::to_string(uint64_t{partitions.at(n).start} * 512);
}

// The partitions come in by value because their start, and a size of 0, are filled in here; the
// completed list goes back in the CardImage, where the other helpers read their offsets.
CardImage make_card(const std::string& path, uint32_t card_mib, std::vector<Partition> partitions) {
    CardImage card;
    card.path = path;
    // truncate keeps the contents of an existing file, so the old one is removed to start from
    // zeros.
    std::filesystem::remove(path);
    EXPECT_EQ(sh("truncate -s " + std::to_string(card_mib) + "M " + quote(path)).status, 0);
    const uint32_t card_sectors = card_mib * 2048u;
    std::string table = "label: dos\n";
    uint32_t start = 2048;
    for (Partition& p : partitions) {
        // Size 0 takes everything from `start` to the end of the card, which suits the last
        // partition only. On a 64 MiB card (131072 sectors) behind a first partition of 20480
        // sectors, it starts at 22528 and gets 108544.
        if (p.sectors == 0) p.sectors = card_sectors - start;
        p.start = start;
        // MBR type codes. Fat16 and None share "e", as an unformatted partition still needs a type
        // in the table.
        const char* type = p.fs == Fs::Exfat   ? "7"
                           : p.fs == Fs::Fat32 ? "c"
                           : p.fs == Fs::Fat12 ? "1"
                                               : "e";
        table += "start=" + std::to_string(start) + ", size=" + std::to_string(p.sectors) +
                 ", type=" + type + "\n";
        start += p.sectors;
        // Rounds up to the next MiB: a partition of 5000 sectors at 2048 ends at 7048, and the
        // next starts at 8192. A value already on a boundary stays.
        start = (start + 2047) / 2048 * 2048;
    }
    // The table serves as printf's format string, which works as long as it holds no percent sign
    // or backslash.
    RunResult fdisk =
        sh("printf " + quote(table) + " | " + tool("sfdisk", "fdisk") + " " + quote(path));
    EXPECT_EQ(fdisk.status, 0) << fdisk.out;
    for (size_t i = 0; i < partitions.size(); i++) {
        const Partition& p = partitions[i];
        // Left as zeros: the partition has a table entry but no file system.
        if (p.fs == Fs::None) continue;
        const std::string part = path + ".part";
        std::filesystem::remove(part);
        EXPECT_EQ(sh("truncate -s " + std::to_string(uint64_t{p.sectors} * 512) + " " + quote(part))
                      .status,
                  0);
        std::string mkfs;
        if (p.fs == Fs::Exfat) {
            mkfs = tool("mkfs.exfat", "exfatprogs") + " " + p.mkfs_options + " " + quote(part);
        } else {
            const char* bits = p.fs == Fs::Fat12 ? "12" : p.fs == Fs::Fat16 ? "16" : "32";
            // The volume is formatted in a file of its own, where the tool cannot see its place on
            // the card, so -h supplies the start sector for the boot sector.
            mkfs = tool("mkfs.fat", "dosfstools") + " -F " + bits + " -h " +
                   std::to_string(p.start) + " " + p.mkfs_options + " " + quote(part);
        }
        RunResult made = sh(mkfs);
        EXPECT_EQ(made.status, 0) << mkfs << "\n" << made.out;
        // notrunc keeps the table and the other partitions, and seek_bytes lets the offset be in
        // bytes despite the 1 MiB block size. sparse skips zero blocks, which is correct because
        // the target area still reads as zeros.
        RunResult copied =
            sh("dd if=" + quote(part) + " of=" + quote(path) + " bs=1M oflag=seek_bytes seek=" +
               std::to_string(uint64_t{p.start} * 512) + " conv=notrunc,sparse status=none");
        EXPECT_EQ(copied.status, 0) << copied.out;
        std::filesystem::remove(part);
    }
    card.partitions = partitions;
    return card;
}

std::string extract_partition(const CardImage& card, size_t n, const std::string& out) {
    const Partition& p = card.partitions.at(n);
    std::filesystem::remove(out);
    RunResult copied =
        sh("dd if=" + quote(card.path) + " of=" + quote(out) +
           " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(uint64_t{p.start} * 512) +
           " count=" + std::to_string(uint64_t{p.sectors} * 512) + " conv=sparse status=none");
    EXPECT_EQ(copied.status, 0) << copied.out;
    return out;
}

// The check runs on a copy in `scratch`, which is deleted afterwards. The file system comes from
// the caller and not from the card's list, so a partition can be checked as something other than
// what make_card put there.
RunResult fsck_partition(const CardImage& card, size_t n, Fs fs, const std::string& scratch) {
    const std::string part = extract_partition(card, n, scratch);
    RunResult result = fs == Fs::Exfat
                           ? sh(tool("fsck.exfat", "exfatprogs") + " -n " + quote(part))
                           : sh(tool("fsck.fat", "dosfstools") + " -n -v " + quote(part));
    std::filesystem::remove(part);
    return result;
}

}  // namespace storage_test

namespace storage_test {

std::vector<uint8_t> client_read(Storage* storage, const std::string& path, FS_Error* error,
                                 size_t chunk) {
    std::vector<uint8_t> data;
    File* file = storage_file_alloc(storage);
    if (error) *error = FSE_OK;
    if (!storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        if (error) *error = storage_file_get_error(file);
        storage_file_free(file);
        return data;
    }
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        size_t n = storage_file_read(file, buffer.data(), chunk);
        // Appended before the error check, so bytes delivered by a failing read are kept.
        data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        if (storage_file_get_error(file) != FSE_OK) {
            if (error) *error = storage_file_get_error(file);
            break;
        }
        // A short read without an error is the end of the file. A file of exactly 65536 bytes
        // takes a second call, which returns 0.
        if (n < chunk) break;
    }
    storage_file_free(file);
    return data;
}

bool client_write(Storage* storage, const std::string& path, const std::vector<uint8_t>& data,
                  size_t chunk) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    for (size_t at = 0; ok && at < data.size(); at += chunk) {
        // 150000 bytes go out as 65536, 65536 and 18928. A short write ends the loop, and empty
        // data skips it, leaving an empty file.
        size_t n = std::min(chunk, data.size() - at);
        ok = storage_file_write(file, data.data() + at, n) == n;
    }
    // Close stands first so that it is called even after a failure; its own result counts too.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

namespace {

void walk(Storage* storage, const std::string& root, const std::string& relative, Tree& tree) {
    File* dir = storage_file_alloc(storage);
    std::string path = relative.empty() ? root : root + "/" + relative;
    EXPECT_TRUE(storage_dir_open(dir, path.c_str())) << path;
    // Subfolders are visited after this handle is freed, so one directory handle is open at a time
    // at whatever depth.
    std::vector<std::string> subdirs;
    char name[256];
    FileInfo info{};
    while (storage_dir_read(dir, &info, name, sizeof(name))) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        if (file_info_is_dir(&info)) {
            tree[child + "/"] = {};
            subdirs.push_back(child);
        } else {
            tree[child] = {};
            tree[child].resize(static_cast<size_t>(info.size));  // size as listed
        }
    }
    // storage_dir_read returns false both at the end and on an error; FSE_NOT_EXIST is what marks
    // the end.
    EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST) << path;
    storage_file_free(dir);
    for (const std::string& sub : subdirs) walk(storage, root, sub, tree);
}

}  // namespace

Tree client_tree(Storage* storage, const std::string& root) {
    Tree tree;
    walk(storage, root, "", tree);
    for (auto& [name, data] : tree) {
        if (name.back() == '/') continue;
        // walk left a vector of the listed size as a placeholder. Its size must be saved before
        // the contents replace it, to compare the listing with what can be read.
        const size_t listed = data.size();
        FS_Error error;
        data = client_read(storage, root + "/" + name, &error);
        EXPECT_EQ(error, FSE_OK) << name;
        EXPECT_EQ(data.size(), listed) << name << ": listed size";
    }
    return tree;
}

// Builds keys in the same form as client_tree, so that the two trees can be compared directly.
Tree host_tree(const std::string& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = std::filesystem::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            tree[name + "/"] = {};
        } else {
            tree[name] = read_host_file(entry.path().string());
        }
    }
    return tree;
}

// Each call stands before "&& ok", so one failure does not keep the later entries from being
// tried. `root` itself is not created.
bool client_put_tree(Storage* storage, const std::string& root, const Tree& tree) {
    bool ok = true;
    for (const auto& [name, data] : tree) {  // a folder sorts before its contents
        std::string path = root + "/" + name;
        if (name.back() == '/') {
            path.pop_back();
            ok = storage_common_mkdir(storage, path.c_str()) == FSE_OK && ok;
        } else {
            ok = client_write(storage, path, data) && ok;
        }
    }
    return ok;
}

}  // namespace storage_test
