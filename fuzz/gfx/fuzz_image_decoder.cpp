// Fuzz target: the binary image decoder reading a file of any content, as
// the image widget would from the card.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lvgl.h"

namespace {
// Serves the fuzz input to LVGL as a file through a small in-memory file system driver, then asks
// the image decoder for its header and its pixels. The input must be in g_file before the decoder
// is called, since the callbacks read from there. The driver ignores the path and has one cursor,
// which every open rewinds, so two files open at once would share a position.
std::vector<uint8_t> g_file;
struct Cursor {
    size_t pos;
};
Cursor g_cursor;

void* fs_open(lv_fs_drv_t*, const char*, lv_fs_mode_t) {
    g_cursor.pos = 0;
    return &g_cursor;
}
lv_fs_res_t fs_close(lv_fs_drv_t*, void*) { return LV_FS_RES_OK; }
lv_fs_res_t fs_read(lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    Cursor* c = static_cast<Cursor*>(f);
    // A cursor at or past the end reads zero bytes and still reports success. With 100 bytes and
    // the cursor at 90, a request for 20 returns 10.
    size_t n = c->pos < g_file.size() ? std::min<size_t>(btr, g_file.size() - c->pos) : 0;
    if (n) memcpy(buf, g_file.data() + c->pos, n);
    c->pos += n;
    *br = (uint32_t)n;
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_seek(lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
    Cursor* c = static_cast<Cursor*>(f);
    if (whence == LV_FS_SEEK_SET) c->pos = pos;
    if (whence == LV_FS_SEEK_CUR) c->pos += pos;
    // Here pos counts back from the end, and a distance longer than the file lands at the start.
    if (whence == LV_FS_SEEK_END) c->pos = pos > g_file.size() ? 0 : g_file.size() - pos;
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_tell(lv_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = (uint32_t) static_cast<Cursor*>(f)->pos;
    return LV_FS_RES_OK;
}
lv_fs_drv_t g_drv;

void setup() {
    lv_init();
    lv_fs_drv_init(&g_drv);
    g_drv.letter = 'C';
    g_drv.cache_size = 512;
    g_drv.open_cb = fs_open;
    g_drv.close_cb = fs_close;
    g_drv.read_cb = fs_read;
    g_drv.seek_cb = fs_seek;
    g_drv.tell_cb = fs_tell;
    lv_fs_drv_register(&g_drv);
}
}  // namespace

// Reads land here so that they are not optimised away.
uint32_t g_sink = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs setup() on the first input only, so LVGL is initialised and the
    // driver registered once.
    static bool ready = (setup(), true);
    (void)ready;
    g_file.assign(data, data + size);
    lv_image_header_t header;
    lv_image_decoder_get_info("/fuzz.image", &header);
    for (bool indexed : {false, true}) {
        lv_image_decoder_args_t args{LV_COLOR_FORMAT_UNKNOWN, indexed};
        lv_image_decoder_dsc_t dsc;
        if (lv_image_decoder_open(&dsc, "/fuzz.image", &args) == LV_RESULT_OK) {
            // Touch every decoded byte so that a wrong size is caught.
            for (uint32_t i = 0; i < dsc.decoded->data_size; i++) g_sink += dsc.decoded->data[i];
            lv_image_decoder_close(&dsc);
        }
    }
    return 0;
}
