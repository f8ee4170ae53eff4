// The card backend over the FAT/exFAT filesystem.
#include "storage_ext.h"

#include <fat/fat.h>
#include <fat/fat_disk.h>
#include <fatfs/fatfs.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_sdmmc.h>

#include <cctype>
#include <cstring>

// Translates the storage service's file, directory and volume operations into FatFs calls, and
// FatFs results into FS_Error. The service reaches them through a function table that
// storage_ext_init hangs on a StorageData, together with the FatFs work area and drive path of
// that volume. Opening allocates a FatFs object and attaches it to the File; later calls fetch it
// from there until close frees it. The card has to be initialised with storage_ext_init_bsp and
// the volume set up with storage_ext_init before storage_ext_mount, and the volume's status then
// follows mount, unmount and format.
#define TAG "StorageExt"

namespace {

// Both pointers are allocated in storage_ext_init and stay valid across unmount, so the same
// volume can be mounted again without new memory.
struct SDData {
    FATFS* fs;
    char* path;  // the drive path "0:/" or "1:/"
};

constexpr const char* kVolumeLabel = "Vornel SD";
constexpr uint32_t kBackupSectors = 0x80000;  // 256 MiB
// One 512-byte sector, the least FatFs accepts as a working buffer for f_mkfs and f_fdisk on such
// media; a larger one would only make formatting faster.
constexpr size_t kWorkBufferSize = 512;

// Valid only after storage_ext_init has set storage->data.
SDData* sd_data(void* ctx) { return static_cast<SDData*>(static_cast<StorageData*>(ctx)->data); }

StorageData* storage_data(void* ctx) { return static_cast<StorageData*>(ctx); }

// Keeps the raw FatFs code in internal_error_id beside the mapped one, because the mapping merges
// several causes into one FS_Error.
bool handle_result(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

// Each flag is tested on its own, so write access with FSOM_CREATE_ALWAYS becomes FA_WRITE |
// FA_CREATE_ALWAYS. If no open mode bit matches, the result means FA_OPEN_EXISTING, which is zero,
// and opening a missing file fails.
BYTE open_mode_bits(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BYTE mode = 0;
    if (access_mode & FSAM_READ) mode |= FA_READ;
    if (access_mode & FSAM_WRITE) mode |= FA_WRITE;
    if (open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if (open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if (open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if (open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return mode;
}

void fill_file_info(const FILINFO* entry, FileInfo* fileinfo) {
    if (!fileinfo) return;
    fileinfo->size = entry->fsize;
    fileinfo->flags = (entry->fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
}

// A kind other than file or directory becomes StorageEntryNone, while where and offset are copied
// regardless.
StorageEntry to_entry(const FENTRYID& id) {
    StorageEntry entry = {};
    entry.kind = id.kind == FENTRY_FILE  ? StorageEntryFile
                 : id.kind == FENTRY_DIR ? StorageEntryDir
                                         : StorageEntryNone;
    entry.where = id.where;
    entry.offset = id.offset;
    return entry;
}

void set_entry(File* file, const FENTRYID& id, StorageData* storage) {
    StorageEntry entry = to_entry(id);
    storage_set_storage_file_entry(file, &entry, storage);
}

bool storage_ext_file_open(void* ctx, File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    StorageData* storage = storage_data(ctx);
    FIL* fil = static_cast<FIL*>(malloc(sizeof(FIL)));
    // Attached before f_open runs, so after a failed open the object still hangs on the File and
    // is released by storage_ext_file_close.
    storage_set_storage_file_data(file, fil, storage);
    if (!handle_result(file, f_open(fil, path, open_mode_bits(access_mode, open_mode)))) {
        return false;
    }
    // The entry identity is recorded only once the open has succeeded, since it is read from the
    // opened object.
    FENTRYID id;
    f_fileid(fil, &id);
    set_entry(file, id, storage);
    return true;
}

bool storage_ext_file_close(void* ctx, File* file) {
    StorageData* storage = storage_data(ctx);
    FIL* fil = static_cast<FIL*>(storage_get_storage_file_data(file, storage));
    // f_close writes back cached data, so it can fail. The object is freed and detached even then,
    // which means a failed close cannot be repeated.
    bool result = handle_result(file, f_close(fil));
    free(fil);
    storage_set_storage_file_data(file, NULL, storage);
    return result;
}

FIL* file_object(void* ctx, File* file) {
    return static_cast<FIL*>(storage_get_storage_file_data(file, storage_data(ctx)));
}

// At the end of the file FatFs succeeds with a short count, so a result below bytes_to_read is an
// error only if error_id says so.
uint32_t storage_ext_file_read(void* ctx, File* file, void* buff, uint32_t bytes_to_read) {
    UINT done = 0;
    handle_result(file, f_read(file_object(ctx, file), buff, bytes_to_read, &done));
    return done;
}

// A full volume shows up as a short count with a successful result, so callers must compare the
// returned count with bytes_to_write as well as look at error_id.
uint32_t storage_ext_file_write(void* ctx, File* file, const void* buff, uint32_t bytes_to_write) {
    UINT done = 0;
    handle_result(file, f_write(file_object(ctx, file), buff, bytes_to_write, &done));
    return done;
}

bool storage_ext_file_seek(void* ctx, File* file, uint32_t offset, bool from_start) {
    FIL* fil = file_object(ctx, file);
    // The offset is unsigned, so a relative seek goes forward: position 100 with offset 20 gives
    // 120. Past the end, FatFs stops at the file size for a read-only file and extends a writable
    // one.
    FSIZE_t target = from_start ? (FSIZE_t)offset : f_tell(fil) + (FSIZE_t)offset;
    FRESULT result = f_lseek(fil, target);
    // The mapping uses the low byte of the result.
    return handle_result(file, (FRESULT)(result & 0xFF));
}

// Reads the position held in the open object without touching the card, hence the unconditional
// FSE_OK.
uint64_t storage_ext_file_tell(void* ctx, File* file) {
    file->error_id = FSE_OK;
    return f_tell(file_object(ctx, file));
}

// Cuts the file at the current position, so the caller seeks to the wanted length first.
bool storage_ext_file_truncate(void* ctx, File* file) {
    return handle_result(file, f_truncate(file_object(ctx, file)));
}

uint64_t storage_ext_file_size(void* ctx, File* file) {
    file->error_id = FSE_OK;
    return f_size(file_object(ctx, file));
}

// Writes out cached data and the directory entry while the file stays open, so what was written so
// far survives a later loss of the card.
bool storage_ext_file_sync(void* ctx, File* file) {
    return handle_result(file, f_sync(file_object(ctx, file)));
}

bool storage_ext_file_eof(void* ctx, File* file) {
    FIL* fil = file_object(ctx, file);
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    return f_tell(fil) == f_size(fil);
}

bool storage_ext_dir_open(void* ctx, File* file, const char* path) {
    StorageData* storage = storage_data(ctx);
    DIR* dir = static_cast<DIR*>(malloc(sizeof(DIR)));
    // As with files, a failed open leaves the object attached, and storage_ext_dir_close frees it.
    storage_set_storage_file_data(file, dir, storage);
    if (!handle_result(file, f_opendir(dir, path))) return false;
    FENTRYID id;
    f_dirid(dir, &id);
    set_entry(file, id, storage);
    return true;
}

bool storage_ext_dir_close(void* ctx, File* file) {
    StorageData* storage = storage_data(ctx);
    DIR* dir = static_cast<DIR*>(storage_get_storage_file_data(file, storage));
    bool result = handle_result(file, f_closedir(dir));
    free(dir);
    storage_set_storage_file_data(file, NULL, storage);
    return result;
}

bool storage_ext_dir_read(void* ctx, File* file, FileInfo* fileinfo, char* name,
                          uint16_t name_length) {
    DIR* dir = static_cast<DIR*>(storage_get_storage_file_data(file, storage_data(ctx)));
    // Cleared so that a failed read hands back an empty name, not stack contents.
    FILINFO entry = {};
    bool result = handle_result(file, f_readdir(dir, &entry));
    if (fileinfo) fill_file_info(&entry, fileinfo);
    // The length check also protects the subtraction below, which would turn a zero length into a
    // huge limit. Long names are cut to fit: with name_length 8, "readme.txt" is returned as
    // "readme." plus the terminator.
    if (name && name_length > 0) {
        size_t length = strlen(entry.fname);
        if (length > (size_t)(name_length - 1)) length = name_length - 1;
        memcpy(name, entry.fname, length);
        name[length] = '\0';
    }
    // FatFs signals the end of a directory by success with an empty name. It is turned into
    // FSE_NOT_EXIST here so that a caller's read loop ends; internal_error_id remains FR_OK, which
    // tells this apart from a real failure.
    if (result && entry.fname[0] == '\0') {
        file->error_id = FSE_NOT_EXIST;
        result = false;
    }
    return result;
}

bool storage_ext_dir_rewind(void* ctx, File* file) {
    DIR* dir = static_cast<DIR*>(storage_get_storage_file_data(file, storage_data(ctx)));
    // Passing NULL instead of an entry makes f_readdir rewind to the first entry.
    return handle_result(file, f_readdir(dir, NULL));
}

// The volume is chosen by the drive prefix in the path, not by ctx; the same holds for remove,
// mkdir and entry.
FS_Error storage_ext_common_stat(void* ctx, const char* path, FileInfo* fileinfo) {
    (void)ctx;
    FILINFO entry = {};
    FRESULT result = f_stat(path, &entry);
    if (fileinfo) fill_file_info(&entry, fileinfo);
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_common_remove(void* ctx, const char* path) {
    (void)ctx;
    // FatFs refuses to delete a directory that still has contents, which reaches the caller as
    // FSE_DENIED.
    return storage_ext_parse_error(f_unlink(path));
}

FS_Error storage_ext_common_mkdir(void* ctx, const char* path) {
    (void)ctx;
    return storage_ext_parse_error(f_mkdir(path));
}

FS_Error storage_ext_common_fs_info(void* ctx, const char* fs_path, uint64_t* total_space,
                                    uint64_t* free_space) {
    (void)fs_path;
    SDData* data = sd_data(ctx);
    DWORD free_clusters = 0;
    FATFS* fs = NULL;
    FRESULT result = f_getfree(data->path, &free_clusters, &fs);
    if (result == FR_OK) {
        // FatFs numbers clusters from 2, so n_fatent is the cluster count plus two. With n_fatent
        // 1002 and 8 sectors per cluster this gives 1000 * 8 * 512 = 4096000 bytes. Widening
        // before multiplying keeps volumes over 4 GiB from overflowing. Either output may be null,
        // and both are left untouched on failure.
        if (total_space) {
            *total_space = (uint64_t)(fs->n_fatent - 2) * fs->csize * 512;
        }
        if (free_space) *free_space = (uint64_t)free_clusters * fs->csize * 512;
    }
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_common_entry(void* ctx, const char* path, StorageEntry* entry) {
    (void)ctx;
    FENTRYID id;
    FRESULT result = f_entryid(path, &id);
    *entry = to_entry(id);
    return storage_ext_parse_error(result);
}

// Ignores case because FAT and exFAT names do. The paths are compared byte by byte with no
// clean-up of separators.
bool storage_ext_common_equivalent_path(const char* path1, const char* path2) {
    for (; *path1 && *path2; path1++, path2++) {
        if (tolower((unsigned char)*path1) != tolower((unsigned char)*path2)) return false;
    }
    // The loop stops at the shorter path, so both must end here: "/a" against "/ab" compares the
    // terminator with 'b' and yields false.
    return *path1 == *path2;
}

// Erases the volume, labels it and mounts it again. The status is moved forward before each step,
// so a failure leaves it showing how far the format got.
FS_Error storage_ext_format(void* ctx) {
    StorageData* storage = storage_data(ctx);
    SDData* data = sd_data(ctx);
    void* work = malloc(kWorkBufferSize);
    // FM_ANY lets FatFs pick the FAT type by volume size, and the zeros ask for its default
    // layout.
    MKFS_PARM options = {FM_ANY, 0, 0, 0, 0};
    FRESULT result = f_mkfs(data->path, &options, work, kWorkBufferSize);
    free(work);
    storage->status = StorageStatusNotAccessible;
    if (result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusNoFS;
    char label[16];
    // f_setlabel picks the volume by a drive prefix, so the digit from the path goes in front. The
    // result takes 12 bytes with its terminator.
    snprintf(label, sizeof(label), "%c:%s", data->path[0], kVolumeLabel);
    result = f_setlabel(label);
    if (result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusNotMounted;
    result = f_mount(data->fs, data->path, 1);
    if (result != FR_OK) return storage_ext_parse_error(result);
    storage->status = StorageStatusOK;
    return FSE_OK;
}

// Collects two independent halves: volume data from FatFs and identity data from the card. The
// returned error covers the volume half alone, so a card without a readable filesystem still
// reports its identity; anything not obtained stays zero.
FS_Error storage_ext_info(void* ctx, SDInfo* info) {
    SDData* data = sd_data(ctx);
    memset(info, 0, sizeof(SDInfo));
    FRESULT result = f_getlabel(data->path, info->label, NULL);
    if (result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = NULL;
        result = f_getfree(data->path, &free_clusters, &fs);
        if (result == FR_OK) {
            switch (fs->fs_type) {
                case FS_FAT12:
                    info->fs_type = FST_FAT12;
                    break;
                case FS_FAT16:
                    info->fs_type = FST_FAT16;
                    break;
                case FS_FAT32:
                    info->fs_type = FST_FAT32;
                    break;
                case FS_EXFAT:
                    info->fs_type = FST_EXFAT;
                    break;
                default:
                    info->fs_type = FST_UNKNOWN;
                    break;
            }
            uint64_t total_sectors = (uint64_t)(fs->n_fatent - 2) * fs->csize;
            uint64_t free_sectors = (uint64_t)free_clusters * fs->csize;
            // Two sectors make one KiB. Dividing first rounds down to a multiple of 512 KiB: 3000
            // sectors give 2 * 512 = 1024.
            info->kb_total = (uint32_t)(total_sectors / 1024 * 512);
            info->kb_free = (uint32_t)(free_sectors / 1024 * 512);
            // Counted in sectors, not bytes: a 32 KiB cluster is reported as 64.
            info->cluster_size = fs->csize;
            info->sector_size = 512;
        }
    }
    TokaHalSdInfo card;
    if (toka_hal_sdmmc_get_card_info(&card) == TokaHalSdErrorNone) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* storage_ext_prefix(void* ctx) { return sd_data(ctx)->path; }

// Shared by every volume set up here; the ctx passed to each call is the StorageData that tells
// them apart.
const FS_Api fs_api = {
    .file =
        {
            .open = storage_ext_file_open,
            .close = storage_ext_file_close,
            .read = storage_ext_file_read,
            .write = storage_ext_file_write,
            .seek = storage_ext_file_seek,
            .tell = storage_ext_file_tell,
            .truncate = storage_ext_file_truncate,
            .size = storage_ext_file_size,
            .sync = storage_ext_file_sync,
            .eof = storage_ext_file_eof,
        },
    .dir =
        {
            .open = storage_ext_dir_open,
            .close = storage_ext_dir_close,
            .read = storage_ext_dir_read,
            .rewind = storage_ext_dir_rewind,
        },
    .common =
        {
            .stat = storage_ext_common_stat,
            .remove = storage_ext_common_remove,
            .mkdir = storage_ext_common_mkdir,
            .fs_info = storage_ext_common_fs_info,
            .equivalent_path = storage_ext_common_equivalent_path,
            .entry = storage_ext_common_entry,
        },
    .storage = {
        .mount = [](void* ctx) { return storage_ext_mount(storage_data(ctx)); },
        .unmount = [](void* ctx) { return storage_ext_unmount(storage_data(ctx)); },
        .format = storage_ext_format,
        .info = storage_ext_info,
        .prefix = storage_ext_prefix,
    },
};

}  // namespace

// A missing file, a missing folder and a missing filesystem all become FSE_NOT_EXIST, so mounting
// a blank card reports that too. Codes without a case, such as disk errors, end up as
// FSE_INTERNAL.
FS_Error storage_ext_parse_error(int result) {
    switch (result) {
        case FR_OK:
            return FSE_OK;
        case FR_NOT_READY:
            return FSE_NOT_READY;
        case FR_NO_FILE:
        case FR_NO_PATH:
        case FR_NO_FILESYSTEM:
            return FSE_NOT_EXIST;
        case FR_INVALID_NAME:
            return FSE_INVALID_NAME;
        case FR_DENIED:
            return FSE_DENIED;
        case FR_EXIST:
            return FSE_EXIST;
        case FR_INVALID_OBJECT:
        case FR_INVALID_PARAMETER:
            return FSE_INVALID_PARAMETER;
        default:
            return FSE_INTERNAL;
    }
}

void storage_ext_init(StorageData* storage, uint8_t logical_unit_number) {
    SDData* data = static_cast<SDData*>(malloc(sizeof(SDData)));
    data->fs = static_cast<FATFS*>(malloc(sizeof(FATFS)));
    // Room for a drive path such as "0:/" and its terminator.
    data->path = static_cast<char*>(malloc(4));
    storage->data = data;
    storage->fs_api = &fs_api;
    fatfs_init(data->path, logical_unit_number);
}

FS_Error storage_ext_init_bsp(void) {
    return toka_hal_sdmmc_init_card() == TokaHalSdErrorNone ? FSE_OK : FSE_NOT_READY;
}

FS_Error storage_ext_mount(StorageData* storage) {
    SDData* data = sd_data(storage);
    // The final 1 forces the mount now, so a missing card or filesystem is reported here rather
    // than at the first file access. The status changes only on success.
    FS_Error error = storage_ext_parse_error(f_mount(data->fs, data->path, 1));
    if (error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error storage_ext_unmount(StorageData* storage) {
    SDData* data = sd_data(storage);
    // A null work area unregisters the volume from FatFs; data->fs itself is kept for the next
    // mount.
    FS_Error error = storage_ext_parse_error(f_mount(NULL, data->path, 0));
    // The volume is detached even when flushing it failed (a dead card):
    // the mount point must not stay "ok" over a volume that is gone.
    storage->status = StorageStatusNotReady;
    return error;
}

// Destroys the card's contents: splits it into a 256 MiB backup partition and one with the rest,
// then formats both as exFAT. It does not mount them.
FS_Error storage_ext_mk_partititons(void) {
    DWORD sector_count = 0;
    DRESULT ioctl_result = disk_ioctl(0, GET_SECTOR_COUNT, &sector_count);
    if (ioctl_result != RES_OK) {
        toka_log_print_format(TokaLogLevelError, TAG, "disk_ioctl failed: %d", ioctl_result);
        return FSE_INTERNAL;
    }
    // Rejected before anything is written. The unsigned subtraction below would otherwise give an
    // empty second partition or wrap around to a huge one.
    if (sector_count <= kBackupSectors) {
        toka_log_print_format(TokaLogLevelError, TAG, "f_fdisk failed: %d", FR_INVALID_PARAMETER);
        return storage_ext_parse_error(FR_INVALID_PARAMETER);
    }
    // Sizes are in sectors. An 8 GiB card has 0x1000000 of them, leaving 0x1000000 - 0x80000 =
    // 0xF80000, or 7.75 GiB, for the second partition.
    LBA_t partitions[4] = {kBackupSectors, sector_count - kBackupSectors, 0, 0};
    void* work = malloc(kWorkBufferSize);
    FRESULT result = f_fdisk(0, partitions, work);
    if (result != FR_OK) {
        toka_log_print_format(TokaLogLevelError, TAG, "f_fdisk failed: %d", result);
    } else {
        MKFS_PARM options = {FM_EXFAT, 0, 0, 0, 0};
        const char* drives[2] = {"0:/", "1:/"};
        // The first failure ends the loop and becomes the return value, leaving the new partition
        // table in place.
        for (const char* drive : drives) {
            result = f_mkfs(drive, &options, work, kWorkBufferSize);
            if (result != FR_OK) {
                toka_log_print_format(TokaLogLevelError, TAG, "f_mkfs \"%s\" failed: %d", drive,
                                      result);
                break;
            }
        }
    }
    free(work);
    return storage_ext_parse_error(result);
}
