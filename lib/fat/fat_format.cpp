// f_mkfs (FAT12/16/32 and exFAT) and f_fdisk (MBR). Everything goes through
// the caller's work buffer; the volume's new metadata is written first and
// its boot record last, so an interrupted format leaves no half volume.
#include "fat_internal.h"

using namespace fat;

namespace {

// f_fdisk puts the first partition here and rounds the start of each later one up to a multiple of
// it.
constexpr LBA_t kPartAlign = 2048;  // 1 MiB

// Folds every disk_write failure into FR_DISK_ERR, so the format code can pass on an FRESULT
// without looking at driver codes.
FRESULT wr(BYTE pdrv, const BYTE* buf, LBA_t sect, UINT n) {
    return disk_write(pdrv, buf, sect, n) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Writes `count` zero sectors from the (zeroed) work buffer.
FRESULT zero_fill(BYTE pdrv, BYTE* work, UINT wsect, LBA_t sect, LBA_t count) {
    // Clears the whole buffer, not just the part the count needs, so whatever the caller had built
    // in `work` is gone afterwards. Sectors prepared there must be written before this call or
    // rebuilt after it. A count of 0 writes nothing.
    memset(work, 0, (size_t)wsect * kSS);
    while (count) {
        // Writes at most one buffer at a time: with wsect 8 and count 20 the passes write 8, 8 and
        // 4 sectors.
        UINT n = count < wsect ? (UINT)count : wsect;
        FRESULT r = wr(pdrv, work, sect, n);
        if (r != FR_OK) return r;
        sect += n;
        count -= n;
    }
    return FR_OK;
}

// Depends only on the volume's position and size, so the main and backup boot sectors get the same
// serial, and formatting the same volume again with the same file system family yields it again.
DWORD fixed_serial(LBA_t b_vol, LBA_t sz_vol) { return 0x54360000u ^ (b_vol * 7u) ^ sz_vol; }

// The exFAT up-case table, compressed: runs of identity mappings as
// 0xFFFF + length. Calls put(value) for each 16-bit word.
template <typename F>
void upcase_emit(F&& put) {
    // 32 bits wide, because the loop ends at 0x10000, a value a WORD counter could never reach.
    DWORD c = 0;
    while (c < 0x10000) {
        if (wupper((WORD)c) == c) {
            // Extends the run while characters map to themselves. The 0xFFFF cap keeps the length
            // within the single word that stores it.
            DWORD n = 1;
            while (c + n < 0x10000 && wupper((WORD)(c + n)) == c + n && n < 0xFFFF) n++;
            // A compressed run costs two words, so it pays off only from three characters on; runs
            // of one or two are written out literally.
            if (n >= 3) {
                put(0xFFFF);
                put((WORD)n);
            } else {
                for (DWORD i = 0; i < n; i++) put((WORD)(c + i));
            }
            c += n;
        } else {
            put(wupper((WORD)c));
            c++;
        }
    }
}

// Streams bytes into sectors through the work buffer.
struct SectorWriter {
    // `res` is sticky: after a failed write, byte() and flush() do nothing, so callers can emit a
    // whole stream and check once at the end. `sect` is the next sector to write, which lets
    // callers work out how many sectors the stream took.
    BYTE pdrv;
    BYTE* buf;
    LBA_t sect;
    UINT fill;
    FRESULT res;
    void byte(BYTE b) {
        if (res != FR_OK) return;
        buf[fill++] = b;
        if (fill == kSS) flush();
    }
    // Pads a partial sector with zeros and writes it. Full sectors come through here from byte();
    // callers must call it once more at the end, or the tail stays in the buffer. With nothing
    // pending it writes no extra sector.
    void flush() {
        if (res != FR_OK || fill == 0) return;
        memset(buf + fill, 0, kSS - fill);
        res = wr(pdrv, buf, sect++, 1);
        fill = 0;
    }
};

// Sectors of a FAT of `entries` entries of `bits` bits (12, 16 or 32).
DWORD fat_sectors(QWORD entries, UINT bits) {
    // FAT12 packs two entries into three bytes and rounds an odd half byte up: 341 entries take
    // (1023 + 1) / 2 = 512 bytes, exactly one sector, while 342 take 513 bytes and need two.
    QWORD bytes = bits == 12 ? (entries * 3 + 1) / 2 : entries * (bits / 8);
    return (DWORD)((bytes + kSS - 1) / kSS);
}

// The smallest FAT size (from `fsize` sectors up) that covers the clusters
// left beside it: `clusters(f)` gives the cluster count with a FAT of f
// sectors (or -1 when nothing is left), `sectors(n)` the FAT sectors n
// clusters need (their entries plus the two reserved ones). A larger FAT
// leaves fewer clusters, so the search only climbs. False when no FAT fits.
template <typename Clusters, typename Sectors>
bool fit_fat(DWORD fsize, Clusters&& clusters, Sectors&& sectors, DWORD* fsize_out,
             DWORD* ncl_out) {
    if (fsize == 0) fsize = 1;
    for (;;) {
        // A negative count means the FAT and fixed areas already use up the volume. A larger FAT
        // only makes that worse, so the search gives up here.
        int64_t ncl = clusters(fsize);
        if (ncl < 0) return false;
        DWORD need = sectors((DWORD)ncl);
        if (need <= fsize) break;
        // Growing by at least one sector each round guarantees that the loop ends.
        fsize = need > fsize + 1 ? need : fsize + 1;
    }
    // The climb may overshoot: give back sectors while the FAT still covers.
    while (fsize > 1) {
        // Stops at the first smaller size that no longer covers its clusters, so the result is a
        // FAT that fits and cannot lose one more sector.
        int64_t ncl = clusters(fsize - 1);
        if (ncl < 0 || sectors((DWORD)ncl) > fsize - 1) break;
        fsize--;
    }
    *fsize_out = fsize;
    *ncl_out = (DWORD)clusters(fsize);
    return true;
}

// All in sectors except `ncl`, which counts clusters; `heap_ofs` is relative to the start of the
// volume.
struct ExfatGeom {
    DWORD csize, sz_fat, heap_ofs, ncl;
};

// Sectors 0 to 23 hold the two 12-sector boot regions; 24 to 31 are zeroed padding before the FAT.
constexpr DWORD kExfatFatOfs = 32;

// Default clusters are 4 KiB up to 256 MiB, 32 KiB up to 32 GiB and 128 KiB above. Example with
// 4096 sectors: csize is 8, a one-sector FAT puts the heap at 40 and leaves 507 clusters, whose
// 509 entries need 4 sectors. With 4 sectors the heap still starts at 40, so the layout settles
// there.
bool exfat_layout(LBA_t sz_vol, DWORD au, ExfatGeom* g) {
    g->csize = au ? au : sz_vol <= 0x80000 ? 8 : sz_vol <= 0x4000000 ? 64 : 256;
    if (sz_vol < 0x1000) return false;
    const DWORD csize = g->csize;
    auto heap_ofs = [&](DWORD sz_fat) {
        // Rounds the end of the FAT up to a multiple of the cluster size, so the heap starts on a
        // cluster boundary counted from the volume start.
        return (QWORD)(kExfatFatOfs + sz_fat + csize - 1) / csize * csize;
    };
    auto clusters = [&](DWORD sz_fat) -> int64_t {
        QWORD heap = heap_ofs(sz_fat);
        if (heap >= sz_vol) return -1;
        QWORD ncl = (sz_vol - heap) / csize;
        return ncl > 0xFFFFFFF5u ? 0xFFFFFFF5u : (int64_t)ncl;
    };
    if (!fit_fat(
            1, clusters, [](DWORD ncl) { return fat_sectors((QWORD)ncl + 2, 32); }, &g->sz_fat,
            &g->ncl)) {
        return false;
    }
    g->heap_ofs = (DWORD)heap_ofs(g->sz_fat);
    return g->ncl >= 16 && g->ncl <= 0x7FFFFFFD;
}

// Places bitmap, up-case table and root directory back to back from cluster 2, then writes FAT,
// bitmap, table, root and boot regions in that order. `work` is shared by the SectorWriter,
// zero_fill and the sectors built by hand, so each step must have written its data before the next
// one starts.
FRESULT mkfs_exfat(BYTE pdrv, LBA_t b_vol, LBA_t sz_vol, const ExfatGeom& geom, BYTE* work,
                   UINT wsect) {
    const DWORD csize = geom.csize, sz_fat = geom.sz_fat, heap_ofs = geom.heap_ofs, ncl = geom.ncl;
    const DWORD fat_ofs = kExfatFatOfs;
    DWORD bcs = csize * kSS;
    DWORD bm_bytes = (ncl + 7) / 8;
    DWORD bm_cl = (bm_bytes + bcs - 1) / bcs;
    DWORD up_words = 0;
    uint32_t up_sum = 0;
    // Dry run of the table: its size fixes the cluster numbers of everything after it, and its
    // checksum goes into the root directory. The second upcase_emit below must produce the same
    // words.
    upcase_emit([&](WORD w) {
        up_words++;
        up_sum = sum32(up_sum, (BYTE)w);
        up_sum = sum32(up_sum, (BYTE)(w >> 8));
    });
    DWORD up_bytes = up_words * 2;
    DWORD up_cl = (up_bytes + bcs - 1) / bcs;
    DWORD bm_first = 2, up_first = bm_first + bm_cl, root_cl = up_first + up_cl;
    DWORD n_used = bm_cl + up_cl + 1;
    // Demands at least one free cluster beyond the system files. This is checked before the first
    // write, so the disk is still unchanged on refusal.
    if (n_used >= ncl) return FR_MKFS_ABORTED;
    auto clst_sect = [&](DWORD c) { return b_vol + heap_ofs + (c - 2) * csize; };
    FRESULT r;

    // FAT: media entries, then the chains of the bitmap, up-case table and root.
    SectorWriter w{pdrv, work, b_vol + fat_ofs, 0, FR_OK};
    // Each system file occupies consecutive clusters, so an entry points to the next cluster and
    // the last one holds the end mark 0xFFFFFFFF. The loop stops after the root's entry; zero_fill
    // clears the rest of the FAT as free.
    for (DWORD c = 0; c < sz_fat * (kSS / 4); c++) {
        DWORD v = 0;
        if (c == 0)
            v = 0xFFFFFFF8;
        else if (c == 1)
            v = 0xFFFFFFFF;
        else if (c >= bm_first && c < up_first)
            v = c + 1 == up_first ? 0xFFFFFFFF : c + 1;
        else if (c >= up_first && c < root_cl)
            v = c + 1 == root_cl ? 0xFFFFFFFF : c + 1;
        else if (c == root_cl)
            v = 0xFFFFFFFF;
        else if (c > root_cl)
            break;
        for (int k = 0; k < 4; k++) w.byte((BYTE)(v >> (8 * k)));
    }
    // Must come before zero_fill, which would wipe the unwritten tail in the shared buffer and
    // start at the wrong sector.
    w.flush();
    if (w.res != FR_OK) return w.res;
    LBA_t fat_done = w.sect - (b_vol + fat_ofs);
    r = zero_fill(pdrv, work, wsect, w.sect, sz_fat - fat_done);
    if (r != FR_OK) return r;
    // Gap between the FAT and the heap.
    r = zero_fill(pdrv, work, wsect, b_vol + fat_ofs + sz_fat, heap_ofs - fat_ofs - sz_fat);
    if (r != FR_OK) return r;

    // Allocation bitmap.
    w = SectorWriter{pdrv, work, clst_sect(bm_first), 0, FR_OK};
    {
        DWORD full = n_used / 8;
        for (DWORD i = 0; i < full; i++) w.byte(0xFF);
        // Bit 0 stands for cluster 2, so the used clusters are the lowest bits. With n_used 11,
        // one full 0xFF byte is followed by (1 << 3) - 1 = 0x07.
        if (n_used % 8) w.byte((BYTE)((1u << (n_used % 8)) - 1));
        w.flush();
        if (w.res != FR_OK) return w.res;
        LBA_t done = w.sect - clst_sect(bm_first);
        // Clears the rest of the bitmap's last cluster too, so no stale bits remain beyond the
        // used ones.
        r = zero_fill(pdrv, work, wsect, w.sect, bm_cl * csize - done);
        if (r != FR_OK) return r;
    }

    // Up-case table.
    w = SectorWriter{pdrv, work, clst_sect(up_first), 0, FR_OK};
    upcase_emit([&](WORD v) {
        w.byte((BYTE)v);
        w.byte((BYTE)(v >> 8));
    });
    w.flush();
    if (w.res != FR_OK) return w.res;
    {
        LBA_t done = w.sect - clst_sect(up_first);
        r = zero_fill(pdrv, work, wsect, w.sect, up_cl * csize - done);
        if (r != FR_OK) return r;
    }

    // Root directory: label (empty), bitmap and up-case entries.
    r = zero_fill(pdrv, work, wsect, clst_sect(root_cl) + 1, csize - 1);
    if (r != FR_OK) return r;
    memset(work, 0, kSS);
    // 0x83 is a label entry with the in-use bit clear, meaning the volume has no label.
    work[0] = 0x83;
    work[32] = 0x81;
    // Both system entries keep the first cluster at byte 20 and the length in bytes at 24; the
    // up-case entry also carries its table's checksum at byte 4.
    st32(work + 32 + 20, bm_first);
    st64(work + 32 + 24, bm_bytes);
    work[64] = 0x82;
    st32(work + 64 + 4, up_sum);
    st32(work + 64 + 20, up_first);
    st64(work + 64 + 24, up_bytes);
    r = wr(pdrv, work, clst_sect(root_cl), 1);
    if (r != FR_OK) return r;

    // Boot regions (main at 0, backup at 12), checksum sector last of each.
    r = zero_fill(pdrv, work, wsect, b_vol + 24, fat_ofs - 24);
    if (r != FR_OK) return r;
    auto build_boot = [&](BYTE* b) {
        memset(b, 0, kSS);
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        memcpy(b + 3, "EXFAT   ", 8);
        st64(b + 64, b_vol);
        st64(b + 72, sz_vol);
        st32(b + 80, fat_ofs);
        st32(b + 84, sz_fat);
        st32(b + 88, heap_ofs);
        st32(b + 92, ncl);
        st32(b + 96, root_cl);
        st32(b + 100, fixed_serial(b_vol, sz_vol));
        st16(b + 104, 0x0100);
        b[108] = 9;
        // The boot sector stores the cluster size as a power of two: 8 sectors give a shift of 3.
        BYTE shift = 0;
        while ((1u << shift) < csize) shift++;
        b[109] = shift;
        b[110] = 1;
        b[111] = 0x80;
        memset(b + 120, 0xF4, 390);
        st16(b + 510, 0xAA55);
    };
    for (int region = 0; region < 2; region++) {
        LBA_t base = b_vol + region * 12;
        uint32_t sum = 0;
        // Sums sectors 0 to 10 in order, since the checksum depends on byte order. Sector 0 is
        // summed now but written only after the other eleven sectors of its region.
        for (UINT s = 0; s < 11; s++) {
            if (s == 0) {
                build_boot(work);
            } else {
                memset(work, 0, kSS);
                // Sectors 1 to 8 are the extended boot sectors and need their own signature; 9 and
                // 10 stay zero.
                if (s <= 8) st32(work + 508, 0xAA550000);
            }
            for (UINT i = 0; i < kSS; i++) {
                // Skips the volume flags (106, 107) and the percent-in-use byte (112), which a
                // mounted volume may change without the checksum being redone.
                if (s == 0 && (i == 106 || i == 107 || i == 112)) continue;
                sum = sum32(sum, work[i]);
            }
            if (s != 0) {
                r = wr(pdrv, work, base + s, 1);
                if (r != FR_OK) return r;
            }
        }
        // The checksum sector repeats the 32-bit sum over its full length. This overwrites `work`,
        // so the boot sector has to be built a second time.
        for (UINT i = 0; i < kSS; i += 4) st32(work + i, sum);
        r = wr(pdrv, work, base + 11, 1);
        if (r != FR_OK) return r;
        build_boot(work);
        r = wr(pdrv, work, base, 1);
        if (r != FR_OK) return r;
    }
    return FR_OK;
}

// `fsize` is the size of one FAT in sectors, and `nroot` is 0 on FAT32, whose root directory is an
// ordinary cluster chain.
struct FatGeom {
    BYTE type;
    DWORD csize, rsvd, fsize, nroot, ncl;
};

// Lays out a FAT volume with `csize` sectors per cluster; false if the
// cluster count does not suit `want` (FS_FAT32, or FS_FAT16 for FAT12/16).
// The FAT always covers every cluster the layout leaves, plus the two
// reserved entries, so the type readers derive from the count is the one
// the FAT is sized for.
bool fat_layout(LBA_t sz_vol, DWORD csize, BYTE want, BYTE nfat, DWORD nroot, FatGeom* g) {
    g->csize = csize;
    if (want == FS_FAT32) {
        g->nroot = 0;
        // Reserved area: 32 sectors, padded so the data area starts on a
        // cluster boundary.
        auto rsvd_for = [&](DWORD fsize) {
            QWORD data = 32 + (QWORD)fsize * nfat;
            // With csize 8, two FATs and fsize 1001, 32 + 2002 = 2034 leaves remainder 2, so 6
            // sectors are added: 38 + 2002 = 2040 is a multiple of 8. The outer modulo avoids
            // adding a whole cluster when nothing is needed.
            return (DWORD)(32 + (csize - data % csize) % csize);
        };
        auto clusters = [&](DWORD fsize) -> int64_t {
            QWORD used = (QWORD)rsvd_for(fsize) + (QWORD)fsize * nfat;
            if (used >= sz_vol) return -1;
            return (int64_t)((sz_vol - used) / csize);
        };
        DWORD fsize, ncl;
        if (!fit_fat(
                1, clusters, [](DWORD n) { return fat_sectors((QWORD)n + 2, 32); }, &fsize, &ncl)) {
            return false;
        }
        // Readers tell the FAT type from the cluster count alone, so a FAT32 volume below 65525
        // clusters would be taken for FAT16.
        if (ncl < 65525 || ncl > 0x0FFFFFF5) return false;
        g->type = FS_FAT32;
        g->rsvd = rsvd_for(fsize);
        g->fsize = fsize;
        g->ncl = ncl;
        return true;
    }
    // Exact because parse_options admits only multiples of 16 entries, which fill whole 512-byte
    // sectors.
    DWORD rootsec = nroot * 32 / kSS;
    g->nroot = nroot;
    g->rsvd = 1;
    auto clusters = [&](DWORD fsize) -> int64_t {
        QWORD used = 1 + (QWORD)fsize * nfat + rootsec;
        if (used >= sz_vol) return -1;
        return (int64_t)((sz_vol - used) / csize);
    };
    // FAT12 entries up to 4084 clusters, FAT16 entries above.
    auto sectors = [](DWORD n) { return fat_sectors((QWORD)n + 2, n <= 4084 ? 12 : 16); };
    DWORD fsize, ncl;
    // Example with 8192 sectors, csize 4, two FATs and 512 root entries: one FAT sector leaves
    // 2039 clusters, which need 6; with 6 the count is 2036, still needing 6, so the volume
    // becomes FAT12.
    if (!fit_fat(1, clusters, sectors, &fsize, &ncl)) return false;
    if (ncl < 1 || ncl > 65524) return false;
    g->type = ncl <= 4084 ? FS_FAT12 : FS_FAT16;
    g->fsize = fsize;
    g->ncl = ncl;
    return true;
}

// Writes in dependency order: reserved sectors, FATs, root directory, FSInfo and backup boot
// sector on FAT32, and finally the main boot sector, the one a mount starts from.
FRESULT mkfs_fat(BYTE pdrv, LBA_t b_vol, LBA_t sz_vol, const FatGeom& g, BYTE nfat, BYTE* work,
                 UINT wsect) {
    FRESULT r;
    DWORD rootsec = g.nroot * 32 / kSS;
    LBA_t fat0 = b_vol + g.rsvd;
    LBA_t data = fat0 + g.fsize * nfat + rootsec;
    // Reserved area and both FATs, then the root directory.
    r = zero_fill(pdrv, work, wsect, b_vol + 1, g.rsvd - 1);
    if (r != FR_OK) return r;
    for (BYTE i = 0; i < nfat; i++) {
        LBA_t f = fat0 + i * g.fsize;
        r = zero_fill(pdrv, work, wsect, f + 1, g.fsize - 1);
        if (r != FR_OK) return r;
        memset(work, 0, kSS);
        if (g.type == FS_FAT32) {
            // Entries 0 and 1 are reserved; the third marks cluster 2, the root directory, as a
            // one-cluster chain.
            st32(work, 0x0FFFFFF8);
            st32(work + 4, 0x0FFFFFFF);
            st32(work + 8, 0x0FFFFFFF);
        } else if (g.type == FS_FAT16) {
            st32(work, 0xFFFFFFF8);
        } else {
            // Packed as 12-bit entries this is 0xFF8 and 0xFFF; the zero byte on top belongs to
            // entry 2, which stays free.
            st32(work, 0x00FFFFF8);
        }
        r = wr(pdrv, work, f, 1);
        if (r != FR_OK) return r;
    }
    // On FAT32 the root is the first data cluster; on FAT12/16 it is a fixed area just before the
    // data.
    r = zero_fill(pdrv, work, wsect, g.type == FS_FAT32 ? data : data - rootsec,
                  g.type == FS_FAT32 ? g.csize : rootsec);
    if (r != FR_OK) return r;

    // Boot sector (and on FAT32 FSInfo and the backup copies).
    auto build_bpb = [&](BYTE* b) {
        memset(b, 0, kSS);
        b[0] = 0xEB;
        b[1] = g.type == FS_FAT32 ? 0x58 : 0x3C;
        b[2] = 0x90;
        memcpy(b + 3, "T36CARD ", 8);
        st16(b + 11, kSS);
        b[13] = (BYTE)g.csize;
        st16(b + 14, (WORD)g.rsvd);
        b[16] = nfat;
        st16(b + 17, (WORD)g.nroot);
        // The 16-bit sector count is used only when the size fits and the type is not FAT32;
        // otherwise it stays 0 and the 32-bit field counts.
        if (g.type != FS_FAT32 && sz_vol < 0x10000) {
            st16(b + 19, (WORD)sz_vol);
        } else {
            st32(b + 32, sz_vol);
        }
        b[21] = 0xF8;
        // 63 sectors and 255 heads, the same geometry chs() uses for the partition table.
        st16(b + 24, 63);
        st16(b + 26, 255);
        st32(b + 28, b_vol);
        BYTE* ext;
        if (g.type == FS_FAT32) {
            st32(b + 36, g.fsize);
            st32(b + 44, 2);
            st16(b + 48, 1);
            st16(b + 50, 6);
            // The same extended fields sit at byte 64 on FAT32 and byte 36 on FAT12/16, so `ext`
            // lets one block of code fill both.
            ext = b + 64;
            memcpy(b + 82, "FAT32   ", 8);
        } else {
            st16(b + 22, (WORD)g.fsize);
            ext = b + 36;
            memcpy(b + 54, g.type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
        }
        ext[0] = 0x80;
        ext[2] = 0x29;
        st32(ext + 3, fixed_serial(b_vol, sz_vol));
        memcpy(ext + 7, "NO NAME    ", 11);
        st16(b + 510, 0xAA55);
    };
    if (g.type == FS_FAT32) {
        const LBA_t fsi_at[2] = {b_vol + 1, b_vol + 7};
        for (LBA_t at : fsi_at) {
            memset(work, 0, kSS);
            st32(work, 0x41615252);
            st32(work + 484, 0x61417272);
            // The root directory takes one cluster, so ncl - 1 are free and the search for a free
            // one can begin at cluster 3.
            st32(work + 488, g.ncl - 1);
            st32(work + 492, 3);
            st32(work + 508, 0xAA550000);
            r = wr(pdrv, work, at, 1);
            if (r != FR_OK) return r;
        }
        build_bpb(work);
        r = wr(pdrv, work, b_vol + 6, 1);
        if (r != FR_OK) return r;
    }
    build_bpb(work);
    return wr(pdrv, work, b_vol, 1);
}

struct Options {
    BYTE fmt;  // FM_* bits, FM_SFD included
    DWORD au;  // sectors per cluster, 0 = default
    BYTE nfat;
    DWORD nroot;
};

// Fills in defaults for a null `opt` or zero fields: any type, 2 FATs, 512 root entries. The
// cluster size arrives in bytes, must be a power of two of at least one sector and at most 32 MiB,
// and is kept in sectors.
FRESULT parse_options(const MKFS_PARM* opt, Options* o) {
    o->fmt = opt ? opt->fmt : (BYTE)FM_ANY;
    if (!(o->fmt & FM_ANY)) return FR_INVALID_PARAMETER;
    DWORD au = opt ? opt->au_size : 0;
    if (au && (au % kSS || (au & (au - 1)) || au > 0x2000000)) return FR_INVALID_PARAMETER;
    o->au = au / kSS;
    o->nfat = (opt && opt->n_fat) ? opt->n_fat : 2;
    if (o->nfat > 2) return FR_INVALID_PARAMETER;
    o->nroot = (opt && opt->n_root) ? opt->n_root : 512;
    if (o->nroot % 16 || o->nroot > 0x8000) return FR_INVALID_PARAMETER;
    return FR_OK;
}

// Only the geometry that matches `type` is meaningful; the other may hold remains of an attempt
// that did not fit.
struct Plan {
    BYTE type;  // FS_FAT12 .. FS_EXFAT
    FatGeom fat;
    ExfatGeom exfat;
};

// Picks the type and lays the volume out: exFAT for very large volumes or
// when it is the only choice; FAT32 above 128 MiB (or when FAT12/16 is not
// allowed); FAT12/16 otherwise; falling back to whatever fits. False when
// no allowed type fits in `sz_vol` sectors.
bool plan_volume(LBA_t sz_vol, BYTE fmt, DWORD au, BYTE nfat, DWORD nroot, Plan* p) {
    fmt &= FM_ANY;
    *p = {};
    if ((fmt & FM_EXFAT) && (fmt == FM_EXFAT || sz_vol >= 0x4000000)) {
        if (exfat_layout(sz_vol, au, &p->exfat)) {
            p->type = FS_EXFAT;
            return true;
        }
        if (fmt == FM_EXFAT) return false;
    }
    if ((fmt & FM_FAT32) && (!(fmt & FM_FAT) || sz_vol >= 0x40000)) {
        DWORD cs = au                  ? au
                   : sz_vol < 532480   ? 2
                   : sz_vol < 16777216 ? 8
                   : sz_vol < 33554432 ? 16
                                       : 64;
        // Halving the cluster size doubles the cluster count until it reaches the FAT32 minimum:
        // 100000 sectors give under 50000 clusters at 2 sectors each, but about 98400 at 1. A size
        // set by the caller is tried once and never altered.
        for (; cs >= 1; cs /= 2) {
            if (fat_layout(sz_vol, cs, FS_FAT32, nfat, 0, &p->fat)) {
                p->type = FS_FAT32;
                return true;
            }
            if (au) break;
        }
    }
    if (fmt & FM_FAT) {
        DWORD cs = au ? au : sz_vol < 8192 ? 1 : 4;
        // Goes the other way, since FAT16 has an upper limit: 500000 sectors give too many
        // clusters at 4 sectors each, but about 62400 at 8.
        for (; cs <= 128; cs *= 2) {
            if (fat_layout(sz_vol, cs, FS_FAT16, nfat, nroot, &p->fat)) {
                p->type = p->fat.type;
                return true;
            }
            if (au) break;
        }
    }
    // Last resort for volumes under the 32 GiB threshold that no allowed FAT type could hold.
    if ((fmt & FM_EXFAT) && exfat_layout(sz_vol, au, &p->exfat)) {
        p->type = FS_EXFAT;
        return true;
    }
    return false;
}

// Packs a sector number into the three CHS bytes of a partition entry. Sector 2048 becomes
// cylinder 0, head 32, sector 33. Cylinders past 1023 do not fit in 10 bits and get the fixed
// maximum FE FF FF.
void chs(BYTE* p, LBA_t lba) {
    DWORD cyl = lba / (255 * 63);
    if (cyl > 1023) {
        p[0] = 0xFE;
        p[1] = 0xFF;
        p[2] = 0xFF;
        return;
    }
    DWORD head = (lba / 63) % 255, sec = lba % 63 + 1;
    p[0] = (BYTE)head;
    // Bits 8 and 9 of the cylinder share this byte with the 6-bit sector number.
    p[1] = (BYTE)(sec | ((cyl >> 2) & 0xC0));
    p[2] = (BYTE)cyl;
}

}  // namespace

namespace fat {

// `part` counts from 1. Without a readable, signed MBR, or when the entry is empty or already has
// this type, nothing is written. `work` is overwritten with sector 0.
void set_partition_type(uint8_t pdrv, int part, uint8_t type, uint8_t* work) {
    if (disk_read(pdrv, work, 0, 1) != RES_OK || ld16(work + 510) != 0xAA55) return;
    BYTE* e = work + 446 + 16 * (part - 1);
    if (e[4] == 0 || e[4] == type) return;
    e[4] = type;
    disk_write(pdrv, work, 0, 1);
}

}  // namespace fat

extern "C" {

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    int vol = get_ldnumber(&path);
    if (vol < 0) return FR_INVALID_DRIVE;
    if (!work || len < kSS) return FR_NOT_ENOUGH_CORE;
    Options o;
    FRESULT ro = parse_options(opt, &o);
    if (ro != FR_OK) return ro;
    BYTE fmt = o.fmt;
    BYTE pdrv = 0;
    BYTE* wb = (BYTE*)work;
    UINT wsect = len / kSS;
    // Done before the disk is touched, so that a mounted volume does not go on using state from
    // before the format.
    invalidate_drive(pdrv, vol);

    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t disk_sectors;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &disk_sectors) != RES_OK || !disk_sectors)
        return FR_DISK_ERR;
    LBA_t b_vol, sz_vol;
    bool partitioned = false;
    if (fmt & FM_SFD) {
        if (vol != 0) return FR_MKFS_ABORTED;
        b_vol = 0;
        sz_vol = disk_sectors;
    } else {
        bool whole;
        FRESULT r = locate_partition(pdrv, kVolPart[vol], wb, &b_vol, &sz_vol, &whole);
        if (r != FR_OK) return r;
        if (whole) sz_vol = disk_sectors;
        partitioned = !whole;
        // The first test also keeps the subtraction in the second from wrapping below zero.
        if (b_vol >= disk_sectors || sz_vol > disk_sectors - b_vol) return FR_MKFS_ABORTED;
    }
    fmt &= FM_ANY;

    Plan plan;
    // The layout is settled before either mkfs function runs, so a size that suits no allowed type
    // is refused before they write anything.
    if (!plan_volume(sz_vol, fmt, o.au, o.nfat, o.nroot, &plan)) return FR_MKFS_ABORTED;
    const BYTE type = plan.type;
    const FatGeom& g = plan.fat;
    const BYTE nfat = o.nfat;

    FRESULT r;
    BYTE ptype;
    if (type == FS_EXFAT) {
        r = mkfs_exfat(pdrv, b_vol, sz_vol, plan.exfat, wb, wsect);
        ptype = 0x07;
    } else {
        r = mkfs_fat(pdrv, b_vol, sz_vol, g, nfat, wb, wsect);
        ptype = type == FS_FAT32   ? 0x0C
                : type == FS_FAT16 ? (sz_vol < 0x10000 ? 0x04 : 0x06)
                                   : 0x01;
    }
    if (r != FR_OK) return r;
    // The partition entry is changed only after the format succeeded, so a failed one leaves the
    // old type in place.
    if (partitioned) set_partition_type(pdrv, kVolPart[vol], ptype, wb);
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

// Searches with the same plan_volume that f_mkfs uses, so both apply the same layout rules.
// Returns 0 for invalid options or when no 32-bit size fits.
LBA_t f_mkfs_min_sectors(const MKFS_PARM* opt) {
    Options o;
    if (parse_options(opt, &o) != FR_OK) return 0;
    Plan plan;
    auto fits = [&](QWORD sectors) {
        return plan_volume((LBA_t)sectors, o.fmt, o.au, o.nfat, o.nroot, &plan);
    };
    // The first power of two that fits, then the smallest size below it.
    QWORD hi = 1;
    while (hi <= 0xFFFFFFFFull && !fits(hi)) hi *= 2;
    // 2^32 itself is not a valid 32-bit count, so the largest one is tried instead.
    if (hi > 0xFFFFFFFFull) {
        if (!fits(0xFFFFFFFFull)) return 0;
        hi = 0xFFFFFFFFull;
    }
    QWORD lo = hi / 2;  // does not fit (or is 0)
    // Keeps `hi` fitting and `lo` not fitting. With FAT12/16 allowed and default options, 64 is
    // the first power that fits and the search narrows to 36: 1 reserved sector, 2 FAT sectors, 32
    // root sectors and 1 cluster.
    while (hi - lo > 1) {
        QWORD mid = lo + (hi - lo) / 2;
        if (fits(mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return (LBA_t)hi;
}

// `ptbl` lists partition sizes in sectors, ending at the first 0 or after four. The new MBR is
// built in `work`, which must hold one sector, and written in one go, replacing any old boot code
// and entries.
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work) {
    if (!work || !ptbl) return FR_INVALID_PARAMETER;
    BYTE* buf = (BYTE*)work;
    DSTATUS st = disk_initialize(pdrv);
    if (st & STA_NOINIT) return FR_NOT_READY;
    if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
    LBA_t count;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &count) != RES_OK || !count) return FR_DISK_ERR;
    memset(buf, 0, kSS);
    LBA_t start = kPartAlign;
    int made = 0;
    for (int i = 0; i < 4 && ptbl[i]; i++) {
        if (start >= count) break;
        LBA_t sz = ptbl[i];
        // An oversized request is cut to what is left, so a huge value means the rest of the disk.
        if (sz > count - start) sz = count - start;
        BYTE* e = buf + 446 + 16 * i;
        e[0] = 0;
        chs(e + 1, start);
        // Provisional type; f_mkfs corrects it through set_partition_type once the file system is
        // known.
        e[4] = 0x07;
        chs(e + 5, start + sz - 1);
        st32(e + 8, start);
        st32(e + 12, sz);
        made++;
        LBA_t next = start + sz;
        // A 3000-sector partition at 2048 ends at 5048, so the next one starts at 6144. Rounding
        // up near the 32-bit limit can wrap, which the test below catches.
        if (next % kPartAlign) next += kPartAlign - next % kPartAlign;
        if (next < start) break;
        start = next;
    }
    if (!made) return FR_MKFS_ABORTED;
    st16(buf + 510, 0xAA55);
    invalidate_drive(pdrv, -1);
    if (disk_write(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK) return FR_DISK_ERR;
    return FR_OK;
}

}  // extern "C"
