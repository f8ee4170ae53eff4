// t36-card: make and inspect SD card images with the device's layout
// (partition 1 "/bkp", partition 2 "/ext"), and copy files in and out.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "card_check.h"
#include "fat/fat.h"
#include "fat/fat_disk.h"
#include "fat/fat_host_disk.h"
#include "tool_cli.h"

namespace fs = std::filesystem;

namespace {

// Counted in sectors, unlike kBkpLimit below, which is in bytes: 524288 * 512 = 268435456.
// cmd_create multiplies by 512 before using it.
constexpr uint64_t kDefaultBkp = 524288;       // sectors (256 MiB)
// In bytes, one less than 513 MiB (513 * 1048576 = 0x20100000). It is compared with the space in
// clusters of the mounted volume, not with the size of the partition, which also holds the
// filesystem's own tables.
constexpr uint64_t kBkpLimit = 0x200FFFFFull;  // largest "/bkp" the firmware keeps
// Bounds the recursion over folders on the card (card_size, get_tree, remove_tree, print_tree).
// The starting path is depth 0, so depth 64 is still accepted and 65 fails. Without a bound, a
// damaged volume whose folders form a loop would recurse until the stack ran out.
constexpr int kMaxDepth = 64;

const char* kUsage =
    "usage: t36-card COMMAND ...\n"
    "\n"
    "Card images with the device's layout: an MBR, partition 1 mounted as /bkp,\n"
    "partition 2 as /ext. Addresses are IMAGE:/ext/PATH or IMAGE:/bkp/PATH.\n"
    "\n"
    "  create IMAGE --size SIZE [--bkp-size SIZE] [--fs exfat|fat32]\n"
    "                             new sparse image (default /bkp 256M, both exFAT)\n"
    "  put LOCAL... IMAGE:/ext/DIR  copy files and folders (recursively) into DIR\n"
    "  get IMAGE:/ext/PATH LOCAL    copy a file or folder out\n"
    "  ls IMAGE:/ext/PATH           list a folder (or show one file)\n"
    "  tree IMAGE[:/ext/PATH]       list everything below\n"
    "  cat IMAGE:/ext/FILE          write a file to stdout\n"
    "  mkdir [-p] IMAGE:/ext/DIR    make a folder\n"
    "  rm [-r] IMAGE:/ext/PATH      remove a file (with -r, a folder and all inside)\n"
    "  info IMAGE                   label, type and sizes of both volumes\n"
    "  check IMAGE                  consistency check of both volumes\n"
    "\n"
    "\n"
    "put copies as cp does: into DIR when it is a folder; a single LOCAL given\n"
    "a name that does not exist yet is copied under that name. A copy that fails\n"
    "(a full volume) removes what it wrote.\n"
    "SIZE is bytes with an optional K, M or G suffix (powers of 1024).\n"
    "--progress shows a progress bar for copies (shown anyway on a terminal).\n"
    "--version shows the build this tool comes from. Options also take the form\n"
    "--option=value.\n"
    "Exit status: 0 done, 1 usage or input error, 2 rejected by a check (check\n"
    "or info found a problem).\n";

// The error type for expected failures, thrown through fail(). It does not derive from
// std::exception, so a handler for that type does not see it; main has a separate one for each.
struct Failure {
    std::string msg;
};

[[noreturn]] void fail(const std::string& msg) { throw Failure{msg}; }

// The table is indexed by the numeric value of FRESULT, so its order must follow the enum. The
// cast to unsigned turns a negative value into a large one, which the bound check then catches.
const char* fr_text(FRESULT r) {
    static const char* const kText[] = {"ok",
                                        "disk error",
                                        "internal error (corrupt volume?)",
                                        "not ready",
                                        "no such file",
                                        "no such folder",
                                        "invalid name",
                                        "access denied (not empty, read-only or full)",
                                        "already exists",
                                        "invalid object",
                                        "write protected",
                                        "invalid drive",
                                        "not mounted",
                                        "no filesystem",
                                        "format aborted",
                                        "timeout",
                                        "locked",
                                        "not enough memory",
                                        "too many open files",
                                        "invalid parameter"};
    return (unsigned)r < sizeof kText / sizeof kText[0] ? kText[r] : "unknown error";
}

// Turns a FatFs result code into a Failure reading "what: reason". Passing a drive path such as
// "1:/a" as `what` is fine, because main rewrites it with user_paths before printing.
void check_fr(FRESULT r, const std::string& what) {
    if (r != FR_OK) fail(what + ": " + fr_text(r));
}

// Accepts digits, then an optional unit, and nothing after it. *out is written only on success.
// Zero is a valid result here, so callers that cannot use it must test for it themselves.
bool parse_size(const std::string& s, uint64_t* out) {
    if (s.empty()) return false;
    size_t i = 0;
    uint64_t v = 0;
    while (i < s.size() && isdigit((unsigned char)s[i])) {
        // Tested before the multiplication: at or below this bound, v * 10 plus a digit of up to 9
        // still fits in 64 bits.
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + (uint64_t)(s[i++] - '0');
    }
    if (i == 0) return false;
    uint64_t mul = 1;
    if (i < s.size()) {
        switch (toupper((unsigned char)s[i])) {
            case 'K':
                mul = 1ull << 10;
                break;
            case 'M':
                mul = 1ull << 20;
                break;
            case 'G':
                mul = 1ull << 30;
                break;
            case 'T':
                mul = 1ull << 40;
                break;
            default:
                return false;
        }
        i++;
        // "256M", "256Mi", "256MB" and "256MiB" all give 268435456. These letters count only after
        // a unit letter, so "512B" is rejected by the switch above.
        if (i < s.size() && toupper((unsigned char)s[i]) == 'I') i++;
        if (i < s.size() && toupper((unsigned char)s[i]) == 'B') i++;
    }
    // Leftover characters make the whole string invalid. The overflow test divides instead of
    // multiplying, and v is tested first so that zero does not divide.
    if (i != s.size() || (v && mul > UINT64_MAX / v)) return false;
    *out = v * mul;
    return true;
}

// The unit is picked from the exact byte count and the number is rounded afterwards, so one byte
// less than 1 GiB prints as "1024.0 MiB". 1536 gives "1.5 KiB".
std::string human(uint64_t bytes) {
    char b[64];
    if (bytes >= (1ull << 30)) {
        snprintf(b, sizeof b, "%.2f GiB", bytes / 1073741824.0);
    } else if (bytes >= (1ull << 20)) {
        snprintf(b, sizeof b, "%.1f MiB", bytes / 1048576.0);
    } else if (bytes >= 1024) {
        snprintf(b, sizeof b, "%.1f KiB", bytes / 1024.0);
    } else {
        snprintf(b, sizeof b, "%llu B", (unsigned long long)bytes);
    }
    return b;
}

// ---------------------------------------------------------------- progress
struct Progress {
    bool enabled = false;
    // Both in bytes. A command sets total before it starts copying, and put_file and get_file add
    // to done as they go. While total is 0 nothing is drawn.
    uint64_t total = 0, done = 0;
    // Percentage drawn last. -1 differs from every real percentage, so a first result of 0% is
    // drawn too, and finish() can tell whether a bar was ever shown.
    int last = -1;
    void add(uint64_t n) {
        done += n;
        if (!enabled || !total) return;
        // Redrawing only when the whole percentage changes keeps a large copy from writing to the
        // terminal for each chunk.
        int pct = (int)(done * 100 / total);
        if (pct == last) return;
        last = pct;
        int w = 30, fill = pct * w / 100;
        // The carriage return goes back over the previous bar. The precision cuts both fixed
        // strings to length: at 50%, fill is 15, giving 15 '#' and 15 '.', always 30 columns
        // together.
        fprintf(stderr, "\r[%.*s%.*s] %3d%% %s / %s", fill, "##############################",
                w - fill, "..............................", pct, human(done).c_str(),
                human(total).c_str());
        fflush(stderr);
    }
    // Ends the bar's line, so that what is printed next starts on a line of its own. Does nothing
    // when no bar was drawn.
    void finish() {
        if (enabled && total && last >= 0) fprintf(stderr, "\n");
    }
};
// Shared state: main sets enabled, cmd_put and cmd_get set total, and the file copy loops report
// to it.
Progress g_progress;

// ------------------------------------------------------------ image access
struct PartInfo {
    // Both in 512-byte sectors, start counted from the beginning of the image. All zero means an
    // empty slot, which is also what read_mbr returns when there is no usable MBR.
    uint32_t start = 0, size = 0;
    uint8_t type = 0;
};

// Returns exactly two entries whatever happens, so callers index [0] for /bkp and [1] for /ext
// without checking the size. An unreadable sector or a missing 55 AA signature leaves both zeroed
// rather than raising an error.
std::vector<PartInfo> read_mbr(fat_host::BlockDevice& d) {
    std::vector<uint8_t> mbr(512);
    std::vector<PartInfo> parts(2);
    if (!d.read(0, mbr.data(), 1) || mbr[510] != 0x55 || mbr[511] != 0xAA) return parts;
    for (int i = 0; i < 2; i++) {
        // The partition table starts at byte 446 of the MBR with 16 bytes per entry. Within an
        // entry, byte 4 is the type, bytes 8 to 11 the first sector and 12 to 15 the sector count.
        const uint8_t* e = mbr.data() + 446 + 16 * i;
        parts[i].type = e[4];
        // Little-endian: the bytes 00 08 00 00 give 8 << 8 = 2048. The top byte is widened to
        // unsigned first, because shifting it as an int could run into the sign bit.
        parts[i].start = e[8] | e[9] << 8 | e[10] << 16 | (uint32_t)e[11] << 24;
        parts[i].size = e[12] | e[13] << 8 | e[14] << 16 | (uint32_t)e[15] << 24;
    }
    return parts;
}

// "IMAGE is truncated: ..." when a partition of the MBR ends past the end of
// the image file (a copy cut short); empty otherwise.
std::string truncation(fat_host::BlockDevice& d, const std::string& image) {
    auto parts = read_mbr(d);
    for (int i = 0; i < 2; i++) {
        // Added in 64 bits, since two 32-bit values could wrap around and make a partition that is
        // far too long look as if it fits.
        const uint64_t end = (uint64_t)parts[i].start + parts[i].size;
        // A partition may end exactly at the end of the image. With start 2048 and size 4096 it
        // needs 6144 sectors, so an image of 5000 is reported and one of 6144 is not.
        if (parts[i].type && parts[i].size && end > d.sector_count()) {
            return image + " is truncated: partition " + std::to_string(i + 1) + " (" +
                   (i ? "/ext" : "/bkp") + ") ends at " + human(end * 512) +
                   ", the image file holds " + human(d.sector_count() * 512);
        }
    }
    return "";
}

// Holds an image open with both volumes mounted for as long as the object lives. Commands build
// one, call need_mounted for the volume they use, then work through the "0:" and "1:" drive paths.
// Those that write call close() themselves before returning, so that a failed flush is reported as
// an ordinary error.
class Card {
  public:
    Card(const std::string& image, bool writable) : image_(image) {
        std::string err;
        if (!disk_.open(image, writable, &err)) fail(err);
        // 2048 sectors are 1 MiB, the space cmd_create reserves in front of the first partition.
        if (disk_.sector_count() < 2048) fail(image + ": too small to be a card image");
        std::string truncated = truncation(disk_, image);
        if (!truncated.empty()) fail(truncated);
        // Must come before the f_mount calls, which read the disk at once. Everything that can
        // throw is above this line, so a constructor that fails leaves no disk attached, which
        // matters because ~Card does not run in that case.
        fat_host::attach(0, &disk_);
        memset(fs_, 0, sizeof fs_);
        // The results are kept instead of raised, so one damaged volume does not stop work on the
        // other and cmd_info can report on both. The last argument, 1, mounts now instead of at
        // the first access.
        res_[0] = f_mount(&fs_[0], "0:", 1);
        res_[1] = f_mount(&fs_[1], "1:", 1);
    }
    ~Card() { close(); }
    void close() {
        if (closed_) return;
        // Set before the work starts, so the destructor does nothing after an explicit close(),
        // even one that ended in a throw.
        closed_ = true;
        // The order matters: unmount while the disk is still attached, detach it, then sync and
        // close the image file.
        FRESULT a = f_mount(nullptr, "0:", 0);
        FRESULT b = f_mount(nullptr, "1:", 0);
        fat_host::attach(0, nullptr);
        bool synced = disk_.sync();
        disk_.close();
        // Raised only after everything has been released, so an error in one step does not leave
        // the later ones undone.
        if (a != FR_OK || b != FR_OK || !synced) fail(image_ + ": flushing the volumes failed");
    }
    FRESULT mounted(int vol) const { return res_[vol]; }
    FATFS* fs(int vol) { return &fs_[vol]; }
    // The raw image, for reading sectors without going through a mounted volume.
    fat_host::FileDisk& disk() { return disk_; }

  private:
    std::string image_;
    fat_host::FileDisk disk_;
    // FatFs keeps pointers to these while the volumes are mounted, so they must stay in place
    // until close() has unmounted them.
    FATFS fs_[2];
    FRESULT res_[2];
    bool closed_ = false;
};

// An IMAGE:/ext/PATH argument taken apart by split_address. "sd.img:/ext/a/b/" gives image
// "sd.img", mount "/ext" and path "1:/a/b".
struct Address {
    std::string image;
    std::string mount;  // "/ext" or "/bkp"
    // Has no trailing slash except for the volume root, which is "0:/" or "1:/". Code that tests
    // for the root or cuts off the last component relies on this.
    std::string path;   // drive path, e.g. "1:/a/b"
    std::string shown;  // as the user wrote it
};

bool split_address(const std::string& s, Address* a) {
    // ":/ext" is looked for in the whole string before ":/bkp" is tried, so "a:/bkp/x:/ext" splits
    // at the later marker, with "a:/bkp/x" as the image.
    for (const char* m : {":/ext", ":/bkp"}) {
        size_t p = s.find(m);
        while (p != std::string::npos) {
            // Both markers are 5 characters long. The name must end there, at a slash or at the
            // end of the string, so "sd.img:/extra" is not taken for an address.
            size_t end = p + 5;
            if (end == s.size() || s[end] == '/') {
                a->image = s.substr(0, p);
                a->mount = s.substr(p + 1, 4);
                std::string rest = s.substr(end);
                while (!rest.empty() && rest.back() == '/') rest.pop_back();
                a->path =
                    std::string(a->mount == "/ext" ? "1:" : "0:") + (rest.empty() ? "/" : rest);
                a->shown = s;
                // A bare ":/ext/a" has no image and is refused, although the fields of *a are
                // filled in by then. Callers must go by the return value.
                return !a->image.empty();
            }
            // This occurrence was only the start of a longer name; a later one may still be a real
            // marker.
            p = s.find(m, p + 1);
        }
    }
    return false;
}

// The strict form of split_address, for commands that cannot do without an address.
Address address(const std::string& s) {
    Address a;
    if (!split_address(s, &a))
        fail("'" + s + "' is not an address like IMAGE:/ext/PATH or IMAGE:/bkp/PATH");
    return a;
}

// Looks only at the volume the address names. To be called before any drive path is used, because
// the Card constructor does not raise mount errors.
void need_mounted(Card& card, const Address& a) {
    int vol = a.mount == "/ext" ? 1 : 0;
    if (card.mounted(vol) != FR_OK)
        fail(a.image + ": " + a.mount + " cannot be mounted: " + fr_text(card.mounted(vol)));
}

// The root already ends in a slash: "1:/" and "a" give "1:/a", while "1:/a" and "b" give "1:/a/b".
std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Trailing slashes are dropped first, so that "1:/a/b/" gives "b" and not an empty name.
std::string basename_of(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    size_t k = s.rfind('/');
    return k == std::string::npos ? s : s.substr(k + 1);
}

// Returns false only when the path does not exist, which callers treat as a normal answer. Any
// other error is thrown, so false cannot hide a disk fault.
bool stat_card(const std::string& path, FILINFO* fi) {
    FRESULT r = f_stat(path.c_str(), fi);
    if (r == FR_NO_FILE || r == FR_NO_PATH) return false;
    if (r == FR_INVALID_NAME) {
        // The volume root.
        size_t c = path.find(':');
        // f_stat has no entry to describe for the root and answers "invalid name". When nothing
        // but slashes follows the colon, a folder record is made up with every other field zero. A
        // name that really is invalid goes on to check_fr.
        if (path.find_first_not_of('/', c + 1) == std::string::npos) {
            memset(fi, 0, sizeof *fi);
            fi->fattrib = AM_DIR;
            return true;
        }
    }
    check_fr(r, path);
    return true;
}

struct Entry {
    std::string name;
    bool dir;
    uint64_t size;
};

// Reads the whole folder and closes it before returning, so callers can recurse into the entries
// or delete them without disturbing an open scan. The folder handles of nested levels do not pile
// up either.
std::vector<Entry> list_dir(const std::string& path) {
    DIR d;
    check_fr(f_opendir(&d, path.c_str()), path);
    std::vector<Entry> out;
    for (;;) {
        FILINFO fi;
        FRESULT r = f_readdir(&d, &fi);
        if (r != FR_OK) {
            // check_fr throws, so the handle has to be closed first.
            f_closedir(&d);
            check_fr(r, path);
        }
        // FatFs marks the end of a folder with an empty name, not with an error code.
        if (!fi.fname[0]) break;
        out.push_back({fi.fname, (fi.fattrib & AM_DIR) != 0, fi.fsize});
    }
    f_closedir(&d);
    // Sorted by byte value, which makes listings and copies independent of the order on the
    // volume. Upper case comes before lower case.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

void mkdirs(const std::string& path) {
    // Creates every missing folder of a drive path like "1:/a/b".
    size_t start = path.find(':') + 2;
    // start is the index just after "1:/", that is 3. Every slash from there on, and the end of
    // the string, closes one prefix: "1:/a/b" makes "1:/a" at p = 4 and "1:/a/b" at p = 6.
    for (size_t p = start; p <= path.size(); p++) {
        if (p == path.size() || path[p] == '/') {
            std::string part = path.substr(0, p);
            // The prefix is the root itself, which exists and cannot be created.
            if (part.size() <= start) continue;
            FRESULT r = f_mkdir(part.c_str());
            // An existing folder is fine, as with mkdir -p. The name may also belong to a file,
            // though, and then nothing could be created below it.
            if (r == FR_EXIST) {
                FILINFO fi;
                check_fr(f_stat(part.c_str(), &fi), part);
                if (!(fi.fattrib & AM_DIR)) fail(part + ": exists and is not a folder");
                continue;
            }
            check_fr(r, "mkdir " + part);
        }
    }
}

// Works out the progress total for a put before the copy starts.
uint64_t local_size(const fs::path& p) {
    if (fs::is_directory(p)) {
        uint64_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(p)) {
            // Other kinds of entries are left out because put_tree skips them; counting them would
            // keep the bar from reaching 100%.
            if (e.is_regular_file()) n += e.file_size();
        }
        return n;
    }
    return fs::file_size(p);
}

// What a put created, so a copy that fails can take it back.
struct PutUndo {
    // Drive paths in the order they were created, so a folder stands before the folders inside it.
    std::vector<std::string> files, dirs;
    void undo() {
        // Files go first, since f_unlink refuses a folder that is not empty. Results are ignored:
        // one item that cannot be removed must not stop the rest.
        for (auto it = files.rbegin(); it != files.rend(); ++it) f_unlink(it->c_str());
        // Backwards, so inner folders go before outer ones: for {"1:/a", "1:/a/b"}, "1:/a/b" is
        // removed first and "1:/a" is then empty.
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) f_unlink(it->c_str());
        files.clear();
        dirs.clear();
    }
};
// Filled by put_file and put_tree during the copy; cmd_put calls undo() when the copy fails.
PutUndo g_put_undo;

// Copies one file in chunks of 1 MiB, replacing a file already at dest. Errors leave as a Failure,
// and removing the partial file is left to cmd_put.
void put_file(const fs::path& local, const std::string& dest) {
    std::ifstream in(local, std::ios::binary);
    if (!in) fail(local.string() + ": " + strerror(errno));
    FIL f;
    check_fr(f_open(&f, dest.c_str(), FA_WRITE | FA_CREATE_ALWAYS), dest);
    // Recorded as soon as the file exists and before any data is written, so a copy that stops
    // halfway is removed as well.
    g_put_undo.files.push_back(dest);
    std::vector<char> buf(1 << 20);
    for (;;) {
        in.read(buf.data(), (std::streamsize)buf.size());
        // The last read usually comes up short and puts the stream in a failed state although it
        // delivered bytes. The loop therefore goes by the count and not by the stream state.
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        UINT bw;
        FRESULT r = f_write(&f, buf.data(), (UINT)n, &bw);
        // FatFs reports a full volume as success with fewer bytes written than asked for. Mapping
        // that to FR_DENIED sends it down the error path, where the short count selects the
        // "volume full" text.
        if (r == FR_OK && bw != (UINT)n) r = FR_DENIED;
        if (r != FR_OK) {
            // Closed before the throw, because the undo that follows deletes this same file.
            f_close(&f);
            fail(dest + ": writing failed: " +
                 std::string(bw != (UINT)n && r == FR_DENIED ? "volume full" : fr_text(r)));
        }
        g_progress.add((uint64_t)n);
    }
    if (in.bad()) fail(local.string() + ": read error");
    // Closing writes out cached data and the folder entry, so an error here means the file is not
    // complete on the card.
    check_fr(f_close(&f), dest);
}

void put_tree(const fs::path& local, const std::string& dest) {
    if (fs::is_directory(local)) {
        FRESULT r = f_mkdir(dest.c_str());
        // A folder that already exists is merged into, not treated as an error.
        if (r != FR_EXIST) check_fr(r, "mkdir " + dest);
        // Only folders made by this copy are recorded; undo must not touch one that was there
        // before.
        if (r == FR_OK) g_put_undo.dirs.push_back(dest);
        std::vector<fs::path> kids;
        for (auto& e : fs::directory_iterator(local)) kids.push_back(e.path());
        // The order of a directory iterator is unspecified. Sorting makes repeated copies write
        // their entries in the same order.
        std::sort(kids.begin(), kids.end());
        for (auto& k : kids) put_tree(k, join(dest, k.filename().string()));
    } else if (fs::is_regular_file(local)) {
        put_file(local, dest);
    } else {
        fprintf(stderr, "t36-card: skipping %s (not a file or folder)\n", local.string().c_str());
    }
}

// The counterpart of local_size for a get: walks the card once to find the progress total before
// get_tree walks it again.
uint64_t card_size(const std::string& path, int depth = 0) {
    if (depth > kMaxDepth) fail(path + ": folders nested too deep");
    FILINFO fi;
    if (!stat_card(path, &fi)) fail(path + ": no such file or folder");
    if (!(fi.fattrib & AM_DIR)) return fi.fsize;
    uint64_t n = 0;
    // list_dir already supplies the size of each file, so only folders need another call.
    for (auto& e : list_dir(path)) n += e.dir ? card_size(join(path, e.name), depth + 1) : e.size;
    return n;
}

// The source is opened first, so a path that cannot be read does not create or empty the local
// file.
void get_file(const std::string& src, const fs::path& local) {
    FIL f;
    check_fr(f_open(&f, src.c_str(), FA_READ), src);
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    if (!out) {
        f_close(&f);
        fail(local.string() + ": " + strerror(errno));
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        UINT br;
        FRESULT r = f_read(&f, buf.data(), (UINT)buf.size(), &br);
        if (r != FR_OK) {
            f_close(&f);
            check_fr(r, src);
        }
        // A read that succeeds with zero bytes is the end of the file.
        if (!br) break;
        out.write(buf.data(), br);
        g_progress.add(br);
    }
    f_close(&f);
    if (!out) fail(local.string() + ": write error");
}

// Copies a file or a whole folder to exactly `local`. Choosing that name, for instance inside an
// existing folder, is up to cmd_get.
void get_tree(const std::string& src, const fs::path& local, int depth) {
    if (depth > kMaxDepth) fail(src + ": folders nested too deep");
    FILINFO fi;
    if (!stat_card(src, &fi)) fail(src + ": no such file or folder");
    if (fi.fattrib & AM_DIR) {
        std::error_code ec;
        // A folder that already exists is no error, so a get merges into it. The error_code form
        // does not throw, which lets a failure be reported as a Failure with the path.
        fs::create_directories(local, ec);
        if (ec) fail(local.string() + ": " + ec.message());
        for (auto& e : list_dir(src)) get_tree(join(src, e.name), local / e.name, depth + 1);
    } else {
        get_file(src, local);
    }
}

// Empties the folder depth first and then removes the folder itself, since f_unlink accepts only
// empty ones. An error stops the walk; what was removed up to then stays removed.
void remove_tree(const std::string& path, int depth) {
    if (depth > kMaxDepth) fail(path + ": folders nested too deep");
    for (auto& e : list_dir(path)) {
        std::string p = join(path, e.name);
        if (e.dir) {
            remove_tree(p, depth + 1);
        } else {
            check_fr(f_unlink(p.c_str()), "rm " + p);
        }
    }
    check_fr(f_unlink(path.c_str()), "rm " + path);
}

// Prints the entries below path but not path itself; cmd_tree prints that line.
void print_tree(const std::string& path, const std::string& indent, int depth) {
    if (depth > kMaxDepth) fail(path + ": folders nested too deep");
    auto entries = list_dir(path);
    for (size_t i = 0; i < entries.size(); i++) {
        bool last = i + 1 == entries.size();
        const Entry& e = entries[i];
        printf("%s%s%s%s\n", indent.c_str(), last ? "`-- " : "|-- ", e.name.c_str(),
               e.dir ? "/" : "");
        // The indent grows by four columns per level. Below an entry that has siblings after it, a
        // bar continues the line down to them; below the last one there is nothing to connect, so
        // it is blank.
        if (e.dir) print_tree(join(path, e.name), indent + (last ? "    " : "|   "), depth + 1);
    }
}

// ---------------------------------------------------------------- commands
int cmd_create(std::vector<std::string> args) {
    std::string image, fstype = "exfat";
    uint64_t size = 0, bkp = kDefaultBkp * 512;
    bool have_size = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Returns the argument after the option and moves i onto it. This is why the error
        // messages below can quote args[i] as the bad value.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) fail(a + " needs a value");
            return args[++i];
        };
        if (a == "--size") {
            if (!parse_size(value(), &size)) fail("bad --size '" + args[i] + "'");
            have_size = true;
        } else if (a == "--bkp-size") {
            if (!parse_size(value(), &bkp)) fail("bad --bkp-size '" + args[i] + "'");
        } else if (a == "--fs") {
            fstype = value();
            if (fstype != "exfat" && fstype != "fat32") fail("--fs must be exfat or fat32");
        } else if (!a.empty() && a[0] == '-') {
            fail("create: unknown option " + a);
        } else if (image.empty()) {
            image = a;
        } else {
            fail("create: more than one image given");
        }
    }
    if (image.empty()) fail("create: no image given");
    if (!have_size) fail("create: --size is required");
    if (size % 512 || bkp % 512) fail("create: sizes must be multiples of 512 bytes");
    uint64_t sectors = size / 512, bkp_sectors = bkp / 512;
    // The MBR stores sector counts in 32 bits, so 4294967295 sectors is the most that can be
    // described.
    if (sectors > 0xFFFFFFFFull) fail("create: at most 2 TiB");
    if (bkp_sectors == 0) fail("create: --bkp-size must not be 0");
    // 2048 sectors come before /bkp, and at least 8192 (4 MiB) must remain after it. With the
    // default /bkp that is 2048 + 524288 + 8192 = 534528 sectors, or 261 MiB. It also guarantees
    // that sectors - ext_start further down cannot wrap below zero.
    if (2048 + bkp_sectors + 8192 > sectors)
        fail("create: " + human(size) + " leaves no room for /ext after 1 MiB + /bkp " +
             human(bkp));
    {
        // Each volume must be large enough for the chosen filesystem; say
        // so, with the smallest size, before anything is written.
        MKFS_PARM opt = {(BYTE)(fstype == "exfat" ? FM_EXFAT : FM_FAT32), 0, 0, 0, 0};
        const uint64_t least = f_mkfs_min_sectors(&opt);
        // /ext starts at the next multiple of 2048 sectors (1 MiB). A /bkp of 1000 sectors ends at
        // 3048, which rounds up to 4096; the default one ends at 526336, already a multiple.
        const uint64_t ext_start = (2048 + bkp_sectors + 2047) / 2048 * 2048;
        // Rounds up, so the size suggested in the message is large enough when typed back in: 2049
        // sectors, just over 1 MiB, become "2M".
        auto mib_up = [](uint64_t sectors) {
            return std::to_string((sectors * 512 + (1u << 20) - 1) >> 20) + "M";
        };
        if (bkp_sectors < least) {
            fail("create: /bkp of " + human(bkp) + " is too small for " + fstype +
                 "; the smallest is " + human(least * 512) + " (--bkp-size " + mib_up(least) + ")");
        }
        if (sectors < ext_start + least) {
            fail("create: /ext of " + human((sectors - ext_start) * 512) + " is too small for " +
                 fstype + "; the smallest is " + human(least * 512) + " (--size " +
                 mib_up(ext_start + least) + " with this /bkp)");
        }
    }
    {
        // Creates the file or empties an existing one. All argument checks come before this, so a
        // bad command line leaves an existing image untouched.
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        if (!f) fail(image + ": " + strerror(errno));
    }
    // Sets the length without writing data, which is what makes the image sparse and creation
    // quick even for large sizes.
    if (truncate(image.c_str(), (off_t)size) != 0) fail(image + ": " + strerror(errno));
    // From here on a half-made image exists, so a failure deletes it before it is passed on.
    auto abandon = [&](const std::string& why) {
        unlink(image.c_str());
        fail(why);
    };
    try {
        fat_host::FileDisk disk;
        std::string err;
        if (!disk.open(image, true, &err)) fail(err);
        fat_host::attach(0, &disk);
        BYTE work[512];
        // The same layout as the firmware's own repartitioning.
        LBA_t parts[4] = {(LBA_t)bkp_sectors, (LBA_t)(sectors - bkp_sectors), 0, 0};
        // The order is fixed: the partitions must exist before the volumes in them can be
        // formatted, and /bkp must be formatted before it can be mounted and measured. The same
        // 512-byte buffer serves all three calls.
        check_fr(f_fdisk(0, parts, work), "partitioning");
        MKFS_PARM opt = {(BYTE)(fstype == "exfat" ? FM_EXFAT : FM_FAT32), 0, 0, 0, 0};
        check_fr(f_mkfs("0:", &opt, work, sizeof work), "formatting /bkp");
        check_fr(f_mkfs("1:", &opt, work, sizeof work), "formatting /ext");
        FATFS v0;
        check_fr(f_mount(&v0, "0:", 1), "mounting /bkp");
        // n_fatent is the number of clusters plus 2, as cluster numbers start at 2. With 64
        // sectors per cluster and n_fatent 8194, this is 8192 * 64 * 512 = 268435456 bytes.
        uint64_t total = (uint64_t)(v0.n_fatent - 2) * v0.csize * 512;
        // v0 is a local object that FatFs points to while it is mounted, so it has to be unmounted
        // before the block ends.
        f_mount(nullptr, "0:", 0);
        fat_host::attach(0, nullptr);
        disk.sync();
        if (total > kBkpLimit)
            fail("/bkp of " + human(bkp) + " gives " + std::to_string(total >> 20) +
                 " MiB of clusters; the firmware refuses a /bkp above 513 MiB");
    } catch (const Failure& f) {
        // The throw may have come while the disk was attached, and that object has been destroyed
        // by the time this handler runs.
        fat_host::attach(0, nullptr);
        abandon(f.msg);
    }
    printf("%s: %s card, /bkp %s, /ext %s, %s\n", image.c_str(), human(size).c_str(),
           human(bkp).c_str(), human((sectors - 2048 - bkp_sectors) * 512).c_str(), fstype.c_str());
    return 0;
}

int cmd_put(const std::vector<std::string>& args) {
    if (args.size() < 2) fail("put: usage: put LOCAL... IMAGE:/ext/DIR");
    // The destination is the last argument and everything before it is a source, as with cp.
    Address dst = address(args.back());
    std::vector<fs::path> locals;
    for (size_t i = 0; i + 1 < args.size(); i++) {
        fs::path p(args[i]);
        // All sources are checked before the card is opened for writing, so a mistyped name
        // changes nothing.
        if (!fs::exists(p)) fail(args[i] + ": no such file or folder");
        locals.push_back(p);
    }
    Card card(dst.image, true);
    need_mounted(card, dst);
    FILINFO fi;
    const bool exists = stat_card(dst.path, &fi);
    // As cp: into an existing folder; one source onto a name that does not
    // exist (or onto an existing file, for a file) is copied under that name.
    std::string single;
    if (exists && !(fi.fattrib & AM_DIR)) {
        // An existing file can only be replaced by one source that is not a folder.
        if (locals.size() != 1 || fs::is_directory(locals[0])) fail(dst.shown + ": not a folder");
        single = dst.path;
    } else if (!exists && locals.size() == 1) {
        // "1:/a/new" gives "1:/a". For "1:/new" the cut leaves "1:", shorter than 3 characters,
        // and the root "1:/" is used instead.
        std::string parent = dst.path.substr(0, dst.path.rfind('/'));
        if (parent.size() < 3) parent = dst.path.substr(0, 3);
        FILINFO pi;
        if (!stat_card(parent, &pi) || !(pi.fattrib & AM_DIR)) {
            fail(dst.shown + ": no such folder to copy into (make it with mkdir -p)");
        }
        single = dst.path;
    } else if (!exists) {
        // With several sources the destination can only be a folder, so it is made along with its
        // missing parents.
        mkdirs(dst.path);
    }
    for (auto& l : locals) g_progress.total += local_size(l);
    try {
        if (!single.empty()) {
            put_tree(locals[0], single);
        } else {
            for (auto& l : locals) {
                // Making the path absolute and normal gives "." and ".." a usable name: "."
                // becomes the name of the current folder.
                std::string name = fs::absolute(l).lexically_normal().filename().string();
                // A path ending in a slash, such as "photos/", has an empty filename. The name is
                // then the last part of its parent path, "photos".
                if (name.empty())
                    name = fs::absolute(l).lexically_normal().parent_path().filename().string();
                put_tree(l, join(dst.path, name));
            }
        }
    } catch (const Failure& f) {
        // The undo needs the volumes still mounted, and close() then flushes the deletions. Only
        // after that is the error passed on to main.
        g_progress.finish();
        g_put_undo.undo();
        card.close();
        fail(f.msg + " (what this copy wrote was removed)");
    }
    g_progress.finish();
    card.close();
    return 0;
}

int cmd_get(const std::vector<std::string>& args) {
    if (args.size() != 2) fail("get: usage: get IMAGE:/ext/PATH LOCAL");
    Address src = address(args[0]);
    fs::path local(args[1]);
    Card card(src.image, false);
    need_mounted(card, src);
    FILINFO fi;
    if (!stat_card(src.path, &fi)) fail(src.shown + ": no such file or folder");
    // Into an existing local folder the copy goes under its own name, as with cp. The root of a
    // volume has no name, so its contents go straight into that folder. The search starts at index
    // 2 to skip the drive prefix.
    if (fs::is_directory(local) && src.path.find_first_not_of('/', 2) != std::string::npos)
        local /= basename_of(src.path);
    g_progress.total = card_size(src.path);
    get_tree(src.path, local, 0);
    g_progress.finish();
    return 0;
}

int cmd_ls(const std::vector<std::string>& args) {
    if (args.size() != 1) fail("ls: usage: ls IMAGE:/ext/PATH");
    Address a = address(args[0]);
    Card card(a.image, false);
    need_mounted(card, a);
    FILINFO fi;
    if (!stat_card(a.path, &fi)) fail(a.shown + ": no such file or folder");
    if (!(fi.fattrib & AM_DIR)) {
        printf("%12llu  %s\n", (unsigned long long)fi.fsize, fi.fname);
        return 0;
    }
    for (auto& e : list_dir(a.path)) {
        if (e.dir) {
            printf("%12s  %s/\n", "<dir>", e.name.c_str());
        } else {
            printf("%12llu  %s\n", (unsigned long long)e.size, e.name.c_str());
        }
    }
    return 0;
}

int cmd_tree(const std::vector<std::string>& args) {
    if (args.size() != 1) fail("tree: usage: tree IMAGE[:/ext/PATH]");
    std::vector<Address> roots;
    Address a;
    // A plain image name is not an address and stands for both volumes. All roots share one image
    // either way, so a single Card is enough.
    if (split_address(args[0], &a)) {
        roots.push_back(a);
    } else {
        for (const char* m : {"/bkp", "/ext"}) roots.push_back(address(args[0] + ":" + m));
    }
    Card card(roots[0].image, false);
    for (auto& r : roots) {
        need_mounted(card, r);
        // Cuts off the drive prefix: "1:/a" is shown as "/ext/a", and a root as just "/ext".
        std::string sub = r.path.substr(2);
        printf("%s%s\n", r.mount.c_str(), sub == "/" ? "" : sub.c_str());
        print_tree(r.path, "", 0);
    }
    return 0;
}

int cmd_cat(const std::vector<std::string>& args) {
    if (args.size() != 1) fail("cat: usage: cat IMAGE:/ext/FILE");
    Address a = address(args[0]);
    Card card(a.image, false);
    need_mounted(card, a);
    FIL f;
    check_fr(f_open(&f, a.path.c_str(), FA_READ), a.shown);
    std::vector<char> buf(1 << 16);
    for (;;) {
        UINT br;
        FRESULT r = f_read(&f, buf.data(), (UINT)buf.size(), &br);
        if (r != FR_OK) {
            f_close(&f);
            check_fr(r, a.shown);
        }
        if (!br) break;
        // Standard output carries only the file's bytes; errors go to standard error, so the
        // output can be redirected or piped.
        if (fwrite(buf.data(), 1, br, stdout) != br) fail("stdout: write error");
    }
    f_close(&f);
    return 0;
}

int cmd_mkdir(std::vector<std::string> args) {
    bool parents = false;
    // The option is recognised only as the first argument. args is taken by value so that it can
    // be erased here.
    if (!args.empty() && args[0] == "-p") {
        parents = true;
        args.erase(args.begin());
    }
    if (args.size() != 1) fail("mkdir: usage: mkdir [-p] IMAGE:/ext/DIR");
    Address a = address(args[0]);
    Card card(a.image, true);
    need_mounted(card, a);
    // With -p an existing folder is accepted and missing parents are made. Without it f_mkdir
    // reports both as errors.
    if (parents) {
        mkdirs(a.path);
    } else {
        check_fr(f_mkdir(a.path.c_str()), a.shown);
    }
    card.close();
    return 0;
}

int cmd_rm(std::vector<std::string> args) {
    bool recursive = false;
    if (!args.empty() && (args[0] == "-r" || args[0] == "-rf" || args[0] == "-R")) {
        recursive = true;
        args.erase(args.begin());
    }
    if (args.size() != 1) fail("rm: usage: rm [-r] IMAGE:/ext/PATH");
    Address a = address(args[0]);
    // Decided from the address alone, before the image is opened for writing. The search from
    // index 2 finds nothing but slashes when the path is a root.
    if (a.path.find_first_not_of('/', 2) == std::string::npos)
        fail("rm: refusing to remove " + a.mount + " itself");
    Card card(a.image, true);
    need_mounted(card, a);
    FILINFO fi;
    if (!stat_card(a.path, &fi)) fail(a.shown + ": no such file or folder");
    if (fi.fattrib & AM_DIR) {
        if (!recursive) {
            // Without -r an empty folder can still be removed; f_unlink itself refuses one that
            // has entries.
            FRESULT r = f_unlink(a.path.c_str());
            if (r == FR_DENIED) fail(a.shown + ": folder not empty (use rm -r)");
            check_fr(r, a.shown);
        } else {
            remove_tree(a.path, 0);
        }
    } else {
        check_fr(f_unlink(a.path.c_str()), a.shown);
    }
    card.close();
    return 0;
}

const char* type_name(BYTE t) {
    switch (t) {
        case FS_FAT12:
            return "FAT12";
        case FS_FAT16:
            return "FAT16";
        case FS_FAT32:
            return "FAT32";
        case FS_EXFAT:
            return "exFAT";
        default:
            return "unknown";
    }
}

int cmd_info(const std::vector<std::string>& args) {
    if (args.size() != 1) fail("info: usage: info IMAGE");
    Card card(args[0], false);
    uint64_t sectors = card.disk().sector_count();
    printf("image: %s, %s (%llu sectors)\n", args[0].c_str(), human(sectors * 512).c_str(),
           (unsigned long long)sectors);
    // Read straight from the image, so the partition line can be printed even for a volume that
    // does not mount.
    auto parts = read_mbr(card.disk());
    int bad = 0;
    for (int vol = 0; vol < 2; vol++) {
        const char* mount = vol ? "/ext" : "/bkp";
        const PartInfo& p = parts[vol];
        printf("%s: partition %d, start %u, %u sectors (%s), type 0x%02X\n", mount, vol + 1,
               p.start, p.size, human((uint64_t)p.size * 512).c_str(), p.type);
        // A volume that fails to mount is counted and the loop goes on to the other one; the count
        // decides the exit status at the end.
        if (card.mounted(vol) != FR_OK) {
            printf("  not mountable: %s\n", fr_text(card.mounted(vol)));
            bad++;
            continue;
        }
        std::string drive = vol ? "1:" : "0:";
        char label[40] = "";
        DWORD vsn = 0;
        // The result is not checked: the label starts out empty and the serial as 0, and the rest
        // of the report does not depend on them.
        f_getlabel(drive.c_str(), label, &vsn);
        DWORD nfree = 0;
        FATFS* f;
        check_fr(f_getfree(drive.c_str(), &nfree, &f), mount);
        uint64_t total = (uint64_t)(f->n_fatent - 2) * f->csize * 512;
        uint64_t freeb = (uint64_t)nfree * f->csize * 512;
        // The serial number is shown as two 16-bit halves: 0x1234ABCD prints as 1234-ABCD.
        printf("  %s, label \"%s\", serial %04X-%04X, cluster %u bytes\n", type_name(f->fs_type),
               label, (unsigned)(vsn >> 16), (unsigned)(vsn & 0xFFFF), (unsigned)(f->csize * 512));
        printf("  total %s, free %s, used %s\n", human(total).c_str(), human(freeb).c_str(),
               human(total - freeb).c_str());
        if (vol == 0 && total > kBkpLimit)
            printf("  warning: the firmware refuses a /bkp this big (above 513 MiB)\n");
    }
    return bad ? t36_tool::kExitRejected : 0;
}

int cmd_check(const std::vector<std::string>& args) {
    if (args.size() != 1) fail("check: usage: check IMAGE");
    // Opens the image without a Card: nothing is mounted, and a truncated image, which Card
    // refuses outright, can be reported partition by partition here.
    fat_host::FileDisk disk;
    std::string err;
    if (!disk.open(args[0], false, &err)) fail(err);
    auto parts = read_mbr(disk);
    int problems = 0;
    for (int vol = 0; vol < 2; vol++) {
        const char* mount = vol ? "/ext" : "/bkp";
        const PartInfo& p = parts[vol];
        // An image without a valid MBR ends up here for both volumes, because read_mbr then
        // returns zeroed entries.
        if (!p.type || !p.size) {
            printf("%s: no partition %d\n", mount, vol + 1);
            problems++;
            continue;
        }
        // check_volume is given only ranges that lie inside the image.
        if ((uint64_t)p.start + p.size > disk.sector_count()) {
            printf("%s: partition %d runs past the end of the image (the image is truncated)\n",
                   mount, vol + 1);
            problems++;
            continue;
        }
        // A new report for each volume, so that the "ok" line depends on this volume alone. The
        // problems are added up across both for the exit status.
        t36_card::CheckReport rep;
        t36_card::check_volume(&disk, p.start, p.size, &rep);
        for (auto& n : rep.notes) printf("%s: %s\n", mount, n.c_str());
        for (auto& pr : rep.problems) printf("%s: PROBLEM: %s\n", mount, pr.c_str());
        if (rep.problems.empty()) printf("%s: ok\n", mount);
        problems += (int)rep.problems.size();
    }
    if (problems) {
        fprintf(stderr, "t36-card: %s: %d problem(s) found\n", args[0].c_str(), problems);
        return t36_tool::kExitRejected;
    }
    return 0;
}

// Messages name places on the card as the user writes them,
// IMAGE:/ext/PATH, not as the filesystem's drive paths ("1:/PATH").
std::string user_paths(const std::string& msg, const std::string& image) {
    std::string out;
    for (size_t i = 0; i < msg.size(); i++) {
        // A drive path is recognised only at the start of the message or after a space or quote.
        // In "/tmp/disk1:/x" the "1:/" follows a letter and is left alone.
        const bool starts = i == 0 || msg[i - 1] == ' ' || msg[i - 1] == '\'';
        if (starts && i + 2 < msg.size() && (msg[i] == '0' || msg[i] == '1') && msg[i + 1] == ':' &&
            msg[i + 2] == '/') {
            out += image + (msg[i] == '1' ? ":/ext" : ":/bkp");
            i += 2;
            // i now stands on the slash. It is written back only when a name follows: "1:/a: no
            // such file" becomes "sd.img:/ext/a: no such file", while "1:/: disk error" becomes
            // "sd.img:/ext: disk error".
            if (i + 1 < msg.size() && msg[i + 1] != ' ' && msg[i + 1] != ':') out += '/';
            continue;
        }
        out += msg[i];
    }
    return out;
}

// The image a command works on (for messages).
std::string image_of(const std::vector<std::string>& args) {
    // Searched from the end, since put has its address last; for get the local path does not
    // normally parse as an address and the search moves on to the first argument. Commands given a
    // bare image name get the placeholder.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        Address a;
        if (split_address(*it, &a)) return a.image;
    }
    return "IMAGE";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool progress = false;
    // These options are taken out wherever they stand, before or after the command name, so the
    // commands do not see them.
    for (const std::string& a : t36_tool::arguments(argc, argv)) {
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            fputs(t36_tool::version_text("t36-card").c_str(), stdout);
            return 0;
        }
        if (a == "--progress") {
            progress = true;
            continue;
        }
        args.push_back(a);
    }
    if (args.empty()) {
        fputs(kUsage, stderr);
        return t36_tool::kExitInput;
    }
    // The bar is written to standard error, so that is the stream tested for a terminal;
    // redirecting standard output does not turn the bar off.
    g_progress.enabled = progress || isatty(2);
    std::string cmd = args[0];
    args.erase(args.begin());
    try {
        if (cmd == "create") return cmd_create(args);
        if (cmd == "put") return cmd_put(args);
        if (cmd == "get") return cmd_get(args);
        if (cmd == "ls") return cmd_ls(args);
        if (cmd == "tree") return cmd_tree(args);
        if (cmd == "cat") return cmd_cat(args);
        if (cmd == "mkdir") return cmd_mkdir(args);
        if (cmd == "rm") return cmd_rm(args);
        if (cmd == "info") return cmd_info(args);
        if (cmd == "check") return cmd_check(args);
        fprintf(stderr, "t36-card: unknown command '%s' (see --help)\n", cmd.c_str());
        return t36_tool::kExitInput;
    } catch (const Failure& f) {
        // Moves off an unfinished progress line, so that the error message does not run on from
        // the bar.
        g_progress.finish();
        fprintf(stderr, "t36-card: %s\n", user_paths(f.msg, image_of(args)).c_str());
        return t36_tool::kExitInput;
    } catch (const std::exception& e) {
        fprintf(stderr, "t36-card: %s\n", e.what());
        return 1;
    }
}
