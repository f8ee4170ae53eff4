// Fuzz target: the binary font loader on any bytes, then every glyph it
// accepted is looked up and its bitmap read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lvgl.h"

// Reads land here so that they are not optimised away.
uint32_t g_sink = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
    lv_font_t* font = lv_binfont_create_from_buffer(copy.data(), (uint32_t)copy.size());
    if (font == nullptr) return 0;
    for (uint32_t letter = 0; letter < 0x300; letter++) {
        lv_font_glyph_dsc_t g;
        if (!lv_font_get_glyph_dsc(font, &g, letter, 0)) continue;
        const uint8_t* bmp = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(&g, nullptr));
        uint32_t bytes = (g.box_w * g.box_h * g.format + 7) / 8;
        for (uint32_t i = 0; bmp && i < bytes; i++) g_sink += bmp[i];
    }
    lv_binfont_destroy(font);
    return 0;
}
