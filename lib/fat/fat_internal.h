// Helpers shared by the filesystem and the formatter.
#pragma once

#include <stdint.h>
#include <string.h>

#include "fat/fat.h"
#include "fat/fat_disk.h"

namespace fat {

constexpr uint32_t kSS = FAT_SECTOR_SIZE;

inline uint16_t ld16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t ld32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t ld64(const uint8_t* p) { return (uint64_t)ld32(p) | ((uint64_t)ld32(p + 4) << 32); }
inline void st16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void st32(uint8_t* p, uint32_t v) {
    st16(p, (uint16_t)v);
    st16(p + 2, (uint16_t)(v >> 16));
}
inline void st64(uint8_t* p, uint64_t v) {
    st32(p, (uint32_t)v);
    st32(p + 4, (uint32_t)(v >> 32));
}

// Upper-case mapping used for name comparison, exFAT name hashes and the
// up-case table that the formatter writes (so the three always agree).
inline uint16_t wupper(uint16_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? (uint16_t)(c - 32) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (uint16_t)(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c : (uint16_t)(c - 1);
        return (c & 1) ? (uint16_t)(c - 1) : c;
    }
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3CB) return (uint16_t)(c - 32);
    if (c >= 0x430 && c <= 0x44F) return (uint16_t)(c - 32);
    if (c >= 0x450 && c <= 0x45F) return (uint16_t)(c - 80);
    if (c >= 0xFF41 && c <= 0xFF5A) return (uint16_t)(c - 32);
    return c;
}

// exFAT 32-bit rotate-and-add checksum step.
inline uint32_t sum32(uint32_t s, uint8_t b) { return ((s & 1) ? 0x80000000u : 0) + (s >> 1) + b; }
inline uint16_t sum16(uint16_t s, uint8_t b) {
    return (uint16_t)(((s & 1) ? 0x8000u : 0) + (s >> 1) + b);
}

// Fixed file time: 2024-01-01 00:00:00.
constexpr uint16_t kFixedDate = (uint16_t)(((2024 - 1980) << 9) | (1 << 5) | 1);
constexpr uint16_t kFixedTime = 0;

// Partition of each logical drive (1-based) on physical drive 0.
constexpr uint8_t kVolPart[FAT_VOLUMES] = {1, 2};

// Drops every registered volume on `pdrv` so the next call mounts it again
// (after a format or a new partition table). Cached sectors are discarded.
void invalidate_drive(uint8_t pdrv, int only_ldrv);

// Resolves the "N:" prefix; advances *path past it.
int get_ldnumber(const TCHAR** path);

// Sets the type byte of partition `part` in the MBR of `pdrv` (if present).
void set_partition_type(uint8_t pdrv, int part, uint8_t type, uint8_t* work);

// Finds the sectors of logical drive `vol`'s partition. FR_OK or FR_MKFS_ABORTED.
FRESULT locate_partition(uint8_t pdrv, int part, uint8_t* work, LBA_t* start, LBA_t* size,
                         bool* whole_disk_vbr);

}  // namespace fat
