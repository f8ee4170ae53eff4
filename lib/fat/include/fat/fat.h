// FAT12/16/32 and exFAT filesystem for the SD card.
//
// Two logical drives sit on physical drive 0: logical 0 is partition 1
// ("0:/..."), logical 1 is partition 2 ("1:/..."). A drive whose sector 0 holds
// a volume boot record instead of a partition table is served whole as
// logical drive 0. Names are UTF-8 in and out, up to 255 characters per
// component, compared case-insensitively. Sizes and positions are 64-bit,
// sectors are 512 bytes, and every file carries one fixed timestamp.
//
// All state lives in the FATFS, FIL and DIR objects and in the work buffers
// passed to f_mkfs/f_fdisk; nothing is allocated. The code below calls only the
// disk functions of fat_disk.h. Not reentrant: one thread uses it at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t QWORD;
typedef char TCHAR;
typedef uint64_t FSIZE_t;
typedef uint32_t LBA_t;

#define FAT_VOLUMES 2
#define FAT_SECTOR_SIZE 512
#define FAT_CACHE_SECTORS 6
// Directory read-ahead: windows of consecutive directory sectors, each
// fetched in one transfer.
#define FAT_DIRWIN_COUNT 6
#define FAT_DIRWIN_SECTORS 8
#define FAT_MAX_LFN 255
// exFAT entry set of a 255-character name: file + stream + 17 name entries.
#define FAT_MAX_SET_ENTRIES 19

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER
} FRESULT;

// Open modes (bits combine).
#define FA_READ 0x01
#define FA_WRITE 0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW 0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS 0x10
#define FA_OPEN_APPEND 0x30

// Attributes.
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

// Volume types.
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

// f_mkfs formats (bits combine; FM_SFD formats the whole drive without a
// partition table, drive 0 only).
#define FM_FAT 0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY 0x07
#define FM_SFD 0x08

typedef struct {
    LBA_t sector;
    BYTE valid;
    BYTE dirty;
    BYTE fresh;  // new contents of a cluster being allocated (written first)
    BYTE pad;
    DWORD stamp;
    BYTE buf[FAT_SECTOR_SIZE];
} FatCacheSlot;

// Up to FAT_DIRWIN_SECTORS consecutive sectors from `sector` on.
typedef struct {
    LBA_t sector;
    DWORD count;  // 0 = empty
    DWORD stamp;
} FatDirWindow;

// One mounted volume.
typedef struct FATFS {
    BYTE fs_type;   // 0 = not mounted, else FS_FAT12..FS_EXFAT
    BYTE pdrv;      // physical drive
    BYTE ldrv;      // logical drive
    BYTE n_fats;    // number of FAT copies
    BYTE fsi_flag;  // bit 0: FSInfo needs writing
    BYTE pad0;
    WORD id;         // mount identity, checked by FIL/DIR objects
    WORD n_rootdir;  // FAT12/16 root directory entries
    WORD pad1;
    DWORD csize;       // sectors per cluster
    DWORD n_fatent;    // clusters + 2
    DWORD fsize;       // sectors per FAT
    DWORD last_clst;   // allocation hint
    DWORD free_clst;   // free clusters, 0xFFFFFFFF = unknown
    DWORD dirbase;     // FAT12/16: root directory sector; FAT32/exFAT: root cluster
    LBA_t volbase;     // first sector of the volume
    LBA_t volsize;     // sectors of the volume
    LBA_t fatbase;     // first FAT sector
    LBA_t database;    // first sector of cluster 2
    LBA_t fsi_sector;  // FAT32 FSInfo sector (0 = none)
    LBA_t bitbase;     // exFAT allocation bitmap's first sector
    DWORD cache_clock;
    FatCacheSlot cache[FAT_CACHE_SECTORS];
    // Read-only copies of directory sectors as they are on the disk (a cache
    // slot of the same sector, when there is one, is newer and wins).
    FatDirWindow dirwin[FAT_DIRWIN_COUNT];
    BYTE dirwin_buf[FAT_DIRWIN_COUNT][FAT_DIRWIN_SECTORS * FAT_SECTOR_SIZE];
    WORD lfnbuf[FAT_MAX_LFN + 1];           // name being looked up or made
    BYTE dirbuf[FAT_MAX_SET_ENTRIES * 32];  // exFAT entry set being worked on
} FATFS;

// Identity of an open object (file or directory).
typedef struct {
    FATFS* fs;
    WORD id;
    BYTE attr;
    BYTE stat;     // exFAT: bit 1 = clusters are contiguous (no FAT chain)
    DWORD sclust;  // first cluster (0 = none, or FAT12/16 root)
    FSIZE_t objsize;
    // exFAT: where the object's entry set lives, to rewrite it.
    DWORD c_scl;   // containing directory's first cluster
    DWORD c_size;  // containing directory's size in bytes, or 0 when unknown
    BYTE c_stat;   // containing directory's stat
    BYTE pad[3];
    DWORD c_ofs;  // byte offset of the entry set in the containing directory
} FFOBJID;

typedef struct {
    FFOBJID obj;
    BYTE flag;  // open mode and state bits
    BYTE err;   // sticky error
    WORD pad;
    FSIZE_t fptr;    // current position
    FSIZE_t vdl;     // exFAT valid data length
    DWORD clust;     // cluster holding the byte before fptr
    LBA_t sect;      // sector held in buf (0 = none)
    LBA_t dir_sect;  // FAT: sector of the short entry
    UINT dir_ofs;    // FAT: byte offset of the short entry in it
    BYTE buf[FAT_SECTOR_SIZE];
} FIL;

typedef struct {
    FFOBJID obj;
    DWORD dptr;     // byte offset of the current entry
    DWORD clust;    // cluster of the current entry
    LBA_t sect;     // sector of the current entry (0 = end)
    DWORD blk_ofs;  // offset of the first entry of the current name (0xFFFFFFFF = none)
    // Set by a search that did not find the name: no run of free entries long
    // enough for it starts before this offset (0 when unknown).
    DWORD alloc_ofs;
    BYTE fn[12];  // short name being worked on, and its flags
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[13 * 3 + 1];  // short name (UTF-8)
    TCHAR fname[FAT_MAX_LFN * 3 + 1];
} FILINFO;

typedef struct {
    BYTE fmt;       // FM_*
    BYTE n_fat;     // FAT copies (0 = 2 for FAT, 1 for exFAT)
    UINT align;     // unused, for call compatibility
    UINT n_root;    // FAT12/16 root entries (0 = 512)
    DWORD au_size;  // cluster size in bytes (0 = default)
} MKFS_PARM;

// Identity of a file or directory on its volume, as the volume resolves a
// path: two paths name the same object exactly when their identities are
// equal, whatever their spelling (case, "\\", trailing dots and spaces, short
// names). Files are told apart by where their directory entry is, directories
// by their first cluster. Kind 0 names nothing.
#define FENTRY_NONE 0
#define FENTRY_FILE 1
#define FENTRY_DIR 2
typedef struct {
    BYTE kind;
    DWORD where;   // FAT: sector of the short entry; exFAT: first cluster of the
                   // containing directory; directories: their first cluster
    DWORD offset;  // FAT: byte offset of the short entry in that sector;
                   // exFAT: byte offset of the entry set in the directory
} FENTRYID;

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);
// The smallest volume (in sectors) f_mkfs can format with these options; 0
// when the options are invalid or nothing fits.
LBA_t f_mkfs_min_sectors(const MKFS_PARM* opt);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
// The identity of the existing object `path` names (the root included).
FRESULT f_entryid(const TCHAR* path, FENTRYID* id);
// The identity of an open file or directory.
void f_fileid(const FIL* fp, FENTRYID* id);
void f_dirid(const DIR* dp, FENTRYID* id);

#define f_tell(fp) ((fp)->fptr)
#define f_size(fp) ((fp)->obj.objsize)
#define f_eof(fp) ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp) ((fp)->err)
#define f_rewind(fp) f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)

#ifdef __cplusplus
}
#endif
