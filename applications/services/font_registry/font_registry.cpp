/*
 * Serves fonts by path from a compiled-in table or from a mutex-guarded map of fonts loaded from
 * files, with a compiled-in fallback when loading fails. A load adds a reference and stamps the
 * map entry from a running counter; an unload takes the reference back but leaves the font in the
 * map for later users. After an insertion or an unload, the eviction step may destroy one
 * unreferenced font. A pointer from a load therefore stays usable until its reference is given
 * back.
 */
#include "font_registry.h"

#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/mutex.h>
#include <toka/core/record.h>

#include <new>

#include "string_map.h"

#define TAG "FontRegistry"
// A threshold, not a hard limit: referenced fonts are not evicted, so nine fonts in use at once
// all stay loaded.
#define FONT_REGISTRY_CACHE_FONTS 8

const FontRegistryBaked font_registry_baked[3] = {
    {"/ext/apps_assets/shared/fonts/tind_regular_5.font", &lv_font_tind_regular_5},
    {"/ext/apps_assets/shared/fonts/tind_regular_9.font", &lv_font_tind_regular_9},
    {"/ext/apps_assets/shared/fonts/tind_regular_7.font", &lv_font_tind_regular_7},
};

typedef struct {
    lv_font_t* loaded_data;
    size_t references;
    // Value of access_counter at the latest load of this path; unloading does not change it.
    size_t last_access;
    // Stays 0 until the stat after loading has run, and also when that stat fails.
    size_t estimated_memory_size;
} FontRegistryLoadedFont;

struct FontRegistry {
    Storage* storage;
    TokaMutex* mutex;
    StringMap<FontRegistryLoadedFont>* loaded_fonts;
    size_t access_counter;
};

FontRegistry* font_registry_alloc(void) {
    FontRegistry* instance = static_cast<FontRegistry*>(calloc(1, sizeof(FontRegistry)));
    instance->storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    instance->mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    instance->loaded_fonts = new StringMap<FontRegistryLoadedFont>();
    return instance;
}

// Destroys the loaded fonts whatever their reference counts, so pointers to them must no longer be
// in use. The map's destructor frees only keys and entries, hence the walk before the delete.
void font_registry_free(FontRegistry* instance) {
    toka_check(instance);
    for (auto* e = instance->loaded_fonts->first(); e; e = e->order_next)
        lv_binfont_destroy(e->value.loaded_data);
    delete instance->loaded_fonts;
    toka_mutex_free(instance->mutex);
    toka_record_close(RECORD_STORAGE);
    free(instance);
}

int32_t font_registry_startup(void) {
    FontRegistry* instance = font_registry_alloc();
    toka_record_create(RECORD_FONT_REGISTRY, instance);
    return 0;
}

// With 8 or more fonts loaded, drops the unreferenced font accessed longest ago.
static void cache_evict(FontRegistry* instance) {
    if (instance->loaded_fonts->size() < FONT_REGISTRY_CACHE_FONTS) return;
    StringMap<FontRegistryLoadedFont>::Entry* victim = nullptr;
    for (auto* e = instance->loaded_fonts->first(); e; e = e->order_next) {
        if (e->value.references != 0) continue;
        // The lowest stamp wins: of two unreferenced fonts stamped 4 and 9, the one with 4 goes.
        if (victim == nullptr || e->value.last_access < victim->value.last_access) victim = e;
    }
    if (victim == nullptr) return;
    TOKA_LOG_T(TAG, "Font \"%s\": evicting from cache", victim->key);
    // The font goes first, because remove frees the entry that holds the pointer to it.
    lv_binfont_destroy(victim->value.loaded_data);
    bool removed = instance->loaded_fonts->remove(victim->key);
    toka_check(removed);
}

const lv_font_t* font_registry_load_font(FontRegistry* instance, const char* font_path) {
    toka_check(instance);
    toka_check(font_path);
    // Compiled-in fonts are answered without the mutex and without counting a reference.
    for (const FontRegistryBaked& baked : font_registry_baked) {
        if (strcmp(baked.simulated_path, font_path) == 0) {
            TOKA_LOG_T(TAG, "Font \"%s\": baked", font_path);
            return baked.font;
        }
    }
    toka_mutex_acquire(instance->mutex, TokaWaitForever);
    FontRegistryLoadedFont* entry = instance->loaded_fonts->get(font_path);
    if (entry) {
        entry->references++;
        entry->last_access = ++instance->access_counter;
        TOKA_LOG_T(TAG, "Font \"%s\": references=%zu (+1)", font_path, entry->references);
        const lv_font_t* font = entry->loaded_data;
        toka_mutex_release(instance->mutex);
        return font;
    }
    // The mutex stays held during the load, so a second thread asking for the same path waits and
    // then finds the entry instead of loading a copy.
    lv_font_t* font = lv_binfont_create(font_path);
    if (font == nullptr) {
        TOKA_LOG_W(TAG, "Font \"%s\" failed to load, using default", font_path);
        toka_mutex_release(instance->mutex);
        // Nothing is stored for the failed path, so the next request tries the file again. The
        // fallback is in the baked table, so unloading it is accepted and does nothing.
        return &lv_font_tind_regular_5;
    }
    instance->access_counter++;
    TOKA_LOG_T(TAG, "Font \"%s\": references=1 (newly loaded)", font_path);
    FontRegistryLoadedFont value{font, 1, instance->access_counter, 0};
    instance->loaded_fonts->put(font_path, value);
    // The new entry already holds one reference, so it cannot be the victim itself.
    cache_evict(instance);
    toka_mutex_release(instance->mutex);

    // The size is informational; the stat runs outside the mutex.
    FileInfo info;
    uint64_t size = 0;
    if (storage_common_stat(instance->storage, font_path, &info) == FSE_OK) size = info.size;
    toka_mutex_acquire(instance->mutex, TokaWaitForever);
    // The entry is looked up again because it may have been evicted or replaced while the mutex
    // was free; the pointer comparison keeps the size off another font's entry.
    entry = instance->loaded_fonts->get(font_path);
    if (entry && entry->loaded_data == font) entry->estimated_memory_size = (size_t)size;
    toka_mutex_release(instance->mutex);
    return font;
}

void font_registry_unload_font(FontRegistry* instance, const lv_font_t* font) {
    toka_check(instance);
    toka_check(font);
    for (const FontRegistryBaked& baked : font_registry_baked)
        if (baked.font == font) return;
    toka_mutex_acquire(instance->mutex, TokaWaitForever);
    StringMap<FontRegistryLoadedFont>::Entry* found = nullptr;
    // The map is keyed by path but callers return a pointer, so the entry is found by walking.
    for (auto* e = instance->loaded_fonts->first(); e; e = e->order_next) {
        if (e->value.loaded_data == font) {
            found = e;
            break;
        }
    }
    if (found == nullptr)
        toka_crash("Font provided to `unload` is not loaded in this FontRegistry");
    // A surplus unload is fatal here; otherwise the unsigned count would wrap and the font could
    // not be evicted.
    toka_check(found->value.references > 0);
    found->value.references--;
    TOKA_LOG_T(TAG, "Font \"%s\": references=%zu (-1)", found->key, found->value.references);
    // Drops at most one font per call. If nine fonts are in use, the first two to lose their last
    // reference are destroyed, leaving seven; the next one stays cached.
    cache_evict(instance);
    toka_mutex_release(instance->mutex);
}

// Either output pointer may be null, and both are left unwritten when the path is absent.
// Compiled-in paths are never in the map, so they give false.
bool font_registry_get_entry(FontRegistry* instance, const char* font_path, size_t* references,
                             size_t* last_access) {
    toka_check(instance);
    toka_mutex_acquire(instance->mutex, TokaWaitForever);
    FontRegistryLoadedFont* e = instance->loaded_fonts->get(font_path);
    if (e) {
        if (references) *references = e->references;
        if (last_access) *last_access = e->last_access;
    }
    toka_mutex_release(instance->mutex);
    return e != nullptr;
}

size_t font_registry_get_loaded_count(FontRegistry* instance) {
    toka_check(instance);
    return instance->loaded_fonts->size();
}
