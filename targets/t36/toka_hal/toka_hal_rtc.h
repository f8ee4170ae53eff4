// Real-time clock, calendar conversions and the persistent record (boot mode,
// flags and fault data in backup SRAM) that outlive a reset.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    uint16_t year;
    uint8_t month;       // 1..12
    uint8_t dayofmonth;  // 1..31
    uint8_t dayofweek;   // 1 Monday .. 7 Sunday
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} DateTime;

typedef struct {
    DateTime dt;
    uint16_t millis;  // 0..999
} DateTimeMs;

typedef struct {
    DateTime dt;
    uint8_t minutes;
    int8_t hours;
} LocalTime;

// ---- RTC ----------------------------------------------------------------------

// Selects the 32.768 kHz crystal as the RTC clock (when it is not already)
// and enables the RTC clocks.
void toka_hal_rtc_init_early(void);
void toka_hal_rtc_deinit_early(void);
// 24-hour calendar at 1 Hz with 1/256 s sub-seconds; backup registers open to
// unprivileged non-secure access; a clock without the set-up marker is set to
// 2026-01-01 00:00:00.000.
void toka_hal_rtc_init(void);
// Thread context only.
DateTimeMs toka_hal_rtc_get_datetime(void);
// Seconds since 1970-01-01 00:00:00.
uint64_t toka_hal_rtc_get_timestamp(void);
void toka_hal_rtc_set_datetime(const DateTimeMs* datetime_ms);

// Tamper backup register 0 holds this once the clock has been set up.
#define TOKA_HAL_RTC_MARKER 0x10F1U

// ---- Calendar -----------------------------------------------------------------

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);
// Seconds since 1970 (from 1970 on); `dayofweek` is ignored.
uint64_t datetime_datetime_to_timestamp(const DateTime* datetime);
DateTime datetime_timestamp_to_datetime(uint64_t timestamp);
// 1 Monday .. 7 Sunday, for every date from 1970 on.
uint8_t utz_dayofweek(uint16_t year, uint8_t month, uint8_t dayofmonth);
// Fills year, month, day and weekday of `date`.
void utz_date_init(DateTime* date, uint16_t year, uint8_t month, uint8_t dayofmonth);

// ---- Persistent record --------------------------------------------------------

typedef enum : uint8_t {
    TokaHalNvmBootModeNormal = 0,
    TokaHalNvmBootModeUpdate = 1,
} TokaHalNvmBootMode;

typedef enum {
    TokaHalNvmFlagDebug = 0,
    TokaHalNvmFlagDetailedFilename = 1,
    TokaHalNvmFlagStorageFormatInternal = 2,
    TokaHalNvmFlagRebootIntoShippingMode = 3,
    TokaHalNvmFlagCount = 4,
} TokaHalNvmFlag;

#define TOKA_HAL_NVM_MAGIC 0xB00B0005U
#define TOKA_HAL_NVM_VERSION 2U

// The first 28 bytes of the backup SRAM.
typedef struct {
    uint32_t magic;
    uint32_t version;  // layout version; 0 is invalid
    uint32_t flags;    // one bit per TokaHalNvmFlag
    TokaHalNvmBootMode boot_mode;
    uint32_t fault_data;
    uint32_t switch_pos;
    uint32_t version_record;  // device address of the running image's version record
} NvmData;
static_assert(sizeof(NvmData) == 28);
static_assert(offsetof(NvmData, boot_mode) == 12);
static_assert(offsetof(NvmData, fault_data) == 16);
static_assert(offsetof(NvmData, version_record) == 24);

// Validates (resets or migrates) the record, stores the running image's
// version record and sets the log level from the debug flag.
void toka_hal_nvm_init_early(void);
// Logs whether the record was reset.
void toka_hal_nvm_init(void);
void toka_hal_nvm_reset(void);
TokaHalNvmBootMode toka_hal_nvm_get_boot_mode(void);
bool toka_hal_nvm_is_flag_set(TokaHalNvmFlag flag);
void toka_hal_nvm_set_fault_data(uint32_t value);

// The record itself (in backup SRAM), for the board's start-up and for tests.
NvmData* toka_hal_nvm_get_data(void);
