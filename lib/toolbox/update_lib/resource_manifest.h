// Reader of the resource manifest: one entry per line (version, timestamp,
// directories, files with MD5 and size), forwards and backwards.
#pragma once

#include <storage/storage.h>
#include <toka/core/string.h>

#include <cstdint>

typedef enum {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    TokaString* name;
    uint32_t size;
    uint8_t hash[16];
} ResourceManifestEntry;

typedef struct ResourceManifestReader ResourceManifestReader;

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
void resource_manifest_reader_free(ResourceManifestReader* reader);
bool resource_manifest_reader_open(ResourceManifestReader* reader, const char* filename);
// The next entry, or null at the end (or at a file line whose size is not a
// number). The entry belongs to the reader and changes with every call.
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* reader);
// The entry before the one most recently returned, or null at the beginning.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* reader);
bool resource_manifest_rewind(ResourceManifestReader* reader);

// True when an entry path is safe to act on below the card root: not empty,
// no ".." component.
bool resource_manifest_path_is_safe(const char* path);
