// The power service's messages and what it reports, for the service itself
// and for the code that drives it (tests, the board's tools).
#pragma once

#include <bq25798/bq25798.h>
#include <toka/core/api_lock.h>

#include <cstdint>

#include "power.h"
#include "power_usb_pd_protocol.h"

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeLimit = 6,
    PowerMessageTypeSetChargeCurrent = 7,
    PowerMessageTypePdGetInfo = 8,
    PowerMessageTypePdRequest = 9,
    PowerMessageTypeLoadBatCal = 10,
    PowerMessageTypeUsbPdUpdate = 11,
} PowerMessageType;

typedef enum : uint8_t {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;                // percent
    int32_t current_battery;       // mA, positive while charging
    uint32_t current_usb;          // mA
    float voltage_battery;         // mV, filtered
    float voltage_usb;             // mV
    float temperature_charger;     // degrees C
    float temperature_battery;     // thermistor, percent
    uint32_t charge_ilim_usb;      // mA
    uint32_t charge_ilim_battery;  // mA
    uint32_t charge_level_limit;   // percent
    struct {
        Bq25798ChargerStatus charger_status;
        Bq25798ChargerFault charger_fault;
    } debug;
} PowerInfo;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id;                 // object position of the contract in force, 0 if none
    uint32_t voltage_set;           // mV
    uint32_t current_max;           // mA
    uint32_t passive_mode_current;  // mA
    PowerUsbPdCap cap[PD_MSG_MAX_OBJECTS];
} PowerPdInfo;

typedef struct {
    uint8_t type;      // PowerMessageType
    TokaApiLock lock;  // null for fire-and-forget messages
    union {
        uint8_t reboot_mode;  // PowerRebootMode
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
        char* param_str_owned;
    };
} PowerMessage;

// Thread body of "PowerSrv".
int32_t power_srv_app(void* context);

// Queues the loading of a calibration file (replaces the active one when it
// loads); does not wait.
void power_load_bat_cal(Power* power, const char* path);
// A new supply contract (or the plain Type-C level) applies. On the power
// thread it is handled at once; elsewhere it is queued without waiting.
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

// Requests that wait for the power thread to handle them; not from the
// power thread itself.
void power_off(Power* power);  // announces the shutdown, then ship mode
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* info);
bool power_is_usb_connected(Power* power);
void power_enable_charging(Power* power, bool enabled);
void power_set_charge_limit(Power* power, int32_t percent);  // has no effect
void power_set_charge_current(Power* power, int32_t current_ma);
void power_request_pd_voltage(Power* power, int32_t voltage_mv);
