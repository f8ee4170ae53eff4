// A fixed build record for test images: the record's texts are on the console
// at start-up, and their length (branch name, revision, dirty mark) would
// otherwise move every later virtual time from one build to the next. Its
// origin text (never printed) marks an image that links it.
#include <toka_hal/toka_hal_version.h>

const Version toka_hal_build_record = {
    VERSION_MAGIC,
    1,
    1,
    "0000000",
    "reference",
    "2026-01-01",
    "r1 (RAM)",
    TOKA_HAL_VERSION_FIRMWARE_TARGET,
    false,
    "Official",
    "fixed-build-record",
};
