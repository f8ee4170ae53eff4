// File access through registered drivers, chosen by drive letter, with an
// optional read cache per open file.
#include <cstring>

#include "lv_internal.h"

// Routes file and directory calls to the driver registered for a drive letter. Opening stores the
// driver and its handle in the caller's object, and later calls go through these until closing
// clears them. A driver with a cache size also gets a cache per open file; the position kept there
// then counts, not the driver's own, so cached reads and writes seek first. Drivers have to be
// registered before a path on their letter is opened.
static lv_fs_drv_t* g_drivers = nullptr;

// Zeroed callbacks count as not provided, so a driver sets just the ones it supports after this
// call.
void lv_fs_drv_init(lv_fs_drv_t* drv) { memset(drv, 0, sizeof(*drv)); }

// Links the caller's object itself, which must therefore stay alive and be registered once; adding
// it again while it is the head would make the list point to itself. A later driver hides an
// earlier one with the same letter.
void lv_fs_drv_register(lv_fs_drv_t* drv) {
    drv->next = g_drivers;
    g_drivers = drv;
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for (lv_fs_drv_t* d = g_drivers; d; d = d->next)
        if (d->letter == letter) return d;
    return nullptr;
}

bool lv_fs_is_ready(char letter) {
    lv_fs_drv_t* d = lv_fs_get_drv(letter);
    if (d == nullptr) return false;
    // A driver without ready_cb counts as ready.
    return d->ready_cb ? d->ready_cb(d) : true;
}

// "X:rest" names drive X (an upper-case letter); anything else is a path on
// the default drive and is passed on unchanged.
static char split_path(const char* path, const char** rest) {
    if (path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *rest = path + 2;
        return path[0];
    }
    *rest = path;
    return LV_FS_DEFAULT_DRIVER_LETTER;
}

// The object is cleared first and gets its driver after open_cb has succeeded. After a failure drv
// is therefore null, and read, write, seek, tell and close answer LV_FS_RES_INV_PARAM.
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    memset(file_p, 0, sizeof(*file_p));
    if (path == nullptr) return LV_FS_RES_INV_PARAM;
    const char* real;
    char letter = split_path(path, &real);
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if (drv == nullptr) {
        LV_LOG_WARN("Can't open file (%s): unknown driver letter", path);
        return LV_FS_RES_NOT_EX;
    }
    if (drv->ready_cb && !drv->ready_cb(drv)) {
        LV_LOG_WARN("Can't open file (%s): driver not ready", path);
        return LV_FS_RES_HW_ERR;
    }
    if (drv->open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* d = drv->open_cb(drv, real, mode);
    if (d == nullptr) return LV_FS_RES_UNKNOWN;
    file_p->drv = drv;
    file_p->file_d = d;
    if (drv->cache_size) {
        file_p->cache = (lv_fs_file_cache_t*)lv_malloc_zeroed(sizeof(lv_fs_file_cache_t));
        // UINT32_MAX as start marks a cache without data; read_cached tests for it before it
        // compares positions.
        file_p->cache->start = UINT32_MAX;  // empty
        file_p->cache->end = UINT32_MAX - 1;
    }
    return LV_FS_RES_OK;
}

// Clears the object even when the driver reports an error or has no close_cb, so a second close
// does not reach the driver.
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t res = file_p->drv->close_cb ? file_p->drv->close_cb(file_p->drv, file_p->file_d)
                                            : LV_FS_RES_NOT_IMP;
    if (file_p->cache) {
        lv_free(file_p->cache->buffer);
        lv_free(file_p->cache);
    }
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    file_p->cache = nullptr;
    return res;
}

// Serves what it can from the cached block and refills it at the current position until btr bytes
// are copied. With a cache of 512 holding bytes 0 to 511, reading 600 at position 100 copies 412,
// refills at 512 and copies the other 188. Drivers with a cache must supply seek_cb too.
static lv_fs_res_t read_cached(lv_fs_file_t* f, uint8_t* buf, uint32_t btr, uint32_t* br) {
    lv_fs_file_cache_t* c = f->cache;
    lv_fs_drv_t* drv = f->drv;
    uint32_t done = 0;
    lv_fs_res_t res = LV_FS_RES_OK;
    while (done < btr) {
        uint32_t pos = c->file_position;
        if (c->start != UINT32_MAX && pos >= c->start && pos <= c->end) {
            // end is the last valid byte, not one past it, hence the + 1.
            uint32_t n = LV_MIN(btr - done, c->end - pos + 1);
            memcpy(buf + done, (uint8_t*)c->buffer + (pos - c->start), n);
            done += n;
            c->file_position += n;
            continue;
        }
        uint32_t left = btr - done;
        if (left >= drv->cache_size) {
            // Large reads bypass the cache.
            res = drv->seek_cb(drv, f->file_d, pos, LV_FS_SEEK_SET);
            if (res != LV_FS_RES_OK) break;
            uint32_t n = 0;
            res = drv->read_cb(drv, f->file_d, buf + done, left, &n);
            done += n;
            c->file_position += n;
            break;
        }
        if (c->buffer == nullptr) c->buffer = lv_malloc(drv->cache_size);
        // Cached seeks move just file_position, so the driver has to be put in place before it
        // reads.
        res = drv->seek_cb(drv, f->file_d, pos, LV_FS_SEEK_SET);
        if (res != LV_FS_RES_OK) break;
        uint32_t n = 0;
        res = drv->read_cb(drv, f->file_d, c->buffer, drv->cache_size, &n);
        // Reading nothing means the end of the file: res stays LV_FS_RES_OK and the caller sees it
        // from a count below btr. The buffer may have been overwritten, so the block is marked
        // empty.
        if (res != LV_FS_RES_OK || n == 0) {
            c->start = UINT32_MAX;
            break;
        }
        c->start = pos;
        c->end = pos + n - 1;
    }
    *br = done;
    return res;
}

lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    uint32_t dummy;
    if (br == nullptr) br = &dummy;
    *br = 0;
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file_p->drv->read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    if (file_p->cache) return read_cached(file_p, (uint8_t*)buf, btr, br);
    return file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, br);
}

lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    uint32_t dummy;
    if (bw == nullptr) bw = &dummy;
    *bw = 0;
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file_p->drv->write_cb == nullptr) return LV_FS_RES_NOT_IMP;
    if (file_p->cache) {
        // Writes go straight to the file at the cached position; the cache is dropped.
        file_p->cache->start = UINT32_MAX;
        lv_fs_res_t r = file_p->drv->seek_cb(file_p->drv, file_p->file_d,
                                             file_p->cache->file_position, LV_FS_SEEK_SET);
        if (r != LV_FS_RES_OK) return r;
        r = file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, bw);
        // Moves on by the bytes really written, which may be fewer than btw.
        file_p->cache->file_position += *bw;
        return r;
    }
    return file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, bw);
}

// With a cache, seeking from the start or the current position just changes the stored number. The
// driver is not asked, so a position past the end shows up in a later read.
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (file_p->drv->seek_cb == nullptr) return LV_FS_RES_NOT_IMP;
    if (file_p->cache) {
        lv_fs_file_cache_t* c = file_p->cache;
        switch (whence) {
            case LV_FS_SEEK_SET:
                c->file_position = pos;
                return LV_FS_RES_OK;
            case LV_FS_SEEK_CUR:
                c->file_position += pos;
                return LV_FS_RES_OK;
            // The driver knows the file size, so it does the seek and is then asked for the
            // resulting position.
            case LV_FS_SEEK_END: {
                lv_fs_res_t r = file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
                if (r != LV_FS_RES_OK) return r;
                uint32_t p = 0;
                r = file_p->drv->tell_cb(file_p->drv, file_p->file_d, &p);
                c->file_position = p;
                return r;
            }
        }
        return LV_FS_RES_INV_PARAM;
    }
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    *pos = 0;
    if (file_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    // The driver's own position may be ahead by a whole cached block, so the stored one is
    // reported.
    if (file_p->cache) {
        *pos = file_p->cache->file_position;
        return LV_FS_RES_OK;
    }
    if (file_p->drv->tell_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path) {
    memset(rddir_p, 0, sizeof(*rddir_p));
    if (path == nullptr) return LV_FS_RES_INV_PARAM;
    const char* real;
    char letter = split_path(path, &real);
    lv_fs_drv_t* drv = lv_fs_get_drv(letter);
    if (drv == nullptr) {
        LV_LOG_WARN("Can't open directory (%s): unknown driver letter", path);
        return LV_FS_RES_NOT_EX;
    }
    if (drv->dir_open_cb == nullptr) return LV_FS_RES_NOT_IMP;
    void* d = drv->dir_open_cb(drv, real);
    if (d == nullptr) return LV_FS_RES_UNKNOWN;
    rddir_p->drv = drv;
    rddir_p->dir_d = d;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len) {
    // Set first, so the name is an empty string on the early error returns.
    if (fn_len > 0) fn[0] = '\0';
    if (rddir_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    if (rddir_p->drv->dir_read_cb == nullptr) return LV_FS_RES_NOT_IMP;
    return rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p) {
    if (rddir_p->drv == nullptr) return LV_FS_RES_INV_PARAM;
    lv_fs_res_t r = rddir_p->drv->dir_close_cb
                        ? rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d)
                        : LV_FS_RES_NOT_IMP;
    rddir_p->drv = nullptr;
    rddir_p->dir_d = nullptr;
    return r;
}

// Searches backwards, so the last dot counts: "a.tar.gz" gives "gz". A separator met first means
// no extension, as in "dir.d/name". The result points into fn or to a constant and must not be
// freed.
const char* lv_fs_get_ext(const char* fn) {
    size_t n = strlen(fn);
    for (size_t i = n; i > 0; i--) {
        if (fn[i - 1] == '.') return &fn[i];
        if (fn[i - 1] == '/' || fn[i - 1] == '\\' || fn[i - 1] == ':') return "";
    }
    return "";
}
