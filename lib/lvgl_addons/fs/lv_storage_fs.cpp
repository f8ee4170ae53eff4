/*
 * Connects LVGL's file and directory calls to the storage service. lv_storage_driver_init fills in
 * a driver with the static callbacks and registers it, after which LVGL calls them for paths on
 * its drive letter. The storage handle travels in user_data and is needed only for opening; later
 * calls work on the File object that the open call returned. That object is allocated on open and
 * freed on close, so LVGL holds it in between. Init must run before the first such path is used.
 */
#include "lv_storage_fs.h"

#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/record.h>

lv_fs_drv_t lv_storage_fs_driver;

static Storage* driver_storage(lv_fs_drv_t* drv) { return static_cast<Storage*>(drv->user_data); }

static void* fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(driver_storage(drv));
    // Each mode other than plain reading, write-only included, opens the file for both reading and
    // writing.
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        // After a null result LVGL has no handle to close, so the File must be freed here.
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

static lv_fs_res_t fs_close(lv_fs_drv_t* drv, void* file_p) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    bool ok = storage_file_close(file);
    // Freed even if closing failed, so file_p must not be used again whatever the result.
    storage_file_free(file);
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

// The result is the same for each read; how much arrived is told by *br alone.
static lv_fs_res_t fs_read(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    (void)drv;
    *br = (uint32_t)storage_file_read(static_cast<File*>(file_p), buf, btr);
    return LV_FS_RES_OK;
}

static lv_fs_res_t fs_write(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw,
                            uint32_t* bw) {
    (void)drv;
    *bw = (uint32_t)storage_file_write(static_cast<File*>(file_p), buf, btw);
    return LV_FS_RES_OK;
}

static lv_fs_res_t fs_tell(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    (void)drv;
    *pos_p = (uint32_t)storage_file_tell(static_cast<File*>(file_p));
    return LV_FS_RES_OK;
}

static lv_fs_res_t fs_seek(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    // The storage seek is given an offset from the start, so a relative request is converted
    // first: at position 100, LV_FS_SEEK_CUR with 20 becomes 120.
    uint64_t target;
    switch (whence) {
        case LV_FS_SEEK_SET:
            target = pos;
            break;
        case LV_FS_SEEK_CUR:
            target = storage_file_tell(file) + pos;
            break;
        case LV_FS_SEEK_END: {
            uint64_t size = storage_file_size(file);
            target = pos > size ? 0 : size - pos;
            break;
        }
        default:
            target = 0;
            break;
    }
    bool ok = storage_file_seek(file, (uint32_t)target, true);
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

// Directories use the same File type as files and follow the same ownership: freed here on
// failure, otherwise in fs_dir_close.
static void* fs_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(driver_storage(drv));
    if (!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

static lv_fs_res_t fs_dir_read(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len) {
    (void)drv;
    // The null argument asks for no file details; only the name is fetched, into LVGL's buffer.
    bool ok = storage_dir_read(static_cast<File*>(rddir_p), nullptr, fn, (uint16_t)fn_len);
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

static lv_fs_res_t fs_dir_close(lv_fs_drv_t* drv, void* rddir_p) {
    (void)drv;
    File* dir = static_cast<File*>(rddir_p);
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

void lv_storage_driver_init(void) {
    lv_fs_drv_t* drv = &lv_storage_fs_driver;
    // Must come first, as it resets the structure and would wipe out the fields set below.
    lv_fs_drv_init(drv);
    drv->letter = 'C';
    drv->cache_size = 5120;
    drv->open_cb = fs_open;
    drv->close_cb = fs_close;
    drv->read_cb = fs_read;
    drv->write_cb = fs_write;
    drv->seek_cb = fs_seek;
    drv->tell_cb = fs_tell;
    drv->dir_open_cb = fs_dir_open;
    drv->dir_read_cb = fs_dir_read;
    drv->dir_close_cb = fs_dir_close;
    // The handle is in place before registration, so no callback can find user_data empty.
    drv->user_data = toka_record_open(RECORD_STORAGE);
    // LVGL keeps this pointer, so the driver has to be a global and not a local variable.
    lv_fs_drv_register(drv);
}
