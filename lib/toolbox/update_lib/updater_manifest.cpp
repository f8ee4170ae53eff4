/*
 * Fills an UpdateManifest from JSON text and hands its values out again. A load from a file reads
 * the text into a heap buffer and passes it to the in-memory parser, which looks up each known key
 * and stores the value or a default. The strings are allocated once with the struct and refilled
 * by later parses, so one manifest can be loaded repeatedly. Prefixing the paths is a separate
 * step that rewrites the parsed strings in place.
 */
#include <cjson/cJSON.h>
#include <toka/core/check.h>
#include <toolbox/json_hooks.h>
#include <toolbox/path.h>
#include <toolbox/update_lib/updater_manifest.h>

#include <cmath>
#include <cstdlib>

namespace {

// Numbers are doubles: NaN and infinities give the default, everything else
// is clamped to 0..0xFFFFFFFF and truncated toward zero.
uint32_t number_or_default(const cJSON* root, const char* key) {
    // cJSON finds nothing under a null root, and cJSON_IsNumber is false for null, so a missing
    // key and a value of another type both give 0.
    const cJSON* item = cJSON_GetObjectItem(root, key);
    if (!cJSON_IsNumber(item)) return 0;
    double value = item->valuedouble;
    if (!std::isfinite(value)) return 0;
    if (value <= 0) return 0;
    // Tested before the cast, because converting a double beyond the range of uint32_t is
    // undefined. 5e9 gives 0xFFFFFFFF and 3.9 gives 3.
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

// Resets the output when the key is missing or not a string, so text from an earlier parse does
// not survive.
void string_or_default(const cJSON* root, const char* key, TokaString* out) {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        toka_string_set_str(out, item->valuestring);
    } else {
        toka_string_reset(out);
    }
}

}  // namespace

UpdateManifest* updater_manifest_alloc(void) {
    toolbox_json_init_hooks();
    // Zeroed memory gives the numeric fields the same 0 that a missing key yields. The strings
    // must exist before any parse, which writes into them.
    auto* m = static_cast<UpdateManifest*>(calloc(1, sizeof(UpdateManifest)));
    m->updater_stage = toka_string_alloc();
    m->updater_resources = toka_string_alloc();
    m->updater_sil_fw = toka_string_alloc();
    m->updater_sil_radio_fw = toka_string_alloc();
    m->updater_dfu = toka_string_alloc();
    m->update_name = toka_string_alloc();
    return m;
}

void updater_manifest_free(UpdateManifest* m) {
    toka_check(m != nullptr);
    toka_string_free(m->updater_stage);
    toka_string_free(m->updater_resources);
    toka_string_free(m->updater_sil_fw);
    toka_string_free(m->updater_sil_radio_fw);
    toka_string_free(m->updater_dfu);
    toka_string_free(m->update_name);
    free(m);
}

bool updater_manifest_init_from_file(UpdateManifest* config, File* file) {
    toka_check(config != nullptr && file != nullptr);
    uint64_t size = storage_file_size(file);
    // Checked before allocating. An empty file is refused here because the in-memory parser
    // asserts on a size of 0.
    if (size == 0 || size > UPDATER_MANIFEST_MAX_SIZE) return false;
    auto* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size) + 1));
    bool ok = false;
    // A short read counts as failure, and the manifest keeps its former values.
    if (storage_file_read(file, buffer, static_cast<size_t>(size)) == size) {
        buffer[size] = 0;
        ok = updater_manifest_init_from_memory(config, buffer, static_cast<size_t>(size));
    }
    free(buffer);
    return ok;
}

bool updater_manifest_init_from_memory(UpdateManifest* m, const uint8_t* json_data,
                                       size_t json_size) {
    toka_check(m != nullptr && json_data != nullptr && json_size > 0);
    toolbox_json_init_hooks();
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(json_data), json_size);
    if (root == nullptr) return false;
    // A text that is not an object yields all defaults (lookups find nothing).
    const cJSON* object = cJSON_IsObject(root) ? root : nullptr;
    m->version = number_or_default(object, "version");
    // Only the low eight bits survive: 300 becomes 44.
    m->target = static_cast<uint8_t>(number_or_default(object, "target") & 0xFF);
    m->updater_stage_crc32 = number_or_default(object, "updater_stage_crc32");
    string_or_default(object, "updater_stage", m->updater_stage);
    string_or_default(object, "updater_resources", m->updater_resources);
    string_or_default(object, "updater_sil_fw", m->updater_sil_fw);
    string_or_default(object, "updater_sil_radio_fw", m->updater_sil_radio_fw);
    string_or_default(object, "updater_dfu", m->updater_dfu);
    string_or_default(object, "update_name", m->update_name);
    m->security_flags = number_or_default(object, "security_flags");
    cJSON_Delete(root);
    return true;
}

void updater_manifest_prefix_paths(UpdateManifest* m, const char* prefix) {
    toka_check(m != nullptr && prefix != nullptr);
    // update_name is left out, so it keeps the text from the manifest.
    TokaString* fields[] = {m->updater_stage, m->updater_resources, m->updater_sil_fw,
                            m->updater_sil_radio_fw, m->updater_dfu};
    TokaString* joined = toka_string_alloc();
    for (TokaString* field : fields) {
        // An absent path has to stay empty; joining it would make it look like a real one.
        if (toka_string_empty(field)) continue;
        // The field's own text is an input of the join, so the result goes to a scratch string
        // first. A second call would start from the already prefixed path.
        path_concat(prefix, toka_string_get_cstr(field), joined);
        toka_string_set(field, joined);
    }
    toka_string_free(joined);
}

uint32_t updater_manifest_get_version(const UpdateManifest* m) {
    toka_check(m != nullptr);
    return m->version;
}

uint8_t updater_manifest_get_target(const UpdateManifest* m) {
    toka_check(m != nullptr);
    return m->target;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* m) {
    toka_check(m != nullptr);
    return m->updater_stage_crc32;
}

// Returns the manifest's own string, which the caller must not free. It changes with a later parse
// or prefixing and dies with the manifest.
TokaString* updater_manifest_get_path(const UpdateManifest* m, UpdateManifestPath field) {
    toka_check(m != nullptr);
    switch (field) {
        case UpdateManifestPathStage:
            return m->updater_stage;
        case UpdateManifestPathResources:
            return m->updater_resources;
        case UpdateManifestPath917:
            return m->updater_sil_fw;
        case UpdateManifestPath917Radio:
            return m->updater_sil_radio_fw;
        case UpdateManifestPathDfu:
            return m->updater_dfu;
        default:
            return nullptr;
    }
}
