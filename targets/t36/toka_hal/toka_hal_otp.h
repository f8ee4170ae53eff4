// Factory data in the one-time-programmable flash blocks: layouts and the
// validity rule (not erased, right magic, right block number).
#pragma once

#include <toka_hal/toka_hal_flash.h>

#include <cstddef>
#include <cstdint>

#define TOKA_HAL_OTP_MAGIC 0x3713U

typedef struct __attribute__((packed)) {
    uint16_t magic;
    uint8_t index;    // the block's own number
    uint8_t version;  // layout version (not checked)
} TokaHalFlashOtpHeader;
static_assert(sizeof(TokaHalFlashOtpHeader) == 4);

typedef struct __attribute__((packed)) {
    TokaHalFlashOtpHeader header;
    uint32_t hw_timestamp;  // manufacturing time
    uint8_t u5_usb_mac[6];
    char hw_model[8];  // not terminated
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
} Otp1Data;
static_assert(sizeof(Otp1Data) == 26);
static_assert(offsetof(Otp1Data, u5_usb_mac) == 8);
static_assert(offsetof(Otp1Data, hw_model) == 14);
static_assert(offsetof(Otp1Data, hw_connect) == 25);

typedef enum : uint8_t {
    TokaHalVersionColorUnknown = 0,
    TokaHalVersionColorWhite = 1,
} TokaHalVersionColor;

typedef struct __attribute__((packed)) {
    TokaHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;  // quality-check time
    TokaHalVersionColor hw_color;
    uint8_t hw_region;
} Otp2Data;
static_assert(sizeof(Otp2Data) == 10);
static_assert(offsetof(Otp2Data, hw_region) == 9);

typedef enum : uint8_t {
    TokaHalVersionKeyCurveNone = 0,
    TokaHalVersionKeyCurveSecp224r1 = 1,
} TokaHalVersionKeyCurve;

typedef struct __attribute__((packed)) {
    TokaHalFlashOtpHeader header;
    TokaHalVersionKeyCurve hw_otp3_curve;
    uint8_t hw_otp3_pkey[56];
} Otp3Data;
static_assert(sizeof(Otp3Data) == 61);

typedef struct __attribute__((packed)) {
    TokaHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[12];
    uint8_t hw_otp1_signature[56];
    uint8_t hw_otp2_signature[56];
} Otp4Data;
static_assert(sizeof(Otp4Data) == 128);
static_assert(offsetof(Otp4Data, hw_otp2_signature) == 72);

// Copies `size` bytes of a block (from its start) into `out`.
void otp_read_block(TokaHalFlashOtpBlock block, void* out, size_t size);

bool otp_is_otp1_provisioned(void);
bool otp_is_otp2_provisioned(void);
bool otp_is_otp3_provisioned(void);
bool otp_is_otp4_provisioned(void);
