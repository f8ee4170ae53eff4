/*
 * Turns the simulated panels into RGB pictures and checks them against stored PNG files.
 * glass_pictures renders both panels from the models, and golden_compare takes one such picture at
 * a time, saves it for viewing, then either rewrites the golden file or compares pixel by pixel.
 * The result is a text: empty means success, anything else is the message for the test to show.
 */
#include "glass_golden.h"

#include <front_panel/front_glass.h>
#include <png.h>
#include <sim/ssd1320/back_glass.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace display_test {

namespace {

// The zero row stride tells libpng that rows are packed, so rgb must hold exactly width x height x
// 3 bytes.
bool write_png(const std::string& path, const GlassPicture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr) != 0;
}

bool read_png(const std::string& path, GlassPicture* p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Set between the two read calls: the first reports the file's own format, and this asks the
    // second to convert to RGB. PNG_IMAGE_SIZE below also depends on it.
    image.format = PNG_FORMAT_RGB;
    p->width = image.width;
    p->height = image.height;
    p->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, p->rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace

std::vector<GlassPicture> glass_pictures(const DisplayModels& models) {
    std::vector<GlassPicture> out;
    out.push_back({"back_glass", sim::ssd1320::kWidth, sim::ssd1320::kHeight,
                   sim::ssd1320::back_glass_rgb(models.panel, 1)});
    // The LED matrix with its LEDs as dots: one pixel per LED would show no dots.
    constexpr unsigned kFrontScale = 8;
    out.push_back({"front_glass", sim::front_panel::kGlassWidth * kFrontScale,
                   sim::front_panel::kGlassHeight * kFrontScale,
                   sim::front_panel::front_glass_rgb(models.front_scan, kFrontScale)});
    return out;
}

std::string golden_compare(const std::string& screen, const GlassPicture& picture) {
    const std::string name = screen + "_" + picture.panel + ".png";
    const std::filesystem::path out_dir = std::filesystem::path(T36_DISPLAY_OUT_DIR);
    std::filesystem::create_directories(out_dir);
    // Written before any comparison, so the picture is there to look at when the test fails.
    write_png((out_dir / name).string(), picture);
    const std::string golden = std::string(T36_DISPLAY_GOLDEN_DIR) + "/" + name;
    const char* update = std::getenv("T36_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        return write_png(golden, picture) ? "" : "cannot write " + golden;
    }
    GlassPicture want;
    if (!read_png(golden, &want)) {
        return "no golden picture " + golden + " (T36_UPDATE_GOLDEN=1 writes it)";
    }
    // Must come before the pixel loop, which uses one index for both buffers.
    if (want.width != picture.width || want.height != picture.height) {
        return name + ": " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
               ", the golden picture is " + std::to_string(want.width) + "x" +
               std::to_string(want.height);
    }
    std::string diff;
    size_t count = 0;
    // Steps by whole pixels of 3 bytes. In a picture 160 wide, i = 975 is pixel 325, reported as
    // (5,2), since 325 % 160 = 5 and 325 / 160 = 2.
    for (size_t i = 0; i < want.rgb.size(); i += 3) {
        if (want.rgb[i] == picture.rgb[i] && want.rgb[i + 1] == picture.rgb[i + 1] &&
            want.rgb[i + 2] == picture.rgb[i + 2])
            continue;
        // Counts every differing pixel but describes just the first five, which keeps the message
        // short when a whole screen has changed.
        if (++count <= 5) {
            char at[96];
            std::snprintf(at, sizeof(at), " (%zu,%zu) is %02X%02X%02X, golden %02X%02X%02X;",
                          (i / 3) % picture.width, (i / 3) / picture.width, picture.rgb[i],
                          picture.rgb[i + 1], picture.rgb[i + 2], want.rgb[i], want.rgb[i + 1],
                          want.rgb[i + 2]);
            diff += at;
        }
    }
    if (count == 0) return "";
    return name + ": " + std::to_string(count) + " pixels differ:" + diff +
           " this run's picture is in " + (out_dir / name).string();
}

}  // namespace display_test
