/*
 * Runs peer programs through the shell, builds partitioned disk images and moves whole file trees
 * between the host and a volume. Trees are maps from relative path to contents, built with the
 * same key format on both sides, so tests compare them with plain equality. An image is built in
 * order: make_partitioned writes the table, then peer_format and peer_check read it back to find
 * the partition. Our code and the peers share one image file, so a MountedImage that wrote to it
 * is closed before a peer reads it.
 */
#include "fat_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fat/fat_disk.h"

namespace fs = std::filesystem;

namespace fat_test {

RunResult run(const std::string& cmd) {
    RunResult r;
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    // Without a process the result keeps its defaults: status -1 and no output.
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The loop has drained the pipe by now, so the child cannot block on a full one while pclose
    // waits. A child killed by a signal gives -1; a program the shell cannot find gives 127.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string tool(const std::string& name, const std::string& package) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // mkfs, fsck and sfdisk often live in sbin folders that an ordinary user's PATH lacks.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    // For "a:b" start takes the values 0 and 2, then 4, which is past the size of 3 and ends the
    // loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string cand = dir + "/" + name;
            if (access(cand.c_str(), X_OK) == 0) return cand;
        }
        start = end + 1;
    }
    ADD_FAILURE() << "peer program '" << name << "' is missing: install the Debian package '"
                  << package << "' (apt-get install -y " << package << ")";
    // ADD_FAILURE does not stop the test, so callers still get a path, one whose command fails
    // with a non-zero status.
    return "/nonexistent/" + name;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/t36fat.XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // After a failed mkdtemp the path is /tmp itself, which must not be deleted. The error_code
    // overload reports filesystem errors without throwing from the destructor.
    if (path_ != "/tmp") fs::remove_all(path_, ec);
}

// Deterministic xorshift bytes, so a test can rebuild the expected contents from size and seed
// alone. The state must not be zero, or it would stay zero; the +1 makes seed 0 start at 1, whose
// first byte is 0x21. With the same seed, a shorter pattern is a prefix of a longer one.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (uint8_t)x;
    }
    return v;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)data.data(), (std::streamsize)data.size());
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

MountedImage::MountedImage(const std::string& image, bool writable) {
    std::string err;
    open_ = disk_.open(image, writable, &err);
    EXPECT_TRUE(open_) << err;
    // The drive must be attached first, because option 1 makes f_mount read the volume at once.
    fat_host::attach(0, &disk_);
    res_[0] = f_mount(&fs_[0], "0:", 1);
    res_[1] = f_mount(&fs_[1], "1:", 1);
}

MountedImage::~MountedImage() { close(); }

void MountedImage::close() {
    // Makes a second call harmless, so the destructor can follow an explicit close().
    if (!open_) return;
    // Order matters: unmount while the drive is still attached, then detach it, then close the
    // file.
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    fat_host::attach(0, nullptr);
    disk_.close();
    open_ = false;
}

MountedMemory::MountedMemory(fat_host::BlockDevice* dev) {
    memset(fs_, 0, sizeof fs_);
    fat_host::attach(0, dev);
}

MountedMemory::~MountedMemory() {
    unmount();
    fat_host::attach(0, nullptr);
}

// vol must be 0 or 1, since it also indexes fs_.
FRESULT MountedMemory::mount(int vol) { return f_mount(&fs_[vol], vol ? "1:" : "0:", 1); }

void MountedMemory::unmount() {
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
}

// Splits the data into chunk-sized writes: 9000 bytes at 4096 go out as 4096, 4096 and 808. Empty
// data still creates the file. chunk must not be zero, or the loop would not advance.
FRESULT put(const std::string& path, const std::vector<uint8_t>& data, UINT chunk) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
    if (r != FR_OK) return r;
    size_t off = 0;
    while (off < data.size()) {
        UINT n = (UINT)std::min<size_t>(chunk, data.size() - off);
        UINT bw;
        r = f_write(&f, data.data() + off, n, &bw);
        // A full volume shows up as FR_OK with a short count, so it is turned into an error here.
        if (r == FR_OK && bw != n) r = FR_DENIED;
        if (r != FR_OK) {
            f_close(&f);
            return r;
        }
        off += n;
    }
    // Closing writes out cached data and the directory entry, so its result decides whether the
    // file was really stored.
    return f_close(&f);
}

FRESULT get(const std::string& path, std::vector<uint8_t>* data, UINT chunk) {
    FIL f;
    FRESULT r = f_open(&f, path.c_str(), FA_READ);
    if (r != FR_OK) return r;
    data->clear();
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        UINT br;
        r = f_read(&f, buf.data(), chunk, &br);
        if (r != FR_OK) break;
        data->insert(data->end(), buf.begin(), buf.begin() + br);
        // A short read marks the end. A file of exactly 8192 bytes takes a third read, which
        // returns 0.
        if (br < chunk) break;
    }
    FRESULT c = f_close(&f);
    // A read error takes precedence over one from closing.
    return r != FR_OK ? r : c;
}

FRESULT walk(const std::string& dir, Tree* tree, int depth) {
    // Bounds the recursion, so a directory that leads back to itself ends in an error.
    if (depth > 16) return FR_INT_ERR;
    DIR d;
    FRESULT r = f_opendir(&d, dir.c_str());
    if (r != FR_OK) return r;
    // Entries are collected and the directory closed before descending, so only one is open at a
    // time however deep the tree is.
    std::vector<std::pair<std::string, bool>> entries;
    for (;;) {
        FILINFO fi;
        r = f_readdir(&d, &fi);
        // An empty name marks the end of the directory.
        if (r != FR_OK || !fi.fname[0]) break;
        entries.push_back({fi.fname, (fi.fattrib & AM_DIR) != 0});
    }
    f_closedir(&d);
    if (r != FR_OK) return r;
    size_t colon = dir.find(':');
    // Keys are relative to the drive root, not to the starting directory: "0:/" gives an empty
    // prefix and "1:/a" gives "a/".
    std::string prefix = dir.substr(colon + 1);
    while (!prefix.empty() && prefix[0] == '/') prefix.erase(0, 1);
    if (!prefix.empty() && prefix.back() != '/') prefix += "/";
    for (auto& [name, is_dir] : entries) {
        std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
        if (is_dir) {
            (*tree)[prefix + name + "/"] = {};
            r = walk(full, tree, depth + 1);
        } else {
            r = get(full, &(*tree)[prefix + name]);
        }
        if (r != FR_OK) return r;
    }
    return FR_OK;
}

FRESULT write_tree(const std::string& dir, const Tree& tree) {
    // The map is sorted, so "nested/" comes before everything inside it and parents are created
    // first. The tree must list its directories, because put() does not create them.
    for (auto& [rel, data] : tree) {
        std::string full = dir + (dir.back() == '/' ? "" : "/") + rel;
        FRESULT r;
        if (!rel.empty() && rel.back() == '/') {
            full.pop_back();
            r = f_mkdir(full.c_str());
        } else {
            r = put(full, data);
        }
        if (r != FR_OK) return r;
    }
    return FR_OK;
}

void write_local_tree(const std::string& dir, const Tree& tree) {
    for (auto& [rel, data] : tree) {
        std::string full = dir + "/" + rel;
        if (!rel.empty() && rel.back() == '/') {
            fs::create_directories(full);
        } else {
            // Unlike write_tree, this also accepts trees that do not list their directories.
            fs::create_directories(fs::path(full).parent_path());
            write_file(full, data);
        }
    }
}

Tree read_local_tree(const std::string& dir) {
    Tree t;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_directory()) {
            t[rel + "/"] = {};
        } else {
            t[rel] = read_file(e.path().string());
        }
    }
    return t;
}

void make_partitioned(const std::string& image, uint64_t total, uint64_t p1, bool p2,
                      const char* type) {
    std::string sfdisk = tool("sfdisk", "fdisk");
    ASSERT_EQ(run("truncate -s " + std::to_string(total * 512) + " " + quote(image)).status, 0);
    std::string table =
        "label: dos\nstart=2048, size=" + std::to_string(p1) + ", type=" + type + "\n";
    // With no size given, sfdisk extends partition 2 to the end of the disk. For p1 = 8192 it
    // starts at sector 10240.
    if (p2) table += "start=" + std::to_string(2048 + p1) + ", type=" + type + "\n";
    RunResult r = run("printf '" + table + "' | " + sfdisk + " -q " + quote(image));
    ASSERT_EQ(r.status, 0) << r.out;
}

// part counts from 1. A failed assertion returns with the outputs untouched, so callers set them
// to zero first.
static void partition_geometry(const std::string& image, int part, uint64_t* start,
                               uint64_t* size) {
    std::vector<uint8_t> mbr(512);
    FILE* f = fopen(image.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fread(mbr.data(), 1, 512, f), 512u);
    fclose(f);
    // The MBR holds four 16-byte entries from byte 446, so partition 2 is at 462. Start and size
    // are little-endian at bytes 8 and 12; the top byte is widened before its shift so that values
    // of 0x80 and up do not reach the sign bit of an int.
    const uint8_t* e = mbr.data() + 446 + 16 * (part - 1);
    *start = e[8] | (e[9] << 8) | (e[10] << 16) | ((uint64_t)e[11] << 24);
    *size = e[12] | (e[13] << 8) | (e[14] << 16) | ((uint64_t)e[15] << 24);
}

uint64_t partition_offset(const std::string& image, int part) {
    uint64_t s = 0, n = 0;
    partition_geometry(image, part, &s, &n);
    return s * 512;
}

void peer_format(const std::string& image, int part, const std::string& kind) {
    uint64_t start = 0, size = 0;
    partition_geometry(image, part, &start, &size);
    ASSERT_GT(size, 0u);
    if (kind == "exfat") {
        std::string mk = tool("mkfs.exfat", "exfatprogs");
        // mkfs.exfat formats a whole file, so the volume is made in a file of the partition's size
        // and then copied into place.
        std::string tmp = image + ".part";
        ASSERT_EQ(run("rm -f " + quote(tmp) + " && truncate -s " + std::to_string(size * 512) +
                      " " + quote(tmp))
                      .status,
                  0);
        RunResult r = run(mk + " -L PEEREX " + quote(tmp));
        ASSERT_EQ(r.status, 0) << r.out;
        // notrunc keeps the rest of the image. sparse skips blocks of zeros, so the partition must
        // already read as zeros, as it does in a new image from make_partitioned.
        r = run("dd if=" + quote(tmp) + " of=" + quote(image) + " bs=512 seek=" +
                std::to_string(start) + " conv=notrunc,sparse status=none && rm -f " + quote(tmp));
        ASSERT_EQ(r.status, 0) << r.out;
        return;
    }
    std::string mk = tool("mkfs.fat", "dosfstools");
    std::string bits = kind == "fat12" ? "12" : kind == "fat16" ? "16" : "32";
    // --offset and -h count sectors, but the final size is in 1024-byte blocks, hence the halving:
    // 8192 sectors are 4096 blocks.
    RunResult r = run(mk + " -F " + bits + " -n PEERFAT -h " + std::to_string(start) +
                      " --offset=" + std::to_string(start) + " " + quote(image) + " " +
                      std::to_string(size / 2));
    ASSERT_EQ(r.status, 0) << r.out;
}

std::string extract_partition(const std::string& image, int part, const TempDir& tmp) {
    uint64_t start = 0, size = 0;
    partition_geometry(image, part, &start, &size);
    std::string out = tmp / ("part" + std::to_string(part) + ".img");
    RunResult r = run("dd if=" + quote(image) + " of=" + quote(out) +
                      " bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(size) +
                      " conv=sparse status=none");
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

bool peer_check(const std::string& image, int part, const std::string& kind, const TempDir& tmp,
                std::string* report) {
    std::string p = extract_partition(image, part, tmp);
    // -n keeps either checker from repairing anything, so errors are only reported and give a
    // non-zero status.
    std::string cmd = kind == "exfat" ? tool("fsck.exfat", "exfatprogs") + " -n " + quote(p)
                                      : tool("fsck.fat", "dosfstools") + " -n -V " + quote(p);
    RunResult r = run(cmd);
    if (report) *report = r.out;
    fs::remove(p);
    return r.status == 0;
}

}  // namespace fat_test
