// Corrupted and hostile volumes: every case mounts (or refuses to), walks the
// whole tree and reads every file without crashing, hanging or reading
// outside the image, and reports the damage as an error code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_host_disk.h"
#include "fat_test_util.h"

using namespace fat_test;

namespace {

constexpr uint32_t kPart = 2048;

// A small volume with a few files and folders, and where its parts are.
struct Base {
    std::vector<uint8_t> bytes;
    BYTE type = 0;
    LBA_t fatbase = 0, database = 0, volbase = 0;
    DWORD csize = 0, n_fatent = 0, dirbase = 0;
    DWORD file_clust = 0;  // "/d/f1" (3 clusters)
    DWORD dir_clust = 0;   // "/d"
};

Base make_base(BYTE fmt) {
    Base b;
    const uint32_t sectors = fmt == FM_EXFAT ? 16384 : fmt == FM_FAT32 ? 81920 : 65536;
    fat_host::MemoryDisk disk(kPart + sectors);
    {
        MountedMemory m(&disk);
        BYTE work[512];
        LBA_t parts[4] = {sectors, 0, 0, 0};
        EXPECT_EQ(f_fdisk(0, parts, work), FR_OK);
        MKFS_PARM opt = {fmt, 0, 0, 0, 0};
        EXPECT_EQ(f_mkfs("0:", &opt, work, sizeof work), FR_OK);
        EXPECT_EQ(m.mount(0), FR_OK);
        FATFS* fs = m.fs(0);
        EXPECT_EQ(f_mkdir("0:/d"), FR_OK);
        EXPECT_EQ(f_mkdir("0:/d/sub"), FR_OK);
        EXPECT_EQ(put("0:/d/f1", pattern(fs->csize * 512 * 3, 1)), FR_OK);
        EXPECT_EQ(put("0:/d/sub/f2 with a long name.txt", pattern(777, 2)), FR_OK);
        EXPECT_EQ(put("0:/top", pattern(5000, 3)), FR_OK);
        FIL f;
        EXPECT_EQ(f_open(&f, "0:/d/f1", FA_READ), FR_OK);
        b.file_clust = f.obj.sclust;
        f_close(&f);
        DIR d;
        EXPECT_EQ(f_opendir(&d, "0:/d"), FR_OK);
        b.dir_clust = d.obj.sclust;
        f_closedir(&d);
        b.type = fs->fs_type;
        b.fatbase = fs->fatbase;
        b.database = fs->database;
        b.volbase = fs->volbase;
        b.csize = fs->csize;
        b.n_fatent = fs->n_fatent;
        b.dirbase = fs->dirbase;
    }
    b.bytes = disk.bytes();
    return b;
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = (uint8_t)x;
    v[at + 1] = (uint8_t)(x >> 8);
}

// FAT entry `c` (FAT16/FAT32/exFAT only).
void set_fat(Base& b, std::vector<uint8_t>& v, DWORD c, DWORD val) {
    size_t at = (size_t)b.fatbase * 512;
    if (b.type == FS_FAT16) {
        put16(v, at + c * 2, (uint16_t)val);
    } else {
        put32(v, at + c * 4, val);
    }
}

size_t clust_ofs(const Base& b, DWORD c) {
    return ((size_t)b.database + (size_t)(c - 2) * b.csize) * 512;
}

// Byte offset of the first entry in the directory at byte `dir`: exFAT, of
// entry type `type`; FAT, the first short entry of a file (type 0) or of a
// directory (type 0x10).
size_t find_entry(const Base& b, const std::vector<uint8_t>& v, size_t dir, uint8_t type) {
    for (size_t i = 0; i < b.csize * 512u; i += 32) {
        const uint8_t* e = &v[dir + i];
        if (b.type == FS_EXFAT) {
            if (e[0] == type) return dir + i;
        } else if (e[0] != 0 && e[0] != 0xE5 && e[0] != '.' && e[11] != 0x0F &&
                   (e[11] & 0x10) == type) {
            return dir + i;
        }
    }
    ADD_FAILURE() << "entry not found";
    return dir;
}

struct Corruption {
    const char* name;
    BYTE fmt;
    bool mount_fails;  // else: some call during the walk must fail
    std::function<void(Base&, std::vector<uint8_t>&)> apply;
};

const size_t kVbr = (size_t)kPart * 512;

const Corruption kCases[] = {
    {"fat_no_signature", FM_FAT, true, [](Base&, auto& v) { v[kVbr + 510] = 0; }},
    {"fat_sector_size_1024", FM_FAT, true, [](Base&, auto& v) { put16(v, kVbr + 11, 1024); }},
    {"fat_zero_cluster_size", FM_FAT, true, [](Base&, auto& v) { v[kVbr + 13] = 0; }},
    {"fat_three_fats", FM_FAT, true, [](Base&, auto& v) { v[kVbr + 16] = 3; }},
    {"fat_volume_beyond_partition", FM_FAT, true,
     [](Base&, auto& v) {
         put16(v, kVbr + 19, 0);
         put32(v, kVbr + 32, 0x7FFFFFFF);
     }},
    {"fat_tiny_fat", FM_FAT, true, [](Base&, auto& v) { put16(v, kVbr + 22, 1); }},
    {"partition_beyond_disk", FM_FAT, true, [](Base&, auto& v) { put32(v, 446 + 12, 0x10000000); }},
    {"partition_empty_type", FM_FAT, true, [](Base&, auto& v) { v[446 + 4] = 0; }},
    {"fat16_chain_loop", FM_FAT, false,
     [](Base& b, auto& v) { set_fat(b, v, b.file_clust + 1, b.file_clust); }},
    {"fat16_chain_outside", FM_FAT, false,
     [](Base& b, auto& v) { set_fat(b, v, b.file_clust, 0xFFF0); }},
    {"fat16_chain_free", FM_FAT, false,
     [](Base& b, auto& v) { set_fat(b, v, b.file_clust + 1, 0); }},
    {"fat16_huge_file_size", FM_FAT, false,
     [](Base& b, auto& v) {
         put32(v, find_entry(b, v, clust_ofs(b, b.dir_clust), 0) + 28, 0xFFFFFFF0);
     }},
    {"fat16_first_cluster_outside", FM_FAT, false,
     [](Base& b, auto& v) {
         put16(v, find_entry(b, v, clust_ofs(b, b.dir_clust), 0) + 26, 0xFFF0);
     }},
    {"fat16_dir_is_its_parent", FM_FAT, false,
     [](Base& b, auto& v) {
         // "/d/sub" points back at "/d": a cycle in the tree. Each level is a
         // valid directory, so what ends the walk is its depth limit; the
         // point of the case is that nothing crashes or loops on the way.
         put16(v, find_entry(b, v, clust_ofs(b, b.dir_clust), 0x10) + 26, (uint16_t)b.dir_clust);
     }},
    {"fat16_dir_chain_loop", FM_FAT, false,
     [](Base& b, auto& v) { set_fat(b, v, b.dir_clust, b.dir_clust); }},
    {"fat32_root_cluster_zero", FM_FAT32, true, [](Base&, auto& v) { put32(v, kVbr + 44, 0); }},
    {"fat32_root_chain_outside", FM_FAT32, false,
     [](Base& b, auto& v) { set_fat(b, v, b.dirbase, 0x0FFFFFF0); }},
    {"fat32_chain_loop", FM_FAT32, false,
     [](Base& b, auto& v) { set_fat(b, v, b.file_clust + 2, b.file_clust); }},
    {"exfat_boot_checksum", FM_EXFAT, true, [](Base&, auto& v) { v[kVbr + 100] ^= 0xFF; }},
    {"exfat_sector_shift", FM_EXFAT, true, [](Base&, auto& v) { v[kVbr + 108] = 12; }},
    {"exfat_cluster_count_huge", FM_EXFAT, true,
     [](Base&, auto& v) { put32(v, kVbr + 92, 0xFFFFFF00); }},
    {"exfat_no_bitmap", FM_EXFAT, true,
     [](Base& b, auto& v) {
         size_t e = find_entry(b, v, clust_ofs(b, b.dirbase), 0x81);
         v[e] = 0x01;
     }},
    {"exfat_set_checksum", FM_EXFAT, false,
     [](Base& b, auto& v) {
         size_t e = find_entry(b, v, clust_ofs(b, b.dir_clust), 0x85);
         v[e + 2] ^= 0x55;
     }},
    {"exfat_size_beyond_volume", FM_EXFAT, false,
     [](Base& b, auto& v) {
         // Size and valid length grow together; the checksum is redone.
         size_t e = find_entry(b, v, clust_ofs(b, b.dir_clust), 0x85);
         while (v[e + 4] & 0x10) e += 32 * (v[e + 1] + 1);
         for (size_t at : {e + 32 + 8, e + 32 + 24}) put32(v, at + 4, 0x100);
         uint16_t s = 0;
         for (size_t k = 0; k < (v[e + 1] + 1u) * 32; k++) {
             if (k == 2 || k == 3) continue;
             s = (uint16_t)(((s & 1) ? 0x8000 : 0) + (s >> 1) + v[e + k]);
         }
         put16(v, e + 2, s);
     }},
    {"exfat_name_length_zero", FM_EXFAT, false,
     [](Base& b, auto& v) {
         size_t e = find_entry(b, v, clust_ofs(b, b.dir_clust), 0x85);
         v[e + 32 + 3] = 0;
     }},
    {"exfat_secondary_count_huge", FM_EXFAT, false,
     [](Base& b, auto& v) {
         size_t e = find_entry(b, v, clust_ofs(b, b.dir_clust), 0x85);
         v[e + 1] = 0xFF;
     }},
    {"exfat_root_chain_loop", FM_EXFAT, false,
     [](Base& b, auto& v) { set_fat(b, v, b.dirbase, b.dirbase); }},
};

class Hostile : public ::testing::TestWithParam<Corruption> {};

TEST_P(Hostile, GivesAnErrorCodeNotACrash) {
    const Corruption& c = GetParam();
    Base base = make_base(c.fmt);
    ASSERT_FALSE(base.bytes.empty());
    std::vector<uint8_t> img = base.bytes;
    c.apply(base, img);
    fat_host::MemoryDisk disk(img);
    MountedMemory m(&disk);
    FRESULT mr = m.mount(0);
    if (c.mount_fails) {
        EXPECT_NE(mr, FR_OK);
        return;
    }
    ASSERT_EQ(mr, FR_OK);
    ASSERT_TRUE(base.type == FS_EXFAT || base.type == (c.fmt == FM_FAT ? FS_FAT16 : FS_FAT32));
    Tree t;
    FRESULT wr = walk("0:/", &t);
    EXPECT_NE(wr, FR_OK) << "the damage went unnoticed";
    EXPECT_NE(wr, FR_DISK_ERR) << "a read outside the image was attempted";
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The undamaged bases walk cleanly (so the cases above fail for their damage).
TEST(HostileBase, UndamagedVolumesWalkCleanly) {
    for (BYTE fmt : {FM_FAT, FM_FAT32, FM_EXFAT}) {
        Base base = make_base(fmt);
        fat_host::MemoryDisk disk(base.bytes);
        MountedMemory m(&disk);
        ASSERT_EQ(m.mount(0), FR_OK);
        Tree t;
        ASSERT_EQ(walk("0:/", &t), FR_OK);
        EXPECT_EQ(t.size(), 5u);  // d/, d/f1, d/sub/, d/sub/f2..., top
    }
}

}  // namespace
