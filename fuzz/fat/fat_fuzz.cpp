// Fuzzes mount + whole-tree walk + reading every file (and, for some inputs,
// a few writes) over damaged in-memory images. An input either patches one
// of four valid base volumes (FAT12, FAT16, FAT32, exFAT) byte by byte, or
// is itself the image (first byte 0x80), or gives the image's size and its
// first bytes (first byte 0xA0: the rest of the image reads as zeros).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_host_disk.h"

namespace {

// Formats and fills four small volumes once, then runs the FAT library over one of them with the
// input's changes on top, or over an image made from the input itself. LLVMFuzzerInitialize must
// come first, because it fills g_base and g_meta_span. Each run attaches an OverlayDisk as drive
// 0, mounts, walks the tree, may write and walk again, then unmounts and detaches. Writes stay in
// the overlay, so the bases are the same for the next run.
constexpr uint64_t kPart = 2048;

// A base image shared by all runs, with this run's changes on top.
class OverlayDisk : public fat_host::BlockDevice {
  public:
    OverlayDisk(const std::vector<uint8_t>* base) : base_(base) {}
    bool read(uint64_t sector, uint8_t* buf, uint32_t count) override {
        // Comparing count with the sectors left avoids computing sector + count, which could wrap
        // for a huge sector number and pass.
        if (sector > sector_count() || count > sector_count() - sector) return false;
        for (uint32_t i = 0; i < count; i++) {
            auto it = over_.find(sector + i);
            if (it != over_.end()) {
                memcpy(buf + i * 512, it->second.data(), 512);
            } else {
                memcpy(buf + i * 512, base_->data() + (sector + i) * 512, 512);
            }
        }
        return true;
    }
    bool write(uint64_t sector, const uint8_t* buf, uint32_t count) override {
        if (sector > sector_count() || count > sector_count() - sector) return false;
        for (uint32_t i = 0; i < count; i++) {
            auto& s = over_[sector + i];
            s.assign(buf + i * 512, buf + (i + 1) * 512);
        }
        return true;
    }
    uint64_t sector_count() const override { return base_->size() / 512; }
    // The first patch to a sector copies it whole from the base, since read() takes all 512 bytes
    // from the map once an entry exists. Offset 1000 becomes sector 1, byte 488. The offset must
    // lie inside the base.
    void patch(uint64_t at, uint8_t v) {
        uint64_t sec = at / 512;
        auto it = over_.find(sec);
        if (it == over_.end()) {
            it = over_
                     .emplace(sec, std::vector<uint8_t>(base_->begin() + sec * 512,
                                                        base_->begin() + (sec + 1) * 512))
                     .first;
        }
        it->second[at % 512] = v;
    }

  private:
    const std::vector<uint8_t>* base_;
    std::map<uint64_t, std::vector<uint8_t>> over_;
};

std::vector<uint8_t> g_base[4];
uint64_t g_meta_span[4];  // bytes from the start that hold the metadata worth patching

void fill(const char* path, size_t size, uint8_t seed) {
    FIL f;
    if (f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; i++) d[i] = (uint8_t)(seed + i * 7);
    UINT bw;
    f_write(&f, d.data(), (UINT)d.size(), &bw);
    f_close(&f);
}

void build_bases() {
    struct Spec {
        BYTE fmt;
        uint32_t sectors;
        DWORD au;
    };
    // The cluster count decides the FAT type: 4096 sectors in 1024-byte clusters give at most 2048
    // (FAT12, below 4085), 9000 in 512-byte clusters just under 9000 (FAT16), and 67000 still
    // leaves more than the 65525 that FAT32 needs after its tables are taken off.
    const Spec specs[4] = {
        {FM_FAT, 4096, 1024}, {FM_FAT, 9000, 512}, {FM_FAT32, 67000, 512}, {FM_EXFAT, 8192, 2048}};
    for (int k = 0; k < 4; k++) {
        fat_host::MemoryDisk disk(kPart + specs[k].sectors);
        fat_host::attach(0, &disk);
        BYTE work[512];
        LBA_t parts[4] = {specs[k].sectors, 0, 0, 0};
        f_fdisk(0, parts, work);
        MKFS_PARM opt = {specs[k].fmt, 0, 0, 0, specs[k].au};
        f_mkfs("0:", &opt, work, sizeof work);
        FATFS fs;
        f_mount(&fs, "0:", 1);
        f_setlabel("0:FUZZ");
        f_mkdir("0:/dir");
        f_mkdir("0:/dir/sub");
        fill("0:/a.txt", 100, 1);
        fill("0:/dir/A long file name.bin", 5000, 2);
        fill("0:/dir/sub/deep file ünïcødé.dat", 1500, 3);
        for (int i = 0; i < 20; i++) {
            std::string p = "0:/dir/f" + std::to_string(i);
            fill(p.c_str(), 700 * i, (uint8_t)i);
        }
        // Drops f0, f3 and so on up to f18, leaving deleted entries and freed clusters among the
        // files that stay.
        for (int i = 0; i < 20; i += 3) f_unlink(("0:/dir/f" + std::to_string(i)).c_str());
        fill("0:/frag.bin", 40000, 9);
        // Runs from sector 0 to the end of the first 64 data clusters, so patches hit the
        // partition table, boot sector, FATs and early directories instead of being spread over
        // file data.
        g_meta_span[k] = ((uint64_t)fs.database + 64ull * fs.csize) * 512;
        f_mount(nullptr, "0:", 0);
        fat_host::attach(0, nullptr);
        g_base[k] = disk.bytes();
        if (g_meta_span[k] > g_base[k].size()) g_meta_span[k] = g_base[k].size();
    }
}

int g_budget;

// g_budget is shared by the whole recursion. Together with the depth limit it ends the walk when a
// damaged directory links back to itself or to a parent.
void walk(const std::string& dir, int depth) {
    if (depth > 6 || g_budget <= 0) return;
    DIR d;
    if (f_opendir(&d, dir.c_str()) != FR_OK) return;
    std::vector<std::pair<std::string, bool>> entries;
    FILINFO fi;
    while (g_budget-- > 0 && f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
        entries.push_back({fi.fname, (fi.fattrib & AM_DIR) != 0});
        if (entries.size() > 64) break;
    }
    f_readdir(&d, nullptr);
    f_closedir(&d);
    for (auto& [name, is_dir] : entries) {
        std::string p = dir + "/" + name;
        FILINFO st;
        f_stat(p.c_str(), &st);
        if (is_dir) {
            walk(p, depth + 1);
        } else {
            FIL f;
            if (f_open(&f, p.c_str(), FA_READ) != FR_OK) {
                f_close(&f);
                continue;
            }
            static uint8_t buf[8192];
            UINT br;
            // At most 128 reads of 8 KiB, so 1 MiB per file, whatever size a damaged entry claims.
            for (int n = 0; n < 128 && f_read(&f, buf, sizeof buf, &br) == FR_OK && br; n++) {
            }
            // 700 bytes from offset 3 cross the sector boundary at 512, unlike the reads above,
            // which start on sector boundaries.
            f_lseek(&f, 3);
            f_read(&f, buf, 700, &br);
            f_close(&f);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    build_bases();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> raw;
    const std::vector<uint8_t>* base;
    int k = mode & 3;
    if ((mode & 0xA0) == 0xA0 && size >= 5) {
        // The image's size in sectors (at most 8 MiB), then its first bytes;
        // the rest reads as zeros.
        const uint32_t sectors =
            (data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24) %
            (16384 + 1);
        raw.assign(std::max<size_t>(sectors, 64) * 512, 0);
        memcpy(raw.data(), data + 5, std::min(raw.size(), size - 5));
        base = &raw;
    } else if (mode & 0x80) {
        raw.assign(data + 1, data + size);
        // Rounds up to whole sectors with a floor of 64: 40000 bytes become 79 sectors (40448
        // bytes), and 600 bytes become 32768.
        raw.resize(std::max<size_t>((raw.size() + 511) / 512 * 512, 512 * 64));
        base = &raw;
    } else {
        base = &g_base[k];
    }
    OverlayDisk disk(base);
    if (!(mode & 0x80)) {
        // Each patch is four bytes: a 24-bit little-endian offset, then the new value. 00 02 00 FF
        // sets the first byte of sector 1 to FF. A trailing partial record is ignored, and a later
        // patch to the same offset wins.
        for (size_t i = 1; i + 4 <= size; i += 4) {
            uint64_t at =
                (data[i] | data[i + 1] << 8 | (uint64_t)data[i + 2] << 16) % g_meta_span[k];
            disk.patch(at, data[i + 3]);
        }
    }
    fat_host::attach(0, &disk);
    FATFS fs0, fs1;
    g_budget = 4000;
    if (f_mount(&fs0, "0:", 1) == FR_OK) {
        walk("0:", 0);
        DWORD nfree;
        FATFS* f;
        f_getfree("0:", &nfree, &f);
        char label[40];
        f_getlabel("0:", label, nullptr);
        if (mode & 0x40) {
            // Writes on a damaged volume must fail cleanly too.
            f_mkdir("0:/dir/new");
            fill("0:/dir/new/w.bin", 3000, 5);
            fill("0:/a.txt", 9000, 6);
            f_unlink("0:/dir/f1");
            f_unlink("0:/dir/sub");
            f_setlabel("0:NEWLABEL");
            walk("0:", 0);
        }
    }
    f_mount(&fs1, "1:", 1);
    // fs0, fs1 and disk are locals, so they must be unmounted and detached before the function
    // returns.
    f_mount(nullptr, "0:", 0);
    f_mount(nullptr, "1:", 0);
    fat_host::attach(0, nullptr);
    return 0;
}
