// FAT12/16/32 and exFAT: volumes, sector cache, cluster chains, directories,
// files. The formatter and the partitioner are in fat_format.cpp.
#include "fat_internal.h"

using namespace fat;

// Records a hard error on the file object and returns it.
#define ABORT(res)               \
    do {                         \
        fp->err = (BYTE)(res);   \
        return (FRESULT)fp->err; \
    } while (0)

namespace {

// Mounted volumes by drive number, null when none. The structures belong to the caller of f_mount
// and must stay alive while they are registered.
FATFS* g_fs[FAT_VOLUMES];
// Stamped on a volume at each mount and copied into files and directories, so that validate
// rejects objects opened before a remount.
WORD g_mount_id;

// FIL flag bits beyond the open mode.
constexpr BYTE kFaModified = 0x40;
// fp->buf holds data not yet written. kFaModified instead means that the file's directory entry is
// out of date.
constexpr BYTE kFaDirty = 0x80;

// Name flags in DIR::fn[11].
constexpr BYTE kNsLoss = 0x01;    // the short name lost information: add a ~N tail
constexpr BYTE kNsLfn = 0x02;     // long name entries are needed
constexpr BYTE kNsLast = 0x04;    // last component of the path
constexpr BYTE kNsBody = 0x08;    // short body shown in lower case
constexpr BYTE kNsExt = 0x10;     // short extension shown in lower case
constexpr BYTE kNsDot = 0x20;     // "." component
constexpr BYTE kNsNoName = 0x80;  // the path named the directory itself

constexpr BYTE kAmVol = 0x08;
// All four low attribute bits together mark a long-name entry. It includes the volume bit, so
// label tests must rule this value out first.
constexpr BYTE kAmLfn = 0x0F;
constexpr BYTE kAmMask = 0x3F;

// get_fat widens the end marks of each FAT width to this one value; put_fat narrows it again.
constexpr DWORD kEoc = 0xFFFFFFFF;
constexpr DWORD kBad = 0xFFFFFFF7;
// Stands for an unknown free count in free_clst, and for "no long-name entries" in DIR::blk_ofs.
constexpr DWORD kNone = 0xFFFFFFFF;

// exFAT object stat bits.
constexpr BYTE kStContig = 0x02;
// Set when dir_next adds a cluster to an exFAT directory; finish_stretch clears it and records the
// new size.
constexpr BYTE kStStretched = 0x04;

// Entry types.
constexpr BYTE kXFile = 0x85;
// Bit 7 of an exFAT type means the entry is in use. Deleting clears only that bit, so 0x85 becomes
// 0x05.
constexpr BYTE kXStream = 0xC0;
constexpr BYTE kXName = 0xC1;
constexpr BYTE kXBitmap = 0x81;
constexpr BYTE kXLabel = 0x83;

// Short names keep non-ASCII characters in the OEM code page 850 (what
// other FAT implementations on desktops write); bytes 0x80..0xFF as Unicode.
const WORD kOem850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

WORD oem_to_uni(BYTE b) { return b < 0x80 ? b : kOem850[b - 0x80]; }

// The OEM byte of an (upper-case) character, or 0 when there is none.
BYTE uni_to_oem(WORD u) {
    if (u < 0x80) return (BYTE)u;
    for (int i = 0; i < 128; i++) {
        if (kOem850[i] == u) return (BYTE)(0x80 + i);
    }
    return 0;
}

WORD wlower(WORD c) {
    if (c >= 'A' && c <= 'Z') return (WORD)(c + 32);
    // In Latin-1 the lower case lies 0x20 above the upper case: 0xC4 becomes 0xE4. 0xD7 is the
    // multiplication sign and has no case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return (WORD)(c + 0x20);
    return c;
}

inline bool is_exfat(const FATFS* fs) { return fs->fs_type == FS_EXFAT; }
inline DWORD cluster_bytes(const FATFS* fs) { return fs->csize * kSS; }
// Data clusters are numbered from 2: with 8 sectors a cluster, cluster 5 starts at database + 24.
inline LBA_t clst2sect(const FATFS* fs, DWORD c) {
    return fs->database + (LBA_t)(c - 2) * fs->csize;
}

// ---------------------------------------------------------------------------
// Sector cache

// ---------------------------------------------------------------------------
// Directory read-ahead windows: kept equal to the disk. Every write path
// either copies what it writes into them or drops the sectors it overwrote. A
// sector is in at most one window.

BYTE* win_find(FATFS* fs, LBA_t sect) {
    for (UINT i = 0; i < FAT_DIRWIN_COUNT; i++) {
        FatDirWindow& w = fs->dirwin[i];
        // A count of 0 marks an empty window. A hit also refreshes the stamp, so windows in use
        // are the last to be replaced.
        if (w.count && sect >= w.sector && sect - w.sector < w.count) {
            w.stamp = ++fs->cache_clock;
            return fs->dirwin_buf[i] + (sect - w.sector) * kSS;
        }
    }
    return nullptr;
}

void win_forget(FATFS* fs, LBA_t sect, UINT count) {
    for (auto& w : fs->dirwin) {
        // The overlap test drops a whole window even when only one of its sectors is affected.
        if (w.count && sect < w.sector + w.count && sect + count > w.sector) w.count = 0;
    }
}

// Copies one sector into the window holding it, if there is one; the window's other sectors stay
// usable.
void win_store(FATFS* fs, LBA_t sect, const BYTE* buf) {
    BYTE* p = win_find(fs, sect);
    if (p) memcpy(p, buf, kSS);
}

// An empty window, or the least recently used one, emptied.
UINT win_pick(FATFS* fs) {
    UINT best = 0;
    for (UINT i = 0; i < FAT_DIRWIN_COUNT; i++) {
        const FatDirWindow& w = fs->dirwin[i];
        if (!w.count) {
            best = i;
            break;
        }
        if (w.stamp < fs->dirwin[best].stamp) best = i;
    }
    // Emptied before the caller refills it, so that a failed read leaves no window claiming old
    // sectors.
    fs->dirwin[best].count = 0;
    return best;
}

// Writes one slot if it needs writing. On failure the slot stays dirty for a later try, and the
// window copy is dropped because the card's contents are no longer known.
FRESULT cache_flush_slot(FATFS* fs, FatCacheSlot* s) {
    if (!s->valid || !s->dirty) return FR_OK;
    win_store(fs, s->sector, s->buf);
    if (disk_write(fs->pdrv, s->buf, s->sector, 1) != RES_OK) {
        win_forget(fs, s->sector, 1);
        return FR_DISK_ERR;
    }
    // A FAT sector is repeated in the other FAT copies: with fsize 100, copy 1 lies 100 sectors
    // further on. exFAT uses a single FAT here.
    if (!is_exfat(fs) && s->sector >= fs->fatbase && s->sector < fs->fatbase + fs->fsize) {
        for (BYTE i = 1; i < fs->n_fats; i++) {
            if (disk_write(fs->pdrv, s->buf, s->sector + i * fs->fsize, 1) != RES_OK)
                return FR_DISK_ERR;
        }
    }
    // Cleared only after every copy is written, so a failure on the second FAT makes the next
    // flush repeat them all.
    s->dirty = 0;
    return FR_OK;
}

// The order unwritten sectors go to the card in, so that a power cut
// between any two writes leaves at worst lost clusters: first the contents
// of clusters being allocated (a new directory cluster), then the FAT and
// the allocation bitmap, then directory entries, which point at clusters
// only once those are allocated. Freeing writes the entries first (the
// callers sync before they free), then the FAT and bitmap.
int slot_order(const FATFS* fs, const FatCacheSlot* s) {
    // Freshness outranks location: the slot is the contents of a cluster not yet linked from
    // anywhere.
    if (s->fresh) return 0;
    const LBA_t sect = s->sector;
    const LBA_t fat_end = fs->fatbase + fs->fsize * (is_exfat(fs) ? 1 : fs->n_fats);
    if (sect >= fs->fatbase && sect < fat_end) return 1;
    if (is_exfat(fs)) {
        // One bit a cluster, rounded up to whole sectors of 4096 bits: 10000 clusters take 3
        // sectors.
        const LBA_t bm_sectors = (fs->n_fatent - 2 + kSS * 8 - 1) / (kSS * 8);
        if (sect >= fs->bitbase && sect < fs->bitbase + bm_sectors) return 1;
    }
    return 2;
}

// Writes every unwritten slot that must reach the card before `s` (those
// of a lower order), then `s`.
FRESULT cache_flush_ordered(FATFS* fs, FatCacheSlot* s) {
    if (!s->valid || !s->dirty) return FR_OK;
    // For a directory entry (order 2) this first writes fresh clusters, then FAT and bitmap; a
    // fresh slot (order 0) goes out alone.
    const int order = slot_order(fs, s);
    for (int o = 0; o < order; o++) {
        for (auto& other : fs->cache) {
            if (&other == s || !other.valid || !other.dirty || slot_order(fs, &other) != o)
                continue;
            FRESULT r = cache_flush_slot(fs, &other);
            if (r != FR_OK) return r;
            // Once written, the sector counts as ordinary, and later changes to it are ordered by
            // where it lies.
            other.fresh = 0;
        }
    }
    FRESULT r = cache_flush_slot(fs, s);
    if (r == FR_OK) s->fresh = 0;
    return r;
}

// Three passes over the slots, one for each order. The first failure stops the whole run, so later
// orders are not written ahead of what they depend on.
FRESULT cache_sync(FATFS* fs) {
    for (int o = 0; o <= 2; o++) {
        for (auto& s : fs->cache) {
            if (!s.valid || !s.dirty || slot_order(fs, &s) != o) continue;
            FRESULT r = cache_flush_slot(fs, &s);
            if (r != FR_OK) return r;
            s.fresh = 0;
        }
    }
    return FR_OK;
}

// Unwritten changes are lost here. A caller that wants them kept runs sync_fs first, as f_mount
// does.
void cache_discard(FATFS* fs) {
    for (auto& s : fs->cache) s.valid = s.dirty = s.fresh = 0;
    for (auto& w : fs->dirwin) w.count = 0;
}

// Drops cached copies of sectors that are about to be written directly.
void cache_forget(FATFS* fs, LBA_t sect, UINT count) {
    win_forget(fs, sect, count);
    for (auto& s : fs->cache) {
        // A dirty slot is dropped without being written; flushed later, it would overwrite the new
        // contents on the card.
        if (s.valid && s.sector >= sect && s.sector - sect < count) s.valid = s.dirty = s.fresh = 0;
    }
}

// The slot holding `sect`, or the one to reuse for it: an empty slot, else the
// least recently used clean one, else the least recently used dirty one.
FatCacheSlot* cache_pick(FATFS* fs, LBA_t sect, bool* hit) {
    FatCacheSlot* empty = nullptr;
    FatCacheSlot* clean = nullptr;
    FatCacheSlot* dirty = nullptr;
    for (auto& s : fs->cache) {
        if (s.valid && s.sector == sect) {
            *hit = true;
            return &s;
        }
        if (!s.valid) {
            if (!empty) empty = &s;
        } else if (!s.dirty) {
            if (!clean || s.stamp < clean->stamp) clean = &s;
        } else if (!dirty || s.stamp < dirty->stamp) {
            dirty = &s;
        }
    }
    *hit = false;
    // A dirty slot is returned only when every slot is dirty. sector_ro relies on this to notice
    // that reuse would force a write.
    return empty ? empty : clean ? clean : dirty;
}

bool in_volume(const FATFS* fs, LBA_t sect) {
    return sect >= fs->volbase && sect - fs->volbase < fs->volsize;
}

// Gives a slot holding the sector, reading it if needed. The pointer lasts until the slot is
// reused, so callers mark changes with cache_dirty before they load another sector.
FRESULT cache_load(FATFS* fs, LBA_t sect, BYTE** out) {
    if (!in_volume(fs, sect)) return FR_INT_ERR;
    bool hit;
    FatCacheSlot* s = cache_pick(fs, sect, &hit);
    if (!hit) {
        // The slot's old contents go out first, along with whatever must precede them. On failure
        // the slot keeps its unwritten data.
        FRESULT r = cache_flush_ordered(fs, s);
        if (r != FR_OK) return r;
        // Invalid while it is being filled, so a failed read cannot leave the old sector number on
        // half-replaced data.
        s->valid = 0;
        // Windows equal the card, so copying from one saves a read. Newer contents would have been
        // in a slot, which was looked for first.
        if (const BYTE* w = win_find(fs, sect)) {
            memcpy(s->buf, w, kSS);
        } else if (disk_read(fs->pdrv, s->buf, sect, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
        s->sector = sect;
        s->valid = 1;
        s->dirty = 0;
        s->fresh = 0;
    }
    s->stamp = ++fs->cache_clock;
    *out = s->buf;
    return FR_OK;
}

// A zeroed, dirty slot for a sector whose old contents do not matter.
FRESULT cache_new(FATFS* fs, LBA_t sect, BYTE** out) {
    if (!in_volume(fs, sect)) return FR_INT_ERR;
    bool hit;
    FatCacheSlot* s = cache_pick(fs, sect, &hit);
    if (!hit) {
        FRESULT r = cache_flush_ordered(fs, s);
        if (r != FR_OK) return r;
    }
    // On a hit the cached contents are overwritten without a flush, since they are obsolete. A
    // window may still hold the old sector until the slot is flushed; lookups try the cache first,
    // so it is not seen.
    memset(s->buf, 0, kSS);
    s->sector = sect;
    s->valid = 1;
    s->dirty = 1;
    // Puts the sector in the first group of the write order, before the FAT links that make it
    // reachable.
    s->fresh = 1;
    s->stamp = ++fs->cache_clock;
    *out = s->buf;
    return FR_OK;
}

void cache_dirty(FATFS* fs, const BYTE* p) {
    for (auto& s : fs->cache) {
        // p may point anywhere inside a slot's buffer, so callers can pass the address of the
        // entry they changed.
        if (p >= s.buf && p < s.buf + kSS) s.dirty = 1;
    }
}

// The cached copy of `sect`, if any, without making room for it.
BYTE* cache_find(FATFS* fs, LBA_t sect) {
    for (auto& s : fs->cache) {
        if (s.valid && s.sector == sect) {
            s.stamp = ++fs->cache_clock;
            return s.buf;
        }
    }
    return nullptr;
}

// `sect` for reading only (valid until the next cache or window access).
// When every cache slot holds unwritten changes the sector goes into a
// read-ahead window instead of pushing one of them out: a lookup (walking a
// chain, scanning the bitmap) must not write a sector ahead of the flush,
// which would write it twice when it changes again before that flush.
FRESULT sector_ro(FATFS* fs, LBA_t sect, const BYTE** out) {
    // The cache comes before the windows because a slot may hold changes that have not reached the
    // card.
    if ((*out = cache_find(fs, sect)) != nullptr) return FR_OK;
    if ((*out = win_find(fs, sect)) != nullptr) return FR_OK;
    if (!in_volume(fs, sect)) return FR_INT_ERR;
    bool hit;
    FatCacheSlot* s = cache_pick(fs, sect, &hit);
    // An empty or clean slot, or a hit, costs no write, so the normal load is used.
    if (!s->valid || !s->dirty) {
        BYTE* p;
        FRESULT r = cache_load(fs, sect, &p);
        *out = p;
        return r;
    }
    // The window gets just one sector. Its count is set only after the read has worked.
    UINT i = win_pick(fs);
    if (disk_read(fs->pdrv, fs->dirwin_buf[i], sect, 1) != RES_OK) return FR_DISK_ERR;
    fs->dirwin[i].sector = sect;
    fs->dirwin[i].count = 1;
    fs->dirwin[i].stamp = ++fs->cache_clock;
    *out = fs->dirwin_buf[i];
    return FR_OK;
}

// ---------------------------------------------------------------------------
// FAT and allocation bitmap

FRESULT get_fat(FATFS* fs, DWORD clst, DWORD* val) {
    // n_fatent is the cluster count plus 2, so valid clusters run from 2 to n_fatent - 1.
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    const BYTE* p;
    FRESULT r;
    DWORD v;
    switch (fs->fs_type) {
        case FS_FAT12: {
            // Entries are 12 bits, one and a half bytes each: cluster 5 starts at byte 5 + 2 = 7
            // and uses bytes 7 and 8.
            DWORD bc = clst + clst / 2;
            r = sector_ro(fs, fs->fatbase + bc / kSS, &p);
            if (r != FR_OK) return r;
            DWORD w = p[bc % kSS];
            bc++;
            // The entry may cross a sector: cluster 341 uses bytes 511 and 512. The first byte was
            // copied out already, because this access may invalidate the pointer.
            r = sector_ro(fs, fs->fatbase + bc / kSS, &p);
            if (r != FR_OK) return r;
            w |= (DWORD)p[bc % kSS] << 8;
            // An odd cluster owns the upper 12 bits of the two bytes, an even one the lower 12.
            v = (clst & 1) ? (w >> 4) : (w & 0xFFF);
            *val = v >= 0xFF8 ? kEoc : v == 0xFF7 ? kBad : v;
            return FR_OK;
        }
        case FS_FAT16:
            r = sector_ro(fs, fs->fatbase + clst / (kSS / 2), &p);
            if (r != FR_OK) return r;
            v = ld16(p + (clst % (kSS / 2)) * 2);
            *val = v >= 0xFFF8 ? kEoc : v == 0xFFF7 ? kBad : v;
            return FR_OK;
        case FS_FAT32:
        case FS_EXFAT:
            r = sector_ro(fs, fs->fatbase + clst / (kSS / 4), &p);
            if (r != FR_OK) return r;
            v = ld32(p + (clst % (kSS / 4)) * 4);
            if (fs->fs_type == FS_FAT32) {
                // The top four bits of a FAT32 entry are not part of the cluster number.
                v &= 0x0FFFFFFF;
                *val = v >= 0x0FFFFFF8 ? kEoc : v == 0x0FFFFFF7 ? kBad : v;
            } else {
                *val = v >= 0xFFFFFFF8 ? kEoc : v;
            }
            return FR_OK;
        default:
            return FR_INT_ERR;
    }
}

// Stores one FAT entry in the cache and marks it dirty; nothing goes to the card unless making
// room forces it. kEoc becomes the end mark of the volume's width by truncation, e.g. 0xFFFF on
// FAT16.
FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    BYTE* p;
    FRESULT r;
    switch (fs->fs_type) {
        case FS_FAT12: {
            DWORD v = val & 0xFFF;
            DWORD bc = clst + clst / 2;
            r = cache_load(fs, fs->fatbase + bc / kSS, &p);
            if (r != FR_OK) return r;
            BYTE* b = p + bc % kSS;
            *b = (clst & 1) ? (BYTE)((*b & 0x0F) | ((v << 4) & 0xF0)) : (BYTE)v;
            // Marked before the second half is loaded, which may push this slot out; an unmarked
            // change would be lost. The masks around it keep the nibble shared with the
            // neighbouring cluster.
            cache_dirty(fs, b);
            bc++;
            r = cache_load(fs, fs->fatbase + bc / kSS, &p);
            if (r != FR_OK) return r;
            b = p + bc % kSS;
            *b = (clst & 1) ? (BYTE)(v >> 4) : (BYTE)((*b & 0xF0) | ((v >> 8) & 0x0F));
            cache_dirty(fs, b);
            return FR_OK;
        }
        case FS_FAT16:
            r = cache_load(fs, fs->fatbase + clst / (kSS / 2), &p);
            if (r != FR_OK) return r;
            st16(p + (clst % (kSS / 2)) * 2, (WORD)val);
            cache_dirty(fs, p);
            return FR_OK;
        case FS_FAT32:
        case FS_EXFAT: {
            r = cache_load(fs, fs->fatbase + clst / (kSS / 4), &p);
            if (r != FR_OK) return r;
            BYTE* e = p + (clst % (kSS / 4)) * 4;
            // The entry's reserved top four bits keep their old value.
            if (fs->fs_type == FS_FAT32) val = (val & 0x0FFFFFFF) | (ld32(e) & 0xF0000000);
            st32(e, val);
            cache_dirty(fs, p);
            return FR_OK;
        }
        default:
            return FR_INT_ERR;
    }
}

// Bit 0 of the bitmap is cluster 2: cluster 10 is bit 8, the lowest bit of byte 1.
FRESULT bm_get(FATFS* fs, DWORD clst, bool* used) {
    DWORD bit = clst - 2;
    const BYTE* p;
    FRESULT r = sector_ro(fs, fs->bitbase + bit / (kSS * 8), &p);
    if (r != FR_OK) return r;
    *used = (p[(bit / 8) % kSS] >> (bit % 8)) & 1;
    return FR_OK;
}

// Sets or clears the bits one cluster at a time, loading the right sector each time, so a run may
// cross sectors. A failure leaves the clusters before it changed.
FRESULT bm_set(FATFS* fs, DWORD clst, DWORD count, bool used) {
    while (count--) {
        DWORD bit = clst - 2;
        BYTE* p;
        FRESULT r = cache_load(fs, fs->bitbase + bit / (kSS * 8), &p);
        if (r != FR_OK) return r;
        BYTE* b = p + (bit / 8) % kSS;
        BYTE m = (BYTE)(1u << (bit % 8));
        *b = used ? (BYTE)(*b | m) : (BYTE)(*b & ~m);
        cache_dirty(fs, b);
        clst++;
    }
    return FR_OK;
}

// On exFAT the bitmap decides, since a contiguous file leaves its FAT entries unwritten; on FAT a
// zero entry means free.
FRESULT cluster_free(FATFS* fs, DWORD c, bool* is_free) {
    if (is_exfat(fs)) {
        bool used;
        FRESULT r = bm_get(fs, c, &used);
        *is_free = !used;
        return r;
    }
    DWORD v;
    FRESULT r = get_fat(fs, c, &v);
    *is_free = v == 0;
    return r;
}

// The cluster after `clst` in the object's chain: 0 at the end of the chain.
FRESULT next_cluster(const FFOBJID* obj, DWORD clst, DWORD* nxt) {
    FATFS* fs = obj->fs;
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    // A contiguous object has no FAT chain: its end follows from its size. With sclust 10, 32 KiB
    // clusters and 70000 bytes, cluster 11 covers 65536 bytes so far and leads to 12, while 12
    // reaches 98304 and ends the chain.
    if (is_exfat(fs) && (obj->stat & kStContig)) {
        QWORD used = (QWORD)(clst - obj->sclust + 1) * cluster_bytes(fs);
        if (clst < obj->sclust || used >= obj->objsize) {
            *nxt = 0;
            return FR_OK;
        }
        if (clst + 1 >= fs->n_fatent) return FR_INT_ERR;
        *nxt = clst + 1;
        return FR_OK;
    }
    DWORD v;
    FRESULT r = get_fat(fs, clst, &v);
    if (r != FR_OK) return r;
    if (v == kEoc) {
        *nxt = 0;
        return FR_OK;
    }
    // A free entry (0), a bad-cluster mark or an out-of-range link inside a chain is reported as
    // corruption, not as its end.
    if (v < 2 || v >= fs->n_fatent) return FR_INT_ERR;
    *nxt = v;
    return FR_OK;
}

// Appends a free cluster after `clst` (or starts a chain when it is 0).
// *out = 0 when the volume is full.
FRESULT create_chain(FFOBJID* obj, DWORD clst, DWORD* out) {
    FATFS* fs = obj->fs;
    *out = 0;
    // Zero is a known full volume. An unknown count (kNone) goes on to the search.
    if (fs->free_clst == 0) return FR_OK;
    // Searching from the chain's own end favours contiguous files; a new chain starts after the
    // cluster allocated last.
    DWORD start = clst ? clst : fs->last_clst;
    // Falling back to 1 makes cluster 2 the first candidate.
    if (start < 2 || start >= fs->n_fatent) start = 1;
    DWORD cand = start + 1;
    DWORD ncl = 0;
    // n counts the clusters looked at, so the search wraps around and stops after one full round.
    for (DWORD n = 0; n < fs->n_fatent - 2; n++, cand++) {
        if (cand >= fs->n_fatent) cand = 2;
        // Only at a byte boundary, and only when all eight clusters exist. The very first
        // candidate is tested on its own.
        if (is_exfat(fs) && ((cand - 2) % 8) == 0 && cand + 8 <= fs->n_fatent &&
            cand != start + 1) {
            // Skip whole bytes of the bitmap that are full.
            const BYTE* p;
            DWORD bit = cand - 2;
            FRESULT r = sector_ro(fs, fs->bitbase + bit / (kSS * 8), &p);
            if (r != FR_OK) return r;
            if (p[(bit / 8) % kSS] == 0xFF) {
                // Seven here and one from the loop step make eight.
                cand += 7;
                n += 7;
                continue;
            }
        }
        bool is_free;
        FRESULT r = cluster_free(fs, cand, &is_free);
        if (r != FR_OK) return r;
        if (is_free) {
            ncl = cand;
            break;
        }
    }
    if (!ncl) {
        // A full round found nothing. Remembering it lets later calls return at once, until
        // remove_chain frees something.
        fs->free_clst = 0;
        return FR_OK;
    }
    FRESULT r;
    if (is_exfat(fs)) {
        r = bm_set(fs, ncl, 1, true);
        if (r != FR_OK) return r;
        if (clst == 0) {
            // A new exFAT chain begins as contiguous: only its bitmap bit is written, not a FAT
            // entry.
            obj->stat |= kStContig;
        } else if (obj->stat & kStContig) {
            // While the new cluster directly follows, the bitmap bit is enough. Otherwise, with a
            // chain 10..12 and new cluster 20, the FAT gets 10->11, 11->12, 12->20 and an end mark
            // at 20.
            if (ncl != clst + 1) {
                // No longer contiguous: write the chain so far into the FAT.
                for (DWORD c = obj->sclust; c < clst; c++) {
                    r = put_fat(fs, c, c + 1);
                    if (r != FR_OK) return r;
                }
                r = put_fat(fs, clst, ncl);
                if (r == FR_OK) r = put_fat(fs, ncl, kEoc);
                if (r != FR_OK) return r;
                obj->stat &= (BYTE)~kStContig;
            }
        } else {
            // The new cluster gets its end mark before the old end is linked to it.
            r = put_fat(fs, ncl, kEoc);
            if (r == FR_OK) r = put_fat(fs, clst, ncl);
            if (r != FR_OK) return r;
        }
    } else {
        r = put_fat(fs, ncl, kEoc);
        if (r == FR_OK && clst) r = put_fat(fs, clst, ncl);
        if (r != FR_OK) return r;
    }
    // An unknown count stays unknown; decrementing kNone would turn it into a plausible number.
    if (fs->free_clst != kNone && fs->free_clst > 0) fs->free_clst--;
    fs->last_clst = ncl;
    // Bit 0 tells sync_fs that the free-cluster hints on a FAT32 card are out of date.
    fs->fsi_flag |= 1;
    *out = ncl;
    return FR_OK;
}

// The next cluster, allocating one at the end of the chain. *out = 0 when full.
FRESULT next_or_alloc(FFOBJID* obj, DWORD clst, DWORD* out) {
    FRESULT r = next_cluster(obj, clst, out);
    // A following cluster that already exists is reused, for instance one allocated ahead by an
    // earlier seek or write.
    if (r != FR_OK || *out) return r;
    return create_chain(obj, clst, out);
}

// Frees the chain from `clst` on; `pclst` (if not 0) becomes its new end.
FRESULT remove_chain(FFOBJID* obj, DWORD clst, DWORD pclst) {
    FATFS* fs = obj->fs;
    if (clst < 2 || clst >= fs->n_fatent) return FR_INT_ERR;
    FRESULT r;
    DWORD freed = 0;
    // The contiguous form frees by size alone, so obj must still carry the size it had when the
    // clusters were in use. pclst plays no part here, as there is no end mark to move.
    if (is_exfat(fs) && (obj->stat & kStContig)) {
        DWORD bcs = cluster_bytes(fs);
        // Rounded up: 70000 bytes in 32 KiB clusters are 3 clusters.
        QWORD total = (obj->objsize + bcs - 1) / bcs;
        if (clst < obj->sclust) return FR_INT_ERR;
        QWORD end = obj->sclust + total;
        if (end > fs->n_fatent) return FR_INT_ERR;
        if (clst < end) {
            r = bm_set(fs, clst, (DWORD)(end - clst), false);
            if (r != FR_OK) return r;
            freed = (DWORD)(end - clst);
        }
    } else {
        if (pclst) {
            r = put_fat(fs, pclst, kEoc);
            if (r != FR_OK) return r;
        }
        for (DWORD n = 0;; n++) {
            // No chain is longer than the volume, so this bounds the walk over a damaged FAT.
            if (n >= fs->n_fatent) return FR_INT_ERR;
            DWORD nxt;
            // The link must be read before the entry is cleared, or the rest of the chain would be
            // unreachable.
            r = get_fat(fs, clst, &nxt);
            if (r != FR_OK) return r;
            // An already free or bad cluster inside the chain stops the walk as an error; the
            // clusters before it stay freed.
            if (nxt == 0 || nxt == kBad) return FR_INT_ERR;
            r = put_fat(fs, clst, 0);
            if (r == FR_OK && is_exfat(fs)) r = bm_set(fs, clst, 1, false);
            if (r != FR_OK) return r;
            freed++;
            if (nxt == kEoc) break;
            if (nxt < 2 || nxt >= fs->n_fatent) return FR_INT_ERR;
            clst = nxt;
        }
    }
    if (fs->free_clst != kNone) {
        fs->free_clst += freed;
        // A sum above the volume's size shows that the count was wrong. It becomes unknown, and
        // f_getfree counts afresh.
        if (fs->free_clst > fs->n_fatent - 2) fs->free_clst = kNone;
    }
    fs->fsi_flag |= 1;
    return FR_OK;
}

// Writes zeros over sectors [sect, sect + count) directly, several sectors per
// transfer from a zeroed read-ahead window, which then holds the last of them.
FRESULT zero_sectors(FATFS* fs, LBA_t sect, DWORD count) {
    // Cached copies go first: a dirty one flushed later would undo the zeros.
    cache_forget(fs, sect, count);
    // Volumes with one sector a cluster come here with nothing left to clear.
    if (!count) return FR_OK;
    UINT i = win_pick(fs);
    BYTE* z = fs->dirwin_buf[i];
    // The window is still marked empty while it serves as the source, so a failed write leaves it
    // unused.
    memset(z, 0, sizeof fs->dirwin_buf[i]);
    while (count) {
        DWORD n = count < FAT_DIRWIN_SECTORS ? count : FAT_DIRWIN_SECTORS;
        if (disk_write(fs->pdrv, z, sect, n) != RES_OK) return FR_DISK_ERR;
        sect += n;
        count -= n;
        if (!count) {
            // The window now matches the sectors written last, so a new directory's tail can be
            // read without the card.
            fs->dirwin[i].sector = sect - n;
            fs->dirwin[i].count = n;
            fs->dirwin[i].stamp = ++fs->cache_clock;
        }
    }
    return FR_OK;
}

// ---------------------------------------------------------------------------
// Volume: flush and mount

FRESULT sync_fs(FATFS* fs) {
    // Pending cache contents go first, then the FAT32 hints, then the drive's own sync, so a
    // caller seeing FR_OK has everything handed over.
    FRESULT r = cache_sync(fs);
    if (r != FR_OK) return r;
    if (fs->fs_type == FS_FAT32 && (fs->fsi_flag & 1) && fs->fsi_sector) {
        BYTE* p;
        // The information sector is rebuilt from zeros, with its three signatures around the free
        // count and the last allocated cluster. An unknown count is stored as 0xFFFFFFFF.
        r = cache_new(fs, fs->fsi_sector, &p);
        if (r != FR_OK) return r;
        st32(p, 0x41615252);
        st32(p + 484, 0x61417272);
        st32(p + 488, fs->free_clst);
        st32(p + 492, fs->last_clst);
        st32(p + 508, 0xAA550000);
        r = cache_sync(fs);
        if (r != FR_OK) return r;
        // Kept set until the sector is written, so a failure is tried again on the next sync.
        fs->fsi_flag = 0;
    }
    if (disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

enum VbrKind { kVbrNone, kVbrFat, kVbrExfat };

VbrKind vbr_kind(const BYTE* b) {
    // Tested by name before the FAT fields, which an exFAT boot record leaves as zeros.
    if (memcmp(b + 3, "EXFAT   ", 8) == 0) return kVbrExfat;
    if (ld16(b + 510) != 0xAA55) return kVbrNone;
    if (b[0] != 0xEB && b[0] != 0xE9 && b[0] != 0xE8) return kVbrNone;
    WORD bps = ld16(b + 11);
    BYTE spc = b[13];
    // spc & (spc - 1) is 0 only for powers of two: 8 & 7 is 0, 6 & 5 is 4. Only sectors of kSS
    // bytes are accepted.
    if (bps != kSS || spc == 0 || (spc & (spc - 1)) != 0) return kVbrNone;
    // At least one reserved sector (the boot record itself) and one or two FATs.
    if (ld16(b + 14) == 0 || b[16] == 0 || b[16] > 2) return kVbrNone;
    return kVbrFat;
}

FRESULT read_raw(FATFS* fs, LBA_t sect, BYTE* buf) {
    return disk_read(fs->pdrv, buf, sect, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT mount_exfat(FATFS* fs, const BYTE* b, LBA_t bsect, LBA_t psize) {
    // b lies in cache slot 0, so slot 1 serves as scratch. Nothing may go through the cache until
    // the last field has been taken from b.
    BYTE* tmp = fs->cache[1].buf;
    // In order: 512-byte sectors (2^9), at most 2^16 sectors a cluster, one FAT, major revision 1.
    if (b[108] != 9 || b[109] > 16 || b[110] != 1 || b[105] != 1) return FR_NO_FILESYSTEM;
    for (int i = 11; i < 64; i++) {
        // These bytes are where a FAT boot record keeps its parameters; exFAT requires zeros
        // there.
        if (b[i]) return FR_NO_FILESYSTEM;
    }
    if (ld16(b + 510) != 0xAA55) return FR_NO_FILESYSTEM;
    // Boot region checksum over sectors 0..10, checked against sector 11.
    uint32_t sum = 0;
    for (UINT s = 0; s < 11; s++) {
        const BYTE* q = b;
        if (s) {
            if (read_raw(fs, bsect + s, tmp) != FR_OK) return FR_DISK_ERR;
            q = tmp;
        }
        for (UINT i = 0; i < kSS; i++) {
            // The volume flags (106, 107) and the percentage in use (112) change while the volume
            // is used and are left out of the checksum.
            if (s == 0 && (i == 106 || i == 107 || i == 112)) continue;
            sum = sum32(sum, q[i]);
        }
    }
    if (read_raw(fs, bsect + 11, tmp) != FR_OK) return FR_DISK_ERR;
    // Sector 11 repeats the 32-bit checksum over its whole length, and each copy must agree.
    for (UINT i = 0; i < kSS; i += 4) {
        if (ld32(tmp + i) != sum) return FR_NO_FILESYSTEM;
    }
    QWORD vlen = ld64(b + 72);
    DWORD fat_ofs = ld32(b + 80);
    DWORD fat_len = ld32(b + 84);
    DWORD heap_ofs = ld32(b + 88);
    DWORD ncl = ld32(b + 92);
    DWORD root = ld32(b + 96);
    DWORD csize = 1u << b[109];
    // Sizes are compared as 64-bit values from here on, so a forged or damaged field cannot wrap
    // around and pass.
    if (vlen > 0xFFFFFFFFull || vlen > psize || vlen < 24) return FR_NO_FILESYSTEM;
    if (ncl == 0 || ncl > 0xFFFFFFF5u || fat_ofs < 24 || fat_len == 0) return FR_NO_FILESYSTEM;
    // The FAT needs an entry for each cluster plus the two reserved ones, 128 entries a sector.
    if ((QWORD)fat_len * (kSS / 4) < (QWORD)ncl + 2) return FR_NO_FILESYSTEM;
    if ((QWORD)fat_ofs + fat_len > heap_ofs) return FR_NO_FILESYSTEM;
    if ((QWORD)heap_ofs + (QWORD)ncl * csize > vlen) return FR_NO_FILESYSTEM;
    if (root < 2 || root >= ncl + 2) return FR_NO_FILESYSTEM;
    // The geometry must be in place before the search below, since cache_load and next_cluster
    // depend on it. On failure mount_volume clears fs_type again.
    fs->fs_type = FS_EXFAT;
    fs->n_fats = 1;
    fs->csize = csize;
    fs->n_fatent = ncl + 2;
    fs->volbase = bsect;
    fs->volsize = (LBA_t)vlen;
    fs->fatbase = bsect + fat_ofs;
    fs->fsize = fat_len;
    fs->database = bsect + heap_ofs;
    fs->dirbase = root;
    fs->n_rootdir = 0;
    // exFAT has no stored free count; f_getfree works it out when asked.
    fs->free_clst = kNone;
    fs->last_clst = 1;
    fs->fsi_sector = 0;
    // Find the allocation bitmap in the root directory.
    FFOBJID root_obj = {};
    root_obj.fs = fs;
    root_obj.sclust = root;
    DWORD clst = root;
    DWORD bm_clst = 0;
    QWORD bm_len = 0;
    // The root's size is not recorded, so its FAT chain is followed. n limits the walk should the
    // chain loop.
    for (DWORD n = 0; clst && n < fs->n_fatent && !bm_clst; n++) {
        for (DWORD s = 0; s < csize && !bm_clst; s++) {
            BYTE* p;
            FRESULT r = cache_load(fs, clst2sect(fs, clst) + s, &p);
            if (r != FR_OK) return r;
            for (UINT i = 0; i < kSS; i += 32) {
                // The directory ends without a bitmap, and without one the volume is unusable.
                if (p[i] == 0) return FR_NO_FILESYSTEM;
                // Bit 0 of the flags is clear for the first bitmap, which is the one used.
                if (p[i] == kXBitmap && (p[i + 1] & 1) == 0) {
                    bm_clst = ld32(p + i + 20);
                    bm_len = ld64(p + i + 24);
                    break;
                }
            }
        }
        if (!bm_clst) {
            FRESULT r = next_cluster(&root_obj, clst, &clst);
            if (r != FR_OK) return FR_NO_FILESYSTEM;
        }
    }
    if (!bm_clst || bm_clst < 2 || bm_clst >= fs->n_fatent) return FR_NO_FILESYSTEM;
    // One bit a cluster: 10000 clusters need at least 1250 bytes.
    if (bm_len < (ncl + 7) / 8) return FR_NO_FILESYSTEM;
    QWORD bm_clusters = (bm_len + cluster_bytes(fs) - 1) / cluster_bytes(fs);
    if (bm_clst + bm_clusters > fs->n_fatent) return FR_NO_FILESYSTEM;
    // The bitmap is used as one contiguous run: its chain must agree.
    for (DWORD c = bm_clst; c + 1 < bm_clst + bm_clusters; c++) {
        DWORD v;
        FRESULT r = get_fat(fs, c, &v);
        if (r != FR_OK) return r;
        // Zero is accepted too: the entries of a contiguous run may have been left unwritten.
        if (v != c + 1 && v != 0) return FR_NO_FILESYSTEM;
    }
    fs->bitbase = clst2sect(fs, bm_clst);
    return FR_OK;
}

FRESULT mount_fat(FATFS* fs, const BYTE* b, LBA_t bsect, LBA_t psize) {
    DWORD csize = b[13];
    DWORD rsvd = ld16(b + 14);
    BYTE nfats = b[16];
    WORD nroot = ld16(b + 17);
    DWORD tsect = ld16(b + 19);
    // Small volumes use the 16-bit fields; a zero there means that the 32-bit field counts. The
    // same goes for the FAT size.
    if (!tsect) tsect = ld32(b + 32);
    DWORD fasize = ld16(b + 22);
    if (!fasize) fasize = ld32(b + 36);
    if (!fasize || !tsect || tsect > psize) return FR_NO_FILESYSTEM;
    // The fixed root must fill whole sectors of 16 entries, so that its sector count below is
    // exact.
    if (nroot % (kSS / 32)) return FR_NO_FILESYSTEM;
    // Everything before the data area: reserved sectors, FATs and fixed root. On FAT32 nroot is 0
    // and adds nothing.
    QWORD sysect = (QWORD)rsvd + (QWORD)fasize * nfats + nroot / (kSS / 32);
    if (sysect >= tsect) return FR_NO_FILESYSTEM;
    DWORD nclst = (DWORD)((tsect - sysect) / csize);
    if (!nclst) return FR_NO_FILESYSTEM;
    // The cluster count alone decides the type: 4084 is FAT12, 4085 is FAT16 and 65525 is FAT32.
    BYTE type = nclst <= 4084 ? FS_FAT12 : nclst <= 65524 ? FS_FAT16 : FS_FAT32;
    if (nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
    fs->n_fatent = nclst + 2;
    QWORD need;
    if (type == FS_FAT32) {
        if (nroot != 0 || ld16(b + 42) != 0) return FR_NO_FILESYSTEM;
        DWORD root = ld32(b + 44);
        if (root < 2 || root >= fs->n_fatent) return FR_NO_FILESYSTEM;
        fs->dirbase = root;
        need = (QWORD)fs->n_fatent * 4;
    } else {
        if (nroot == 0) return FR_NO_FILESYSTEM;
        // For FAT12 and FAT16 dirbase is a sector, the start of the fixed root; above, for FAT32,
        // it is a cluster.
        fs->dirbase = bsect + rsvd + fasize * nfats;
        // FAT12 needs one and a half bytes an entry, rounded up: 5 entries take 8 bytes.
        need = type == FS_FAT16 ? (QWORD)fs->n_fatent * 2 : ((QWORD)fs->n_fatent * 3 + 1) / 2;
    }
    if (need > (QWORD)fasize * kSS) return FR_NO_FILESYSTEM;
    fs->fs_type = type;
    fs->n_fats = nfats;
    fs->csize = csize;
    fs->n_rootdir = nroot;
    fs->volbase = bsect;
    fs->volsize = tsect;
    fs->fatbase = bsect + rsvd;
    fs->fsize = fasize;
    fs->database = (LBA_t)(bsect + sysect);
    fs->free_clst = kNone;
    fs->last_clst = 1;
    fs->fsi_sector = 0;
    if (type == FS_FAT32) {
        WORD fsi = ld16(b + 48);
        // The information sector must lie in the reserved area behind the boot record; otherwise
        // the volume works without hints.
        if (fsi >= 1 && fsi < rsvd) {
            fs->fsi_sector = bsect + fsi;
            BYTE* p;
            FRESULT r = cache_load(fs, fs->fsi_sector, &p);
            if (r != FR_OK) return r;
            if (ld32(p) == 0x41615252 && ld32(p + 484) == 0x61417272 &&
                ld32(p + 508) == 0xAA550000) {
                DWORD fr = ld32(p + 488);
                DWORD nx = ld32(p + 492);
                // Both values are hints and are taken only when in range. An implausible count
                // leaves kNone, so f_getfree counts.
                if (fr <= nclst) fs->free_clst = fr;
                if (nx >= 2 && nx < fs->n_fatent) fs->last_clst = nx;
            }
        }
    }
    return FR_OK;
}

// The common entry of the calls that take a path: strips the drive prefix, mounts on first use,
// and mounts again when the drive has lost its initialised state.
FRESULT mount_volume(const TCHAR** path, FATFS** rfs, bool write) {
    *rfs = nullptr;
    int vol = get_ldnumber(path);
    if (vol < 0) return FR_INVALID_DRIVE;
    FATFS* fs = g_fs[vol];
    if (!fs) return FR_NOT_ENABLED;
    *rfs = fs;
    // Already mounted and the drive still ready: only write protection remains to be checked.
    if (fs->fs_type) {
        DSTATUS st = disk_status(fs->pdrv);
        if (!(st & STA_NOINIT)) {
            if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
            return FR_OK;
        }
    }
    // From here it is a full mount. Cached sectors belong to the previous state of the card and
    // are dropped unwritten.
    fs->fs_type = 0;
    cache_discard(fs);
    DSTATUS st = disk_initialize(fs->pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
    // Without a reported size the checks below use the largest sector number.
    LBA_t disk_sectors = 0xFFFFFFFF;
    LBA_t cnt;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &cnt) == RES_OK && cnt) disk_sectors = cnt;

    // Locate the partition, then its boot record. The boot record is read
    // into cache slot 0 and the slot is dropped again before use as a cache.
    LBA_t bsect, psize;
    bool whole;
    BYTE* b = fs->cache[0].buf;
    FRESULT r = locate_partition(fs->pdrv, kVolPart[vol], b, &bsect, &psize, &whole);
    if (r == FR_DISK_ERR) return r;
    if (r != FR_OK) return FR_NO_FILESYSTEM;
    // Written as a subtraction so that start plus size cannot wrap.
    if (bsect >= disk_sectors || psize > disk_sectors - bsect) return FR_NO_FILESYSTEM;
    // For a volume without a partition table b already holds sector 0, its boot record.
    if (!whole && read_raw(fs, bsect, b) != FR_OK) return FR_DISK_ERR;
    VbrKind kind = vbr_kind(b);
    // Let the volume's sectors go through the cache while mounting.
    fs->volbase = bsect;
    fs->volsize = psize;
    if (kind == kVbrExfat) {
        r = mount_exfat(fs, b, bsect, psize);
    } else if (kind == kVbrFat) {
        r = mount_fat(fs, b, bsect, psize);
    } else {
        r = FR_NO_FILESYSTEM;
    }
    // Slots 0 and 1 were overwritten as scratch, so whatever the cache claims to hold must go.
    cache_discard(fs);
    if (r != FR_OK) {
        fs->fs_type = 0;
        return r;
    }
    fs->id = ++g_mount_id;
    // Zero is skipped when the counter wraps, so a zeroed object does not match a mounted volume.
    if (!fs->id) fs->id = ++g_mount_id;
    fs->fsi_flag = 0;
    fs->cache_clock = 0;
    return FR_OK;
}

// Guards the calls on open objects: the volume must be mounted, with the same mount id the object
// was opened under, and the drive ready. Passing null for rfs is allowed.
FRESULT validate(FFOBJID* obj, FATFS** rfs) {
    if (!obj || !obj->fs || !obj->fs->fs_type || obj->id != obj->fs->id) {
        if (rfs) *rfs = nullptr;
        return FR_INVALID_OBJECT;
    }
    if (rfs) *rfs = obj->fs;
    if (disk_status(obj->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
    return FR_OK;
}

// ---------------------------------------------------------------------------
// Text: UTF-8 <-> UTF-16

// Decodes one code point; returns false on malformed input.
bool utf8_next(const char** pp, DWORD* cp) {
    const BYTE* p = (const BYTE*)*pp;
    DWORD c = *p++;
    int extra = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        c &= 0x07;
        extra = 3;
    } else {
        return false;
    }
    for (int i = 0; i < extra; i++) {
        // The terminating zero is not a continuation byte, so a sequence cut short ends here and
        // the string is not overrun.
        if ((*p & 0xC0) != 0x80) return false;
        c = (c << 6) | (*p++ & 0x3F);
    }
    // The smallest value each length may carry. C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static const DWORD kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    *pp = (const char*)p;
    *cp = c;
    return true;
}

// UTF-16 name -> UTF-8; false when it does not fit in `size` bytes.
bool utf16_to_utf8(const WORD* s, char* out, UINT size) {
    UINT o = 0;
    for (UINT i = 0; s[i]; i++) {
        DWORD c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half a pair has no UTF-8 form and becomes a question mark.
            c = '?';
        }
        BYTE tmp[4];
        UINT n;
        if (c < 0x80) {
            tmp[0] = (BYTE)c;
            n = 1;
        } else if (c < 0x800) {
            tmp[0] = (BYTE)(0xC0 | (c >> 6));
            tmp[1] = (BYTE)(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            tmp[0] = (BYTE)(0xE0 | (c >> 12));
            tmp[1] = (BYTE)(0x80 | ((c >> 6) & 0x3F));
            tmp[2] = (BYTE)(0x80 | (c & 0x3F));
            n = 3;
        } else {
            tmp[0] = (BYTE)(0xF0 | (c >> 18));
            tmp[1] = (BYTE)(0x80 | ((c >> 12) & 0x3F));
            tmp[2] = (BYTE)(0x80 | ((c >> 6) & 0x3F));
            tmp[3] = (BYTE)(0x80 | (c & 0x3F));
            n = 4;
        }
        // One byte is always kept for the terminator. On false the output is incomplete and
        // unterminated, so callers blank or replace it.
        if (o + n + 1 > size) return false;
        memcpy(out + o, tmp, n);
        o += n;
    }
    if (o + 1 > size) return false;
    out[o] = 0;
    return true;
}

UINT wlen(const WORD* s) {
    UINT n = 0;
    while (s[n]) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Directories: position, walk, growth

DWORD dir_limit(const DIR* dp) {
    const FATFS* fs = dp->obj.fs;
    QWORD heap = (QWORD)(fs->n_fatent - 2) * cluster_bytes(fs);
    // At most 256 MiB for an exFAT directory, and 2 MiB for FAT, which is 65536 entries of 32
    // bytes. A smaller data area lowers the limit.
    QWORD lim = is_exfat(fs) ? 0x10000000ull : 0x200000ull;
    if (heap < lim) lim = heap;
    return (DWORD)lim;
}

// Positions dp at a byte offset by walking the chain from the directory's start, so going back
// costs the whole walk. On success dptr, clust and sect agree; later calls rely on all three.
FRESULT dir_sdi(DIR* dp, DWORD ofs) {
    FATFS* fs = dp->obj.fs;
    if (ofs % 32) return FR_INT_ERR;
    DWORD clst = dp->obj.sclust;
    dp->dptr = ofs;
    // Cluster 0 means the fixed root of FAT12/16, a plain run of sectors bounded by n_rootdir. On
    // FAT32 and exFAT it is an error.
    if (clst == 0) {
        if (fs->fs_type >= FS_FAT32) return FR_INT_ERR;
        if (ofs / 32 >= fs->n_rootdir) return FR_INT_ERR;
        dp->clust = 0;
        dp->sect = fs->dirbase + ofs / kSS;
        return FR_OK;
    }
    if (ofs >= dir_limit(dp)) return FR_INT_ERR;
    DWORD bcs = cluster_bytes(fs);
    while (ofs >= bcs) {
        FRESULT r = next_cluster(&dp->obj, clst, &clst);
        if (r != FR_OK) return r;
        if (!clst) return FR_INT_ERR;
        ofs -= bcs;
    }
    dp->clust = clst;
    dp->sect = clst2sect(fs, clst) + ofs / kSS;
    return FR_OK;
}

// Moves to the next entry. At the end: FR_NO_FILE, or with `stretch` a new
// zeroed cluster is added (FR_DENIED when the volume or directory is full).
FRESULT dir_next(DIR* dp, bool stretch) {
    FATFS* fs = dp->obj.fs;
    DWORD ofs = dp->dptr + 32;
    // Sector 0 marks a position past the end; once there, dp stays there until dir_sdi moves it.
    if (!dp->sect) return FR_NO_FILE;
    if (ofs % kSS == 0) {
        if (dp->clust == 0) {
            if (ofs / 32 >= fs->n_rootdir) {
                dp->sect = 0;
                // The fixed root cannot grow, so asking for more room is refused.
                return stretch ? FR_DENIED : FR_NO_FILE;
            }
            // Inside the fixed root, sectors simply follow each other.
            dp->sect++;
        } else if ((ofs / kSS) % fs->csize == 0) {
            if (ofs >= dir_limit(dp)) {
                dp->sect = 0;
                return stretch ? FR_DENIED : FR_NO_FILE;
            }
            DWORD c;
            FRESULT r = next_cluster(&dp->obj, dp->clust, &c);
            if (r != FR_OK) return r;
            if (!c) {
                if (!stretch) {
                    dp->sect = 0;
                    return FR_NO_FILE;
                }
                r = create_chain(&dp->obj, dp->clust, &c);
                if (r != FR_OK) return r;
                if (!c) return FR_DENIED;
                // The first sector goes through the cache (entries land
                // there next), the rest is zeroed directly.
                r = zero_sectors(fs, clst2sect(fs, c) + 1, fs->csize - 1);
                BYTE* z;
                if (r == FR_OK) r = cache_new(fs, clst2sect(fs, c), &z);
                if (r != FR_OK) return r;
                if (is_exfat(fs)) {
                    // The size must grow with the chain: in a contiguous directory next_cluster
                    // derives the end from it. finish_stretch later stores it in the directory's
                    // own entry set.
                    dp->obj.objsize += cluster_bytes(fs);
                    dp->obj.stat |= kStStretched;
                }
            }
            dp->clust = c;
            dp->sect = clst2sect(fs, c);
        } else {
            dp->sect++;
        }
    }
    dp->dptr = ofs;
    return FR_OK;
}

// dp's sector from the read-ahead windows. On a miss a window is refilled in
// one transfer from that sector to the end of its cluster (further while the
// chain continues contiguously) or of the FAT12/16 root, at most
// FAT_DIRWIN_SECTORS sectors.
FRESULT dir_window(DIR* dp, const BYTE** out) {
    FATFS* fs = dp->obj.fs;
    LBA_t sect = dp->sect;
    // Checked before anything is picked, so a sequential scan touches the card only when it leaves
    // the window.
    if ((*out = win_find(fs, sect)) != nullptr) return FR_OK;
    if (!in_volume(fs, sect)) return FR_INT_ERR;
    DWORD count;
    if (dp->clust == 0) {
        LBA_t end = fs->dirbase + ((DWORD)fs->n_rootdir * 32 + kSS - 1) / kSS;
        count = sect < end ? end - sect : 1;
    } else {
        LBA_t first = clst2sect(fs, dp->clust);
        count = sect >= first && sect - first < fs->csize ? fs->csize - (sect - first) : 1;
        DWORD c = dp->clust;
        while (count < FAT_DIRWIN_SECTORS) {
            DWORD nc;
            // This is only a look ahead. An error here shortens the window and is met again if the
            // walk gets that far.
            if (next_cluster(&dp->obj, c, &nc) != FR_OK || nc != c + 1) break;
            c = nc;
            count += fs->csize;
        }
    }
    if (count > FAT_DIRWIN_SECTORS) count = FAT_DIRWIN_SECTORS;
    LBA_t vol_left = fs->volbase + fs->volsize - sect;
    if (count > vol_left) count = vol_left;
    // Stop where a window already holds the following sectors.
    for (const auto& w : fs->dirwin) {
        // Keeps each sector in one window only. Two copies would break win_store, which updates
        // just the first it finds.
        if (w.count && w.sector > sect && w.sector - sect < count) count = w.sector - sect;
    }
    UINT i = win_pick(fs);
    if (disk_read(fs->pdrv, fs->dirwin_buf[i], sect, count) != RES_OK) return FR_DISK_ERR;
    fs->dirwin[i].sector = sect;
    fs->dirwin[i].count = count;
    fs->dirwin[i].stamp = ++fs->cache_clock;
    *out = fs->dirwin_buf[i];
    return FR_OK;
}

// The entry dp is on, in a cache slot (for changing it; cache_dirty after).
FRESULT dir_entry(DIR* dp, BYTE** p) {
    if (!dp->sect) return FR_INT_ERR;
    FATFS* fs = dp->obj.fs;
    BYTE* b = cache_find(fs, dp->sect);
    if (!b) {
        const BYTE* w;
        // Filling the window first means that the slot is then copied from memory, and the
        // neighbouring entries are at hand for the steps that follow.
        FRESULT r = dir_window(dp, &w);
        if (r == FR_OK) r = cache_load(fs, dp->sect, &b);
        if (r != FR_OK) return r;
    }
    *p = b + dp->dptr % kSS;
    return FR_OK;
}

// The entry dp is on, for reading only: valid until the next directory or
// cache access. Scans go through the window and leave the cache alone.
FRESULT dir_entry_ro(DIR* dp, const BYTE** p) {
    if (!dp->sect) return FR_INT_ERR;
    FATFS* fs = dp->obj.fs;
    const BYTE* b = cache_find(fs, dp->sect);
    // The cache was asked first because it may hold entries changed but not yet written.
    if (!b) {
        FRESULT r = dir_window(dp, &b);
        if (r != FR_OK) return r;
    }
    *p = b + dp->dptr % kSS;
    return FR_OK;
}

bool entry_free(const FATFS* fs, const BYTE* p) {
    // Any exFAT type with bit 7 clear is free, the end mark 0 included.
    if (is_exfat(fs)) return (p[0] & 0x80) == 0;
    return p[0] == 0 || p[0] == 0xE5;
}

// Finds `n` consecutive free entries, growing the directory when needed, and
// leaves dp on the first of them.
FRESULT dir_alloc(DIR* dp, UINT n) {
    // A search that just missed the name may have shown where to start.
    DWORD start = dp->alloc_ofs;
    // The hint left by dir_find serves once; after entries are added it no longer describes the
    // directory.
    dp->alloc_ofs = 0;
    if (start % 32 || start >= dir_limit(dp)) start = 0;
    FRESULT r = dir_sdi(dp, start);
    // A hint that cannot be reached costs only a search from the start.
    if (r != FR_OK && start) r = dir_sdi(dp, 0);
    if (r != FR_OK) return r;
    UINT cnt = 0;
    DWORD skipped_at = 0;  // free entries passed over at the end of a sector
    UINT skipped = 0;
    for (;;) {
        // A set of entries that fits in one sector never spans two, so that
        // it reaches the card in one write.
        if (n <= kSS / 32 && dp->dptr % kSS == 0 && cnt) {
            skipped_at = dp->dptr - cnt * 32;
            skipped = cnt;
            cnt = 0;
        }
        const BYTE* p;
        r = dir_entry_ro(dp, &p);
        if (r != FR_OK) return r;
        if (entry_free(dp->obj.fs, p)) {
            // dp is now on the last of the n entries.
            if (++cnt == n) break;
        } else {
            cnt = 0;
        }
        r = dir_next(dp, true);
        if (r != FR_OK) return r;
    }
    const DWORD at = dp->dptr - (n - 1) * 32;
    // Only free entries directly before the new set matter; if something in use lies between, no
    // end mark can be among them.
    if (skipped && skipped_at + skipped * 32 == at) {
        // Entries passed over that end the directory (never used) would hide
        // the new set behind them: they become deleted entries.
        DIR m = *dp;
        r = dir_sdi(&m, skipped_at);
        for (UINT i = 0; r == FR_OK && i < skipped; i++) {
            BYTE* e;
            r = dir_entry(&m, &e);
            if (r != FR_OK) break;
            if (e[0] == 0) {
                // 0x05 is a file entry without its in-use bit, and 0xE5 is FAT's deleted mark.
                // Neither ends a scan as 0 does.
                e[0] = is_exfat(dp->obj.fs) ? 0x05 : 0xE5;
                cache_dirty(dp->obj.fs, e);
            }
            if (i + 1 < skipped) r = dir_next(&m, false);
        }
        if (r != FR_OK) return r;
    }
    // The walk is repeated because dp ended on the last entry and callers fill the set from the
    // first.
    return dir_sdi(dp, at);
}

// ---------------------------------------------------------------------------
// exFAT entry sets

uint16_t xset_checksum(const BYTE* set, UINT entries) {
    uint16_t s = 0;
    for (UINT i = 0; i < entries * 32; i++) {
        // The checksum's own two bytes are left out, so it can be computed with the old value
        // still in place.
        if (i == 2 || i == 3) continue;
        s = sum16(s, set[i]);
    }
    return s;
}

// Computed over the wupper form, low byte first, so names differing only in case share a hash and
// dir_find can use it as a first filter.
uint16_t xname_hash(const WORD* name, UINT len) {
    uint16_t h = 0;
    for (UINT i = 0; i < len; i++) {
        WORD c = wupper(name[i]);
        h = sum16(h, (BYTE)c);
        h = sum16(h, (BYTE)(c >> 8));
    }
    return h;
}

// Loads the entry set whose file entry dp is on into fs->dirbuf; leaves dp on
// its last entry and blk_ofs on its first.
FRESULT load_xset(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    const BYTE* p;
    FRESULT r = dir_entry_ro(dp, &p);
    if (r != FR_OK) return r;
    UINT sec = p[1];
    // At least a stream entry and one name entry must follow, and the set must fit fs->dirbuf.
    if (p[0] != kXFile || sec < 2 || sec > FAT_MAX_SET_ENTRIES - 1) return FR_INT_ERR;
    // Each entry is copied and added to the set's checksum in one pass (the
    // checksum's own bytes, 2 and 3 of the file entry, left out).
    BYTE* to = fs->dirbuf;
    uint16_t sum = 0;
    for (UINT k = 0; k < 32; k++) {
        const BYTE b = p[k];
        to[k] = b;
        if (k != 2 && k != 3) sum = sum16(sum, b);
    }
    dp->blk_ofs = dp->dptr;
    for (UINT i = 1; i <= sec; i++) {
        r = dir_next(dp, false);
        // A directory ending in the middle of a set is damage, so it must not look like an
        // ordinary end to the callers.
        if (r == FR_NO_FILE) return FR_INT_ERR;
        if (r != FR_OK) return r;
        r = dir_entry_ro(dp, &p);
        if (r != FR_OK) return r;
        to += 32;
        for (UINT k = 0; k < 32; k++) {
            const BYTE b = p[k];
            to[k] = b;
            sum = sum16(sum, b);
        }
    }
    const BYTE* d = fs->dirbuf;
    if (d[32] != kXStream) return FR_INT_ERR;
    UINT nlen = d[35];
    // Fifteen characters a name entry: 15 need one, 16 need two.
    UINT nent = (nlen + 14) / 15;
    if (nlen == 0 || nent > sec - 1) return FR_INT_ERR;
    for (UINT k = 0; k < nent; k++) {
        if (d[64 + k * 32] != kXName) return FR_INT_ERR;
    }
    // Checked last. Until then dirbuf holds unverified data, so callers use it only after FR_OK.
    if (sum != ld16(d + 2)) return FR_INT_ERR;
    return FR_OK;
}

// Joins the name from the loaded set: character 16 is the second one of the second name entry, at
// 64 + 32 + 2 + 2. out must hold up to 255 characters and the terminator.
void xset_name(const FATFS* fs, WORD* out) {
    const BYTE* d = fs->dirbuf;
    UINT nlen = d[35];
    for (UINT k = 0; k < nlen; k++) out[k] = ld16(d + 64 + (k / 15) * 32 + 2 + (k % 15) * 2);
    out[nlen] = 0;
}

// Writes fs->dirbuf (with a fresh checksum) at dp->blk_ofs.
FRESULT store_xset(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    // The set's own count gives the number of entries, which must already be reserved in the
    // directory. dp ends on the last of them.
    UINT n = fs->dirbuf[1] + 1u;
    st16(fs->dirbuf + 2, xset_checksum(fs->dirbuf, n));
    FRESULT r = dir_sdi(dp, dp->blk_ofs);
    for (UINT i = 0; r == FR_OK; i++) {
        BYTE* p;
        r = dir_entry(dp, &p);
        if (r != FR_OK) break;
        memcpy(p, fs->dirbuf + i * 32, 32);
        cache_dirty(fs, p);
        if (i + 1 == n) break;
        r = dir_next(dp, false);
        // Reserved entries cannot run out, so an end here means a damaged directory.
        if (r == FR_NO_FILE) r = FR_INT_ERR;
    }
    return r;
}

// Fills the stream entry. Bit 0 says that clusters may be allocated, and kStContig has the same
// position on the card as in obj->stat; an empty object does not carry it. vdl is how much of the
// size has been written.
void xset_set_stream(BYTE* d, const FFOBJID* obj, QWORD vdl) {
    d[33] = (BYTE)(obj->sclust ? (0x01 | (obj->stat & kStContig)) : 0x01);
    st64(d + 40, vdl);
    st32(d + 52, obj->sclust);
    st64(d + 56, obj->objsize);
}

void xset_set_times(BYTE* d) {
    // Date in the upper half and time in the lower. The same fixed stamp goes to creation, change
    // and access.
    DWORD ts = ((DWORD)kFixedDate << 16) | kFixedTime;
    st32(d + 8, ts);
    st32(d + 12, ts);
    st32(d + 16, ts);
}

// Rewrites the entry set of an exFAT object (size, first cluster, flags).
FRESULT update_xobj(const FFOBJID* obj, QWORD vdl, BYTE attr) {
    // Rebuilds a position in the parent directory from the c_ fields that entry_obj saved, so no
    // path is needed. It overwrites fs->dirbuf, so a set being built there would be lost.
    DIR d = {};
    d.obj.fs = obj->fs;
    d.obj.sclust = obj->c_scl;
    d.obj.objsize = obj->c_size;
    d.obj.stat = obj->c_stat;
    FRESULT r = dir_sdi(&d, obj->c_ofs);
    if (r == FR_OK) r = load_xset(&d);
    if (r != FR_OK) return r;
    BYTE* b = obj->fs->dirbuf;
    xset_set_stream(b, obj, vdl);
    // Only size, first cluster, flags, attributes and times change; the name entries go back as
    // they were read.
    st16(b + 4, attr);
    xset_set_times(b);
    return store_xset(&d);
}

// After a directory grew: record its new size in its own entry set.
FRESULT finish_stretch(DIR* dp) {
    if (!(dp->obj.stat & kStStretched)) return FR_OK;
    // Cleared before the update, so that one growth is recorded once.
    dp->obj.stat &= (BYTE)~kStStretched;
    // The root has no entry set of its own, and FAT directories store no size.
    if (!is_exfat(dp->obj.fs) || dp->obj.sclust == dp->obj.fs->dirbase) return FR_OK;
    return update_xobj(&dp->obj, dp->obj.objsize, AM_DIR);
}

// ---------------------------------------------------------------------------
// FAT short and long names

BYTE sfn_sum(const BYTE* p) {
    BYTE s = 0;
    // Rotates the sum right by one bit and adds the next byte. Each long-name entry carries this
    // value, which ties it to its short entry.
    for (int i = 0; i < 11; i++) s = (BYTE)(((s & 1) << 7) + (s >> 1) + p[i]);
    return s;
}

// Byte offsets of the 13 characters in a long-name entry; the gaps hold attribute, type, checksum
// and a zero cluster field.
const BYTE kLfnOfs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Compares one long-name entry against fs->lfnbuf.
bool cmp_lfn(const WORD* lfn, const BYTE* p) {
    if (ld16(p + 26) != 0) return false;
    // The low six bits number the entries from 1, so entry 2 starts at character 13.
    UINT i = ((p[0] & 0x3F) - 1) * 13u;
    WORD wc = 1;
    for (UINT s = 0; s < 13; s++) {
        WORD uc = ld16(p + kLfnOfs[s]);
        // wc is the last character seen. After the terminator the remaining places must be 0xFFFF,
        // as put_lfn writes them.
        if (wc) {
            if (i > FAT_MAX_LFN || wupper(uc) != wupper(lfn[i++])) return false;
            wc = uc;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    // The last entry is full, yet the name looked for goes on: a longer name, not a match.
    if ((p[0] & 0x40) && wc && lfn[i]) return false;
    return true;
}

// Stores the characters of one long-name entry into lfn.
bool pick_lfn(WORD* lfn, const BYTE* p) {
    if (ld16(p + 26) != 0) return false;
    UINT i = ((p[0] & 0x3F) - 1) * 13u;
    WORD wc = 1;
    for (UINT s = 0; s < 13; s++) {
        WORD uc = ld16(p + kLfnOfs[s]);
        if (wc) {
            // Index FAT_MAX_LFN may only take the terminator, which keeps the name inside the
            // buffer.
            if (i > FAT_MAX_LFN || (i == FAT_MAX_LFN && uc != 0)) return false;
            lfn[i++] = wc = uc;
        } else if (uc != 0xFFFF) {
            return false;
        }
    }
    if ((p[0] & 0x40) && wc) {
        // The name fills the entry exactly: terminate it here.
        if (i > FAT_MAX_LFN) return false;
        lfn[i] = 0;
    }
    return true;
}

void put_lfn(const WORD* lfn, BYTE* p, BYTE ord, BYTE sum) {
    p[11] = kAmLfn;
    p[12] = 0;
    p[13] = sum;
    st16(p + 26, 0);
    UINT i = (ord - 1u) * 13;
    WORD wc = 0;
    UINT s = 0;
    do {
        // The name is followed by one terminator and then 0xFFFF up to the end of the entry.
        if (wc != 0xFFFF) wc = lfn[i++];
        st16(p + kLfnOfs[s], wc);
        if (wc == 0) wc = 0xFFFF;
    } while (++s < 13);
    // Marks the entry with the name's end. A 5-character name gives 0x41; so does one of exactly
    // 13, which has no terminator in the entry but a zero right after it.
    if (wc == 0xFFFF || !lfn[i]) ord |= 0x40;
    p[0] = ord;
}

bool valid_ord(BYTE c) {
    BYTE o = c & 0x3F;
    // Twenty entries of 13 characters cover 260, enough for the longest name of 255.
    return o >= 1 && o <= 20;
}

// One character of a short name: upper case, in the OEM code page; notes
// lower case (bit 0) and upper case (bit 1) in *seen, and loss in *cf.
BYTE sfn_char(WORD w, BYTE* cf, BYTE* seen) {
    if (w < 0x80 && strchr("+,;=[]", w)) {
        *cf |= kNsLoss | kNsLfn;
        return '_';
    }
    WORD u = wupper(w);
    BYTE b = uni_to_oem(u);
    if (!b) {
        *cf |= kNsLoss | kNsLfn;
        // The substitute keeps the short name legal; the loss flag makes dir_register add a
        // numbered tail, since different names may now look alike.
        return '_';
    }
    if (u != w)
        *seen |= 1;
    else if (wlower(w) != w)
        *seen |= 2;
    return b;
}

// Parses one path component into fs->lfnbuf and dp->fn; advances *path.
FRESULT create_name(DIR* dp, const TCHAR** path) {
    FATFS* fs = dp->obj.fs;
    WORD* lfn = fs->lfnbuf;
    const char* p = *path;
    UINT di = 0;
    for (;;) {
        if (*p == '/' || *p == '\\' || *p == 0) break;
        DWORD c;
        // Control characters are refused before decoding; they are below any multi-byte sequence.
        if ((BYTE)*p < ' ') return FR_INVALID_NAME;
        if (!utf8_next(&p, &c)) return FR_INVALID_NAME;
        if (c < 0x80 && strchr("\"*:<>?|\x7F", (int)c)) return FR_INVALID_NAME;
        // Characters beyond 16 bits take two places, so the limit is checked for both before
        // either is stored.
        if (c >= 0x10000) {
            if (di + 2 > FAT_MAX_LFN) return FR_INVALID_NAME;
            c -= 0x10000;
            lfn[di++] = (WORD)(0xD800 + (c >> 10));
            lfn[di++] = (WORD)(0xDC00 + (c & 0x3FF));
        } else {
            if (di + 1 > FAT_MAX_LFN) return FR_INVALID_NAME;
            lfn[di++] = (WORD)c;
        }
    }
    while (*p == '/' || *p == '\\') p++;
    *path = p;
    // Separators after the component were skipped already, so "dir/" ends with the last component
    // just like "dir".
    BYTE cf = *p == 0 ? kNsLast : 0;
    memset(dp->fn, ' ', 11);
    if (di == 1 && lfn[0] == '.') {
        dp->fn[11] = kNsDot | cf;
        return FR_OK;
    }
    // Going up is not supported in paths; a single dot was handled above.
    if (di == 2 && lfn[0] == '.' && lfn[1] == '.') return FR_INVALID_NAME;
    while (di && (lfn[di - 1] == ' ' || lfn[di - 1] == '.')) di--;
    // Trailing spaces and dots were trimmed, so a component made only of them ends up empty and is
    // refused.
    if (!di) return FR_INVALID_NAME;
    lfn[di] = 0;
    if (is_exfat(fs)) {
        // exFAT has no short names, so fn carries only the flags.
        dp->fn[11] = cf;
        return FR_OK;
    }
    // Short name: strip leading spaces and dots, split at the last dot.
    UINT si = 0;
    while (lfn[si] == ' ' || lfn[si] == '.') si++;
    // From here each change or dropped character sets two flags: one asks for a unique tail, the
    // other for long entries holding the true name. "Read me.txt" becomes README and TXT with both
    // set.
    if (si) cf |= kNsLoss | kNsLfn;
    UINT ext = di;
    while (ext > si && lfn[ext - 1] != '.') ext--;
    // ext is the index behind the last dot. When it equals si there is no dot and the whole name
    // is body.
    UINT dot = ext ? ext - 1 : 0;  // index of the last dot, if ext > si
    bool has_ext = ext > si;
    UINT body_end = has_ext ? dot : di;
    BYTE lower_upper[2] = {0, 0};  // bit 0: lower seen, bit 1: upper seen
    UINT bi = 0;
    for (UINT i = si; i < body_end; i++) {
        WORD w = lfn[i];
        if (w == ' ' || w == '.') {
            cf |= kNsLoss | kNsLfn;
            continue;
        }
        // A longer body is cut at eight characters and counts as lossy.
        if (bi >= 8) {
            cf |= kNsLoss | kNsLfn;
            break;
        }
        dp->fn[bi++] = sfn_char(w, &cf, &lower_upper[0]);
    }
    if (has_ext) {
        UINT ei = 8;
        for (UINT i = ext; i < di; i++) {
            WORD w = lfn[i];
            if (w == ' ') {
                cf |= kNsLoss | kNsLfn;
                continue;
            }
            if (ei >= 11) {
                cf |= kNsLoss | kNsLfn;
                break;
            }
            dp->fn[ei++] = sfn_char(w, &cf, &lower_upper[1]);
        }
    }
    if (bi == 0) {
        // Nothing usable for the body (".txt", "+++"): make one.
        dp->fn[0] = '_';
        cf |= kNsLoss | kNsLfn;
    }
    // 0xE5 in the first byte would mark the entry deleted. 0x05 stands for it, and sfn_text turns
    // it back.
    if (dp->fn[0] == 0xE5) dp->fn[0] = 0x05;
    // Lower case anywhere: keep the exact name in long entries.
    if (lower_upper[0] & 1 || lower_upper[1] & 1) cf |= kNsLfn;
    dp->fn[11] = cf;
    return FR_OK;
}

// Short name `basis` with tail "~n" in `out`.
void make_numname(const BYTE* basis, UINT n, BYTE* out) {
    char tail[8] = {};
    UINT tl = 0;
    char digits[8];
    UINT nd = 0;
    do {
        // Digits are collected from the lowest up and written out in reverse below.
        digits[nd++] = (char)('0' + n % 10);
        n /= 10;
    } while (n && nd < 6);
    tail[tl++] = '~';
    while (nd) tail[tl++] = digits[--nd];
    UINT blen = 0;
    while (blen < 8 && basis[blen] != ' ') blen++;
    // The body gives way to the tail: LONGNAME with 3 gives LONGNA~3, and with 12 LONGN~12. The
    // extension is copied unchanged.
    if (blen > 8 - tl) blen = 8 - tl;
    memcpy(out, basis, 11);
    for (UINT i = 0; i < tl; i++) out[blen + i] = (BYTE)tail[i];
    for (UINT i = blen + tl; i < 8; i++) out[i] = ' ';
}

// Picks a unique short name for a lossy name: one scan of the directory
// marks which tails of the basis are taken.
FRESULT gen_numname(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    BYTE basis[11];
    memcpy(basis, dp->fn, 11);
    // The first round keeps the plain basis; later rounds use a hash of the long name that differs
    // with each attempt, so many similar names spread out.
    for (UINT attempt = 0; attempt < 8; attempt++) {
        if (attempt > 0) {
            // Hashed basis: two characters of the name and four hex digits.
            DWORD h = attempt;
            for (UINT i = 0; fs->lfnbuf[i]; i++) {
                WORD wc = fs->lfnbuf[i];
                for (int k = 0; k < 16; k++) {
                    h = (h << 1) + (wc & 1);
                    wc >>= 1;
                    // Folds the value back to 16 bits, enough for the four hex digits below.
                    if (h & 0x10000) h ^= 0x11021;
                }
            }
            // dp->fn still holds the original short name here; it is replaced only when a free
            // tail is found.
            UINT keep = 0;
            while (keep < 2 && dp->fn[keep] != ' ') keep++;
            for (UINT i = 0; i < 4; i++) {
                BYTE d = (BYTE)((h >> (12 - 4 * i)) & 0xF);
                basis[keep + i] = (BYTE)(d < 10 ? '0' + d : 'A' + d - 10);
            }
            for (UINT i = keep + 4; i < 8; i++) basis[i] = ' ';
        }
        // Bit n is set when tail ~n of this basis is taken.
        uint64_t used = 0;
        FRESULT r = dir_sdi(dp, 0);
        while (r == FR_OK) {
            const BYTE* p;
            r = dir_entry_ro(dp, &p);
            if (r != FR_OK) return r;
            if (p[0] == 0) break;
            BYTE a = p[11] & kAmMask;
            // Only real short entries with the same extension can collide; deleted, long-name and
            // label entries cannot.
            if (p[0] != 0xE5 && a != kAmLfn && !(a & kAmVol) && memcmp(p + 8, basis + 8, 3) == 0) {
                for (UINT t = 1; t < 8; t++) {
                    if (p[t] != '~') continue;
                    UINT n = 0;
                    UINT k = t + 1;
                    // The limit on n stops long digit runs, while numbers from 64 on do not fit
                    // the bit set and are ignored.
                    while (k < 8 && p[k] >= '0' && p[k] <= '9' && n < 100)
                        n = n * 10 + (p[k++] - '0');
                    if (n >= 1 && n < 64) {
                        BYTE cand[11];
                        make_numname(basis, n, cand);
                        // Building the full candidate and comparing it makes sure that the entry
                        // has this basis and not just a similar tail.
                        if (memcmp(cand, p, 8) == 0) used |= 1ull << n;
                    }
                    break;
                }
            }
            r = dir_next(dp, false);
        }
        if (r != FR_OK && r != FR_NO_FILE) return r;
        // Only ~1 to ~5 are tried on the plain basis, then ~1 to ~63 on each hashed one.
        UINT limit = attempt == 0 ? 5 : 63;
        for (UINT n = 1; n <= limit; n++) {
            if (!(used & (1ull << n))) {
                make_numname(basis, n, dp->fn);
                return FR_OK;
            }
        }
    }
    // Every tail of all eight bases is taken.
    return FR_DENIED;
}

// Rebuilds the stored long name of the entry at dp (FAT) into fs->lfnbuf.
void reload_lfn(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    fs->lfnbuf[0] = 0;
    // The entry has only a short name, and the empty buffer says so to get_fileinfo.
    if (dp->blk_ofs == kNone) return;
    // Works on a copy, because dp must stay on the short entry.
    DIR d = *dp;
    BYTE sum = 0;
    if (dir_sdi(&d, dp->blk_ofs) != FR_OK) return;
    BYTE ord = 0xFF;
    while (d.dptr < dp->dptr) {
        const BYTE* p;
        if (dir_entry_ro(&d, &p) != FR_OK) return;
        BYTE c = p[0];
        if (c & 0x40) {
            sum = p[13];
            c &= 0xBF;
            ord = c;
        }
        // The order must fall by one with an unchanged checksum. Any break leaves the name empty,
        // and the short one is shown instead.
        if (c != ord || sum != p[13] || !pick_lfn(fs->lfnbuf, p)) {
            fs->lfnbuf[0] = 0;
            return;
        }
        ord--;
        if (dir_next(&d, false) != FR_OK) return;
    }
    const BYTE* p;
    // Zero means that entry 1 was reached, and the checksum must also match the short entry that
    // follows.
    if (ord != 0 || dir_entry_ro(dp, &p) != FR_OK || sfn_sum(p) != sum) fs->lfnbuf[0] = 0;
}

// ---------------------------------------------------------------------------
// Directory search, read, register, remove

// Follows the runs of free entries a search passes, so that creating the
// name it did not find can start at the first run long enough for it.
struct FreeRun {
    UINT need;
    UINT len = 0;
    DWORD ofs = 0;
    bool done = false;

    void see(const FATFS* fs, const DIR* dp, const BYTE* p) {
        // Once a run is long enough it is frozen, so that the first fitting gap is reported and
        // not the last.
        if (done) return;
        if (!entry_free(fs, p)) {
            len = 0;
            return;
        }
        if (len++ == 0) ofs = dp->dptr;
        if (len >= need) done = true;
    }
    void used() {
        // For exFAT sets, whose file entry is not passed to see(): entries in use end a run that
        // is still too short.
        if (!done) len = 0;
    }
    // Where the free entries start, or the last entry when none is free.
    FRESULT miss(DIR* dp, FRESULT r) {
        // A run still open at the end counts even when short, since dir_alloc can extend the
        // directory from there.
        if (r == FR_NO_FILE) dp->alloc_ofs = done || len ? ofs : dp->dptr;
        return r;
    }
};

// Looks for the name in fs->lfnbuf. On success dp is on the entry (FAT) or the last entry of the
// set (exFAT), with blk_ofs at the start of its long name or set. On FR_NO_FILE alloc_ofs tells
// dir_alloc where to begin.
FRESULT dir_find(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    dp->alloc_ofs = 0;
    FRESULT r = dir_sdi(dp, 0);
    if (r != FR_OK) return r;
    UINT nlen = wlen(fs->lfnbuf);
    FreeRun run;
    if (is_exfat(fs)) {
        // A file entry, a stream entry and one name entry for each 15 characters: 16 characters
        // need 4.
        run.need = 2 + (nlen + 14) / 15;
        uint16_t hash = xname_hash(fs->lfnbuf, nlen);
        for (;;) {
            const BYTE* p;
            r = dir_entry_ro(dp, &p);
            if (r != FR_OK) return r;
            if (p[0] != kXFile) run.see(fs, dp, p);
            if (p[0] == 0) return run.miss(dp, FR_NO_FILE);
            if (p[0] == kXFile) {
                run.used();
                // Moves dp to the set's last entry, so the dir_next below steps over the whole
                // set.
                r = load_xset(dp);
                if (r != FR_OK) return r;
                const BYTE* d = fs->dirbuf;
                // Length and hash rule out most names cheaply; the characters still decide,
                // because hashes can collide.
                if (d[35] == nlen && ld16(d + 36) == hash) {
                    UINT k = 0;
                    for (; k < nlen; k++) {
                        WORD c = ld16(d + 64 + (k / 15) * 32 + 2 + (k % 15) * 2);
                        if (wupper(c) != wupper(fs->lfnbuf[k])) break;
                    }
                    if (k == nlen) return FR_OK;
                }
            }
            r = dir_next(dp, false);
            if (r != FR_OK) return run.miss(dp, r);
        }
    }
    // Long entries of 13 characters plus the short one: 14 characters need 3, a plain short name
    // 1.
    run.need = (dp->fn[11] & kNsLfn) ? (nlen + 12) / 13 + 1 : 1;
    // A long-name sequence is tracked for integrity (order and checksum)
    // and, separately, for whether it spells the name looked for.
    BYTE ord = 0xFF, sum = 0xFF;
    bool match = false;
    DWORD seq = kNone;
    dp->blk_ofs = kNone;
    for (;;) {
        const BYTE* p;
        r = dir_entry_ro(dp, &p);
        if (r != FR_OK) return r;
        run.see(fs, dp, p);
        BYTE c = p[0];
        if (c == 0) return run.miss(dp, FR_NO_FILE);
        BYTE a = p[11] & kAmMask;
        if (c == 0xE5 || ((a & kAmVol) && a != kAmLfn)) {
            // 0xFF cannot equal a valid order number, so later pieces of a broken sequence are
            // ignored until a new one starts.
            ord = 0xFF;
        } else if (a == kAmLfn) {
            if (!valid_ord(c)) {
                ord = 0xFF;
            } else {
                // The piece with bit 6 comes first on the card and carries the highest number; it
                // fixes checksum, order and start of the sequence.
                if (c & 0x40) {
                    sum = p[13];
                    c &= 0xBF;
                    ord = c;
                    seq = dp->dptr;
                    match = true;
                }
                if (c == ord && sum == p[13]) {
                    // A mismatch does not end the tracking: the sequence may still belong to an
                    // entry that matches by its short name.
                    if (match && !cmp_lfn(fs->lfnbuf, p)) match = false;
                    ord--;
                } else {
                    ord = 0xFF;
                }
            }
        } else {
            // Zero after the countdown means that each piece was there in order; the checksum ties
            // them to this entry.
            bool seq_ok = ord == 0 && sum == sfn_sum(p);
            if (seq_ok && match) {
                dp->blk_ofs = seq;
                return FR_OK;
            }
            // A lossy short name is only a guess at this stage and must not match an existing
            // file.
            if (!(dp->fn[11] & kNsLoss) && memcmp(p, dp->fn, 11) == 0) {
                // Records the long entries even on a short-name match, so that removing the file
                // takes them along.
                dp->blk_ofs = seq_ok ? seq : kNone;
                return FR_OK;
            }
            ord = 0xFF;
        }
        r = dir_next(dp, false);
        if (r != FR_OK) return run.miss(dp, r);
    }
}

// Finds the next visible entry at or after dp (skips deleted entries, labels,
// "." and ".."); leaves the name in fs->lfnbuf (FAT: empty when only a short
// name exists). FR_NO_FILE at the end.
FRESULT dir_read(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    FRESULT r;
    if (is_exfat(fs)) {
        while (dp->sect) {
            const BYTE* p;
            r = dir_entry_ro(dp, &p);
            if (r != FR_OK) return r;
            if (p[0] == 0) break;
            if (p[0] == kXFile) {
                // Leaves dp on the set's last entry and the set in fs->dirbuf, which get_fileinfo
                // then reads.
                r = load_xset(dp);
                if (r != FR_OK) return r;
                xset_name(fs, fs->lfnbuf);
                return FR_OK;
            }
            r = dir_next(dp, false);
            if (r == FR_NO_FILE) break;
            if (r != FR_OK) return r;
        }
        dp->sect = 0;
        return FR_NO_FILE;
    }
    BYTE ord = 0xFF, sum = 0xFF;
    while (dp->sect) {
        const BYTE* p;
        r = dir_entry_ro(dp, &p);
        if (r != FR_OK) return r;
        BYTE c = p[0];
        if (c == 0) break;
        BYTE a = p[11] & kAmMask;
        // Unlike dir_find, this also skips the dot entries, so an otherwise empty directory reads
        // as empty; f_unlink depends on it.
        if (c == 0xE5 || c == '.' || ((a & kAmVol) && a != kAmLfn)) {
            ord = 0xFF;
        } else if (a == kAmLfn) {
            if (!valid_ord(c)) {
                ord = 0xFF;
            } else {
                if (c & 0x40) {
                    sum = p[13];
                    c &= 0xBF;
                    ord = c;
                    dp->blk_ofs = dp->dptr;
                }
                // Counts down while the pieces fit. Anything out of order, or a malformed piece,
                // voids the sequence.
                ord = (c == ord && sum == p[13] && pick_lfn(fs->lfnbuf, p)) ? (BYTE)(ord - 1)
                                                                            : (BYTE)0xFF;
            }
        } else {
            if (!(ord == 0 && sum == sfn_sum(p))) {
                // An incomplete long name may be left in the buffer from other entries, so it is
                // cleared.
                fs->lfnbuf[0] = 0;
                dp->blk_ofs = kNone;
            }
            return FR_OK;
        }
        r = dir_next(dp, false);
        if (r == FR_NO_FILE) break;
        if (r != FR_OK) return r;
    }
    // Sector 0 keeps further reads at the end.
    dp->sect = 0;
    return FR_NO_FILE;
}

// The short name of entry p as UTF-8 (with the lower-case flags applied
// when use_case is set).
void sfn_text(const BYTE* p, char* out, UINT size, bool use_case) {
    // Eight characters, a dot, three more and the terminator make 13.
    WORD w[13];
    UINT o = 0;
    for (UINT i = 0; i < 11; i++) {
        BYTE c = p[i];
        if (c == ' ') continue;
        // Reached only when the first extension character is not a space, so names without an
        // extension get no dot.
        if (i == 8) w[o++] = '.';
        if (i == 0 && c == 0x05) c = 0xE5;
        WORD u = oem_to_uni(c);
        // The two flags lower the body and the extension separately.
        if (use_case && (p[12] & (i < 8 ? kNsBody : kNsExt))) u = wlower(u);
        w[o++] = u;
    }
    w[o] = 0;
    if (!utf16_to_utf8(w, out, size)) out[0] = 0;
}

// Fills fno from the entry dp is on (after dir_read or dir_find).
FRESULT get_fileinfo(DIR* dp, FILINFO* fno) {
    FATFS* fs = dp->obj.fs;
    if (is_exfat(fs)) {
        // Relies on the set that load_xset left in dirbuf, so no other directory call may come
        // between.
        const BYTE* d = fs->dirbuf;
        xset_name(fs, fs->lfnbuf);
        if (!utf16_to_utf8(fs->lfnbuf, fno->fname, sizeof fno->fname)) fno->fname[0] = 0;
        fno->altname[0] = 0;
        fno->fattrib = (BYTE)(ld16(d + 4) & kAmMask);
        fno->fsize = (fno->fattrib & AM_DIR) ? 0 : ld64(d + 56);
        DWORD ts = ld32(d + 12);
        fno->ftime = (WORD)ts;
        fno->fdate = (WORD)(ts >> 16);
        return FR_OK;
    }
    const BYTE* p;
    FRESULT r = dir_entry_ro(dp, &p);
    if (r != FR_OK) return r;
    sfn_text(p, fno->altname, sizeof fno->altname, false);
    // Falls back to the short name when there is no long one or when its UTF-8 form does not fit.
    if (!fs->lfnbuf[0] || !utf16_to_utf8(fs->lfnbuf, fno->fname, sizeof fno->fname)) {
        sfn_text(p, fno->fname, sizeof fno->fname, true);
    }
    fno->fattrib = p[11] & kAmMask;
    fno->fsize = ld32(p + 28);
    fno->ftime = ld16(p + 22);
    fno->fdate = ld16(p + 24);
    return FR_OK;
}

DWORD ld_clust(const FATFS* fs, const BYTE* p) {
    DWORD c = ld16(p + 26);
    // The upper half exists only on FAT32; other volumes may keep something else in those bytes.
    if (fs->fs_type == FS_FAT32) c |= (DWORD)ld16(p + 20) << 16;
    return c;
}

void st_clust(const FATFS* fs, BYTE* p, DWORD c) {
    st16(p + 26, (WORD)c);
    if (fs->fs_type == FS_FAT32) st16(p + 20, (WORD)(c >> 16));
}

// Object identity of the entry dp is on (after dir_find / dir_read).
FRESULT entry_obj(DIR* dp, FFOBJID* obj, QWORD* vdl) {
    FATFS* fs = dp->obj.fs;
    obj->fs = fs;
    obj->id = fs->id;
    if (is_exfat(fs)) {
        const BYTE* d = fs->dirbuf;
        obj->attr = (BYTE)ld16(d + 4);
        obj->stat = d[33] & kStContig;
        obj->sclust = ld32(d + 52);
        obj->objsize = ld64(d + 56);
        // The c_ fields describe the parent directory and the set's offset in it, which lets
        // update_xobj find the entry again after dp is gone.
        obj->c_scl = dp->obj.sclust;
        obj->c_size = (DWORD)dp->obj.objsize;
        obj->c_stat = dp->obj.stat & kStContig;
        obj->c_ofs = dp->blk_ofs;
        QWORD v = ld64(d + 40);
        if (vdl) *vdl = v;
        // No more than the size can have been written; fil_load and f_read subtract on that basis.
        if (v > obj->objsize) return FR_INT_ERR;
        if (obj->sclust == 0) {
            if (obj->objsize) return FR_INT_ERR;
        } else {
            if (obj->sclust < 2 || obj->sclust >= fs->n_fatent) return FR_INT_ERR;
            QWORD ncl = (obj->objsize + cluster_bytes(fs) - 1) / cluster_bytes(fs);
            // These bounds are checked once here, so next_cluster can follow a contiguous object
            // by arithmetic alone.
            if (ncl > fs->n_fatent - 2) return FR_INT_ERR;
            if ((obj->stat & kStContig) && obj->sclust + ncl > fs->n_fatent) return FR_INT_ERR;
        }
        return FR_OK;
    }
    const BYTE* p;
    FRESULT r = dir_entry_ro(dp, &p);
    if (r != FR_OK) return r;
    obj->attr = p[11] & kAmMask;
    obj->stat = 0;
    obj->sclust = ld_clust(fs, p);
    // FAT directories carry no size; check_chain measures them by their chain.
    obj->objsize = (obj->attr & AM_DIR) ? 0 : ld32(p + 28);
    obj->c_scl = obj->c_size = obj->c_ofs = 0;
    obj->c_stat = 0;
    if (vdl) *vdl = obj->objsize;
    // Cluster 0 is an empty file and is allowed, whereas 1 is not a data cluster.
    if (obj->sclust >= fs->n_fatent || obj->sclust == 1) return FR_INT_ERR;
    if (obj->objsize > (QWORD)(fs->n_fatent - 2) * cluster_bytes(fs)) return FR_INT_ERR;
    if ((obj->attr & AM_DIR) && obj->sclust == 0) {
        // A directory entry pointing at cluster 0 means the root.
        obj->sclust = fs->fs_type == FS_FAT32 ? fs->dirbase : 0;
    }
    return FR_OK;
}

FRESULT dir_register(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    FRESULT r;
    if (is_exfat(fs)) {
        UINT nlen = wlen(fs->lfnbuf);
        UINT nent = 2 + (nlen + 14) / 15;
        // The room is found first, because growing the directory may use fs->dirbuf.
        r = dir_alloc(dp, nent);
        if (r != FR_OK) return r;
        DWORD at = dp->dptr;
        if (dp->obj.stat & kStStretched) {
            // Also before the set is built: it goes through update_xobj, which loads the
            // directory's own set into dirbuf.
            r = finish_stretch(dp);
            if (r != FR_OK) return r;
        }
        BYTE* d = fs->dirbuf;
        memset(d, 0, nent * 32);
        d[0] = kXFile;
        d[1] = (BYTE)(nent - 1);
        xset_set_times(d);
        d[32] = kXStream;
        // No contiguous flag and no cluster yet: a new entry is an empty object that f_open or
        // f_mkdir completes.
        d[33] = 0x01;
        d[35] = (BYTE)nlen;
        st16(d + 36, xname_hash(fs->lfnbuf, nlen));
        for (UINT k = 0; k < nlen; k++) {
            BYTE* e = d + 64 + (k / 15) * 32;
            e[0] = kXName;
            st16(e + 2 + (k % 15) * 2, fs->lfnbuf[k]);
        }
        for (UINT k = 0; k < (nlen + 14) / 15; k++) d[64 + k * 32] = kXName;
        dp->blk_ofs = at;
        r = store_xset(dp);
        return r;
    }
    if (dp->fn[11] & kNsLoss) {
        // Must precede dir_alloc, since its scan moves dp. It uses the long name in fs->lfnbuf and
        // replaces dp->fn.
        r = gen_numname(dp);
        if (r != FR_OK) return r;
    }
    UINT nlen = wlen(fs->lfnbuf);
    UINT nent = (dp->fn[11] & kNsLfn) ? (nlen + 12) / 13 + 1 : 1;
    r = dir_alloc(dp, nent);
    if (r != FR_OK) return r;
    dp->blk_ofs = nent > 1 ? dp->dptr : kNone;
    if (nent > 1) {
        BYTE sum = sfn_sum(dp->fn);
        // The pieces stand in reverse, the highest number first and number 1 right before the
        // short entry.
        for (UINT ord = nent - 1; ord >= 1; ord--) {
            BYTE* p;
            r = dir_entry(dp, &p);
            if (r != FR_OK) return r;
            put_lfn(fs->lfnbuf, p, (BYTE)ord, sum);
            cache_dirty(fs, p);
            r = dir_next(dp, false);
            if (r != FR_OK) return r;
        }
    }
    BYTE* p;
    r = dir_entry(dp, &p);
    if (r != FR_OK) return r;
    // Clears old contents, so cluster and size are 0 and the entry is a valid empty file.
    memset(p, 0, 32);
    memcpy(p, dp->fn, 11);
    if (!(dp->fn[11] & kNsLfn)) p[12] = dp->fn[11] & (kNsBody | kNsExt);
    st16(p + 14, kFixedTime);
    st16(p + 16, kFixedDate);
    st16(p + 18, kFixedDate);
    st16(p + 22, kFixedTime);
    st16(p + 24, kFixedDate);
    cache_dirty(fs, p);
    return FR_OK;
}

// Marks the entry dp is on (and its long name or set) deleted.
FRESULT dir_remove(DIR* dp) {
    FATFS* fs = dp->obj.fs;
    DWORD last = dp->dptr;
    // With a long name or a set the deletion starts at its first entry; otherwise only the entry
    // itself is touched.
    DWORD first = dp->blk_ofs == kNone ? last : dp->blk_ofs;
    FRESULT r = dir_sdi(dp, first);
    while (r == FR_OK) {
        BYTE* p;
        r = dir_entry(dp, &p);
        if (r != FR_OK) break;
        if (is_exfat(fs)) {
            // Only the in-use bit goes. On FAT the first name byte is replaced instead.
            p[0] &= 0x7F;
        } else {
            p[0] = 0xE5;
        }
        cache_dirty(fs, p);
        if (dp->dptr >= last) break;
        r = dir_next(dp, false);
    }
    return r;
}

// Builds the root by hand, as it has no entry anywhere. On FAT12/16 its cluster is 0, which
// dir_sdi takes as the fixed root area. Its objsize stays 0.
void root_dir(FATFS* fs, DIR* dp) {
    memset(&dp->obj, 0, sizeof dp->obj);
    dp->obj.fs = fs;
    dp->obj.id = fs->id;
    dp->obj.attr = AM_DIR;
    dp->obj.sclust = fs->fs_type >= FS_FAT32 ? fs->dirbase : 0;
    dp->blk_ofs = kNone;
}

// Walks `path` from the root. On FR_OK dp is on the entry of the last
// component, or fn[11] has kNsNoName when the path named a directory itself
// (the root, or a trailing ".").
FRESULT follow_path(DIR* dp, const TCHAR* path) {
    FATFS* fs = dp->obj.fs;
    root_dir(fs, dp);
    while (*path == '/' || *path == '\\') path++;
    if (*path == 0) {
        dp->fn[11] = kNsNoName;
        return dir_sdi(dp, 0);
    }
    for (;;) {
        FRESULT r = create_name(dp, &path);
        if (r != FR_OK) return r;
        BYTE ns = dp->fn[11];
        // A dot stays in the current directory; as the last component it names the directory
        // itself.
        if (ns & kNsDot) {
            if (ns & kNsLast) {
                dp->fn[11] = kNsNoName;
                return dir_sdi(dp, 0);
            }
            continue;
        }
        r = dir_find(dp);
        if (r != FR_OK) {
            // A missing directory on the way is a missing path; only a missing last component lets
            // f_open create it.
            if (r == FR_NO_FILE && !(ns & kNsLast)) r = FR_NO_PATH;
            return r;
        }
        if (ns & kNsLast) return FR_OK;
        FFOBJID sub;
        r = entry_obj(dp, &sub, nullptr);
        if (r != FR_OK) return r;
        if (!(sub.attr & AM_DIR)) return FR_NO_PATH;
        // The walk goes on inside the subdirectory; its obj also keeps the c_ fields that
        // finish_stretch needs if it grows.
        dp->obj = sub;
    }
}

// Walks an object's cluster chain once: it must end (no loop) within the
// volume, and a file's chain must be long enough for its size.
FRESULT check_chain(const FFOBJID* obj, bool is_dir) {
    FATFS* fs = obj->fs;
    // Nothing to walk: no clusters, or a contiguous object whose range entry_obj has checked.
    if (!obj->sclust || (is_exfat(fs) && (obj->stat & kStContig))) return FR_OK;
    DWORD bcs = cluster_bytes(fs);
    QWORD limit = fs->n_fatent - 2;
    if (is_dir) {
        QWORD dl = is_exfat(fs) ? 0x10000000ull / bcs : 0x200000ull / bcs;
        // A directory may have one cluster more than its size limit: 513 for FAT with 4 KiB
        // clusters.
        if (dl + 1 < limit) limit = dl + 1;
    }
    QWORD need = is_dir ? 1 : (obj->objsize + bcs - 1) / bcs;
    DWORD c = obj->sclust;
    QWORD n = 1;
    for (;;) {
        DWORD nx;
        FRESULT r = next_cluster(obj, c, &nx);
        if (r != FR_OK) return r;
        if (!nx) break;
        // More clusters than can exist means the chain loops.
        if (++n > limit) return FR_INT_ERR;
        c = nx;
    }
    // A longer chain than the size needs is accepted, since clusters may have been allocated
    // ahead.
    return n < need ? FR_INT_ERR : FR_OK;
}

// Turns dp (on a directory's entry, or on the directory itself) into that
// directory, positioned at its start.
FRESULT enter_dir(DIR* dp) {
    if (!(dp->fn[11] & kNsNoName)) {
        FFOBJID sub;
        FRESULT r = entry_obj(dp, &sub, nullptr);
        if (r != FR_OK) return r;
        if (!(sub.attr & AM_DIR)) return FR_NO_PATH;
        dp->obj = sub;
    }
    if (dp->obj.sclust) {
        FRESULT r = check_chain(&dp->obj, true);
        if (r != FR_OK) return r;
    }
    dp->obj.id = dp->obj.fs->id;
    dp->blk_ofs = kNone;
    return dir_sdi(dp, 0);
}

FRESULT write_dir_entry(FIL* fp);

// Loads the file's data sector `sect` (at file offset `fofs`) into fp->buf.
FRESULT fil_load(FIL* fp, LBA_t sect, FSIZE_t fofs) {
    FATFS* fs = fp->obj.fs;
    if (fp->sect == sect) return FR_OK;
    if (fp->flag & kFaDirty) {
        // This write bypasses the cache, so a window holding the sector would no longer equal the
        // card.
        win_forget(fs, fp->sect, 1);
        if (disk_write(fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= (BYTE)~kFaDirty;
    }
    // Marks the buffer empty while it is refilled; after a failed read the old sector number would
    // be wrong.
    fp->sect = 0;
    bool exfat = is_exfat(fs);
    // Beyond the end, or beyond what has been written on exFAT, the card holds leftovers, so the
    // buffer starts as zeros without a read.
    if (fofs >= fp->obj.objsize || (exfat && fofs >= fp->vdl)) {
        memset(fp->buf, 0, kSS);
    } else {
        if (disk_read(fs->pdrv, fp->buf, sect, 1) != RES_OK) return FR_DISK_ERR;
        if (exfat && fp->vdl - fofs < kSS) {
            // With a valid length of 700 and the sector at 512, 188 bytes are kept and the rest is
            // zeroed.
            UINT keep = (UINT)(fp->vdl - fofs);
            memset(fp->buf + keep, 0, kSS - keep);
        }
    }
    fp->sect = sect;
    return FR_OK;
}

FRESULT fil_flush(FIL* fp) {
    if (fp->flag & kFaDirty) {
        win_forget(fp->obj.fs, fp->sect, 1);
        if (disk_write(fp->obj.fs->pdrv, fp->buf, fp->sect, 1) != RES_OK) return FR_DISK_ERR;
        fp->flag &= (BYTE)~kFaDirty;
    }
    return FR_OK;
}

FRESULT write_core(FIL* fp, const BYTE* src, UINT btw, UINT* bw, bool zeros);

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the formatter

namespace fat {

// Splits off a drive prefix: "1:/a" gives 1 and leaves "/a". Without a colon in the first
// component the answer is drive 0 and the path is untouched. Longer or unknown prefixes give -1.
int get_ldnumber(const TCHAR** path) {
    const TCHAR* p = *path;
    if (!p) return -1;
    const TCHAR* q = p;
    while (*q && *q != ':' && *q != '/' && *q != '\\') q++;
    if (*q != ':') return 0;
    if (q - p != 1 || p[0] < '0' || p[0] >= '0' + FAT_VOLUMES) return -1;
    *path = q + 1;
    return p[0] - '0';
}

// Forgets the mount of one logical drive, or of all on the physical drive when only_ldrv is
// negative. Unwritten changes are dropped. The next call with a path mounts again.
void invalidate_drive(uint8_t pdrv, int only_ldrv) {
    for (int v = 0; v < FAT_VOLUMES; v++) {
        FATFS* fs = g_fs[v];
        if (!fs || fs->pdrv != pdrv) continue;
        if (only_ldrv >= 0 && v != only_ldrv) continue;
        cache_discard(fs);
        fs->fs_type = 0;
    }
}

FRESULT locate_partition(uint8_t pdrv, int part, uint8_t* work, LBA_t* start, LBA_t* size,
                         bool* whole_disk_vbr) {
    *whole_disk_vbr = false;
    if (disk_read(pdrv, work, 0, 1) != RES_OK) return FR_DISK_ERR;
    // Only partition 1 may stand for the whole drive; the others need a table.
    if (part == 1 && vbr_kind(work) != kVbrNone) {
        // No partition table: the whole drive is one volume, served as drive 0.
        LBA_t cnt = 0;
        if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &cnt) != RES_OK || !cnt) cnt = 0xFFFFFFFF;
        *start = 0;
        *size = cnt;
        *whole_disk_vbr = true;
        return FR_OK;
    }
    if (ld16(work + 510) != 0xAA55) return FR_MKFS_ABORTED;
    // Four entries of 16 bytes start at 446, so partition 2 is at 462.
    const BYTE* e = work + 446 + 16 * (part - 1);
    BYTE type = e[4];
    LBA_t lba = ld32(e + 8);
    LBA_t len = ld32(e + 12);
    // Refuses empty entries, the placeholder of a GPT disk (0xEE) and extended partitions (0x05,
    // 0x0F).
    if (type == 0 || type == 0xEE || type == 0x05 || type == 0x0F || lba == 0 || len == 0)
        return FR_MKFS_ABORTED;
    *start = lba;
    *size = len;
    return FR_OK;
}

}  // namespace fat

// ---------------------------------------------------------------------------
// Public calls

extern "C" {

// Registers fs for a drive, or unmounts when fs is null. An earlier volume is flushed first. Its
// open files fail in validate afterwards, because its fs_type is 0.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* rp = path;
    int vol = get_ldnumber(&rp);
    if (vol < 0) return FR_INVALID_DRIVE;
    FATFS* old = g_fs[vol];
    FRESULT res = FR_OK;
    if (old) {
        // Unmounting leaves nothing dirty behind.
        if (old->fs_type) res = sync_fs(old);
        cache_discard(old);
        old->fs_type = 0;
    }
    g_fs[vol] = fs;
    // For an unmount the result of the flush is the answer.
    if (!fs) return res;
    memset(fs, 0, sizeof *fs);
    fs->pdrv = 0;
    fs->ldrv = (BYTE)vol;
    // Unless opt is 1, the card is not touched now and the first call with a path does the
    // mounting.
    if (opt != 1) return FR_OK;
    FATFS* mfs;
    return mount_volume(&path, &mfs, false);
}

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (!fp) return FR_INVALID_OBJECT;
    // Set before anything can fail, so that an object from a failed open is refused by validate.
    fp->obj.fs = nullptr;
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | FA_OPEN_APPEND;
    FATFS* fs;
    // Any bit beyond reading asks for a writable card, the create modes included.
    bool writing = (mode & ~FA_READ) != 0;
    FRESULT r = mount_volume(&path, &fs, writing);
    if (r != FR_OK) return r;
    DIR dj = {};
    dj.obj.fs = fs;
    r = follow_path(&dj, path);
    if (r == FR_OK && (dj.fn[11] & kNsNoName)) r = FR_INVALID_NAME;
    bool created = false;
    FFOBJID obj = {};
    QWORD vdl = 0;
    if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if (r == FR_NO_FILE) {
            r = dir_register(&dj);
            created = r == FR_OK;
        } else if (r == FR_OK) {
            r = entry_obj(&dj, &obj, &vdl);
            if (r == FR_OK) {
                // An existing read-only file or directory cannot be replaced, and FA_CREATE_NEW
                // reports it as existing.
                if (obj.attr & (AM_RDO | AM_DIR)) {
                    r = (mode & FA_CREATE_NEW) ? FR_EXIST : FR_DENIED;
                } else if (mode & FA_CREATE_NEW) {
                    r = FR_EXIST;
                }
            }
        }
        if (r == FR_OK && created) {
            obj = {};
            obj.fs = fs;
            obj.id = fs->id;
            obj.attr = AM_ARC;
            if (is_exfat(fs)) {
                obj.c_scl = dj.obj.sclust;
                obj.c_size = (DWORD)dj.obj.objsize;
                obj.c_stat = dj.obj.stat & kStContig;
                obj.c_ofs = dj.blk_ofs;
                st16(fs->dirbuf + 4, AM_ARC);
                // dir_register left the new set in dirbuf, so only the attributes are added and
                // the set is stored again with a new checksum.
                r = store_xset(&dj);
            } else {
                BYTE* p;
                r = dir_entry(&dj, &p);
                if (r == FR_OK) {
                    p[11] = AM_ARC;
                    cache_dirty(fs, p);
                }
            }
            vdl = 0;
        } else if (r == FR_OK && (mode & FA_CREATE_ALWAYS)) {
            // Existing file: empty it.
            DWORD old = obj.sclust;
            // Keeps the old size and contiguous flag, which remove_chain needs once obj has been
            // emptied.
            FFOBJID gone = obj;
            obj.sclust = 0;
            obj.objsize = 0;
            obj.stat = 0;
            obj.attr |= AM_ARC;
            vdl = 0;
            if (is_exfat(fs)) {
                r = update_xobj(&obj, 0, obj.attr);
            } else {
                BYTE* p;
                r = dir_entry(&dj, &p);
                if (r == FR_OK) {
                    st_clust(fs, p, 0);
                    st32(p + 28, 0);
                    p[11] = obj.attr;
                    cache_dirty(fs, p);
                }
            }
            // The emptied entry reaches the card before the chain is freed.
            if (r == FR_OK && old) r = cache_sync(fs);
            if (r == FR_OK && old) r = remove_chain(&gone, old, 0);
            // Treated like a new file from here: no chain to check, and its entry is rewritten on
            // close.
            if (r == FR_OK) created = true;
        }
    } else if (r == FR_OK) {
        r = entry_obj(&dj, &obj, &vdl);
        if (r == FR_OK) {
            if (obj.attr & AM_DIR) {
                r = FR_NO_FILE;
            } else if ((mode & FA_WRITE) && (obj.attr & AM_RDO)) {
                r = FR_DENIED;
            }
        }
    }
    // Walking the chain once at opening shows loops and short chains before any data is used.
    if (r == FR_OK && !created) r = check_chain(&obj, false);
    if (r != FR_OK) return r;
    fp->obj = obj;
    fp->obj.id = fs->id;
    fp->flag = (BYTE)(mode & (FA_READ | FA_WRITE));
    if (created) fp->flag |= kFaModified;
    fp->err = 0;
    fp->fptr = 0;
    // FAT keeps no valid length. The largest value makes the comparisons with vdl harmless there.
    fp->vdl = is_exfat(fs) ? vdl : ~(FSIZE_t)0;
    fp->clust = 0;
    fp->sect = 0;
    // The place of the short entry, where write_dir_entry later updates size and cluster. exFAT
    // uses the c_ fields instead.
    fp->dir_sect = is_exfat(fs) ? 0 : dj.sect;
    fp->dir_ofs = is_exfat(fs) ? 0 : dj.dptr % kSS;
    if (mode & 0x20) {
        r = f_lseek(fp, fp->obj.objsize);
        if (r != FR_OK) {
            // If the move to the end fails, the object is made invalid again.
            fp->obj.fs = nullptr;
            return r;
        }
    }
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if (br) *br = 0;
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) return r;
    // A hard error recorded by ABORT stays with the object, and reads, writes, seeks and syncs
    // keep returning it.
    if (fp->err) return (FRESULT)fp->err;
    if (!(fp->flag & FA_READ)) return FR_DENIED;
    if (!br || (!buff && btr)) return FR_INVALID_PARAMETER;
    BYTE* dst = (BYTE*)buff;
    FSIZE_t remain = fp->obj.objsize - fp->fptr;
    if (fp->fptr > fp->obj.objsize) remain = 0;
    // Reading past the end is no error: *br is then less than what was asked for.
    if (btr > remain) btr = (UINT)remain;
    DWORD bcs = cluster_bytes(fs);
    while (btr) {
        DWORD cofs = (DWORD)(fp->fptr % bcs);
        // At a cluster boundary fp->clust is still the cluster before it, so the step to the next
        // is taken here and not at the end of the previous read.
        if (cofs == 0) {
            DWORD c;
            if (fp->fptr == 0) {
                c = fp->obj.sclust;
            } else {
                r = next_cluster(&fp->obj, fp->clust, &c);
                if (r != FR_OK) ABORT(r);
            }
            // Covers an end of chain (0) before the size is reached, too.
            if (c < 2 || c >= fs->n_fatent) ABORT(FR_INT_ERR);
            fp->clust = c;
        }
        LBA_t sect = clst2sect(fs, fp->clust) + cofs / kSS;
        UINT n;
        // Whole sectors go straight into the caller's memory; the rest passes through fp->buf.
        bool direct = fp->fptr % kSS == 0 && btr >= kSS;
        if (direct && is_exfat(fs)) {
            // Direct only below the valid data length.
            if (fp->fptr + kSS > fp->vdl) direct = false;
        }
        if (direct) {
            UINT want = btr / kSS;
            if (is_exfat(fs)) {
                QWORD valid = (fp->vdl - fp->fptr) / kSS;
                if (valid < want) want = (UINT)valid;
            }
            DWORD avail = fs->csize - cofs / kSS;
            DWORD run_start = fp->clust;
            DWORD c = fp->clust;
            // Adjacent clusters are joined into one transfer for as long as the request wants
            // more.
            while (avail < want) {
                DWORD nc;
                r = next_cluster(&fp->obj, c, &nc);
                if (r != FR_OK) ABORT(r);
                if (nc != c + 1) break;
                c = nc;
                avail += fs->csize;
            }
            UINT cnt = want < avail ? want : (UINT)avail;
            if (disk_read(fs->pdrv, dst, sect, cnt) != RES_OK) ABORT(FR_DISK_ERR);
            // The buffered sector is newer than the card's, so it is laid over the data just read.
            if ((fp->flag & kFaDirty) && fp->sect >= sect && fp->sect - sect < cnt)
                memcpy(dst + (fp->sect - sect) * kSS, fp->buf, kSS);
            DWORD last_rel = cofs / kSS + cnt - 1;
            // With 8 sectors a cluster, starting at sector 6 and reading 12, the last one is 17,
            // two clusters on. Ending exactly on a boundary stays in the cluster just finished.
            fp->clust = run_start + last_rel / fs->csize;
            n = cnt * kSS;
        } else {
            r = fil_load(fp, sect, fp->fptr - fp->fptr % kSS);
            if (r != FR_OK) ABORT(r);
            UINT o = (UINT)(fp->fptr % kSS);
            n = kSS - o;
            if (n > btr) n = btr;
            memcpy(dst, fp->buf + o, n);
        }
        dst += n;
        fp->fptr += n;
        *br += n;
        btr -= n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if (bw) *bw = 0;
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) return r;
    if (fp->err) return (FRESULT)fp->err;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (!bw || (!buff && btw)) return FR_INVALID_PARAMETER;
    // A seek beyond the written part only moved the pointer; the gap is filled when something is
    // written behind it.
    if (is_exfat(fs) && fp->fptr > fp->vdl) {
        // Bytes between the valid length and the write must read as zeros.
        FSIZE_t target = fp->fptr;
        // Goes back to the valid length, from where the zero writes carry the pointer forward to
        // the target again.
        r = f_lseek(fp, fp->vdl);
        while (r == FR_OK && fp->fptr < target) {
            FSIZE_t gap = target - fp->fptr;
            // The gap may exceed what a UINT counts, so it is filled in pieces of at most 1 GiB.
            UINT chunk = gap > 0x40000000 ? 0x40000000 : (UINT)gap;
            UINT done;
            r = write_core(fp, nullptr, chunk, &done, true);
            if (r == FR_OK && done < chunk) return FR_OK;  // volume full
        }
        if (r != FR_OK) return r;
    }
    return write_core(fp, (const BYTE*)buff, btw, bw, false);
}

FRESULT f_sync(FIL* fp) {
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) return r;
    if (fp->err) return (FRESULT)fp->err;
    if (fp->flag & kFaModified) {
        // Data first, then the entry with its size, then everything cached: the entry does not
        // describe data still in the buffer.
        r = fil_flush(fp);
        if (r != FR_OK) return r;
        r = write_dir_entry(fp);
        if (r != FR_OK) return r;
        fp->flag &= (BYTE)~kFaModified;
    } else if (!(fp->flag & FA_WRITE)) {
        // A file open only for reading has nothing to write.
        return FR_OK;
    }
    return sync_fs(fs);
}

FRESULT f_close(FIL* fp) {
    FRESULT r = f_sync(fp);
    // When the flush fails, the object stays open and the close can be tried again.
    if (r == FR_OK) fp->obj.fs = nullptr;
    return r;
}

// Moves the pointer by walking clusters. A file open for writing grows when the target lies beyond
// its end, allocating as it goes; a full volume stops it early with FR_OK, so callers compare fptr
// with what they asked for.
FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) return r;
    if (fp->err) return (FRESULT)fp->err;
    // FAT stores sizes in 32 bits.
    if (!is_exfat(fs) && ofs > 0xFFFFFFFFull) ofs = 0xFFFFFFFF;
    if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
    FSIZE_t ifptr = fp->fptr;
    fp->fptr = 0;
    if (ofs > 0) {
        DWORD bcs = cluster_bytes(fs);
        DWORD clst;
        // Going forward starts at the current cluster, going back at the chain's start. The "- 1"
        // puts a position on a boundary into the cluster before it: with 4096-byte clusters, 4096
        // still belongs to the first.
        if (ifptr > 0 && (ofs - 1) / bcs >= (ifptr - 1) / bcs) {
            fp->fptr = (ifptr - 1) / bcs * bcs;
            ofs -= fp->fptr;
            clst = fp->clust;
        } else {
            clst = fp->obj.sclust;
            if (clst == 0) {
                r = create_chain(&fp->obj, 0, &clst);
                if (r != FR_OK) ABORT(r);
                fp->obj.sclust = clst;
                if (clst) fp->flag |= kFaModified;
            }
            fp->clust = clst;
        }
        if (clst) {
            // Strictly greater, so a target on a boundary ends in the cluster just filled, as
            // f_read and write_core expect.
            while (ofs > bcs) {
                ofs -= bcs;
                fp->fptr += bcs;
                DWORD nc;
                if (fp->flag & FA_WRITE) {
                    r = next_or_alloc(&fp->obj, clst, &nc);
                    if (r != FR_OK) ABORT(r);
                    if (!nc) {
                        // Full: the pointer stays at the end of the last cluster obtained.
                        ofs = 0;
                        break;
                    }
                } else {
                    r = next_cluster(&fp->obj, clst, &nc);
                    if (r != FR_OK) ABORT(r);
                    if (!nc) ABORT(FR_INT_ERR);
                }
                clst = nc;
                fp->clust = clst;
            }
            fp->fptr += ofs;
        }
    }
    // Only the size grows. The valid length stays, so on exFAT the new part reads as zeros without
    // being written.
    if (fp->fptr > fp->obj.objsize) {
        fp->obj.objsize = fp->fptr;
        fp->flag |= kFaModified;
    }
    return FR_OK;
}

// Frees the clusters from `nc` on, the file ending at fp->fptr in the
// cluster before it. Each step reaches the card before the next, so a cut
// between them never leaves a chain through free clusters: the data the
// file keeps, then its entry with the new size (the clusters beyond are
// still allocated to it), then the end mark in the FAT (they are lost),
// then the FAT entries and bitmap bits freed.
FRESULT cut_chain(FIL* fp, DWORD nc) {
    FATFS* fs = fp->obj.fs;
    // The sector kept in fp->buf may belong to the part that stays.
    FRESULT r = fil_flush(fp);
    if (r != FR_OK) return r;
    const FSIZE_t old_size = fp->obj.objsize;
    fp->obj.objsize = fp->fptr;
    if (fp->vdl > fp->fptr) fp->vdl = fp->fptr;
    r = write_dir_entry(fp);
    if (r == FR_OK) r = cache_sync(fs);
    if (r != FR_OK) return r;
    // A contiguous object has no end mark; its shorter size already ends it.
    if (!(is_exfat(fs) && (fp->obj.stat & kStContig))) {
        r = put_fat(fs, fp->clust, kEoc);
        if (r == FR_OK) r = cache_sync(fs);
        if (r != FR_OK) return r;
    }
    // The contiguous form frees by the old size.
    FFOBJID old = fp->obj;
    // The copy gets the old size back, because remove_chain counts the clusters to free from it.
    // No new end mark is asked for, as it is already written.
    old.objsize = old_size;
    return remove_chain(&old, nc, 0);
}

FRESULT f_truncate(FIL* fp) {
    FATFS* fs;
    FRESULT r = validate(fp ? &fp->obj : nullptr, &fs);
    if (r != FR_OK) return r;
    if (fp->err) return (FRESULT)fp->err;
    if (!(fp->flag & FA_WRITE)) return FR_DENIED;
    if (fp->fptr < fp->obj.objsize) {
        if (fp->fptr == 0) {
            // Emptied: the entry without clusters reaches the card first.
            FFOBJID gone = fp->obj;
            fp->obj.sclust = 0;
            fp->obj.objsize = 0;
            fp->obj.stat = 0;
            fp->vdl = 0;
            if (gone.sclust) {
                r = write_dir_entry(fp);
                if (r == FR_OK) r = cache_sync(fs);
                if (r == FR_OK) r = remove_chain(&gone, gone.sclust, 0);
            }
        } else {
            DWORD nc;
            // fp->clust is the cluster holding the last byte kept, even when the pointer is on a
            // boundary. With no cluster after it only the size changes.
            r = next_cluster(&fp->obj, fp->clust, &nc);
            if (r == FR_OK && nc) r = cut_chain(fp, nc);
        }
        if (r != FR_OK) ABORT(r);
        fp->obj.objsize = fp->fptr;
        if (fp->vdl > fp->fptr) fp->vdl = fp->fptr;
        fp->flag |= kFaModified;
        // A buffered sector past the new end is no longer part of the file.
        if (fp->sect) {
            // A dirty sector still belongs to the file's last cluster or its kept part here and is
            // written before the buffer is given up.
            r = fil_flush(fp);
            if (r != FR_OK) ABORT(r);
            fp->sect = 0;
        }
    }
    return FR_OK;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (!dp) return FR_INVALID_OBJECT;
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r == FR_OK) {
        memset(dp, 0, sizeof *dp);
        dp->obj.fs = fs;
        r = follow_path(dp, path);
        if (r == FR_OK) r = enter_dir(dp);
        // For a directory, a missing last component counts as a missing path as well.
        if (r == FR_NO_FILE) r = FR_NO_PATH;
    }
    if (r != FR_OK) dp->obj.fs = nullptr;
    return r;
}

FRESULT f_closedir(DIR* dp) {
    FRESULT r = validate(dp ? &dp->obj : nullptr, nullptr);
    if (r == FR_OK) dp->obj.fs = nullptr;
    return r;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    FRESULT r = validate(dp ? &dp->obj : nullptr, nullptr);
    if (r != FR_OK) return r;
    // A null fno rewinds to the first entry.
    if (!fno) return dir_sdi(dp, 0);
    r = dir_read(dp);
    // The end is reported as FR_OK with an empty name, which callers test for.
    if (r == FR_NO_FILE) {
        fno->fname[0] = 0;
        fno->altname[0] = 0;
        fno->fsize = 0;
        fno->fattrib = 0;
        return FR_OK;
    }
    if (r != FR_OK) return r;
    r = get_fileinfo(dp, fno);
    if (r != FR_OK) return r;
    // Steps past the entry just returned, so the next call starts its search behind it.
    r = dir_next(dp, false);
    if (r == FR_NO_FILE) {
        dp->sect = 0;
        r = FR_OK;
    }
    return r;
}

// Mounts the volume of `path` and finds its existing entry (not the root).
static FRESULT find_entry(const TCHAR* path, bool for_write, DIR* dj, FFOBJID* obj) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, for_write);
    if (r != FR_OK) return r;
    *dj = {};
    dj->obj.fs = fs;
    r = follow_path(dj, path);
    if (r != FR_OK) return r;
    if (dj->fn[11] & kNsNoName) return FR_INVALID_NAME;
    return entry_obj(dj, obj, nullptr);
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    DIR dj;
    FFOBJID obj;
    FRESULT r = find_entry(path, false, &dj, &obj);
    if (r != FR_OK) return r;
    FATFS* fs = dj.obj.fs;
    if (fno) {
        // After the search lfnbuf holds the name as the caller typed it; this puts back the
        // spelling stored on the card.
        if (!is_exfat(fs)) reload_lfn(&dj);
        r = get_fileinfo(&dj, fno);
    }
    return r;
}

FRESULT f_entryid(const TCHAR* path, FENTRYID* id) {
    if (!id) return FR_INVALID_PARAMETER;
    *id = {};
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    DIR dj = {};
    dj.obj.fs = fs;
    r = follow_path(&dj, path);
    if (r != FR_OK) return r;
    if (dj.fn[11] & kNsNoName) {
        // The path named a directory itself (the root, or a trailing ".").
        f_dirid(&dj, id);
        return FR_OK;
    }
    FFOBJID obj;
    r = entry_obj(&dj, &obj, nullptr);
    if (r != FR_OK) return r;
    if (obj.attr & AM_DIR) {
        // Directories are identified by their first cluster. Files use the place of their entry,
        // because an empty file has no cluster.
        id->kind = FENTRY_DIR;
        id->where = obj.sclust;
    } else {
        // The same figures an open of this entry keeps (f_fileid).
        id->kind = FENTRY_FILE;
        id->where = is_exfat(fs) ? dj.obj.sclust : dj.sect;
        id->offset = is_exfat(fs) ? dj.blk_ofs : dj.dptr % kSS;
    }
    return FR_OK;
}

void f_fileid(const FIL* fp, FENTRYID* id) {
    *id = {};
    if (!fp || !fp->obj.fs) return;
    id->kind = FENTRY_FILE;
    // f_entryid produces the same pair, so a path can be compared with a file that is already
    // open.
    id->where = is_exfat(fp->obj.fs) ? fp->obj.c_scl : fp->dir_sect;
    id->offset = is_exfat(fp->obj.fs) ? fp->obj.c_ofs : fp->dir_ofs;
}

void f_dirid(const DIR* dp, FENTRYID* id) {
    *id = {};
    if (!dp || !dp->obj.fs) return;
    id->kind = FENTRY_DIR;
    // For the fixed root of FAT12/16 this is 0.
    id->where = dp->obj.sclust;
}

FRESULT f_unlink(const TCHAR* path) {
    DIR dj;
    FFOBJID obj;
    FRESULT r = find_entry(path, true, &dj, &obj);
    if (r != FR_OK) return r;
    FATFS* fs = dj.obj.fs;
    if (obj.attr & AM_RDO) return FR_DENIED;
    if (obj.attr & AM_DIR) {
        // An entry leading back to the root must not be deleted as a directory.
        if (obj.sclust == (fs->fs_type >= FS_FAT32 ? fs->dirbase : 0)) return FR_DENIED;
        DIR sd = {};
        sd.obj = obj;
        sd.blk_ofs = kNone;
        r = dir_sdi(&sd, 0);
        if (r != FR_OK) return r;
        r = dir_read(&sd);
        // Anything dir_read finds means that the directory is not empty.
        if (r == FR_OK) return FR_DENIED;
        if (r != FR_NO_FILE) return r;
    }
    // dir_read on the subdirectory reused fs->dirbuf; the entry set is
    // rewalked from its position, which is all dir_remove needs.
    // The entry leaves the card before its clusters are freed.
    r = dir_remove(&dj);
    // Without this, a power cut could leave an entry pointing at clusters already reused.
    if (r == FR_OK && obj.sclust) r = cache_sync(fs);
    if (r == FR_OK && obj.sclust) r = remove_chain(&obj, obj.sclust, 0);
    if (r == FR_OK) r = sync_fs(fs);
    return r;
}

FRESULT f_mkdir(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, true);
    if (r != FR_OK) return r;
    DIR dj = {};
    dj.obj.fs = fs;
    r = follow_path(&dj, path);
    if (r == FR_OK) return FR_EXIST;
    if (r != FR_NO_FILE) return r;
    FFOBJID sobj = {};
    sobj.fs = fs;
    DWORD dcl;
    // The cluster is allocated and filled before any entry names it; a cut in between loses the
    // cluster but not the directory.
    r = create_chain(&sobj, 0, &dcl);
    if (r != FR_OK) return r;
    if (!dcl) return FR_DENIED;
    sobj.sclust = dcl;
    // Also the size stored for an exFAT directory, and what next_cluster uses for a contiguous
    // one.
    sobj.objsize = cluster_bytes(fs);
    LBA_t ds = clst2sect(fs, dcl);
    r = zero_sectors(fs, ds + 1, fs->csize - 1);
    BYTE* p;
    // The first sector comes back zeroed and already marked dirty, so the dot entries below need
    // no further call.
    if (r == FR_OK) r = cache_new(fs, ds, &p);
    if (r == FR_OK && !is_exfat(fs)) {
        memset(p, ' ', 11);
        p[0] = '.';
        p[11] = AM_DIR;
        st16(p + 16, kFixedDate);
        st16(p + 24, kFixedDate);
        st_clust(fs, p, dcl);
        // ".." starts as a copy of "." and differs in the second dot and in the cluster.
        memcpy(p + 32, p, 32);
        p[33] = '.';
        DWORD pcl = dj.obj.sclust;
        // A parent that is the root is recorded as cluster 0, even on FAT32, where the root has a
        // real one.
        if (fs->fs_type == FS_FAT32 && pcl == fs->dirbase) pcl = 0;
        st_clust(fs, p + 32, pcl);
    }
    if (r == FR_OK) r = dir_register(&dj);
    if (r == FR_OK) {
        if (is_exfat(fs)) {
            BYTE* d = fs->dirbuf;
            // dir_register left the set in dirbuf; it is completed and stored again.
            st16(d + 4, AM_DIR);
            xset_set_stream(d, &sobj, sobj.objsize);
            r = store_xset(&dj);
        } else {
            r = dir_entry(&dj, &p);
            if (r == FR_OK) {
                p[11] = AM_DIR;
                st_clust(fs, p, dcl);
                cache_dirty(fs, p);
            }
        }
    }
    if (r != FR_OK) {
        // Gives the cluster back. The first failure is what the caller gets, so the results here
        // are ignored.
        remove_chain(&sobj, dcl, 0);
        sync_fs(fs);
        return r;
    }
    return sync_fs(fs);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    if (fatfs) *fatfs = fs;
    // kNone is larger than any cluster count, so an unknown value leads to a full count, which is
    // then kept and maintained.
    if (fs->free_clst > fs->n_fatent - 2) {
        DWORD nfree = 0;
        if (is_exfat(fs)) {
            DWORD ncl = fs->n_fatent - 2;
            for (DWORD i = 0; i < ncl;) {
                BYTE* p;
                r = cache_load(fs, fs->bitbase + i / (kSS * 8), &p);
                if (r != FR_OK) return r;
                for (UINT b = 0; b < kSS && i < ncl; b++) {
                    BYTE v = p[b];
                    // i stops at the last cluster; unused bits at the end of the bitmap are not
                    // counted.
                    for (int k = 0; k < 8 && i < ncl; k++, i++) {
                        if (!((v >> k) & 1)) nfree++;
                    }
                }
            }
        } else {
            for (DWORD c = 2; c < fs->n_fatent; c++) {
                DWORD v;
                r = get_fat(fs, c, &v);
                if (r != FR_OK) return r;
                // A bad cluster has a non-zero entry, so it does not count as free.
                if (v == 0) nfree++;
            }
        }
        fs->free_clst = nfree;
    }
    if (nclst) *nclst = fs->free_clst;
    return FR_OK;
}

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    FATFS* fs;
    FRESULT r = mount_volume(&path, &fs, false);
    if (r != FR_OK) return r;
    if (label) {
        label[0] = 0;
        DIR dj = {};
        root_dir(fs, &dj);
        r = dir_sdi(&dj, 0);
        while (r == FR_OK) {
            const BYTE* p;
            r = dir_entry_ro(&dj, &p);
            if (r != FR_OK) return r;
            if (p[0] == 0) break;
            if (is_exfat(fs) && p[0] == kXLabel) {
                // A damaged length is cut to the 11 characters an entry can hold.
                UINT n = p[1] > 11 ? 11 : p[1];
                WORD w[12];
                for (UINT i = 0; i < n; i++) w[i] = ld16(p + 2 + i * 2);
                w[n] = 0;
                // 34 bytes hold 11 characters of up to 3 bytes and the terminator; label must be
                // that large.
                if (!utf16_to_utf8(w, label, 34)) label[0] = 0;
                break;
            }
            // The archive bit is ignored, but the volume bit must be the only other one, which
            // rules out long-name entries.
            if (!is_exfat(fs) && p[0] != 0xE5 && (p[11] & ~AM_ARC & kAmMask) == kAmVol) {
                UINT n = 11;
                while (n && p[n - 1] == ' ') n--;
                // Bytes beyond ASCII depend on a code page and are shown as question marks.
                for (UINT i = 0; i < n; i++) label[i] = p[i] >= 0x80 ? '?' : (TCHAR)p[i];
                label[n] = 0;
                break;
            }
            r = dir_next(&dj, false);
        }
        if (r != FR_OK && r != FR_NO_FILE) return r;
    }
    if (vsn) {
        BYTE* p;
        r = cache_load(fs, fs->volbase, &p);
        // The volume serial number's place in the boot record depends on the type: 100 on exFAT,
        // 67 on FAT32, 39 on FAT12/16.
        if (r != FR_OK) return r;
        *vsn = ld32(p + (is_exfat(fs) ? 100 : fs->fs_type == FS_FAT32 ? 67 : 39));
    }
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    FATFS* fs;
    const TCHAR* rest = label;
    FRESULT r = mount_volume(&rest, &fs, true);
    if (r != FR_OK) return r;
    // The whole new entry is built and checked before the directory is touched, so an invalid
    // label changes nothing.
    BYTE ent[32] = {};
    bool empty;
    if (is_exfat(fs)) {
        UINT n = 0;
        const char* p = rest;
        while (*p) {
            DWORD c;
            if (!utf8_next(&p, &c)) return FR_INVALID_NAME;
            // Characters beyond 16 bits are refused, so each one takes exactly one of the 11
            // places.
            if (c < ' ' || c >= 0x10000 || (c < 0x80 && strchr("\"*/:<>?\\|\x7F", (int)c)))
                return FR_INVALID_NAME;
            if (n >= 11) return FR_INVALID_NAME;
            st16(ent + 2 + n * 2, (WORD)c);
            n++;
        }
        ent[0] = kXLabel;
        ent[1] = (BYTE)n;
        empty = n == 0;
    } else {
        memset(ent, ' ', 11);
        UINT n = 0;
        for (const char* p = rest; *p; p++) {
            BYTE c = (BYTE)*p;
            if (c < ' ' || c >= 0x80 || strchr("\"*+,./:;<=>?[\\]|\x7F", c)) return FR_INVALID_NAME;
            if (n >= 11) return FR_INVALID_NAME;
            // FAT labels are stored in upper case.
            if (c >= 'a' && c <= 'z') c = (BYTE)(c - 32);
            ent[n++] = c;
        }
        while (n && ent[n - 1] == ' ') n--;
        // A leading space is refused unless the label is all spaces, which counts as empty and
        // removes it.
        if (n && ent[0] == ' ') return FR_INVALID_NAME;
        empty = n == 0;
        ent[11] = kAmVol | AM_ARC;
        st16(ent + 22, kFixedTime);
        st16(ent + 24, kFixedDate);
    }
    // Replace (or remove) an existing label entry, else add one.
    DIR dj = {};
    root_dir(fs, &dj);
    r = dir_sdi(&dj, 0);
    bool found = false;
    while (r == FR_OK) {
        BYTE* p;
        r = dir_entry(&dj, &p);
        if (r != FR_OK) return r;
        if (p[0] == 0) break;
        bool is_label =
            is_exfat(fs) ? p[0] == kXLabel : p[0] != 0xE5 && (p[11] & ~AM_ARC & kAmMask) == kAmVol;
        if (is_label) {
            if (empty) {
                if (is_exfat(fs)) {
                    memset(p, 0, 32);
                    // Without its in-use bit the entry is free but does not end the directory as 0
                    // would.
                    p[0] = kXLabel & 0x7F;
                } else {
                    p[0] = 0xE5;
                }
            } else {
                memcpy(p, ent, 32);
            }
            cache_dirty(fs, p);
            found = true;
            break;
        }
        r = dir_next(&dj, false);
    }
    if (r != FR_OK && r != FR_NO_FILE) return r;
    if (!found && !empty) {
        // Starts from the beginning, since no search has left a hint in alloc_ofs.
        r = dir_alloc(&dj, 1);
        if (r != FR_OK) return r;
        BYTE* p;
        r = dir_entry(&dj, &p);
        if (r != FR_OK) return r;
        memcpy(p, ent, 32);
        cache_dirty(fs, p);
    }
    if (!is_exfat(fs)) {
        // The boot record (and FAT32's backup of it) carries the label too.
        UINT at = fs->fs_type == FS_FAT32 ? 71 : 43;
        LBA_t copies[2] = {fs->volbase, 0};
        BYTE* p;
        r = cache_load(fs, fs->volbase, &p);
        if (r != FR_OK) return r;
        // The backup's sector number must be non-zero and inside the reserved area.
        if (fs->fs_type == FS_FAT32 && ld16(p + 50) && ld16(p + 50) < ld16(p + 14))
            copies[1] = fs->volbase + ld16(p + 50);
        for (LBA_t c : copies) {
            if (!c) continue;
            r = cache_load(fs, c, &p);
            if (r != FR_OK) return r;
            // Five bytes before the label: 66 on FAT32 and 38 otherwise.
            if (p[at - 5] != 0x29) continue;  // no extended boot signature
            memcpy(p + at, empty ? (const BYTE*)"NO NAME    " : ent, 11);
            cache_dirty(fs, p);
        }
    }
    return sync_fs(fs);
}

}  // extern "C"

namespace {

FRESULT write_dir_entry(FIL* fp) {
    FATFS* fs = fp->obj.fs;
    if (is_exfat(fs)) {
        // The valid length may not exceed the size in the stored set; entry_obj would refuse such
        // a file.
        if (fp->vdl > fp->obj.objsize) fp->vdl = fp->obj.objsize;
        return update_xobj(&fp->obj, fp->vdl, (BYTE)(fp->obj.attr | AM_ARC));
    }
    BYTE* p;
    // Only the cached sector changes here; callers sync when it must reach the card.
    FRESULT r = cache_load(fs, fp->dir_sect, &p);
    if (r != FR_OK) return r;
    BYTE* e = p + fp->dir_ofs;
    // Marks the file as changed for backup programs.
    e[11] |= AM_ARC;
    st_clust(fs, e, fp->obj.sclust);
    st32(e + 28, (DWORD)fp->obj.objsize);
    st16(e + 22, kFixedTime);
    st16(e + 24, kFixedDate);
    st16(e + 18, kFixedDate);
    cache_dirty(fs, e);
    return FR_OK;
}

// Writes btw bytes at the pointer, or zeros when zeros is set and src is null. The chain grows as
// needed. A full volume is FR_OK with *bw short of btw, and only errors are recorded on the file.
FRESULT write_core(FIL* fp, const BYTE* src, UINT btw, UINT* bw, bool zeros) {
    FATFS* fs = fp->obj.fs;
    FRESULT r;
    *bw = 0;
    // A FAT file ends at 4 GiB minus one byte; the request is shortened to fit.
    if (!is_exfat(fs) && fp->fptr + btw > 0xFFFFFFFFull) btw = (UINT)(0xFFFFFFFFull - fp->fptr);
    DWORD bcs = cluster_bytes(fs);
    while (btw) {
        DWORD cofs = (DWORD)(fp->fptr % bcs);
        if (cofs == 0) {
            DWORD c;
            if (fp->fptr == 0) {
                c = fp->obj.sclust;
                if (c == 0) {
                    r = create_chain(&fp->obj, 0, &c);
                    if (r != FR_OK) ABORT(r);
                    // The first cluster belongs to the entry, which f_sync writes because the file
                    // is marked modified.
                    fp->obj.sclust = c;
                }
            } else {
                r = next_or_alloc(&fp->obj, fp->clust, &c);
                if (r != FR_OK) ABORT(r);
            }
            if (c == 0) break;  // volume full
            fp->clust = c;
            fp->flag |= kFaModified;
        }
        LBA_t sect = clst2sect(fs, fp->clust) + cofs / kSS;
        UINT n;
        // Whole sectors go straight from the caller's memory. Zero fills have no source and use
        // the buffer sector by sector.
        if (fp->fptr % kSS == 0 && btw >= kSS && !zeros) {
            UINT want = btw / kSS;
            DWORD avail = fs->csize - cofs / kSS;
            DWORD run_start = fp->clust;
            DWORD c = fp->clust;
            while (avail < want) {
                DWORD nc;
                r = next_or_alloc(&fp->obj, c, &nc);
                if (r != FR_OK) ABORT(r);
                // The cluster found is already part of the chain, so the next round's
                // next_or_alloc returns it instead of allocating another.
                if (nc != c + 1) break;  // not contiguous (or full): next round
                c = nc;
                avail += fs->csize;
            }
            UINT cnt = want < avail ? want : (UINT)avail;
            // Copies in the cache or the windows are about to become stale.
            cache_forget(fs, sect, cnt);
            if (disk_write(fs->pdrv, src, sect, cnt) != RES_OK) ABORT(FR_DISK_ERR);
            // The buffered sector was overwritten on the card too. Taking the new data and
            // clearing the flag keeps an old copy from being flushed over it.
            if (fp->sect >= sect && fp->sect - sect < cnt) {
                memcpy(fp->buf, src + (fp->sect - sect) * kSS, kSS);
                fp->flag &= (BYTE)~kFaDirty;
            }
            DWORD last_rel = cofs / kSS + cnt - 1;
            fp->clust = run_start + last_rel / fs->csize;
            n = cnt * kSS;
        } else {
            // A partial write needs the rest of the sector, so it is loaded first; for new sectors
            // that means zeros.
            r = fil_load(fp, sect, fp->fptr - fp->fptr % kSS);
            if (r != FR_OK) ABORT(r);
            UINT o = (UINT)(fp->fptr % kSS);
            n = kSS - o;
            if (n > btw) n = btw;
            if (zeros) {
                memset(fp->buf + o, 0, n);
            } else {
                memcpy(fp->buf + o, src, n);
            }
            fp->flag |= kFaDirty;
        }
        if (src) src += n;
        fp->fptr += n;
        *bw += n;
        btw -= n;
        // Updated after each step, so an error later in the loop leaves size and valid length
        // matching what was taken in.
        if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
        if (fp->fptr > fp->vdl) fp->vdl = fp->fptr;
        fp->flag |= kFaModified;
    }
    return FR_OK;
}

}  // namespace
