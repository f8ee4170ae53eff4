/*
 * Loads a JSON object from a file on the card into a cJSON tree, answers boolean reads from that
 * tree and writes it back as a whole when the instance is freed. The order is alloc, at most one
 * open, any number of reads and writes, then free. Between open and free only memory changes;
 * write_pending records that the file has to be rewritten. The tree is created on demand, so reads
 * and writes also work when no file was loaded.
 */
#include <cjson/cJSON.h>
#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <toka/core/string.h>
#include <toolbox/json_config.h>
#include <toolbox/json_hooks.h>

#include <cstdlib>
#include <cstring>

#define TAG "JsonConfig"

// Largest file that is read and parsed; a bigger one is treated as
// unparsable (as the update manifest is capped), so a huge file on the card
// cannot exhaust the heap.
static constexpr uint64_t kJsonConfigMaxSize = 10240;

struct JsonConfig {
    // Null until json_config_open; without it json_config_free has nowhere to write and skips the
    // file.
    TokaString* file_path;
    // Owned tree; null until open succeeds or the first read or write creates an empty object.
    cJSON* root;
    bool write_pending;
    Storage* storage;
};

JsonConfig* json_config_alloc(void) {
    // Must come before any other cJSON call here, so that every node is allocated and freed by the
    // same pair of functions.
    toolbox_json_init_hooks();
    // The zeroed memory matters: open checks for a null file_path, and the other calls take a null
    // root as "not created yet".
    auto* inst = static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
    inst->storage = static_cast<Storage*>(toka_record_open("storage"));
    return inst;
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    toka_check(inst != nullptr && file_path != nullptr);
    // One open per instance: file_path is set even if the open then fails, so a second call stops
    // here.
    toka_check(inst->file_path == nullptr);
    inst->file_path = toka_string_alloc_set_str(file_path);

    File* file = storage_file_alloc(inst->storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if (storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        uint64_t size = storage_file_size(file);
        cJSON* parsed = nullptr;
        bool read_ok = true;
        // 10240 bytes still parse, 10241 do not. Here `parsed` stays null with read_ok true, so
        // the file is handled like an unparsable one and gets replaced on free.
        if (size > kJsonConfigMaxSize) {
            toka_log_print_format(
                TokaLogLevelWarn, TAG, "%s is too large (%llu bytes, limit %u): using defaults",
                file_path, (unsigned long long)size, (unsigned)kJsonConfigMaxSize);
        } else if (size > 0) {
            auto* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
            size_t got = storage_file_read(file, text, static_cast<size_t>(size));
            // A short read says nothing about the contents, so it ends as Error and leaves
            // write_pending false: open alone never causes such a file to be overwritten.
            if (got != size) {
                read_ok = false;
            } else {
                parsed = cJSON_ParseWithLength(text, got);
            }
            free(text);
        }
        // Valid JSON of another kind, such as `[1]`, shares the last branch with a failed parse;
        // cJSON_Delete accepts null, so one call covers both.
        if (!read_ok) {
            status = JsonConfigStatusError;
        } else if (parsed != nullptr && cJSON_IsObject(parsed)) {
            inst->root = parsed;
            status = JsonConfigStatusOk;
        } else {
            // Empty, too large, unparsable or not an object: start from an empty object
            // that replaces the file's contents when freed.
            cJSON_Delete(parsed);
            inst->root = cJSON_CreateObject();
            inst->write_pending = true;
            status = JsonConfigStatusMissing;
        }
    }
    storage_file_free(file);
    return status;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val,
                                       const bool* val_default) {
    toka_check(inst != nullptr && key != nullptr && val != nullptr);
    if (inst->root == nullptr) inst->root = cJSON_CreateObject();
    cJSON* item = cJSON_GetObjectItemCaseSensitive(inst->root, key);
    // A member of another type, such as the number 1, fails this test and is treated as missing,
    // so a default replaces it.
    if (cJSON_IsBool(item)) {
        *val = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    // Without a default neither the tree nor *val is touched.
    if (val_default == nullptr) return JsonConfigStatusMissing;
    // Goes through the write path, which sets write_pending, so the default reaches the file on
    // free.
    json_config_write_bool(inst, key, *val_default);
    *val = *val_default;
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    toka_check(inst != nullptr && key != nullptr);
    if (inst->root == nullptr) inst->root = cJSON_CreateObject();
    cJSON* value = cJSON_CreateBool(val);
    // cJSON_AddItemToObject appends without looking for the key, so an existing member has to be
    // replaced or the object would hold it twice.
    if (cJSON_GetObjectItemCaseSensitive(inst->root, key) != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(inst->root, key, value);
    } else {
        cJSON_AddItemToObject(inst->root, key, value);
    }
    // Set even when the new value equals the old one.
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    toka_check(inst != nullptr);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (inst->write_pending && inst->file_path != nullptr && inst->root != nullptr) {
        // Pessimistic until the complete text is written: a failed open or a short write leaves
        // Error, while having nothing to write returns Ok.
        status = JsonConfigStatusError;
        File* file = storage_file_alloc(inst->storage);
        if (storage_file_open(file, toka_string_get_cstr(inst->file_path), FSAM_WRITE,
                              FSOM_CREATE_ALWAYS)) {
            char* text = cJSON_Print(inst->root);
            size_t len = strlen(text);
            if (storage_file_write(file, text, len) == len) status = JsonConfigStatusOk;
            // The text came from cJSON's allocator, so it goes back through cJSON_free.
            cJSON_free(text);
        }
        storage_file_free(file);
    }
    if (inst->file_path != nullptr) toka_string_free(inst->file_path);
    cJSON_Delete(inst->root);
    // Balances the open in json_config_alloc, and comes after the last use of inst->storage.
    toka_record_close("storage");
    free(inst);
    return status;
}
