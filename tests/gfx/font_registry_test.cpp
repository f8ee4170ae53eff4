// The font registry: baked fonts, reference counts, the cache of eight fonts
// and the fallback.
#include <font_registry/font_registry.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gui_harness.h"
#include "toka_stand_in.h"

namespace {

// Each test starts with a new registry, an empty log and its own set of font files, so cached
// entries and counts from one test cannot reach the next.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        GuiHarness::get();
        namespace fs = std::filesystem;
        fs::create_directories(asset_root() + "/reg");
        // All the copies hold the same bytes; only their paths differ, and that is enough for the
        // registry to hold them as separate fonts.
        for (int i = 0; i < 9; i++)
            fs::copy_file(asset_root() + "/fonts/label_font.font", asset_root() + path(i),
                          fs::copy_options::overwrite_existing);
        reg_ = font_registry_alloc();
        // Cleared after the registry is allocated, so the log checks see only what the test body
        // causes.
        stand_in::log_clear();
    }
    void TearDown() override { font_registry_free(reg_); }
    static std::string path(int i) { return "/reg/f" + std::to_string(i) + ".font"; }
    const lv_font_t* load(int i) { return font_registry_load_font(reg_, path(i).c_str()); }
    bool loaded(int i) { return font_registry_get_entry(reg_, path(i).c_str(), nullptr, nullptr); }
    FontRegistry* reg_ = nullptr;
};

TEST_F(Registry, BakedPathsNeedNoFile) {
    const char* p = "/ext/apps_assets/shared/fonts/tind_regular_9.font";
    EXPECT_EQ(&lv_font_tind_regular_9, font_registry_load_font(reg_, p));
    EXPECT_EQ(&lv_font_tind_regular_9, font_registry_load_font(reg_, p));
    EXPECT_EQ(0u, font_registry_get_loaded_count(reg_));
    // A baked font has no cache entry, so this call must not reach the fatal check that
    // UnloadingAnUnknownFontStops provokes.
    font_registry_unload_font(reg_, &lv_font_tind_regular_9);  // ignored
    EXPECT_EQ(13, lv_font_tind_regular_9.line_height);
    EXPECT_EQ(11, lv_font_tind_regular_7.line_height);
    EXPECT_EQ(9, lv_font_tind_regular_5.line_height);
    for (const lv_font_t* f :
         {&lv_font_tind_regular_5, &lv_font_tind_regular_7, &lv_font_tind_regular_9}) {
        EXPECT_EQ(2, f->base_line);
        auto* dsc = static_cast<const lv_font_fmt_txt_dsc_t*>(f->dsc);
        EXPECT_EQ(5, dsc->cmap_num);
        EXPECT_EQ(1, dsc->bpp);
        EXPECT_EQ(nullptr, dsc->kern_dsc);
    }
}

TEST_F(Registry, MissingFileGivesTheFallback) {
    const lv_font_t* f = font_registry_load_font(reg_, "/reg/none.font");
    EXPECT_EQ(&lv_font_tind_regular_5, f);
    EXPECT_TRUE(stand_in::log_contains(
        "W[FontRegistry] Font \"/reg/none.font\" failed to load, using default"));
    // The fallback is itself a baked font, so callers can unload whatever they were given, even
    // after a failed load.
    font_registry_unload_font(reg_, f);
    EXPECT_EQ(0u, font_registry_get_loaded_count(reg_));
}

TEST_F(Registry, EighthFontEvictsLeastRecentlyUsed) {
    // Seven fonts are loaded and released at once; they stay cached with no references.
    for (int i = 0; i < 7; i++) font_registry_unload_font(reg_, load(i));
    // A cache hit makes f0 the most recently used, references or not.
    font_registry_unload_font(reg_, load(0));
    // The cache holds f0 to f6 here. The eighth font pushes out f1, since f0 was just touched
    // again, and the count is 7 - 1 + 1 = 7.
    load(7);
    EXPECT_EQ(7u, font_registry_get_loaded_count(reg_));
    EXPECT_TRUE(loaded(0));
    EXPECT_FALSE(loaded(1));
    EXPECT_TRUE(stand_in::log_contains("evicting from cache"));
}

TEST_F(Registry, ReferencedFontsStayUntilUnloaded) {
    const lv_font_t* fonts[8];
    // Every font keeps its reference, so nothing can be evicted and the count reaches eight.
    for (int i = 0; i < 8; i++) fonts[i] = load(i);
    EXPECT_EQ(8u, font_registry_get_loaded_count(reg_));
    // With eight fonts loaded, releasing the last reference drops the font at once, unlike the
    // smaller cache in the test above, where unreferenced fonts stayed.
    font_registry_unload_font(reg_, fonts[3]);
    EXPECT_EQ(7u, font_registry_get_loaded_count(reg_));
    EXPECT_FALSE(loaded(3));
    // Font 3 is left out because it was already released and is no longer loaded.
    for (int i : {0, 1, 2, 4, 5, 6, 7}) font_registry_unload_font(reg_, fonts[i]);
}

TEST_F(Registry, SharedFontIsCounted) {
    const lv_font_t* a = load(0);
    const lv_font_t* b = load(0);
    EXPECT_EQ(a, b);
    size_t refs = 0, last = 0;
    ASSERT_TRUE(font_registry_get_entry(reg_, path(0).c_str(), &refs, &last));
    EXPECT_EQ(2u, refs);
    // The exact value depends on the fixture's new registry, in which these two loads are the only
    // ones.
    EXPECT_EQ(2u, last);
    font_registry_unload_font(reg_, a);
    font_registry_unload_font(reg_, b);
}

using RegistryDeath = Registry;
TEST_F(RegistryDeath, UnloadingAnUnknownFontStops) {
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a plain fork, which matters when threads may already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A copy has the same contents as the baked font but another address. The baked font would be
    // ignored on unload, so this shows that fonts are recognised by pointer.
    lv_font_t stranger = lv_font_tind_regular_5;
    EXPECT_DEATH(font_registry_unload_font(reg_, &stranger),
                 "Font provided to `unload` is not loaded in this FontRegistry");
}

}  // namespace
