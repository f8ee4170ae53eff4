/*
 * Checks the consistency of a FAT12/16/32 or exFAT volume read through a block device, and appends
 * its findings to a report. The boot sector picks one of two paths; each validates the geometry,
 * loads the FAT and walks the directory tree from the root. During the walk, files and directories
 * claim their clusters in one shared ownership map, which exposes loops, cross-links and wrong
 * lengths. Afterwards that map is compared with the FAT or the allocation bitmap to count lost
 * clusters, so this step has to follow the walk.
 */
#include "card_check.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace t36_card {

namespace {

// The little-endian loads are built from single bytes, so they work at unaligned offsets and on
// any host byte order; bytes 0x55 0xAA give 0xAA55.
uint16_t ld16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint64_t ld64(const uint8_t* p) { return (uint64_t)ld32(p) | ((uint64_t)ld32(p + 4) << 32); }

// Upper-case mapping the formatter writes into its up-case table; used to
// recompute exFAT name hashes when the volume's own table is not loaded.
uint16_t wupper_table(const std::vector<uint16_t>& table, uint16_t c) {
    // Characters past the end of the table map to themselves. load_upcase builds a full
    // 65536-entry table, so this matters only for a shorter one.
    return c < table.size() ? table[c] : c;
}

// Caps the recursion of both directory walks, and with it stack use. The root is depth 0, so a
// directory at depth 65 is the first to be refused.
constexpr int kMaxDepth = 64;

// Holds the state of one check. The ownership map and the counters are not reset, so each volume
// needs a fresh object and a single call to run().
class Checker {
  public:
    Checker(fat_host::BlockDevice* dev, uint64_t start, uint64_t sectors, CheckReport* rep)
        : dev_(dev), start_(start), sectors_(sectors), rep_(rep) {}

    void run() {
        std::vector<uint8_t> b(512);
        // problem() returns void, so returning its result records the message and stops the check
        // in one statement. Calls without the return let the check go on.
        if (!read(0, b.data(), 1)) return problem("cannot read the boot sector");
        // exFAT is recognised by its name at offset 3. Anything else goes to fat(), which judges
        // by the boot record fields and reports a volume they do not fit.
        if (memcmp(b.data() + 3, "EXFAT   ", 8) == 0) {
            exfat(b.data());
        } else {
            fat(b.data());
        }
    }

  private:
    void problem(const std::string& s) { rep_->problems.push_back(s); }
    // Sector numbers are relative to the start of the volume. A request that ends beyond the
    // volume's sector count returns false without asking the device.
    bool read(uint64_t rel, uint8_t* buf, uint32_t n) {
        if (rel + n > sectors_) return false;
        return dev_->read(start_ + rel, buf, n);
    }

    // ---------------------------------------------------------------- FAT
    uint32_t fat_entry(const std::vector<uint8_t>& f, uint32_t c) const {
        if (type_ == 12) {
            // FAT12 packs two entries into three bytes, so entry c starts at byte c * 1.5. Entry 2
            // is the low 12 bits of the word at byte 3, and entry 3 is the high 12 bits of the
            // word at byte 4.
            uint32_t bc = c + c / 2;
            uint32_t w = f[bc] | (f[bc + 1] << 8);
            return (c & 1) ? w >> 4 : w & 0xFFF;
        }
        if (type_ == 16) return ld16(&f[c * 2]);
        // The top four bits of a FAT32 entry are reserved and masked off, otherwise the
        // comparisons with free, bad and end marks could miss. exFAT entries use all 32 bits.
        return ld32(&f[c * 4]) & (type_ == 32 ? 0x0FFFFFFF : 0xFFFFFFFF);
    }
    // FAT12/16/32 accept a range of eight end marks, exFAT just one. FAT32 values must come from
    // fat_entry, already cut to 28 bits.
    bool is_eoc(uint32_t v) const {
        return type_ == 12   ? v >= 0xFF8
               : type_ == 16 ? v >= 0xFFF8
               : type_ == 32 ? v >= 0x0FFFFFF8
                             : v == 0xFFFFFFFF;
    }
    bool is_bad(uint32_t v) const {
        return type_ == 12   ? v == 0xFF7
               : type_ == 16 ? v == 0xFFF7
               : type_ == 32 ? v == 0x0FFFFFF7
                             : v == 0xFFFFFFF7;
    }

    // Follows a chain, claiming its clusters for `who`; returns the count.
    uint64_t claim_chain(uint32_t first, const std::string& who) {
        // Counts only the clusters claimed by this call. It stays 0 if the very first cluster is
        // out of range or already owned, which callers use to avoid a second, misleading message
        // about the length.
        uint64_t n = 0;
        uint32_t c = first;
        std::set<uint32_t> seen;
        while (true) {
            if (c < 2 || c >= nent_) {
                problem(who + ": chain points outside the volume (cluster " + std::to_string(c) +
                        ")");
                break;
            }
            // Has to come before the ownership test: a chain that returns to itself meets clusters
            // it has just claimed, and would otherwise be reported as shared with its own file.
            if (!seen.insert(c).second) {
                problem(who + ": chain loops at cluster " + std::to_string(c));
                break;
            }
            auto it = owner_.find(c);
            if (it != owner_.end()) {
                problem(who + ": cluster " + std::to_string(c) + " is also used by " + it->second);
                break;
            }
            // Claimed before the entry is examined, so a cluster whose entry is free or bad still
            // counts as owned by this file. Claims made before a failure are kept.
            owner_[c] = who;
            n++;
            uint32_t v = fat_entry(fat_, c);
            if (v == 0) {
                problem(who + ": chain runs into free cluster " + std::to_string(c));
                break;
            }
            if (is_bad(v)) {
                problem(who + ": chain contains a bad-cluster mark at " + std::to_string(c));
                break;
            }
            if (is_eoc(v)) break;
            c = v;
        }
        return n;
    }
    void claim_run(uint32_t first, uint64_t count, const std::string& who) {
        // Cluster numbers start at 2 and nent_ is one past the last, so with nent_ = 102 a run of
        // 3 may start at 99 but not at 100.
        if (first < 2 || first + count > nent_) {
            problem(who + ": contiguous run outside the volume");
            return;
        }
        for (uint64_t i = 0; i < count; i++) {
            uint32_t c = first + (uint32_t)i;
            auto it = owner_.find(c);
            if (it != owner_.end()) {
                problem(who + ": cluster " + std::to_string(c) + " is also used by " + it->second);
                return;
            }
            owner_[c] = who;
        }
    }

    // Reads a directory's bytes (by chain, or the fixed FAT12/16 root).
    bool dir_bytes(uint32_t first, bool fixed_root, std::vector<uint8_t>* out,
                   bool contiguous = false, uint64_t size = 0) {
        // Reading does not touch the ownership map; callers claim the clusters separately. A
        // broken chain ends the read quietly and still returns true, because claim_chain is what
        // reports it. False means a sector could not be read.
        out->clear();
        if (fixed_root) {
            out->resize(root_entries_ * 32);
            return read(root_sect_, out->data(), (uint32_t)(out->size() / 512));
        }
        std::vector<uint8_t> buf(csize_ * 512);
        uint32_t c = first;
        std::set<uint32_t> seen;
        // A contiguous directory is bounded by its size rounded up to whole clusters; with
        // 4096-byte clusters, 5000 bytes give 2. A chained one has no such bound and ends at its
        // end mark, a bad link or a repeated cluster.
        uint64_t left = contiguous ? (size + buf.size() - 1) / buf.size() : UINT64_MAX;
        while (left-- && c >= 2 && c < nent_ && seen.insert(c).second) {
            if (!read(data_sect_ + (uint64_t)(c - 2) * csize_, buf.data(), csize_)) return false;
            out->insert(out->end(), buf.begin(), buf.end());
            // Limits memory use to little more than 256 MiB when a damaged chain strings a large
            // part of the volume together.
            if (out->size() > (256u << 20)) break;
            if (contiguous) {
                c++;
            } else {
                uint32_t v = fat_entry(fat_, c);
                if (is_eoc(v) || v == 0 || is_bad(v)) break;
                c = v;
            }
        }
        return true;
    }

    void fat(const uint8_t* b) {
        if (ld16(b + 510) != 0xAA55) return problem("boot sector signature missing");
        uint32_t bps = ld16(b + 11);
        csize_ = b[13];
        uint32_t rsvd = ld16(b + 14), nfats = b[16];
        root_entries_ = ld16(b + 17);
        // The 16-bit sector counts are used when nonzero; zero means the 32-bit field holds the
        // value. The FAT size on the next line follows the same rule.
        uint64_t tot = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
        uint32_t fsz = ld16(b + 22) ? ld16(b + 22) : ld32(b + 36);
        if (bps != 512 || !csize_ || (csize_ & (csize_ - 1)) || !rsvd || !nfats || nfats > 2 ||
            !fsz || !tot)
            return problem("not a FAT or exFAT volume (bad boot record)");
        // Everything below is sized from these fields, so they must describe
        // a volume inside its partition before anything is allocated.
        if (tot > sectors_) return problem("volume is larger than its partition");
        // The layout is reserved sectors, FATs, fixed root, then data. With 1 reserved sector, two
        // FATs of 9 and 224 root entries, the root starts at sector 19 and the data at 19 + 14 =
        // 33.
        root_sect_ = rsvd + (uint64_t)fsz * nfats;
        data_sect_ = root_sect_ + root_entries_ * 32 / 512;
        if (data_sect_ >= tot) return problem("no data area (the FATs fill the volume)");
        uint64_t ncl = (tot - data_sect_) / csize_;
        // The cluster count alone decides the FAT width, as the format defines it; type strings in
        // the boot sector are not consulted. This must be settled before any call to fat_entry,
        // is_eoc or is_bad.
        type_ = ncl <= 4084 ? 12 : ncl <= 65524 ? 16 : 32;
        // Entries 0 and 1 belong to no cluster, so 2847 clusters need 2849 entries.
        nent_ = (uint32_t)(ncl + 2);
        rep_->notes.push_back("FAT" + std::to_string(type_) + ", " + std::to_string(ncl) +
                              " clusters of " + std::to_string(csize_ * 512) + " bytes");
        // Bytes taken by the entries, rounded up for FAT12: 2849 entries need (8547 + 1) / 2 =
        // 4274 bytes, or 9 sectors. The test below keeps later lookups within fat_.
        uint64_t need = type_ == 12 ? (nent_ * 3 + 1) / 2 : (uint64_t)nent_ * (type_ / 8);
        if (need > (uint64_t)fsz * 512) return problem("FAT is too small for the cluster count");
        // Only the sectors that hold entries of clusters are read and compared.
        const uint32_t fat_read = (uint32_t)((need + 511) / 512);
        fat_.resize((size_t)fat_read * 512);
        if (!read(rsvd, fat_.data(), fat_read)) return problem("cannot read the FAT");
        if (nfats == 2) {
            std::vector<uint8_t> f2(fat_.size());
            if (!read(rsvd + fsz, f2.data(), fat_read)) {
                return problem("cannot read the second FAT");
            }
            if (f2 != fat_) problem("the two FAT copies differ");
        }
        if ((fat_[0] & 0xFF) != b[21]) problem("FAT[0] does not carry the media byte");
        uint32_t root_clust = 0;
        if (type_ == 32) {
            root_clust = ld32(b + 44);
            if (root_entries_ != 0) problem("FAT32 volume with a fixed root directory");
            // The FAT32 root is an ordinary chain, so it is claimed first. A subdirectory that
            // points back at it is then caught as sharing a cluster. A fixed root lies outside the
            // data area and has nothing to claim.
            uint64_t n = claim_chain(root_clust, "/");
            (void)n;
        } else if (root_entries_ == 0) {
            return problem("FAT12/16 volume without root directory entries");
        }
        walk_fat_dir(root_clust, type_ != 32, "", 0, 0);
        // Lost clusters: allocated in the FAT but owned by nothing.
        uint64_t lost = 0, nfree = 0;
        // Needs the complete ownership map. Files below a directory that was reported and not
        // walked never claim their clusters, so these are counted as lost too.
        for (uint32_t c = 2; c < nent_; c++) {
            uint32_t v = fat_entry(fat_, c);
            if (v == 0) {
                nfree++;
            } else if (!is_bad(v) && !owner_.count(c)) {
                lost++;
            }
        }
        if (lost) problem(std::to_string(lost) + " lost cluster(s) (allocated, owned by no file)");
        if (type_ == 32) {
            uint32_t fsi = ld16(b + 48);
            std::vector<uint8_t> s(512);
            if (fsi && fsi < rsvd && read(fsi, s.data(), 1) && ld32(s.data()) == 0x41615252) {
                uint32_t fr = ld32(s.data() + 488);
                // 0xFFFFFFFF means that the free count is unknown, so it is not compared. A
                // missing or unreadable FSInfo sector is passed over without a message.
                if (fr != 0xFFFFFFFF && fr != nfree)
                    problem("FSInfo free count " + std::to_string(fr) + " differs from the FAT's " +
                            std::to_string(nfree));
            }
        }
        rep_->notes.push_back(std::to_string(files_) + " files, " + std::to_string(dirs_) +
                              " directories, " + std::to_string(nfree) + " free clusters");
    }

    static uint8_t sfn_sum(const uint8_t* p) {
        uint8_t s = 0;
        // Rotates the sum right by one bit and adds the next byte, modulo 256: a sum of 0x01
        // becomes 0x80 before the addition. Each long name entry stores this value for the 11-byte
        // short name it belongs to.
        for (int i = 0; i < 11; i++) s = (uint8_t)(((s & 1) << 7) + (s >> 1) + p[i]);
        return s;
    }

    void walk_fat_dir(uint32_t first, bool fixed_root, const std::string& path, uint32_t parent,
                      int depth) {
        if (depth > kMaxDepth) return problem(path + ": directories nested too deep (loop?)");
        std::vector<uint8_t> d;
        if (!dir_bytes(first, fixed_root, &d)) return problem(path + "/: cannot read directory");
        // Number of long name entries still due before the short entry. They are stored last part
        // first: orders 0x43, 0x02, 0x01 set it to 3 and count it down to 0, and the short entry
        // must come next.
        int lfn_left = 0;
        uint8_t lfn_sum = 0;
        std::set<std::string> names;
        for (size_t off = 0; off + 32 <= d.size(); off += 32) {
            const uint8_t* e = &d[off];
            if (e[0] == 0) break;
            if (e[0] == 0xE5) {
                if (lfn_left) problem(path + "/: long name not followed by its entry");
                lfn_left = 0;
                lfn_sum = 0;
                continue;
            }
            uint8_t a = e[11] & 0x3F;
            // Long name entries carry attribute 0x0F, which includes the volume label bit, so they
            // must be recognised before the label test further down.
            if (a == 0x0F) {
                if (e[0] & 0x40) {
                    if (lfn_left) problem(path + "/: long name interrupted");
                    lfn_left = e[0] & 0x3F;
                    lfn_sum = e[13];
                    // A long name has at most 255 characters at 13 per entry, which makes 20
                    // entries the limit.
                    if (lfn_left < 1 || lfn_left > 20) {
                        problem(path + "/: long name entry with bad order");
                        lfn_left = 0;
                        lfn_sum = 0;
                        continue;
                    }
                } else if (!lfn_left || (e[0] & 0x3F) != lfn_left || e[13] != lfn_sum) {
                    problem(path + "/: orphaned or misordered long name entry");
                    lfn_left = 0;
                    lfn_sum = 0;
                    continue;
                }
                lfn_left--;
                continue;
            }
            if (lfn_left) problem(path + "/: long name incomplete");
            if (!lfn_left && lfn_sum && off >= 32 && (d[off - 32 + 11] & 0x3F) == 0x0F &&
                sfn_sum(e) != lfn_sum)
                problem(path + "/: long name checksum mismatch");
            lfn_left = 0;
            lfn_sum = 0;
            if (a & 0x08) continue;  // volume label
            std::string sfn;
            for (int i = 0; i < 11; i++) {
                if (e[i] != ' ') {
                    if (i == 8) sfn += '.';
                    sfn += (char)e[i];
                }
            }
            for (int i = 0; i < 11; i++) {
                uint8_t ch = e[i];
                // A first byte of 0x05 is legal: it stands for a real 0xE5, which would otherwise
                // mark the entry as deleted.
                if ((ch < 0x20 && !(i == 0 && ch == 0x05)) || strchr("\"*+,/:;<=>?[\\]|", ch)) {
                    if (!(e[0] == '.' && (ch == '.' || ch == ' '))) {
                        problem(path + "/" + sfn + ": invalid character in short name");
                        break;
                    }
                }
            }
            // The high half of the cluster number exists only on FAT32; on FAT12/16 those bytes
            // are ignored.
            uint32_t clus = ld16(e + 26) | (type_ == 32 ? (uint32_t)ld16(e + 20) << 16 : 0);
            uint32_t size = ld32(e + 28);
            if (e[0] == '.') {
                if (fixed_root || depth == 0)
                    problem("/: dot entry in the root directory");
                else if (sfn == "." && clus != first)
                    problem(path + "/.: does not point at its own directory");
                else if (sfn == ".." && clus != parent)
                    problem(path + "/..: does not point at the parent directory");
                continue;
            }
            if (!names.insert(sfn).second) problem(path + "/" + sfn + ": duplicate short name");
            std::string who = path + "/" + sfn;
            if (a & 0x10) {
                dirs_++;
                if (clus == 0) {
                    problem(who + ": directory without clusters");
                    continue;
                }
                // Checked before claiming so that the message can say whose cluster it is. This
                // also stops a directory that points to one of its ancestors.
                if (owner_.count(clus)) {
                    problem(who + ": directory shares cluster " + std::to_string(clus) + " with " +
                            owner_[clus]);
                    continue;
                }
                const size_t problems_before = rep_->problems.size();
                claim_chain(clus, who);
                // A chain that runs into clusters owned elsewhere is reported
                // above and not walked (its contents belong to the owner).
                if (problems_before == rep_->problems.size()) {
                    // The parent passed for children of the root is 0, even on FAT32 where the
                    // root has a real cluster, because that is what their dot-dot entry must hold.
                    walk_fat_dir(clus, false, who, depth == 0 ? 0 : first, depth + 1);
                }
            } else {
                files_++;
                uint64_t bcs = csize_ * 512ull;
                if (clus == 0) {
                    if (size) problem(who + ": size " + std::to_string(size) + " without clusters");
                    continue;
                }
                uint64_t n = claim_chain(clus, who);
                // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters need 2. An empty
                // file that still owns a cluster needs 0 and is therefore reported.
                uint64_t need = (size + bcs - 1) / bcs;
                if (n && need != n)
                    problem(who + ": size " + std::to_string(size) + " needs " +
                            std::to_string(need) + " clusters, chain has " + std::to_string(n));
            }
        }
    }

    // -------------------------------------------------------------- exFAT
    void exfat(const uint8_t* b) {
        // A marker for the shared FAT helpers, not an entry width: it makes them fall through to
        // the unmasked 32-bit case.
        type_ = 64;
        // Boot region checksum and its backup.
        std::vector<uint8_t> region(24 * 512);
        if (!read(0, region.data(), 24)) return problem("cannot read the boot region");
        uint32_t sum = 0;
        for (int i = 0; i < 11 * 512; i++) {
            // These bytes hold the volume flags and the percentage in use. They change while the
            // volume is mounted, so the checksum leaves them out, and so does the comparison with
            // the backup below.
            if (i == 106 || i == 107 || i == 112) continue;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
        }
        // Sector 11 repeats the 32-bit checksum over its whole length, so all 128 copies are
        // compared and the first mismatch ends the loop.
        for (int i = 0; i < 512; i += 4) {
            if (ld32(&region[11 * 512 + i]) != sum) {
                problem("boot region checksum mismatch");
                break;
            }
        }
        for (int i = 0; i < 12 * 512; i++) {
            if (i == 106 || i == 107 || i == 112) continue;
            if (region[i] != region[12 * 512 + i]) {
                problem("backup boot region differs from the main one");
                break;
            }
        }
        uint64_t vlen = ld64(b + 72);
        uint32_t fat_ofs = ld32(b + 80), fat_len = ld32(b + 84), heap = ld32(b + 88);
        uint32_t ncl = ld32(b + 92), root = ld32(b + 96);
        // Accepts only 512-byte sectors (shift 9) and a single FAT. Byte 109 is the shift for
        // sectors per cluster, so 3 gives 8 sectors, or 4096 bytes.
        if (b[108] != 9 || b[109] > 16 || b[110] != 1) return problem("unsupported exFAT geometry");
        csize_ = 1u << b[109];
        // Everything below is sized from these fields, so they must describe
        // a volume inside its partition before anything is allocated.
        if (vlen > sectors_) return problem("volume is larger than its partition");
        // A sector holds 128 four-byte entries, and two entries are needed beyond the cluster
        // count. The 64-bit arithmetic keeps large fields from wrapping.
        if ((uint64_t)fat_len * 128 < (uint64_t)ncl + 2) return problem("FAT too small");
        if ((uint64_t)fat_ofs + fat_len > heap) return problem("FAT overlaps the cluster heap");
        if ((uint64_t)heap + (uint64_t)ncl * csize_ > vlen)
            return problem("cluster heap beyond volume");
        nent_ = ncl + 2;
        data_sect_ = heap;
        rep_->notes.push_back("exFAT, " + std::to_string(ncl) + " clusters of " +
                              std::to_string(csize_ * 512) + " bytes");
        // Only the sectors that hold entries of clusters are read.
        const uint32_t fat_read = (uint32_t)(((uint64_t)nent_ * 4 + 511) / 512);
        fat_.resize((size_t)fat_read * 512);
        if (!read(fat_ofs, fat_.data(), fat_read)) return problem("cannot read the FAT");
        claim_chain(root, "/");
        std::vector<uint8_t> d;
        if (!dir_bytes(root, false, &d)) return problem("cannot read the root directory");
        uint32_t bm_first = 0;
        uint64_t bm_len = 0;
        // A first pass over the root picks up the bitmap and the up-case table. It has to precede
        // walk_exfat_dir, which can check name hashes only once the table is loaded.
        for (size_t off = 0; off + 32 <= d.size() && d[off]; off += 32) {
            const uint8_t* e = &d[off];
            if (e[0] == 0x81) {
                bm_first = ld32(e + 20);
                bm_len = ld64(e + 24);
            } else if (e[0] == 0x82) {
                uint32_t up_first = ld32(e + 20);
                uint64_t up_len = ld64(e + 24);
                uint32_t want = ld32(e + 4);
                uint64_t ucl = (up_len + csize_ * 512 - 1) / (csize_ * 512);
                uint64_t n = claim_chain(up_first, "(up-case table)");
                if (n != ucl) problem("up-case table chain length differs from its size");
                std::vector<uint8_t> up;
                dir_bytes(up_first, false, &up);
                if (up.size() >= up_len) {
                    uint32_t s = 0;
                    for (uint64_t i = 0; i < up_len; i++)
                        s = ((s & 1) ? 0x80000000u : 0) + (s >> 1) + up[i];
                    if (s != want) problem("up-case table checksum mismatch");
                    load_upcase(up, up_len);
                }
            }
        }
        if (!bm_first) return problem("no allocation bitmap in the root directory");
        // The bitmap has one bit per cluster, so 100 clusters need 13 bytes. Together with the
        // size check after reading, this keeps the loop below inside bm.
        if (bm_len < (ncl + 7) / 8) return problem("allocation bitmap too short");
        uint64_t bcl = (bm_len + csize_ * 512 - 1) / (csize_ * 512);
        if (claim_chain(bm_first, "(allocation bitmap)") != bcl)
            problem("allocation bitmap chain length differs from its size");
        std::vector<uint8_t> bm;
        dir_bytes(bm_first, false, &bm);
        if (bm.size() < bm_len) return problem("cannot read the allocation bitmap");
        walk_exfat_dir(d, "", 0);
        uint64_t lost = 0, unmarked = 0, nfree = 0;
        for (uint32_t c = 2; c < nent_; c++) {
            // Bit 0 of byte 0 stands for cluster 2, so cluster 10 is bit 0 of byte 1.
            bool used = (bm[(c - 2) / 8] >> ((c - 2) % 8)) & 1;
            bool owned = owner_.count(c) != 0;
            if (!used) nfree++;
            if (used && !owned) lost++;
            if (!used && owned) unmarked++;
        }
        if (lost)
            problem(std::to_string(lost) +
                    " lost cluster(s) (marked in the bitmap, owned by no file)");
        if (unmarked)
            problem(std::to_string(unmarked) + " cluster(s) in use but free in the bitmap");
        rep_->notes.push_back(std::to_string(files_) + " files, " + std::to_string(dirs_) +
                              " directories, " + std::to_string(nfree) + " free clusters");
    }

    void load_upcase(const std::vector<uint8_t>& up, uint64_t len) {
        upcase_.assign(0x10000, 0);
        // Starts from the identity mapping, so characters that the stored table skips or does not
        // reach stay unchanged.
        for (uint32_t i = 0; i < 0x10000; i++) upcase_[i] = (uint16_t)i;
        uint32_t c = 0;
        for (uint64_t i = 0; i + 1 < len && c < 0x10000; i += 2) {
            uint16_t w = ld16(&up[i]);
            // 0xFFFF followed by a count skips that many unchanged characters. The words FFFF 0061
            // 0041 leave the first 0x61 entries alone and then map 0x61 to 0x41.
            if (w == 0xFFFF && i + 3 < len) {
                c += ld16(&up[i + 2]);
                i += 2;
            } else {
                upcase_[c++] = w;
            }
        }
    }

    void walk_exfat_dir(const std::vector<uint8_t>& d, const std::string& path, int depth) {
        if (depth > kMaxDepth) return problem(path + ": directories nested too deep (loop?)");
        size_t n = d.size() / 32;
        for (size_t i = 0; i < n; i++) {
            const uint8_t* e = &d[i * 32];
            if (e[0] == 0) break;
            // Only 0x85 starts a file entry set. Bitmap, up-case table, label and deleted entries
            // are passed over one at a time.
            if (e[0] != 0x85) continue;
            uint32_t sec = e[1];
            // A set has one stream entry and 1 to 17 name entries of 15 characters, enough for
            // 255, hence 2 to 18. The last test makes sure that the whole set lies inside d before
            // it is read.
            if (sec < 2 || sec > 18 || i + sec >= n) {
                problem(path + "/: file entry with bad secondary count");
                continue;
            }
            uint16_t s = 0;
            for (uint32_t k = 0; k < (sec + 1) * 32; k++) {
                // Bytes 2 and 3 store the checksum itself and are left out of the sum.
                if (k == 2 || k == 3) continue;
                s = (uint16_t)(((s & 1) ? 0x8000 : 0) + (s >> 1) + e[k]);
            }
            const uint8_t* st = e + 32;
            std::u16string name;
            uint32_t nlen = st[3];
            // The name is built before the set is validated so that messages can show it. The
            // second condition therefore stops at the last entry of the set, whatever length nlen
            // claims.
            for (uint32_t k = 0; k < nlen && 2 + k / 15 <= sec; k++)
                name += (char16_t)ld16(e + 64 + (k / 15) * 32 + 2 + (k % 15) * 2);
            std::string who = path + "/" + utf8(name);
            if (s != ld16(e + 2)) {
                problem(who + ": entry set checksum mismatch");
                i += sec;
                continue;
            }
            // A name of 20 characters takes (20 + 14) / 15 = 2 entries, so with the stream entry
            // the set needs at least 3 secondaries.
            if (st[0] != 0xC0 || nlen == 0 || (nlen + 14) / 15 > sec - 1) {
                problem(who + ": bad stream or name entries");
                i += sec;
                continue;
            }
            for (uint32_t k = 0; k < (nlen + 14) / 15; k++) {
                if (e[64 + k * 32] != 0xC1) problem(who + ": missing name entry");
            }
            if (!upcase_.empty()) {
                // The hash covers the upper-cased name, low byte then high byte of each character,
                // with the same rotate-and-add as the set checksum. It is skipped when no up-case
                // table was loaded.
                uint16_t h = 0;
                for (char16_t ch : name) {
                    uint16_t u = wupper_table(upcase_, (uint16_t)ch);
                    h = (uint16_t)(((h & 1) ? 0x8000 : 0) + (h >> 1) + (u & 0xFF));
                    h = (uint16_t)(((h & 1) ? 0x8000 : 0) + (h >> 1) + (u >> 8));
                }
                if (h != ld16(st + 4)) problem(who + ": name hash mismatch");
            }
            uint16_t attr = ld16(e + 4);
            // With this flag the clusters are consecutive and the FAT is not consulted, so the run
            // is claimed by length instead of by following links.
            bool contig = st[1] & 2;
            uint32_t first = ld32(st + 20);
            uint64_t vdl = ld64(st + 8), size = ld64(st + 24);
            uint64_t bcs = csize_ * 512ull;
            if (vdl > size) problem(who + ": valid data length beyond the size");
            uint64_t need = (size + bcs - 1) / bcs;
            const size_t problems_before = rep_->problems.size();
            if (first == 0) {
                if (size) problem(who + ": size without clusters");
            } else if (contig) {
                claim_run(first, need, who);
            } else {
                uint64_t got = claim_chain(first, who);
                if (got && got != need)
                    problem(who + ": size needs " + std::to_string(need) + " clusters, chain has " +
                            std::to_string(got));
            }
            if (attr & 0x10) {
                dirs_++;
                std::vector<uint8_t> sub;
                // A directory whose clusters were owned already (by an
                // ancestor, or by another entry) was found wrong above; its
                // contents were or will be walked where they belong, so a
                // loop or a shared folder ends here.
                if (problems_before != rep_->problems.size()) {
                    // not walked
                } else if (first && !dir_bytes(first, false, &sub, contig, size)) {
                    problem(who + ": cannot read directory");
                } else if (first) {
                    walk_exfat_dir(sub, who, depth + 1);
                }
            } else {
                files_++;
            }
            // Steps over the secondary entries; the loop's own increment then moves on to the
            // entry after the set.
            i += sec;
        }
    }

    static std::string utf8(const std::u16string& s) {
        std::string o;
        for (size_t i = 0; i < s.size(); i++) {
            uint32_t c = s[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
                // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600, which takes four bytes in UTF-8.
                c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
            }
            if (c < 0x80) {
                o += (char)c;
            } else if (c < 0x800) {
                o += (char)(0xC0 | (c >> 6));
                o += (char)(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                o += (char)(0xE0 | (c >> 12));
                o += (char)(0x80 | ((c >> 6) & 0x3F));
                o += (char)(0x80 | (c & 0x3F));
            } else {
                o += (char)(0xF0 | (c >> 18));
                o += (char)(0x80 | ((c >> 12) & 0x3F));
                o += (char)(0x80 | ((c >> 6) & 0x3F));
                o += (char)(0x80 | (c & 0x3F));
            }
        }
        return o;
    }

    // The device and the report are borrowed, not owned, and must outlive the checker.
    fat_host::BlockDevice* dev_;
    uint64_t start_, sectors_;
    CheckReport* rep_;
    int type_ = 0;
    // csize_ is in sectors per cluster. nent_ is the cluster count plus 2, the exclusive upper
    // limit for cluster numbers.
    uint32_t csize_ = 1, nent_ = 0, root_entries_ = 0;
    uint64_t root_sect_ = 0, data_sect_ = 0;
    std::vector<uint8_t> fat_;
    // Maps each claimed cluster to the path, or a bracketed label, that claimed it first; later
    // claimants are reported against that name.
    std::map<uint32_t, std::string> owner_;
    std::vector<uint16_t> upcase_;
    uint64_t files_ = 0, dirs_ = 0;
};

}  // namespace

// Takes the volume's first sector on the device and its length in sectors. The result is found
// only in the report, which is appended to and not cleared, so reusing one report mixes the
// findings of several volumes.
void check_volume(fat_host::BlockDevice* dev, uint64_t start, uint64_t sectors,
                  CheckReport* report) {
    Checker c(dev, start, sectors, report);
    c.run();
}

}  // namespace t36_card
