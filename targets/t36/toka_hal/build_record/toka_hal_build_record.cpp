/*
 * Fills one constant Version record by position, so its initialisers must stay in the order of the
 * struct's fields.
 */
#include <toka_hal/toka_hal_version.h>
#include <toka_hal_version_info.h>

const Version toka_hal_build_record = {
    VERSION_MAGIC,
    1,
    1,
    TOKA_HAL_VERSION_GIT_HASH,
    TOKA_HAL_VERSION_GIT_BRANCH,
    TOKA_HAL_VERSION_BUILD_DATE,
    TOKA_HAL_VERSION_TEXT,
    TOKA_HAL_VERSION_FIRMWARE_TARGET,
    TOKA_HAL_VERSION_DIRTY != 0,
    "Official",
    TOKA_HAL_VERSION_GIT_ORIGIN,
};
