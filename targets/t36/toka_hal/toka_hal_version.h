// Identity: the image's build record and the device's factory data (model,
// hardware version, USB MAC address, unique ID) derived from the OTP blocks.
#pragma once

#include <cstdint>

#define VERSION_MAGIC 0xBE40U

// The build record compiled into the image; texts are filled at build time.
typedef struct {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;
    const char* git_branch;
    const char* build_date;  // YYYY-MM-DD
    const char* version;     // "r<commits> (RAM)"
    uint8_t target;          // hardware target the firmware is built for
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
} Version;

typedef struct {
    bool otp1_valid;
    bool otp2_valid;
    bool otp3_valid;
    bool otp4_valid;
    char model_code[9];
    char hw_version_code[20];
    uint8_t usb_mac[6];
    uint8_t hw_uid[12];
} TokaHalVersionState;

// Hardware target of this firmware.
#define TOKA_HAL_VERSION_FIRMWARE_TARGET 36U
// Vendor prefix of a USB MAC address synthesised from the unique ID (a
// locally administered address).
#define TOKA_HAL_VERSION_MAC_PREFIX_0 0x02U
#define TOKA_HAL_VERSION_MAC_PREFIX_1 0x54U
#define TOKA_HAL_VERSION_MAC_PREFIX_2 0x36U

const Version* version_get(void);
// The build record of this image (commit, branch, date, revision); its own
// library (build_record/), regenerated at every build.
extern const Version toka_hal_build_record;
// Each takes a record and returns its field; null means the image's own.
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_gitbranchnum(const Version* v);  // always "0"
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);

// Reads the unique ID and the OTP blocks; once, in early start-up.
void toka_hal_version_init(void);
const TokaHalVersionState* toka_hal_version_get_state(void);
// hw_target of OTP block 1 when it is valid, else the firmware's target.
uint8_t toka_hal_version_get_hw_target(void);
bool toka_hal_version_check_target_match(void);
