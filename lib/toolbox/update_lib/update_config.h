// Loading an update package's manifest and checking that it may be applied
// to this device; reading the pointer file that names the manifest.
#pragma once

#include <storage/storage.h>
#include <toka/core/string.h>
#include <toolbox/update_lib/updater_manifest.h>

#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
#define UPDATE_POINTER_MAX_SIZE 255

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* state);
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* update_manifest_path);
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state);
bool update_config_read_pointer_file(Storage* storage, TokaString* manifest_path_output);
// A short English name of a validation result (for tools and logs).
const char* update_config_validation_name(UpdateConfigValidation validation);
