/*
 * Answers what firmware this is and what board it runs on. Build facts come straight from the
 * linked build record and need no set-up. Board facts come from OTP and the chip's unique ID,
 * gathered into `state` by toka_hal_version_init; before that runs, `state` is all zero and OTP1
 * counts as not valid.
 */
#include <ll/flash.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_otp.h>
#include <toka_hal/toka_hal_version.h>

#include <cstdio>
#include <cstring>

#define TAG "TokaHalVersion"

namespace {

// The image's build record is linked in from its own library, so that a
// test image can be linked with a fixed one.
const Version& kVersion = toka_hal_build_record;

TokaHalVersionState state;

// Lets a caller pass null to ask about the running image.
const Version* or_own(const Version* v) { return v != nullptr ? v : &kVersion; }

// The unique ID is 96 bits long, so index runs from 0 to 2.
uint32_t uid_word(uint32_t index) {
    return LL_PERIPH(ll::Reg32, ll::UID_BASE + index * 4U)->read();
}

const char* validity(bool valid) { return valid ? "valid" : "empty"; }

}  // namespace

const Version* version_get(void) { return &kVersion; }
const char* version_get_githash(const Version* v) { return or_own(v)->git_hash; }
const char* version_get_gitbranch(const Version* v) { return or_own(v)->git_branch; }
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}
const char* version_get_builddate(const Version* v) { return or_own(v)->build_date; }
const char* version_get_version(const Version* v) { return or_own(v)->version; }
uint8_t version_get_target(const Version* v) { return or_own(v)->target; }
bool version_get_dirty_flag(const Version* v) { return or_own(v)->build_is_dirty; }

void toka_hal_version_init(void) {
    memset(&state, 0, sizeof(state));
    uint32_t uid[3];
    for (uint32_t i = 0; i < 3; i++) {
        uid[i] = uid_word(i);
    }
    uint8_t uid_bytes[12];
    memcpy(uid_bytes, uid, sizeof(uid_bytes));
    for (size_t i = 0; i < sizeof(uid_bytes); i++) {
        // Reverses the byte order: hw_uid[0] takes byte 11, the top byte of the last word on this
        // little-endian core, and hw_uid[11] takes byte 0.
        state.hw_uid[i] = uid_bytes[sizeof(uid_bytes) - 1 - i];
    }

    state.otp1_valid = otp_is_otp1_provisioned();
    state.otp2_valid = otp_is_otp2_provisioned();
    state.otp3_valid = otp_is_otp3_provisioned();
    state.otp4_valid = otp_is_otp4_provisioned();

    if (state.otp1_valid) {
        Otp1Data otp1;
        otp_read_block(TokaHalOtpBlockOtp1, &otp1, sizeof(otp1));
        memcpy(state.model_code, otp1.hw_model, sizeof(otp1.hw_model));
        // The OTP field may be filled to its last byte without a terminator, so model_code needs
        // one byte more than hw_model.
        state.model_code[sizeof(otp1.hw_model)] = '\0';
        // Version 12, target 7, body 9 and connect 6 give "12.F7.B9.C6".
        snprintf(state.hw_version_code, sizeof(state.hw_version_code), "%hhu.F%hhu.B%hhu.C%hhu",
                 otp1.hw_version, otp1.hw_target, otp1.hw_body, otp1.hw_connect);
        memcpy(state.usb_mac, otp1.u5_usb_mac, sizeof(state.usb_mac));
    } else {
        strcpy(state.model_code, "Unknown");
        strcpy(state.hw_version_code, "Unknown");
        state.usb_mac[0] = TOKA_HAL_VERSION_MAC_PREFIX_0;
        state.usb_mac[1] = TOKA_HAL_VERSION_MAC_PREFIX_1;
        state.usb_mac[2] = TOKA_HAL_VERSION_MAC_PREFIX_2;
        // The unique ID fills the last three bytes, so a chip keeps its address across restarts:
        // uid[0] = 0x00120034 and uid[1] = 0x00560078 give 0x12, 0x34, 0x56.
        state.usb_mac[3] = static_cast<uint8_t>(uid[0] >> 16);
        state.usb_mac[4] = static_cast<uint8_t>(uid[0]);
        state.usb_mac[5] = static_cast<uint8_t>(uid[1] >> 16);
    }

    TOKA_LOG_I(TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", validity(state.otp1_valid),
               validity(state.otp2_valid), validity(state.otp3_valid), validity(state.otp4_valid));
}

const TokaHalVersionState* toka_hal_version_get_state(void) { return &state; }

uint8_t toka_hal_version_get_hw_target(void) {
    if (state.otp1_valid) {
        Otp1Data otp1;
        // Read from OTP again, since init keeps the target only inside the text of
        // hw_version_code.
        otp_read_block(TokaHalOtpBlockOtp1, &otp1, sizeof(otp1));
        return otp1.hw_target;
    }
    // Without OTP1 the image's own target is the answer, so toka_hal_version_check_target_match
    // then returns true.
    return kVersion.target;
}

bool toka_hal_version_check_target_match(void) {
    return toka_hal_version_get_hw_target() == kVersion.target;
}
