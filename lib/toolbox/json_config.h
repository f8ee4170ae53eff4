// A JSON object kept in a file on the card: boolean members with defaults,
// written back when changed.
#pragma once

#include <cstdint>

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

JsonConfig* json_config_alloc(void);
// Reads the file (created when missing). Missing: the file was empty, larger
// than 10240 bytes or not a JSON object, and an empty object stands in for it.
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
// Ok when `key` holds a boolean. Otherwise Missing; with a default, the
// default is stored under `key` and returned in *val.
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val,
                                       const bool* val_default);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);
// Writes the object back when it changed, then frees everything.
JsonConfigStatus json_config_free(JsonConfig* inst);
