// Bar, canvas and QR-code widgets.
#include <cstring>

#include "lv_internal.h"

/*---------------------------------------------------------------------------
 * Bar
 *-------------------------------------------------------------------------*/
static void lv_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_bar_event(const lv_obj_class_t* class_p, lv_event_t* e);

// The initializer is positional and must follow the field order of lv_obj_class_t. The two sizes
// are the defaults that prop_default uses when no style sets a width or height; an LV_DPI_DEF of
// 130 would give 260 by 13.
const lv_obj_class_t lv_bar_class = {
    &lv_obj_class,
    lv_bar_constructor,
    nullptr,
    lv_bar_event,
    nullptr,
    "bar",
    LV_DPI_DEF * 2,
    LV_DPI_DEF / 10,
    0,
    0,
    sizeof(lv_bar_t),
    0,
};

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_bar_t* bar = (lv_bar_t*)obj;
    bar->min_value = 0;
    bar->max_value = 100;
    bar->cur_value = 0;
    // A bar only shows a value, so a click must not toggle it and a drag must not scroll it.
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

// Clamps into the current range, so 150 on a bar from 0 to 100 becomes 100. Set the range first if
// the value lies outside the old one. The animation argument is ignored and the bar jumps straight
// to the value.
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
    LV_UNUSED(anim);
    lv_bar_t* bar = (lv_bar_t*)obj;
    value = LV_CLAMP(bar->min_value, value, bar->max_value);
    if (bar->cur_value == value) return;
    bar->cur_value = value;
    lv_obj_invalidate(obj);
}

// Accepts the limits in either order. The current value is pulled into the new range: 80 becomes
// 50 when the range changes to 0..50. It redraws even if the value stays, because the same value
// then fills a different share.
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    lv_bar_t* bar = (lv_bar_t*)obj;
    if (min > max) {
        int32_t t = min;
        min = max;
        max = t;
    }
    bar->min_value = min;
    bar->max_value = max;
    bar->cur_value = LV_CLAMP(min, bar->cur_value, max);
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) { return ((const lv_bar_t*)obj)->cur_value; }

static void lv_bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    LV_UNUSED(class_p);
    // The base class handles the event first, so its background lies under the indicator. Any
    // result other than OK ends the handling here.
    if (lv_obj_event_base(&lv_bar_class, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) != LV_EVENT_DRAW_MAIN) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_bar_t* bar = (lv_bar_t*)obj;
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    int32_t range = bar->max_value - bar->min_value;
    int32_t w = lv_area_get_width(&content);
    // The product is formed in 64 bits, as width times value can exceed 32. A content width of 200
    // with 25 in 0..100 gives 50 pixels. An empty range, min equal to max, gives 0 instead of
    // dividing by zero.
    int32_t fill =
        range > 0 ? (int32_t)(((int64_t)w * (bar->cur_value - bar->min_value)) / range) : 0;
    if (fill <= 0) return;
    lv_area_t ind = content;
    // Area ends are inclusive, hence the -1: x1 = 10 with a fill of 50 ends at 59. A fill of 0
    // would put x2 before x1, which is why it returned above.
    ind.x2 = ind.x1 + fill - 1;
    bar->indic_area = ind;
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &d);
    lv_draw_rect(lv_event_get_layer(e), &d, &ind);
}

/*---------------------------------------------------------------------------
 * Canvas
 *-------------------------------------------------------------------------*/
static void lv_canvas_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

// An image whose source is the canvas's own pixel buffer. It has no event handler of its own, so
// drawing is left to the image class.
const lv_obj_class_t lv_canvas_class = {
    &lv_image_class,
    lv_canvas_constructor,
    nullptr,
    nullptr,
    nullptr,
    "canvas",
    0,
    0,
    0,
    0,
    sizeof(lv_canvas_t),
    0,
};

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_canvas_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_canvas_t* c = (lv_canvas_t*)obj;
    // Null means that no buffer is set yet; the pixel functions check for it and do nothing.
    c->draw_buf = nullptr;
}

// Uses the caller's memory directly without copying or freeing it, so the buffer must outlive its
// use by the canvas. It has to hold the palette, if the format has one, followed by stride * h
// bytes.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)w, cf);
    memset(&c->static_buf, 0, sizeof(c->static_buf));
    c->static_buf.header.magic = LV_IMAGE_HEADER_MAGIC;
    c->static_buf.header.cf = cf;
    c->static_buf.header.w = (uint16_t)w;
    c->static_buf.header.h = (uint16_t)h;
    c->static_buf.header.stride = (uint16_t)stride;
    c->static_buf.data = (uint8_t*)buf;
    // Palette entries take 4 bytes each, so the two colors of I1 add 8. With a stride of 16 and a
    // height of 100 the size is 1608.
    uint32_t palette = 4 * lv_color_format_palette_size(cf);
    c->static_buf.data_size = stride * (uint32_t)h + palette;
    c->draw_buf = &c->static_buf;
    // The image descriptor mirrors static_buf and points at the same bytes, so pixels written
    // through the canvas are what the image draws. Both must be updated together.
    c->dsc.header = c->static_buf.header;
    c->dsc.data = (const uint8_t*)buf;
    c->dsc.data_size = c->static_buf.data_size;
    lv_image_set_src(obj, &c->dsc);
    lv_obj_invalidate(obj);
}

// For indexed formats the returned address is that of the palette, not of the first pixel.
const void* lv_canvas_get_buf(lv_obj_t* obj) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    return c->draw_buf ? c->draw_buf->data : nullptr;
}

// Overwrites the pixel without blending. Opacity is stored only in ARGB8888, the other formats
// drop it. Coordinates outside the canvas are ignored, so callers needn't clip.
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    if (c->draw_buf == nullptr) return;
    lv_image_header_t* h = &c->draw_buf->header;
    if (x < 0 || y < 0 || x >= h->w || y >= h->h) return;
    uint8_t* row = c->draw_buf->data + (size_t)y * h->stride;
    switch (h->cf) {
        case LV_COLOR_FORMAT_ARGB8888:
            row[x * 4] = color.blue;
            row[x * 4 + 1] = color.green;
            row[x * 4 + 2] = color.red;
            row[x * 4 + 3] = opa;
            break;
        case LV_COLOR_FORMAT_RGB888:
            row[x * 3] = color.blue;
            row[x * 3 + 1] = color.green;
            row[x * 3 + 2] = color.red;
            break;
        case LV_COLOR_FORMAT_L8:
            row[x] = lv_color_luminance(color);
            break;
        case LV_COLOR_FORMAT_I1: {
            // Palette first; the index is 1 for anything brighter than half.
            row = c->draw_buf->data + 8 + (size_t)y * h->stride;
            // The leftmost pixel is the highest bit of a byte: x = 10 is byte 1, mask 0x80 >> 2 =
            // 0x20.
            uint8_t bit = (uint8_t)(0x80 >> (x & 7));
            if (lv_color_luminance(color) > 127)
                row[x >> 3] |= bit;
            else
                row[x >> 3] &= (uint8_t)~bit;
            break;
        }
        default:
            break;
    }
    lv_obj_invalidate(obj);
}

// Goes through lv_canvas_set_px for each pixel, so a format that function doesn't write stays
// unchanged here too.
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    if (c->draw_buf == nullptr) return;
    lv_image_header_t* h = &c->draw_buf->header;
    for (int32_t y = 0; y < h->h; y++)
        for (int32_t x = 0; x < h->w; x++) lv_canvas_set_px(obj, x, y, color, opa);
}

// Copies with the top left corners aligned, without scaling or blending. A larger image is
// cropped; where a smaller one ends, the canvas gets zero color and zero alpha instead of keeping
// its old pixels.
void lv_canvas_copy_image(lv_obj_t* obj, const lv_image_dsc_t* img) {
    lv_canvas_t* c = (lv_canvas_t*)obj;
    if (c->draw_buf == nullptr || img == nullptr) return;
    lv_image_header_t* h = &c->draw_buf->header;
    const uint8_t* data = img->data;
    const lv_color32_t* palette = nullptr;
    if (lv_color_format_is_indexed((lv_color_format_t)img->header.cf)) {
        palette = (const lv_color32_t*)data;
        // The palette lies in front of the pixels, so the data pointer has to skip it before
        // pixels are read.
        data += 4 * lv_color_format_palette_size((lv_color_format_t)img->header.cf);
    }
    // A stride of 0 in the header means that it wasn't given; it is then derived from the width
    // and format.
    uint32_t stride = img->header.stride ? img->header.stride
                                         : lv_draw_buf_width_to_stride(
                                               img->header.w, (lv_color_format_t)img->header.cf);
    for (int32_t y = 0; y < h->h; y++) {
        for (int32_t x = 0; x < h->w; x++) {
            lv_color32_t px{0, 0, 0, 0};
            if (x < img->header.w && y < img->header.h)
                px = lv_image_read_px(&img->header, data, stride, palette, x, y, lv_color_black());
            lv_canvas_set_px(obj, x, y, lv_color_t{px.blue, px.green, px.red}, px.alpha);
        }
    }
}

/*---------------------------------------------------------------------------
 * QR code
 *-------------------------------------------------------------------------*/
static void lv_qrcode_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void lv_qrcode_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t lv_qrcode_class = {
    &lv_canvas_class,
    lv_qrcode_constructor,
    lv_qrcode_destructor,
    nullptr,
    nullptr,
    "qrcode",
    0,
    0,
    0,
    0,
    sizeof(lv_qrcode_t),
    0,
};

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_qrcode_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Builds a blank one-bit buffer of size by size pixels with the palette in its first 8 bytes.
// Index 0 is the light color and index 1 the dark one, so zeroed bits show as a plain light
// square.
static void qrcode_alloc_buf(lv_obj_t* obj) {
    lv_qrcode_t* q = (lv_qrcode_t*)obj;
    lv_canvas_t* c = &q->canvas;
    void* old = c->draw_buf ? c->draw_buf->data : nullptr;
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)q->size, LV_COLOR_FORMAT_I1);
    uint8_t* buf = (uint8_t*)lv_malloc_zeroed(8 + stride * (uint32_t)q->size);
    lv_color32_t pal[2] = {{q->light_color.blue, q->light_color.green, q->light_color.red, 255},
                           {q->dark_color.blue, q->dark_color.green, q->dark_color.red, 255}};
    memcpy(buf, pal, 8);
    memset(buf + 8, 0, stride * (uint32_t)q->size);
    lv_canvas_set_buffer(obj, buf, q->size, q->size, LV_COLOR_FORMAT_I1);
    // The old buffer is freed only after the canvas has switched to the new one, so the image
    // source doesn't point at freed memory in between.
    lv_free(old);
}

static void lv_qrcode_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_qrcode_t* q = (lv_qrcode_t*)obj;
    q->size = 100;
    q->dark_color = lv_color_black();
    q->light_color = lv_color_white();
    // Reads draw_buf to find an old buffer, so it relies on the canvas constructor having run
    // before and set it to null.
    qrcode_alloc_buf(obj);
}

// Unlike a plain canvas, the QR code allocates its buffer itself and so has to free it.
static void lv_qrcode_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    lv_qrcode_t* q = (lv_qrcode_t*)obj;
    if (q->canvas.draw_buf) lv_free(q->canvas.draw_buf->data);
    q->canvas.draw_buf = nullptr;
}

// The new buffer is blank: the code drawn before is lost and lv_qrcode_update must be called
// again. Sizes below 1 are raised to 1.
void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    lv_qrcode_t* q = (lv_qrcode_t*)obj;
    if (size < 1) size = 1;
    q->size = size;
    qrcode_alloc_buf(obj);
}

// Pixels hold palette indices, so rewriting the first 8 bytes recolors a code already drawn
// without encoding it again.
static void qrcode_set_palette(lv_obj_t* obj) {
    lv_qrcode_t* q = (lv_qrcode_t*)obj;
    if (q->canvas.draw_buf == nullptr) return;
    lv_color32_t pal[2] = {{q->light_color.blue, q->light_color.green, q->light_color.red, 255},
                           {q->dark_color.blue, q->dark_color.green, q->dark_color.red, 255}};
    memcpy(q->canvas.draw_buf->data, pal, 8);
    lv_obj_invalidate(obj);
}

void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    ((lv_qrcode_t*)obj)->dark_color = color;
    qrcode_set_palette(obj);
}
void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    ((lv_qrcode_t*)obj)->light_color = color;
    qrcode_set_palette(obj);
}

// Encodes the data and draws it into the existing buffer. All checks come before the first write
// to the pixels, so a failed call leaves the previous code on display.
lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    lv_qrcode_t* q = (lv_qrcode_t*)obj;
    lv_canvas_t* c = &q->canvas;
    if (c->draw_buf == nullptr) return LV_RESULT_INVALID;
    static const uint32_t kMaxSide = 57;
    // One byte per module, nonzero for dark. The 57 * 57 = 3249 bytes are also passed to the
    // encoder as its limit.
    uint8_t* modules = (uint8_t*)lv_malloc(kMaxSide * kMaxSide);
    int32_t side = lv_qrcode_encode((const uint8_t*)data, data_len, modules, kMaxSide * kMaxSide);
    if (side <= 0) {
        lv_free(modules);
        LV_LOG_WARN("QR code data too long: %lu bytes", (unsigned long)data_len);
        return LV_RESULT_INVALID;
    }
    // Whole pixels per module. For size 100 and side 21 the scale is 4, the code takes 84 pixels
    // and starts at offset 8. A size of 20 would give scale 0, so the call fails.
    int32_t scale = q->size / side;
    if (scale < 1) {
        lv_free(modules);
        LV_LOG_WARN("QR code does not fit into %d pixels", (int)q->size);
        return LV_RESULT_INVALID;
    }
    // The code sits in the middle, whole pixels per module, light around it.
    int32_t ofs = (q->size - side * scale) / 2;
    uint32_t stride = c->draw_buf->header.stride;
    uint8_t* bits = c->draw_buf->data + 8;
    // Removes the previous code and makes everything light, so the loop only has to set the dark
    // bits.
    memset(bits, 0, stride * (uint32_t)q->size);
    for (int32_t y = 0; y < q->size; y++) {
        for (int32_t x = 0; x < q->size; x++) {
            int32_t mx = (x - ofs) / scale, my = (y - ofs) / scale;
            // The tests against ofs are needed because division rounds toward zero: with offset 8
            // and scale 4, x = 7 gives module 0 and would smear the first column into the margin.
            // The tests against side come before the array access and keep the index in bounds.
            bool dark = x >= ofs && y >= ofs && mx < side && my < side && modules[my * side + mx];
            if (dark) bits[(size_t)y * stride + (x >> 3)] |= (uint8_t)(0x80 >> (x & 7));
        }
    }
    lv_free(modules);
    lv_obj_invalidate(obj);
    return LV_RESULT_OK;
}
