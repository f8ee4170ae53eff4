/*
 * Loads an update manifest and decides whether the update it describes fits this device.
 * update_config_load parses the manifest, then checks its version, the hardware target and the CRC
 * of the stage file, stopping at the first problem. The parsed manifest lives in the UpdateConfig
 * and is read through update_config_get_manifest. update_config_read_pointer_file works without
 * that state and fetches a manifest path from a fixed location, which a caller can then pass to
 * the load.
 */
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/path.h>
#include <toolbox/toolbox_hal.h>
#include <toolbox/update_lib/update_config.h>

#include <cstdlib>

#define TAG "Updater"

// Owns the file handle and the manifest. The one handle serves first the manifest and then the
// stage file, so it must be closed between the two.
struct UpdateConfig {
    Storage* storage;
    File* file;
    UpdateManifest* config;
};

UpdateConfig* update_config_alloc(void) {
    auto* state = static_cast<UpdateConfig*>(calloc(1, sizeof(UpdateConfig)));
    state->storage = static_cast<Storage*>(toka_record_open("storage"));
    state->file = storage_file_alloc(state->storage);
    state->config = updater_manifest_alloc();
    return state;
}

// The file handle was allocated from the storage record, so it is freed before that record is
// closed. Pointers obtained from update_config_get_manifest end here too.
void update_config_free(UpdateConfig* state) {
    toka_check(state != nullptr);
    updater_manifest_free(state->config);
    storage_file_free(state->file);
    toka_record_close("storage");
    free(state);
}

// The result is borrowed, and a later update_config_load rewrites the same object. It is returned
// whether or not a load succeeded, so the validation result has to be checked separately.
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state) {
    toka_check(state != nullptr);
    return state->config;
}

// The output is emptied before anything is read, so on failure the caller finds an empty string
// and not an earlier path.
bool update_config_read_pointer_file(Storage* storage, TokaString* manifest_path_output) {
    toka_check(storage != nullptr && manifest_path_output != nullptr);
    File* file = storage_file_alloc(storage);
    toka_string_reset(manifest_path_output);
    toka_log_print_format(TokaLogLevelDebug, TAG, "Reading ptr: %s", UPDATE_POINTER_FILE_PATH);
    bool ok = false;
    if (!storage_file_open(file, UPDATE_POINTER_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        toka_log_print_format(TokaLogLevelError, TAG, "Ptr open failed: %s, Err: %s",
                              UPDATE_POINTER_FILE_PATH,
                              storage_error_get_desc(storage_file_get_error(file)));
    } else {
        // The extra byte holds the terminator written at buffer[got], since got can be as large as
        // UPDATE_POINTER_MAX_SIZE. Content beyond that limit is not read.
        char buffer[UPDATE_POINTER_MAX_SIZE + 1];
        size_t got = storage_file_read(file, buffer, UPDATE_POINTER_MAX_SIZE);
        // An empty file reads without an error, so the zero count is tested as well; otherwise an
        // empty path would be reported as success.
        if (storage_file_get_error(file) != FSE_OK || got == 0) {
            toka_log_print_format(TokaLogLevelError, TAG, "Ptr read failed: %s, Bytes: %d",
                                  storage_error_get_desc(storage_file_get_error(file)),
                                  static_cast<int>(got));
        } else {
            buffer[got] = '\0';
            toka_string_set_strn(manifest_path_output, buffer, got);
            toka_log_print_format(TokaLogLevelDebug, TAG, "Update path read: '%s'",
                                  toka_string_get_cstr(manifest_path_output));
            ok = true;
        }
    }
    if (storage_file_is_open(file)) storage_file_close(file);
    storage_file_free(file);
    return ok;
}

// The manifest object is filled before the later checks run, so it can hold the data of a rejected
// update. Only UpdateConfigValidationOK means that all the checks passed.
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* path) {
    toka_check(state != nullptr && path != nullptr);
    UpdateManifest* m = state->config;
    TokaString* dir = toka_string_alloc();
    path_extract_dirname(path, dir);
    UpdateConfigValidation result = UpdateConfigValidationOK;

    // The block runs once; each break carries its result to the shared cleanup below, which closes
    // the file and frees dir.
    do {
        if (!storage_file_open(state->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            toka_log_print_format(TokaLogLevelError, TAG, "Failed to open manifest '%s'", path);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        if (!updater_manifest_init_from_file(m, state->file)) {
            toka_log_print_format(TokaLogLevelError, TAG, "Failed to read manifest '%s'", path);
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        storage_file_close(state->file);
        // Prefixing with the manifest's own directory has to precede the stage check, because the
        // stage is opened below by the path stored in the manifest object.
        updater_manifest_prefix_paths(m, toka_string_get_cstr(dir));
        toka_log_print_format(TokaLogLevelInfo, TAG, "Updater stage from manifest: %s",
                              toka_string_get_cstr(m->updater_stage));
        if (m->version != 1) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "Manifest version mismatch: expected %d, got %lu", 1,
                                  static_cast<unsigned long>(m->version));
            result = UpdateConfigValidationOutdatedManifestVersion;
            break;
        }
        // The comparison is for equality, so a manifest made for target 7 is refused on a device
        // reporting 8, before the stage file is touched.
        uint8_t device_target = toka_hal_version_get_hw_target();
        if (m->target != device_target) {
            toka_log_print_format(
                TokaLogLevelError, TAG, "Target mismatch: manifest for '%u', device is '%u'",
                static_cast<unsigned>(m->target), static_cast<unsigned>(device_target));
            result = UpdateConfigValidationTargetMismatch;
            break;
        }
        if (toka_string_empty(m->updater_stage)) {
            toka_log_print_format(TokaLogLevelError, TAG, "Stage path is empty in manifest");
            result = UpdateConfigValidationStageMissing;
            break;
        }
        const char* stage = toka_string_get_cstr(m->updater_stage);
        if (!storage_file_open(state->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
            toka_log_print_format(TokaLogLevelError, TAG, "Failed to open stage file %s", stage);
            result = UpdateConfigValidationStageMissing;
            break;
        }
        // The CRC covers the stage file's content, with no progress callback. The handle is closed
        // before comparing, so a match and a mismatch leave it in the same state.
        uint32_t crc = crc32_calc_file(state->file, nullptr, nullptr);
        storage_file_close(state->file);
        if (crc != m->updater_stage_crc32) {
            toka_log_print_format(TokaLogLevelError, TAG,
                                  "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
                                  static_cast<unsigned long>(m->updater_stage_crc32),
                                  static_cast<unsigned long>(crc));
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
    } while (false);

    // Still open here if parsing the manifest failed. Closing it lets the same UpdateConfig be
    // used for another load.
    if (storage_file_is_open(state->file)) storage_file_close(state->file);
    toka_string_free(dir);
    return result;
}

// Covers more codes than update_config_load returns, and a value without its own case gets the
// default text. The strings are literals, so callers must not free them.
const char* update_config_validation_name(UpdateConfigValidation validation) {
    switch (validation) {
        case UpdateConfigValidationOK:
            return "OK";
        case UpdateConfigValidationManifestPathInvalid:
            return "manifest cannot be opened";
        case UpdateConfigValidationManifestFolderNotFound:
            return "manifest folder not found";
        case UpdateConfigValidationManifestInvalid:
            return "manifest cannot be read or parsed";
        case UpdateConfigValidationStageMissing:
            return "updater stage missing";
        case UpdateConfigValidationStageIntegrityError:
            return "updater stage CRC mismatch";
        case UpdateConfigValidationManifestPointerCreateError:
            return "pointer create error";
        case UpdateConfigValidationManifestPointerCheckError:
            return "pointer check error";
        case UpdateConfigValidationTargetMismatch:
            return "hardware target mismatch";
        case UpdateConfigValidationOutdatedManifestVersion:
            return "manifest version is not 1";
        default:
            return "unspecified error";
    }
}
