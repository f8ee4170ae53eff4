/*
 * Shows a picture through an inner LVGL image that is a child of the widget. A source is a file
 * path, a caller's descriptor, or pixels copied into a buffer owned by the instance. Each source
 * change detaches the inner image first, then frees the old pixels, then sets the new source,
 * since LVGL may still point into that buffer. Deleting the widget releases the buffer through the
 * class destructor.
 */
#include "image.h"

#include <toka/core/check.h>

#include <cstdlib>
#include <cstring>

#include "builtin_images.h"

struct Image {
    Widget widget;
    lv_obj_t* image;
    // LVGL keeps a pointer to this descriptor rather than a copy, so it lives in the instance
    // beside the pixels it describes.
    lv_image_dsc_t raw_source_dsc;
    uint8_t* raw_source_buffer;
};

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t image_lvgl_class = {
    &widget_lvgl_class,
    image_constructor,
    image_destructor,
    nullptr,
    nullptr,
    "widget-image",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    0,
    0,
    sizeof(Image),
    0,
};

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // LVGL hands over zeroed memory, so the raw buffer starts null and needs no setup here.
    Image* image = reinterpret_cast<Image*>(obj);
    image->image = lv_image_create(obj);
}

// Call this only once the inner image no longer uses the descriptor. With no buffer it does no
// harm, as free accepts null.
static void free_raw(Image* image) {
    free(image->raw_source_buffer);
    image->raw_source_buffer = nullptr;
    memset(&image->raw_source_dsc, 0, sizeof(image->raw_source_dsc));
}

static void image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // The inner image, a child, is already gone.
    Image* image = reinterpret_cast<Image*>(obj);
    image->image = nullptr;
    free_raw(image);
}

Image* image_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&image_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Image*>(obj);
}

void image_free(Image* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* image_get_base(Image* instance) {
    toka_check(instance);
    return &instance->widget;
}

lv_obj_t* image_get_lvgl_image(Image* instance) {
    toka_check(instance);
    return instance->image;
}

// True when the decoders can open the source the image holds.
static bool source_opens(lv_obj_t* image) {
    const void* src = lv_image_get_src(image);
    // No held source counts as a failure, which makes image_set_source show its fallback picture.
    if (src == nullptr) return false;
    lv_image_decoder_dsc_t dsc;
    if (lv_image_decoder_open(&dsc, src, nullptr) != LV_RESULT_OK) return false;
    lv_image_decoder_close(&dsc);
    return true;
}

bool image_set_source(Image* instance, const char* file_path) {
    toka_check(instance);
    toka_check(file_path);
    lv_image_set_src(instance->image, nullptr);
    free_raw(instance);
    // LVGL copies a path string, so file_path need not outlive the call.
    lv_image_set_src(instance->image, file_path);
    if (source_opens(instance->image)) return true;
    lv_image_set_src(instance->image, &I_load_error_9x9);
    return false;
}

bool image_set_source_no_cache(Image* instance, const char* file_path) {
    toka_check(file_path);
    // Without this, a file rewritten under the same path could still show its old cached pixels.
    lv_image_cache_drop(file_path);
    return image_set_source(instance, file_path);
}

bool image_set_source_raw(Image* instance, ImageColorFormat format, uint32_t width, uint32_t height,
                          const void* data, size_t data_size) {
    toka_check(instance);
    toka_check(data);
    toka_check(format <= ImageColorFormatBGRA8888);
    static const uint32_t in_bpp[] = {1, 2, 3, 4};
    // Bad sizes are refused before anything is detached, so the old picture stays. A 10 by 4 LA88
    // picture must bring exactly 80 bytes. The 4096 limit also keeps the widest stride, 4096 * 4 =
    // 16384, within its 16-bit field.
    if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
        (uint64_t)width * height * in_bpp[format] != data_size)
        return false;
    lv_image_set_src(instance->image, nullptr);
    free_raw(instance);
    // LVGL's RGB888 and ARGB8888 store blue first in memory, so BGR input needs no swapping.
    lv_color_format_t cf = format == ImageColorFormatL8       ? LV_COLOR_FORMAT_L8
                           : format == ImageColorFormatBGR888 ? LV_COLOR_FORMAT_RGB888
                                                              : LV_COLOR_FORMAT_ARGB8888;
    // LA88 grows from two bytes a pixel to four, so the 80 bytes of a 10 by 4 picture become 160;
    // the other formats keep their size and are copied whole.
    uint32_t out_bpp = format == ImageColorFormatL8 ? 1 : format == ImageColorFormatBGR888 ? 3 : 4;
    size_t size = (size_t)width * height * out_bpp;
    instance->raw_source_buffer = static_cast<uint8_t*>(malloc(size));
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (format == ImageColorFormatLA88) {
        // Luminance and alpha pairs become grey pixels with alpha.
        for (size_t i = 0; i < (size_t)width * height; i++) {
            uint8_t* o = instance->raw_source_buffer + i * 4;
            o[0] = o[1] = o[2] = in[i * 2];
            o[3] = in[i * 2 + 1];
        }
    } else {
        memcpy(instance->raw_source_buffer, data, size);
    }
    lv_image_dsc_t* d = &instance->raw_source_dsc;
    d->header.magic = LV_IMAGE_HEADER_MAGIC;
    d->header.cf = cf;
    d->header.w = (uint16_t)width;
    d->header.h = (uint16_t)height;
    d->header.stride = (uint16_t)(width * out_bpp);
    d->data = instance->raw_source_buffer;
    d->data_size = (uint32_t)size;
    lv_image_set_src(instance->image, d);
    return true;
}

void image_set_source_dsc(Image* instance, const lv_image_dsc_t* dsc) {
    toka_check(instance);
    toka_check(dsc);
    lv_image_set_src(instance->image, nullptr);
    free_raw(instance);
    // Only the pointer is kept, so the caller's descriptor and its pixels must stay alive while
    // shown.
    lv_image_set_src(instance->image, dsc);
}

void image_set_opacity(Image* instance, uint8_t opacity) {
    toka_check(instance);
    lv_obj_set_style_image_opa(instance->image, opacity, 0);
}
