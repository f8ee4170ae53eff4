/*
 * Moves pictures between PNG files and the Picture struct as 8-bit RGBA, using libpng's simplified
 * png_image interface. Both directions return false and put a message in err on failure.
 */
#include <png.h>

#include <cstdio>

#include "asset.h"

bool png_read(const std::string& path, Picture* pic, std::string* err) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *err = "cannot read PNG " + path + ": " + image.message;
        return false;
    }
    // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: four bytes a
    // pixel, so 10 x 10 takes 400.
    image.format = PNG_FORMAT_RGBA;
    pic->w = image.width;
    pic->h = image.height;
    pic->rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, pic->rgba.data(), 0, nullptr)) {
        *err = "cannot decode PNG " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

bool png_write(const std::string& path, const Picture& pic, std::string* err) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = pic.w;
    image.height = pic.h;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path.c_str(), 0, pic.rgba.data(), 0, nullptr)) {
        *err = "cannot write PNG " + path + ": " + image.message;
        return false;
    }
    return true;
}
