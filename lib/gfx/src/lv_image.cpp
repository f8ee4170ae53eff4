// Image decoders (with the binary image decoder "BIN"), a small cache of
// decoded file images, and the image widget.
#include <cstring>

#include "lv_internal.h"

// Limits checked before any allocation for a file image.
#define LV_IMAGE_MAX_SIDE 4096u
// Recognises image sources, decodes them through registered decoders, caches decoded files and
// draws them in a widget. A source is classified by its first byte, then offered to the decoders,
// newest first; the first whose info callback accepts it also opens it. The built-in decoder
// checks the header against the limits and the available bytes before it allocates pixels, and
// either copies them or points at the caller's memory. Closing a descriptor releases what opening
// created. The cache keeps such descriptors by path, and the widget drops a path's entry when its
// source changes.
#define LV_IMAGE_MAX_DECODED_BYTES (4u * 1024u * 1024u)

// Tells the kinds apart by the first byte: ASCII text is a path, 0x80 and above starts a UTF-8
// symbol, and anything below 0x20 is taken for an image descriptor. A descriptor in memory must
// therefore begin with a byte below 0x20.
lv_image_src_t lv_image_src_get_type(const void* src) {
    if (src == nullptr) return LV_IMAGE_SRC_UNKNOWN;
    const uint8_t* u8 = (const uint8_t*)src;
    if (u8[0] >= 0x20 && u8[0] <= 0x7F) return LV_IMAGE_SRC_FILE;
    if (u8[0] >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    return LV_IMAGE_SRC_VARIABLE;
}

// A stride of 0 selects the natural one for the width. Returns null when the pixels exceed the
// limit. The caller owns the result and frees it with lv_draw_buf_destroy.
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    if (stride == 0) stride = lv_draw_buf_width_to_stride(w, cf);
    // Computed in 64 bits so that a large stride and height cannot wrap and pass the limit. For
    // RGB565A8, 100 x 50 with a stride of 200 needs 10000 + 5000 bytes.
    uint64_t size = (uint64_t)stride * h;
    if (cf == LV_COLOR_FORMAT_RGB565A8) size += (uint64_t)w * h;  // the alpha plane
    if (size > LV_IMAGE_MAX_DECODED_BYTES) return nullptr;
    lv_draw_buf_t* b = (lv_draw_buf_t*)lv_malloc_zeroed(sizeof(lv_draw_buf_t));
    b->header.magic = LV_IMAGE_HEADER_MAGIC;
    b->header.cf = cf;
    b->header.w = (uint16_t)w;
    b->header.h = (uint16_t)h;
    b->header.stride = (uint16_t)stride;
    b->header.flags = LV_IMAGE_FLAGS_ALLOCATED;
    b->data_size = (uint32_t)size;
    // An image without pixels still gets one byte, so data points to a real block.
    b->data = (uint8_t*)lv_malloc_zeroed(size ? (size_t)size : 1);
    b->unaligned_data = b->data;
    return b;
}

// Frees through unaligned_data, the pointer that came from the allocator; data is the one meant
// for access.
void lv_draw_buf_destroy(lv_draw_buf_t* buf) {
    if (buf == nullptr) return;
    lv_free(buf->unaligned_data);
    lv_free(buf);
}

/*---------------------------------------------------------------------------
 * Decoder registry
 *-------------------------------------------------------------------------*/
static lv_image_decoder_t* g_decoders = nullptr;

// New decoders go to the head of the list, so they are asked before older ones and can take over
// sources those would accept too.
lv_image_decoder_t* lv_image_decoder_create(void) {
    lv_image_decoder_t* d = (lv_image_decoder_t*)lv_malloc_zeroed(sizeof(lv_image_decoder_t));
    d->next = g_decoders;
    g_decoders = d;
    return d;
}

void lv_image_decoder_delete(lv_image_decoder_t* decoder) {
    // Walks the links rather than the nodes, so removing the head needs no special case. Open
    // descriptors keep a pointer to their decoder, so they must be closed before it is deleted.
    for (lv_image_decoder_t** p = &g_decoders; *p; p = &(*p)->next) {
        if (*p == decoder) {
            *p = decoder->next;
            break;
        }
    }
    lv_free(decoder);
}

// Memory sources have nothing to open and count as success.
static bool open_src_file(lv_image_decoder_dsc_t* dsc) {
    if (dsc->src_type != LV_IMAGE_SRC_FILE) return true;
    return lv_fs_open(&dsc->file, (const char*)dsc->src, LV_FS_MODE_RD) == LV_FS_RES_OK;
}

// Asks for the header alone and closes the file again. The header is meaningful just when the
// result is LV_RESULT_OK, as a decoder may have written to it before refusing.
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    memset(header, 0, sizeof(*header));
    if (src == nullptr) return LV_RESULT_INVALID;
    lv_image_decoder_dsc_t dsc;
    memset(&dsc, 0, sizeof(dsc));
    dsc.src = src;
    dsc.src_type = lv_image_src_get_type(src);
    if (!open_src_file(&dsc)) return LV_RESULT_INVALID;
    lv_result_t res = LV_RESULT_INVALID;
    for (lv_image_decoder_t* d = g_decoders; d; d = d->next) {
        if (d->info_cb == nullptr) continue;
        // An earlier decoder may have read from the file, so each one starts at the beginning.
        if (dsc.src_type == LV_IMAGE_SRC_FILE) lv_fs_seek(&dsc.file, 0, LV_FS_SEEK_SET);
        res = d->info_cb(d, &dsc, header);
        if (res == LV_RESULT_OK) break;
    }
    if (dsc.src_type == LV_IMAGE_SRC_FILE) lv_fs_close(&dsc.file);
    return res;
}

// Overwrites the descriptor without releasing anything, so one that is still open must be closed
// first. On success a source file stays open until lv_image_decoder_close, or until the caller
// closes it earlier as the cache does.
lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src,
                                  const lv_image_decoder_args_t* args) {
    memset(dsc, 0, sizeof(*dsc));
    if (src == nullptr) return LV_RESULT_INVALID;
    dsc->src = src;
    dsc->src_type = lv_image_src_get_type(src);
    if (args) dsc->args = *args;
    if (!open_src_file(dsc)) return LV_RESULT_INVALID;
    lv_result_t res = LV_RESULT_INVALID;
    for (lv_image_decoder_t* d = g_decoders; d; d = d->next) {
        if (d->info_cb == nullptr || d->open_cb == nullptr) continue;
        if (dsc->src_type == LV_IMAGE_SRC_FILE) lv_fs_seek(&dsc->file, 0, LV_FS_SEEK_SET);
        if (d->info_cb(d, dsc, &dsc->header) != LV_RESULT_OK) continue;
        if (dsc->src_type == LV_IMAGE_SRC_FILE) lv_fs_seek(&dsc->file, 0, LV_FS_SEEK_SET);
        dsc->decoder = d;
        res = d->open_cb(d, dsc);
        if (res == LV_RESULT_OK) break;
        // With no decoder set, lv_image_decoder_close will not call close_cb. An open callback
        // that fails must therefore free its own allocations, as bin_open does.
        dsc->decoder = nullptr;
        // The first decoder that recognised the source decides.
        break;
    }
    if (res != LV_RESULT_OK && dsc->src_type == LV_IMAGE_SRC_FILE && dsc->file.drv)
        lv_fs_close(&dsc->file);
    return res;
}

lv_result_t lv_image_decoder_get_area(lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area,
                                      lv_area_t* decoded_area) {
    if (dsc->decoder == nullptr || dsc->decoder->get_area_cb == nullptr) return LV_RESULT_INVALID;
    return dsc->decoder->get_area_cb(dsc->decoder, dsc, full_area, decoded_area);
}

// The decoder goes first, while the file is still open. Both the decoder pointer and file.drv are
// null afterwards, so closing twice does no harm.
void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc) {
    if (dsc->decoder && dsc->decoder->close_cb) dsc->decoder->close_cb(dsc->decoder, dsc);
    if (dsc->src_type == LV_IMAGE_SRC_FILE && dsc->file.drv) lv_fs_close(&dsc->file);
    dsc->decoder = nullptr;
}

/*---------------------------------------------------------------------------
 * The binary image decoder
 *-------------------------------------------------------------------------*/
struct BinDecoderData {
    // Null when the pixels are read in place; bin_open then hands out the wrapper instead.
    lv_draw_buf_t* decoded;  // owned
    lv_color32_t* palette;   // owned, indexed output only
    // Borrows the source's pixels, so bin_close frees the struct around it but not its data.
    lv_draw_buf_t wrapper;   // for memory sources read in place
};

static bool ext_is_image(const char* path) { return strcmp(lv_fs_get_ext(path), "image") == 0; }

// Gives the header for each source kind: copied from a descriptor, read from a file, or a made-up
// 1 x 1 A8 image for a symbol. bin_open refuses symbols, so for them the header is all there is.
static lv_result_t bin_info(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                            lv_image_header_t* header) {
    LV_UNUSED(decoder);
    const void* src = dsc->src;
    if (dsc->src_type == LV_IMAGE_SRC_VARIABLE) {
        *header = ((const lv_image_dsc_t*)src)->header;
    } else if (dsc->src_type == LV_IMAGE_SRC_FILE) {
        // The extension decides before anything is read, so files of other types are left to other
        // decoders without a warning.
        if (!ext_is_image((const char*)src)) return LV_RESULT_INVALID;
        uint32_t rn = 0;
        lv_fs_res_t res = lv_fs_read(&dsc->file, header, sizeof(lv_image_header_t), &rn);
        if (res != LV_FS_RES_OK || rn != sizeof(lv_image_header_t)) {
            LV_LOG_WARN("Read file header failed: %d with len: %lu, expected: %zu", (int)res,
                        (unsigned long)rn, sizeof(lv_image_header_t));
            return LV_RESULT_INVALID;
        }
        if (header->magic != LV_IMAGE_HEADER_MAGIC) {
            LV_LOG_WARN("Legacy bin image detected: %s", (const char*)src);
            // In a legacy file the byte now used for the magic held the colour format, so it is
            // moved over before the magic is put in.
            header->cf = header->magic;
            header->magic = LV_IMAGE_HEADER_MAGIC;
        }
        header->flags |= LV_IMAGE_FLAGS_MODIFIABLE;
    } else if (dsc->src_type == LV_IMAGE_SRC_SYMBOL) {
        memset(header, 0, sizeof(*header));
        header->magic = LV_IMAGE_HEADER_MAGIC;
        header->w = 1;
        header->h = 1;
        header->cf = LV_COLOR_FORMAT_A8;
    } else {
        LV_LOG_WARN("Image get info found unknown src type");
        return LV_RESULT_INVALID;
    }
    // Comes after the legacy step, which may have changed the format.
    if (header->cf == LV_COLOR_FORMAT_UNKNOWN) {
        LV_LOG_WARN("Image color format is unknown");
        return LV_RESULT_INVALID;
    }
    return LV_RESULT_OK;
}

// Checks the header's dimensions against the limits and the bytes available
// (64-bit arithmetic); gives the source stride and the pixel bytes.
static bool check_dimensions(const lv_image_header_t* h, uint64_t available, uint32_t* stride,
                             uint64_t* pixel_bytes) {
    lv_color_format_t cf = (lv_color_format_t)h->cf;
    uint32_t bpp = lv_color_format_get_bpp(cf);
    // Zero bits per pixel marks a format whose size cannot be worked out.
    if (bpp == 0) {
        LV_LOG_WARN("Unsupported color format: %d", h->cf);
        return false;
    }
    if (h->w == 0 || h->h == 0 || h->w > LV_IMAGE_MAX_SIDE || h->h > LV_IMAGE_MAX_SIDE) {
        LV_LOG_WARN("Image size %ux%u out of range", (unsigned)h->w, (unsigned)h->h);
        return false;
    }
    uint32_t natural = lv_draw_buf_width_to_stride(h->w, cf);
    // A header stride of 0 means rows without padding. A smaller stride than natural is refused,
    // because a row would then reach into the next one.
    uint32_t s = h->stride ? h->stride : natural;
    if (s < natural) {
        LV_LOG_WARN("Image stride %u too small for width %u", (unsigned)s, (unsigned)h->w);
        return false;
    }
    uint64_t bytes = (uint64_t)s * h->h;
    if (cf == LV_COLOR_FORMAT_RGB565A8) bytes += (uint64_t)h->w * h->h;
    // Counts 4 bytes per pixel whatever the format, since indexed images may be expanded to
    // ARGB8888. 1024 x 1024 is exactly 4 MiB and passes; 1025 x 1024 is refused even at one bit
    // per pixel.
    uint64_t decoded = (uint64_t)h->w * h->h * 4;
    if (bytes > LV_IMAGE_MAX_DECODED_BYTES || decoded > LV_IMAGE_MAX_DECODED_BYTES) {
        LV_LOG_WARN("Image too large: %ux%u", (unsigned)h->w, (unsigned)h->h);
        return false;
    }
    // Keeps bin_open from reading past the end of a memory source or expecting more than a file
    // holds.
    if (bytes > available) {
        LV_LOG_WARN("Image data truncated: need %lu bytes, have %lu", (unsigned long)bytes,
                    (unsigned long)available);
        return false;
    }
    *stride = s;
    *pixel_bytes = bytes;
    return true;
}

// Writes each pixel's palette colour as 4 bytes into an ARGB8888 buffer. Source and output have
// separate strides, as indices are packed and colours are not.
static void expand_indexed(const lv_image_header_t* h, const uint8_t* idx, uint32_t stride,
                           const lv_color32_t* palette, lv_draw_buf_t* out) {
    for (uint32_t y = 0; y < h->h; y++) {
        for (uint32_t x = 0; x < h->w; x++) {
            lv_color32_t c =
                lv_image_read_px(h, idx, stride, palette, (int32_t)x, (int32_t)y, lv_color_black());
            memcpy(out->data + (size_t)y * out->header.stride + x * 4, &c, 4);
        }
    }
}

// Widens 1, 2 or 4 bit alpha to one byte per pixel; the colour part of the pixel read is not used.
static void expand_alpha(const lv_image_header_t* h, const uint8_t* src, uint32_t stride,
                         lv_draw_buf_t* out) {
    for (uint32_t y = 0; y < h->h; y++) {
        for (uint32_t x = 0; x < h->w; x++) {
            lv_color32_t c =
                lv_image_read_px(h, src, stride, nullptr, (int32_t)x, (int32_t)y, lv_color_black());
            out->data[(size_t)y * out->header.stride + x] = c.alpha;
        }
    }
}

// Locates the pixel data, checks its size, then produces the output in one of five ways: indexed
// copy, expanded colours, expanded alpha, plain copy of file data, or a wrapper around memory. It
// relies on dsc->header, which lv_image_decoder_open has filled through bin_info.
static lv_result_t bin_open(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    LV_UNUSED(decoder);
    lv_image_header_t h = dsc->header;
    lv_color_format_t cf = (lv_color_format_t)h.cf;
    bool indexed = lv_color_format_is_indexed(cf);
    bool alpha_low =
        cf == LV_COLOR_FORMAT_A1 || cf == LV_COLOR_FORMAT_A2 || cf == LV_COLOR_FORMAT_A4;
    // A palette comes first in the data, 4 bytes per entry: 16 colours take 64 bytes.
    uint32_t palette_bytes = 4 * lv_color_format_palette_size(cf);

    const uint8_t* mem = nullptr;  // memory source: header-less pixel data
    uint64_t available = 0;
    if (dsc->src_type == LV_IMAGE_SRC_FILE) {
        if (!ext_is_image((const char*)dsc->src)) return LV_RESULT_INVALID;
        uint32_t size = 0;
        // Finds the file size by going to the end; the later seek returns to the first byte after
        // the header.
        lv_fs_seek(&dsc->file, 0, LV_FS_SEEK_END);
        lv_fs_tell(&dsc->file, &size);
        // A file no longer than its header counts as having no data, where a plain subtraction
        // would wrap to a huge number.
        available = size > sizeof(lv_image_header_t) ? size - sizeof(lv_image_header_t) : 0;
        lv_fs_seek(&dsc->file, sizeof(lv_image_header_t), LV_FS_SEEK_SET);
    } else if (dsc->src_type == LV_IMAGE_SRC_VARIABLE) {
        const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
        mem = img->data;
        available = img->data_size;
        if (mem == nullptr) return LV_RESULT_INVALID;
    } else {
        return LV_RESULT_INVALID;
    }

    // Compressed data is refused in the end; the method is read just to name it in the log.
    if (h.flags & LV_IMAGE_FLAGS_COMPRESSED) {
        // Compressed images carry method, compressed and decompressed sizes.
        uint32_t method = 0;
        if (dsc->src_type == LV_IMAGE_SRC_FILE) {
            uint32_t words[3] = {0, 0, 0};
            uint32_t rn = 0;
            lv_fs_res_t res = lv_fs_read(&dsc->file, words, sizeof(words), &rn);
            if (res != LV_FS_RES_OK || rn != sizeof(words)) {
                LV_LOG_WARN("Read compressed header failed: %d", (int)res);
                return LV_RESULT_INVALID;
            }
            method = words[0];
        } else {
            // Three 32-bit words, the same 12 bytes that the file branch reads.
            if (available < 12) return LV_RESULT_INVALID;
            memcpy(&method, mem, 4);
        }
        if (method == 1)
            LV_LOG_WARN("RLE decompress is not enabled");
        else if (method == 2)
            LV_LOG_WARN("LZ4 decompress is not enabled");
        else
            LV_LOG_WARN("Unknown compression method: %d", (int)method);
        return LV_RESULT_INVALID;
    }

    // Has to come before check_dimensions, because available - palette_bytes is unsigned and would
    // wrap.
    if (available < palette_bytes) {
        LV_LOG_WARN("Read palette failed: image too short");
        return LV_RESULT_INVALID;
    }
    uint32_t stride;
    uint64_t pixel_bytes;
    if (!check_dimensions(&h, available - palette_bytes, &stride, &pixel_bytes))
        return LV_RESULT_INVALID;

    // Allocated after the checks, so the returns above have nothing to free.
    BinDecoderData* bd = (BinDecoderData*)lv_malloc_zeroed(sizeof(BinDecoderData));
    dsc->user_data = bd;
    const uint8_t* pixels = nullptr;
    const lv_color32_t* palette = nullptr;
    uint8_t* file_buf = nullptr;

    if (dsc->src_type == LV_IMAGE_SRC_FILE) {
        // Palette and pixels are read into one block, in the order they have in the file. It is
        // temporary, so whatever the descriptor keeps must be copied out before it is freed below.
        file_buf = (uint8_t*)lv_malloc((size_t)(palette_bytes + pixel_bytes));
        uint32_t rn = 0;
        lv_fs_res_t res =
            lv_fs_read(&dsc->file, file_buf, (uint32_t)(palette_bytes + pixel_bytes), &rn);
        if (res != LV_FS_RES_OK || rn != palette_bytes + pixel_bytes) {
            LV_LOG_WARN("Read rgb file failed: %d, with len: %lu, expected: %lu", (int)res,
                        (unsigned long)rn, (unsigned long)(palette_bytes + pixel_bytes));
            // user_data is cleared as well as freed, so that the descriptor does not hold a stale
            // pointer after the failure.
            lv_free(file_buf);
            lv_free(bd);
            dsc->user_data = nullptr;
            return LV_RESULT_INVALID;
        }
        palette = (const lv_color32_t*)file_buf;
        pixels = file_buf + palette_bytes;
    } else {
        palette = (const lv_color32_t*)mem;
        pixels = mem + palette_bytes;
    }

    if (indexed && dsc->args.use_indexed) {
        // Kept indexed: palette and indices as they are.
        lv_draw_buf_t* out = lv_draw_buf_create(h.w, h.h, cf, stride);
        // The buffer was made with the same format and stride as the source, so its size equals
        // pixel_bytes.
        memcpy(out->data, pixels, (size_t)pixel_bytes);
        // The palette pointer leads into the temporary block or the caller's memory, so the
        // descriptor gets a copy of its own.
        bd->palette = (lv_color32_t*)lv_malloc(palette_bytes);
        memcpy(bd->palette, palette, palette_bytes);
        bd->decoded = out;
        dsc->palette = bd->palette;
        // Counted in entries, not bytes.
        dsc->palette_size = palette_bytes / 4;
    } else if (indexed) {
        lv_draw_buf_t* out = lv_draw_buf_create(h.w, h.h, LV_COLOR_FORMAT_ARGB8888, 0);
        expand_indexed(&h, pixels, stride, palette, out);
        bd->decoded = out;
    } else if (alpha_low) {
        lv_draw_buf_t* out = lv_draw_buf_create(h.w, h.h, LV_COLOR_FORMAT_A8, 0);
        expand_alpha(&h, pixels, stride, out);
        bd->decoded = out;
    } else if (file_buf) {
        lv_draw_buf_t* out = lv_draw_buf_create(h.w, h.h, cf, stride);
        // For RGB565A8 both sizes include the alpha plane, so this one copy takes colours and
        // alpha together.
        memcpy(out->data, pixels, (size_t)pixel_bytes);
        bd->decoded = out;
    } else {
        // Nothing is copied for a plain memory image, so the source must outlive the open
        // descriptor. The checked stride replaces the header's, which may be 0.
        bd->wrapper.header = h;
        bd->wrapper.header.stride = (uint16_t)stride;
        bd->wrapper.data = (uint8_t*)pixels;
        bd->wrapper.data_size = (uint32_t)pixel_bytes;
    }
    lv_free(file_buf);
    // The wrapper is part of the decoder data, so this pointer ends with bin_close.
    dsc->decoded = bd->decoded ? bd->decoded : &bd->wrapper;
    return LV_RESULT_OK;
}

// Meant to be called in a loop. The caller starts with y1 at LV_COORD_MIN and gets the full area;
// the next call finds y1 changed and returns LV_RESULT_INVALID, which means there are no more
// areas.
static lv_result_t bin_get_area(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                const lv_area_t* full_area, lv_area_t* decoded_area) {
    LV_UNUSED(decoder);
    // The whole image is decoded at once.
    if (dsc->decoded == nullptr) return LV_RESULT_INVALID;
    if (decoded_area->y1 == LV_COORD_MIN) {
        *decoded_area = *full_area;
        return LV_RESULT_OK;
    }
    return LV_RESULT_INVALID;
}

static void bin_close(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    LV_UNUSED(decoder);
    BinDecoderData* bd = (BinDecoderData*)dsc->user_data;
    // Nothing to release when the image was not opened or has been closed already.
    if (bd == nullptr) return;
    lv_draw_buf_destroy(bd->decoded);
    lv_free(bd->palette);
    lv_free(bd);
    dsc->user_data = nullptr;
    dsc->decoded = nullptr;
}

// Decoders created after this call are asked before this one.
void lv_bin_decoder_init(void) {
    lv_image_decoder_t* d = lv_image_decoder_create();
    d->name = "BIN";
    lv_image_decoder_set_info_cb(d, bin_info);
    lv_image_decoder_set_open_cb(d, bin_open);
    lv_image_decoder_set_get_area_cb(d, bin_get_area);
    lv_image_decoder_set_close_cb(d, bin_close);
}

/*---------------------------------------------------------------------------
 * Cache of decoded file images
 *-------------------------------------------------------------------------*/
#define LV_IMAGE_CACHE_SIZE 4
// A null path marks a free slot, whatever the other fields hold.
struct CacheEntry {
    char* path;
    lv_image_decoder_dsc_t dsc;
    uint32_t last_use;
};
static CacheEntry g_cache[LV_IMAGE_CACHE_SIZE];
static uint32_t g_cache_clock = 0;

// Forgets the entries without closing them, so it belongs at start-up;
// lv_image_cache_drop(nullptr) is the way to release a filled cache.
void lv_image_decoder_core_init(void) { memset(g_cache, 0, sizeof(g_cache)); }

// Closes the image and zeroes the slot, which makes it free again.
static void cache_free(CacheEntry* e) {
    if (e->path == nullptr) return;
    lv_image_decoder_close(&e->dsc);
    lv_free(e->path);
    memset(e, 0, sizeof(*e));
}

// Returns the cached image or decodes it into a slot. The result points into the cache: the caller
// must not close it, and it may be replaced by a later call for another path or emptied by
// lv_image_cache_drop.
const lv_image_decoder_dsc_t* lv_image_cache_get(const char* path) {
    CacheEntry* victim = &g_cache[0];
    for (CacheEntry& e : g_cache) {
        if (e.path && strcmp(e.path, path) == 0) {
            e.last_use = ++g_cache_clock;
            return &e.dsc;
        }
        // Chooses a free slot if there is one, otherwise the least recently used: uses of 7, 3, 9
        // and 5 select the second. Once a free slot is chosen, the victim->path test keeps used
        // ones from replacing it.
        if (e.path == nullptr || (victim->path && e.last_use < victim->last_use)) victim = &e;
    }
    // The old image goes before the new one is decoded, so both are not in memory together; it is
    // lost even if decoding fails.
    cache_free(victim);
    lv_image_decoder_args_t args{LV_COLOR_FORMAT_UNKNOWN, true};
    // On failure the path stays null, so the slot is still free and the next request tries the
    // file again.
    if (lv_image_decoder_open(&victim->dsc, path, &args) != LV_RESULT_OK) return nullptr;
    // The pixels are kept; the file is not needed any more.
    if (victim->dsc.file.drv) lv_fs_close(&victim->dsc.file);
    victim->path = lv_strdup(path);
    victim->last_use = ++g_cache_clock;
    return &victim->dsc;
}

// Null empties the whole cache. Pointers handed out for a dropped entry are no longer valid.
void lv_image_cache_drop(const void* src) {
    for (CacheEntry& e : g_cache) {
        if (e.path == nullptr) continue;
        // The type is checked before the comparison, because a source in memory is not a string.
        if (src == nullptr || (lv_image_src_get_type(src) == LV_IMAGE_SRC_FILE &&
                               strcmp(e.path, (const char*)src) == 0))
            cache_free(&e);
    }
}

/*---------------------------------------------------------------------------
 * The image widget
 *-------------------------------------------------------------------------*/
static void lv_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_image_event(const lv_obj_class_t* class_p, lv_event_t* e);

// Builds on the basic object and sizes itself to its content, which makes the answer to
// LV_EVENT_GET_SELF_SIZE matter. The instance size must be that of lv_image_t, as the functions
// below cast the object to it.
const lv_obj_class_t lv_image_class = {
    &lv_obj_class,
    lv_image_constructor,
    lv_image_destructor,
    lv_image_event,
    nullptr,
    "image",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    0,
    0,
    sizeof(lv_image_t),
    0,
};

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_ADV_HITTEST);
}

// Looks at the old src_type to know whether the path string is owned, so it must run before
// src_type is overwritten. Memory and symbol sources belong to the caller and are just forgotten.
static void free_src(lv_image_t* img) {
    if (img->src && img->src_type == LV_IMAGE_SRC_FILE) {
        lv_image_cache_drop(img->src);
        lv_free((void*)img->src);
    }
    img->src = nullptr;
}

static void lv_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    free_src((lv_image_t*)obj);
}

// A path is copied; other sources are kept as pointers and must outlive their use by the widget.
// If the header cannot be read, the widget ends up empty with size 0 rather than keeping its old
// picture.
void lv_image_set_src(lv_obj_t* obj, const void* src) {
    lv_image_t* img = (lv_image_t*)obj;
    lv_obj_invalidate(obj);
    // Setting a path again thus decodes the file anew, which picks up changed contents.
    if (src && lv_image_src_get_type(src) == LV_IMAGE_SRC_FILE) lv_image_cache_drop(src);
    lv_image_header_t header;
    if (src == nullptr || lv_image_decoder_get_info(src, &header) != LV_RESULT_OK) {
        if (src) {
            lv_image_src_t t = lv_image_src_get_type(src);
            LV_LOG_WARN("failed to get image info: %s",
                        t == LV_IMAGE_SRC_FILE ? (const char*)src : "(memory)");
        }
        free_src(img);
        img->w = 0;
        img->h = 0;
        img->cf = LV_COLOR_FORMAT_UNKNOWN;
        lv_obj_refresh_self_size(obj);
        return;
    }
    lv_image_src_t type = lv_image_src_get_type(src);
    if (type == LV_IMAGE_SRC_FILE) {
        // Copied before the old source is freed, since src may be the widget's own string as
        // returned by lv_image_get_src.
        char* copy = lv_strdup((const char*)src);
        free_src(img);
        img->src = copy;
    } else {
        free_src(img);
        img->src = src;
    }
    img->src_type = type;
    img->w = header.w;
    img->h = header.h;
    img->cf = (lv_color_format_t)header.cf;
    lv_obj_refresh_self_size(obj);
    // The call at the top covered the area before the change; this one covers the area after the
    // new size is known.
    lv_obj_invalidate(obj);
}

const void* lv_image_get_src(lv_obj_t* obj) { return ((lv_image_t*)obj)->src; }

void lv_image_set_offset_x(lv_obj_t* obj, int32_t x) {
    ((lv_image_t*)obj)->offset.x = x;
    lv_obj_invalidate(obj);
}
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y) {
    ((lv_image_t*)obj)->offset.y = y;
    lv_obj_invalidate(obj);
}

// The base class handles the event first, and its refusal ends the processing here.
static void lv_image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if (lv_obj_event_base(&lv_image_class, e) != LV_RESULT_OK) return;
    LV_UNUSED(class_p);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_image_t* img = (lv_image_t*)obj;
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_GET_SELF_SIZE) {
        lv_point_t* p = (lv_point_t*)lv_event_get_param(e);
        // Raises the size already in the parameter, so a larger value set before is kept.
        p->x = LV_MAX(p->x, img->w);
        p->y = LV_MAX(p->y, img->h);
    } else if (code == LV_EVENT_DRAW_MAIN) {
        if (img->src == nullptr || img->src_type == LV_IMAGE_SRC_SYMBOL) return;
        lv_layer_t* layer = lv_event_get_layer(e);
        lv_area_t content;
        lv_obj_get_content_coords(obj, &content);
        // The picture sits in the middle of the content area.
        int32_t x = content.x1 + (lv_area_get_width(&content) - img->w) / 2 + img->offset.x;
        // A height of 40 in a content area of 100 starting at 10, with offset 5, gives 10 + 30 + 5
        // = 45. A picture larger than the area gets a negative margin and is cut on both sides.
        int32_t y = content.y1 + (lv_area_get_height(&content) - img->h) / 2 + img->offset.y;
        // Areas include their last pixel, hence the - 1.
        lv_area_t a{x, y, x + img->w - 1, y + img->h - 1};
        lv_area_t clip_orig = layer->_clip_area;
        lv_area_t clip;
        // Returning here is fine without restoring anything, as the layer's clip area has not been
        // changed yet.
        if (!lv_area_intersect(&clip, &clip_orig, &content)) return;
        // Narrowed to the content area so that a large or shifted picture does not cover the
        // padding. It must be put back after drawing, or whatever is drawn next on this layer
        // would be cut too.
        layer->_clip_area = clip;
        lv_draw_image_dsc_t d;
        lv_draw_image_dsc_init(&d);
        lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &d);
        // Set after both initialisers have filled the descriptor, so that neither can overwrite
        // it.
        d.src = img->src;
        lv_draw_image(layer, &d, &a);
        layer->_clip_area = clip_orig;
    }
}
