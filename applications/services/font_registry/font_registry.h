// The font registry: fonts by file path, loaded once, shared with reference
// counts and kept in a small cache after their last user. Three compiled-in
// fonts answer for their paths; the smallest is the fallback.
#pragma once

#include <cstddef>

#include "lvgl.h"

#define RECORD_FONT_REGISTRY "font_registry"

typedef struct FontRegistry FontRegistry;

typedef struct {
    const char* simulated_path;
    const lv_font_t* font;
} FontRegistryBaked;

extern const lv_font_t lv_font_tind_regular_5;
extern const lv_font_t lv_font_tind_regular_7;
extern const lv_font_t lv_font_tind_regular_9;

extern const FontRegistryBaked font_registry_baked[3];

// Never null: a font that cannot be loaded gives lv_font_tind_regular_5.
const lv_font_t* font_registry_load_font(FontRegistry* instance, const char* font_path);
void font_registry_unload_font(FontRegistry* instance, const lv_font_t* font);

// The start hook: creates the registry and the record "font_registry"; returns 0.
int32_t font_registry_startup(void);

// For tests and diagnostics: the entry of a path (references and last access),
// false when the path is not in the map.
bool font_registry_get_entry(FontRegistry* instance, const char* font_path, size_t* references,
                             size_t* last_access);
size_t font_registry_get_loaded_count(FontRegistry* instance);
// Allocates a registry without publishing it (the start hook publishes one).
FontRegistry* font_registry_alloc(void);
void font_registry_free(FontRegistry* instance);
