// The formatter's layout: volumes of sizes across the cluster-count and
// cluster-size boundaries of FAT12, FAT16, FAT32 and exFAT, each formatted
// whole, then checked by the peers' fsck, by the card tool's own check and
// by mounting it; and the smallest size each type takes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "card_check.h"
#include "fat_test_util.h"

using namespace fat_test;

namespace {

// A disk in memory that keeps only the sectors holding something, so
// volumes of many GiB cost what their metadata costs.
class SparseDisk : public fat_host::BlockDevice {
  public:
    explicit SparseDisk(uint64_t sectors) : sectors_(sectors) {}
    bool read(uint64_t sector, uint8_t* buf, uint32_t count) override {
        if (sector + count > sectors_) return false;
        for (uint32_t i = 0; i < count; i++, buf += 512) {
            auto it = data_.find(sector + i);
            if (it == data_.end()) {
                memset(buf, 0, 512);
            } else {
                memcpy(buf, it->second.data(), 512);
            }
        }
        return true;
    }
    bool write(uint64_t sector, const uint8_t* buf, uint32_t count) override {
        if (sector + count > sectors_) return false;
        for (uint32_t i = 0; i < count; i++, buf += 512) {
            bool zero = std::all_of(buf, buf + 512, [](uint8_t b) { return b == 0; });
            if (zero) {
                data_.erase(sector + i);
            } else {
                memcpy(data_[sector + i].data(), buf, 512);
            }
        }
        return true;
    }
    uint64_t sector_count() const override { return sectors_; }
    // The image as a sparse file, for the peers.
    bool save(const std::string& path) const {
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return false;
        bool ok = ftruncate(fileno(f), (off_t)(sectors_ * 512)) == 0;
        for (const auto& [sector, bytes] : data_) {
            ok = ok && fseeko(f, (off_t)(sector * 512), SEEK_SET) == 0 &&
                 fwrite(bytes.data(), 1, 512, f) == 512;
        }
        return fclose(f) == 0 && ok;
    }

  private:
    uint64_t sectors_;
    std::map<uint64_t, std::array<uint8_t, 512>> data_;
};

// Formats the whole disk (no partition table).
FRESULT format_whole(SparseDisk* disk, BYTE fmt) {
    fat_host::attach(0, disk);
    BYTE work[4096];
    MKFS_PARM opt = {(BYTE)(fmt | FM_SFD), 0, 0, 0, 0};
    FRESULT r = f_mkfs("0:", &opt, work, sizeof work);
    fat_host::attach(0, nullptr);
    return r;
}

struct Volume {
    BYTE type = 0;  // FS_*, 0 when it did not mount
    DWORD clusters = 0;
    DWORD csize = 0;
    DWORD fsize = 0;  // sectors per FAT
    bool same_layout(const Volume& o) const {
        return type == o.type && csize == o.csize && fsize == o.fsize;
    }
};

// fsck.fat -n or fsck.exfat -n finds the volume clean.
void peer_clean(const TempDir& tmp, const SparseDisk& disk, BYTE type) {
    const std::string image = tmp / "v.img";
    ASSERT_TRUE(disk.save(image));
    const std::string fsck = type == FS_EXFAT ? tool("fsck.exfat", "exfatprogs") + " -n "
                                              : tool("fsck.fat", "dosfstools") + " -n ";
    RunResult checked = run(fsck + quote(image));
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// Formats a volume of `sectors`; it must mount and our check must find it
// clean; with `peer`, the peer's fsck too.
Volume format_and_check(const TempDir& tmp, uint64_t sectors, BYTE fmt, bool peer) {
    SCOPED_TRACE(std::to_string(sectors) + " sectors");
    SparseDisk disk(sectors);
    Volume v;
    FRESULT r = format_whole(&disk, fmt);
    EXPECT_EQ(r, FR_OK);
    if (r != FR_OK) return v;
    {
        MountedMemory m(&disk);
        EXPECT_EQ(m.mount(0), FR_OK);
        if (m.fs(0)->fs_type) {
            v.type = m.fs(0)->fs_type;
            v.clusters = m.fs(0)->n_fatent - 2;
            v.csize = m.fs(0)->csize;
            v.fsize = m.fs(0)->fsize;
        }
    }
    t36_card::CheckReport report;
    t36_card::check_volume(&disk, 0, sectors, &report);
    for (const std::string& problem : report.problems) ADD_FAILURE() << "our check: " << problem;
    if (peer) peer_clean(tmp, disk, v.type);
    return v;
}

FRESULT format_size(uint64_t sectors, BYTE fmt) {
    SparseDisk disk(sectors);
    return format_whole(&disk, fmt);
}

struct Window {
    const char* what;
    BYTE fmt;
    uint64_t first, count, step;
};

// Consecutive sizes around each boundary, one FAT sector's worth of clusters
// wide at the cluster size there (so every rounding of the FAT is met), and
// the sizes that went wrong before.
const Window kWindows[] = {
    {"FAT12 smallest", FM_FAT, 30, 12, 1},
    {"FAT12/16 count boundary, 1 sector clusters", FM_FAT, 4100, 80, 1},
    {"FAT12 cluster size 1 -> 4", FM_FAT, 8180, 24, 1},
    {"FAT12/16 count boundary, 4 sector clusters", FM_FAT, 16340, 120, 1},
    {"FAT16 cluster size 4 -> 8", FM_FAT, 262560, 160, 1},
    {"FAT16 cluster size 8 -> 16", FM_FAT, 524640, 40, 4},
    {"FAT32 smallest, 1 sector clusters", FM_FAT32, 66560, 170, 1},
    {"FAT32 cluster size 1 -> 2", FM_FAT32, 132100, 140, 2},
    {"FAT32 cluster size 2 -> 8", FM_FAT32, 532400, 140, 8},
    {"FAT32 /bkp 33M, /ext 64M and 111M", FM_FAT32, 67584, 1, 1},
    {"FAT32 64 MiB", FM_FAT32, 131072, 1, 1},
    {"FAT32 111 MiB", FM_FAT32, 227328, 1, 1},
    {"FAT32 cluster size 8 -> 16", FM_FAT32, 16777216 - 64, 3, 64},
    {"FAT32 cluster size 16 -> 64", FM_FAT32, 33554432 - 64, 3, 64},
    {"exFAT smallest", FM_EXFAT, 4094, 6, 1},
    {"exFAT 8 sector clusters", FM_EXFAT, 200000, 130, 8},
    {"exFAT cluster size 8 -> 64", FM_EXFAT, 0x80000 - 16, 4, 8},
    {"exFAT 64 sector clusters", FM_EXFAT, 0x100000, 130, 64},
    {"exFAT cluster size 64 -> 256", FM_EXFAT, 0x4000000 - 128, 3, 128},
};

TEST(OurFormat, EverySizeAcrossTheBoundariesChecksClean) {
    TempDir tmp;
    for (const Window& w : kWindows) {
        SCOPED_TRACE(w.what);
        const LBA_t least = [&] {
            MKFS_PARM opt = {w.fmt, 0, 0, 0, 0};
            return f_mkfs_min_sectors(&opt);
        }();
        std::set<std::pair<int, DWORD>> seen;  // (type, cluster size)
        Volume last;
        for (uint64_t i = 0; i < w.count; i++) {
            const uint64_t sectors = w.first + i * w.step;
            if (sectors < least) {
                EXPECT_EQ(format_size(sectors, w.fmt), FR_MKFS_ABORTED) << sectors;
                continue;
            }
            // The peer checks the first size of every layout (type, cluster
            // size, FAT size), the size before it, and every 16th: a process
            // per size would make the sweep slow.
            Volume v = format_and_check(tmp, sectors, w.fmt, false);
            const bool changed = i > 0 && !v.same_layout(last);
            if (changed || i % 16 == 0 || i + 1 == w.count) {
                format_and_check(tmp, sectors, w.fmt, true);
            }
            if (changed && sectors - w.step >= least) {
                format_and_check(tmp, sectors - w.step, w.fmt, true);
            }
            const BYTE want = w.fmt == FM_FAT32    ? FS_FAT32
                              : w.fmt == FM_EXFAT  ? FS_EXFAT
                              : v.clusters <= 4084 ? FS_FAT12
                                                   : FS_FAT16;
            EXPECT_EQ(v.type, want) << sectors;
            seen.insert({v.type, v.csize});
            last = v;
            if (::testing::Test::HasFailure()) return;  // one size's report is enough
        }
        // Each window must straddle its boundary.
        if (w.count > 1 && std::string(w.what).find("->") != std::string::npos) {
            EXPECT_EQ(seen.size(), 2u) << "the window missed its boundary";
        }
        if (std::string(w.what).find("count boundary") != std::string::npos) {
            EXPECT_EQ(seen.size(), 2u) << "the window missed the FAT12/16 boundary";
        }
    }
}

TEST(OurFormat, SmallestSizeOfEachType) {
    struct Case {
        BYTE fmt;
        LBA_t least;  // sectors
    };
    // FAT12: boot sector, two one-sector FATs, 32 root sectors, one cluster.
    // FAT32: 32 reserved, two FATs of 512 sectors for 65525 + 2 entries,
    // 65525 one-sector clusters. exFAT: the 2 MiB floor.
    const Case cases[] = {{FM_FAT, 36}, {FM_FAT32, 32 + 2 * 512 + 65525}, {FM_EXFAT, 4096}};
    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.fmt);
        MKFS_PARM opt = {c.fmt, 0, 0, 0, 0};
        EXPECT_EQ(f_mkfs_min_sectors(&opt), c.least);
        EXPECT_EQ(format_size(c.least - 1, c.fmt), FR_MKFS_ABORTED);
        format_and_check(tmp, c.least, c.fmt, true);
    }
    MKFS_PARM bad = {FM_FAT, 3, 0, 0, 0};  // three FATs
    EXPECT_EQ(f_mkfs_min_sectors(&bad), 0u);
}

}  // namespace
