// The font registry on the board: a binary font file loaded from the card
// through the storage service, shared with reference counts, the baked fonts
// and the fallback for a missing file.
#include <font_registry/font_registry.h>
#include <lvgl_addons/fs/lv_storage_fs.h>
#include <toka/core/memmgr.h>
#include <toka/core/record.h>

#include "gfx_card.h"

using namespace storage_test;
using namespace gfx_board;

namespace {

// Boots the virtual board on a prepared card image and checks how the font registry loads, shares
// and releases fonts. Each test builds a GfxCard, and run() boots on it, starts the storage driver
// and the registry, and passes the open registry record to the test's lambda. A failed load shows
// up as a pointer to the baked lv_font_tind_regular_5, not as null, so the tests compare pointers,
// reference counts and the loaded count, and two of them also the free heap.
const char* const kFont = "/ext/apps_assets/shared/fonts/label.font";

// The driver is set up before the body, whose loads use "/ext" paths. The record is closed even
// when an ASSERT in the body fails, because ASSERT returns only from the lambda it stands in. The
// result goes back to the caller for checks on the console text after the run.
BoardResult run(GfxCard& card, std::function<void(FontRegistry*)> body) {
    BoardResult r = boot({.image = card.image.path, .body = [&](Storage*) {
                              lv_storage_driver_init();
                              EXPECT_EQ(font_registry_startup(), 0);
                              auto* registry = static_cast<FontRegistry*>(
                                  toka_record_open(RECORD_FONT_REGISTRY));
                              body(registry);
                              toka_record_close(RECORD_FONT_REGISTRY);
                          }});
    EXPECT_EQ(r.outcome, SimOutcome::Stopped) << r.end_reason << "\n" << r.console;
    return r;
}

size_t references(FontRegistry* registry, const char* path, size_t* last_access = nullptr) {
    // Starts at SIZE_MAX so that a lookup that writes nothing cannot pass for a count of 0. The
    // lookup itself takes no reference: the count is still 1 after repeated calls and becomes 2
    // only with the second load.
    size_t refs = SIZE_MAX;
    EXPECT_TRUE(font_registry_get_entry(registry, path, &refs, last_access)) << path;
    return refs;
}

}  // namespace

TEST(GfxBoardFont, FileFontIsLoadedOnceAndShared) {
    GfxCard card{{{"/apps_assets/shared/fonts/label.font", tool_font()}}};
    run(card, [](FontRegistry* registry) {
        const lv_font_t* font = font_registry_load_font(registry, kFont);
        // Must come before the pointer is used: the fallback is a valid font, so a null check
        // would not notice a failed load.
        ASSERT_NE(font, &lv_font_tind_regular_5) << "the file did not load";
        // The 6x10 cell font: 10-pixel lines, 6-pixel advance.
        EXPECT_EQ(font->line_height, 10);
        lv_font_glyph_dsc_t glyph{};
        EXPECT_TRUE(lv_font_get_glyph_dsc(font, &glyph, 'A', 0));
        EXPECT_EQ(glyph.adv_w, 6);
        EXPECT_EQ(references(registry, kFont), 1u);

        // The first mark is read before the second load and the other after it, so a cache hit
        // that raised the count without renewing the access mark would fail here.
        size_t first_access = 0, second_access = 0;
        references(registry, kFont, &first_access);
        EXPECT_EQ(font_registry_load_font(registry, kFont), font) << "shared, not reloaded";
        EXPECT_EQ(references(registry, kFont, &second_access), 2u);
        EXPECT_GT(second_access, first_access);

        // Two loads need two unloads: the count goes 2, 1, 0. The entry stays in the registry at
        // 0, so the old pointer is still the right one to compare with, and the next load takes
        // the count from 0 to 1.
        font_registry_unload_font(registry, font);
        font_registry_unload_font(registry, font);
        EXPECT_EQ(references(registry, kFont), 0u);
        EXPECT_EQ(font_registry_get_loaded_count(registry), 1u) << "kept in the cache at zero";
        EXPECT_EQ(font_registry_load_font(registry, kFont), font) << "a cache hit";
        EXPECT_EQ(references(registry, kFont), 1u);
        font_registry_unload_font(registry, font);
    });
}

TEST(GfxBoardFont, BakedPathsAndMissingFilesNeedNoCardFile) {
    GfxCard card{{}};
    BoardResult r = run(card, [](FontRegistry* registry) {
        // The loaded count of 0 checked further down covers this loop too: a baked font never gets
        // a registry entry, whether it is loaded or unloaded.
        for (const FontRegistryBaked& baked : font_registry_baked) {
            SCOPED_TRACE(baked.simulated_path);
            EXPECT_EQ(font_registry_load_font(registry, baked.simulated_path), baked.font);
            font_registry_unload_font(registry, baked.font);  // ignored
        }
        const char* missing = "/ext/apps_assets/shared/fonts/tind_bold_10.font";
        const size_t free_before = xPortGetFreeHeapSize();
        // Two passes show that a failure is not remembered: the second load tries again and logs
        // its own warning.
        for (int i = 0; i < 2; i++) {
            const lv_font_t* font = font_registry_load_font(registry, missing);
            EXPECT_EQ(font, &lv_font_tind_regular_5);
            font_registry_unload_font(registry, font);  // the fallback is baked: ignored
        }
        EXPECT_EQ(font_registry_get_loaded_count(registry), 0u);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before) << "a failed load leaves nothing behind";
    });
    // One message for each pass of the loop above. The whole lists are compared, so a missing or
    // an additional "failed" line breaks the test.
    std::vector<std::string> expected(
        2,
        "Font \"/ext/apps_assets/shared/fonts/tind_bold_10.font\" failed to load, using default");
    std::vector<std::string> warnings;
    for (const std::string& line : log_messages(r.console, "FontRegistry"))
        if (line.find("failed") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings, expected);
}

TEST(GfxBoardFont, TruncatedFontFileFallsBack) {
    std::vector<uint8_t> cut = tool_font();
    // The first half of a valid font: the file opens, unlike in the missing-file test, but its
    // data ends early. Whatever the loader had allocated by then must be freed, which the heap
    // comparison checks.
    cut.resize(cut.size() / 2);
    GfxCard card{{{"/apps_assets/shared/fonts/label.font", cut}}};
    run(card, [](FontRegistry* registry) {
        const size_t free_before = xPortGetFreeHeapSize();
        EXPECT_EQ(font_registry_load_font(registry, kFont), &lv_font_tind_regular_5);
        EXPECT_EQ(font_registry_get_loaded_count(registry), 0u);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
    });
}
