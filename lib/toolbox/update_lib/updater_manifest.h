// The update package's JSON manifest in memory.
#pragma once

#include <storage/storage.h>
#include <toka/core/string.h>

#include <cstddef>
#include <cstdint>

#define UPDATER_MANIFEST_MAX_SIZE 10240

typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    TokaString* updater_stage;
    TokaString* updater_resources;
    TokaString* updater_sil_fw;
    TokaString* updater_sil_radio_fw;
    TokaString* updater_dfu;
    TokaString* update_name;
    uint32_t security_flags;
    uint8_t target;
} UpdateManifest;

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* config);
// Reads the whole open file (1..10240 bytes) and parses it.
bool updater_manifest_init_from_file(UpdateManifest* config, File* file);
// False (manifest unchanged) when the text is not JSON.
bool updater_manifest_init_from_memory(UpdateManifest* config, const uint8_t* json_data,
                                       size_t json_size);
// Makes the non-empty path fields absolute below `prefix`.
void updater_manifest_prefix_paths(UpdateManifest* config, const char* prefix);

uint32_t updater_manifest_get_version(const UpdateManifest* config);
uint8_t updater_manifest_get_target(const UpdateManifest* config);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* config);
// Null for a value outside the enumeration.
TokaString* updater_manifest_get_path(const UpdateManifest* config, UpdateManifestPath field);
