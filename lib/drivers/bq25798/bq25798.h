// Register-level driver of the BQ25798 buck-boost battery charger on I2C.
// Every function takes the bus handle; the caller acquires the bus around a
// group of calls. Bus failures come back as false and are not retried.
#pragma once

#include <toka_hal/toka_hal_i2c.h>

#include <cstdint>

#define BQ25798_ADDRESS 0xD6  // 8-bit form (7-bit 0x6B)
#define BQ25798_TIMEOUT_MS 50

// Registers 0x1B..0x1F.
typedef struct {
    // 0x1B
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;
    // 0x1C
    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4;  // Bq25798ChargerStatusVbusStat
    uint8_t chg_stat : 3;   // Bq25798ChargerStatusChargeStat
    // 0x1D
    uint8_t vbat_present_stat : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg_stat : 1;
    uint8_t : 3;
    uint8_t ico_stat : 2;  // Bq25798ChargerStatusIco
    // 0x1E
    uint8_t : 1;
    uint8_t prechg_timer_stat : 1;
    uint8_t trichg_timer_stat : 1;
    uint8_t chg_timer_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;
    // 0x1F
    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbat_otg_low_stat : 1;
    uint8_t : 3;
} Bq25798ChargerStatus;
static_assert(sizeof(Bq25798ChargerStatus) == 5);

// Registers 0x20..0x21.
typedef struct {
    // 0x20
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;
    // 0x21
    uint8_t : 2;
    uint8_t therm_shut : 1;
    uint8_t : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
} Bq25798ChargerFault;
static_assert(sizeof(Bq25798ChargerFault) == 2);

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,    // ship mode
    Bq25798PowerReset = 3,  // system power reset
} Bq25798PowerSwitch;

typedef struct {
    uint16_t bat_v;      // mV
    int16_t bat_i;       // mA, positive while charging
    uint16_t usb_v;      // mV
    uint16_t usb_i;      // mA
    uint16_t sys_v;      // mV
    float temp_bat_pct;  // thermistor input, percent of its reference
    float temp_charger;  // die temperature, degrees C (negative too)
} Bq25798AdcValues;

// Reads the part information (0x48): true when the bus works and the part
// number field is the BQ25798's.
bool bq25798_init(TokaHalI2cBusHandle* handle);
bool bq25798_reset(TokaHalI2cBusHandle* handle);
// Watchdog off, interrupt masks (only input presence), ADC on, thermistor
// window, 500 mA input limit. True when every write went through.
bool bq25798_set_cfg(TokaHalI2cBusHandle* handle);
bool bq25798_adc_enable(TokaHalI2cBusHandle* handle, bool enabled);
bool bq25798_get_charger_status(TokaHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(TokaHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
// Flag registers 0x22..0x25 as one value (0x22 in bits 7..0); reading
// clears them in the chip.
bool bq25798_get_charger_irq_flags(TokaHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(TokaHalI2cBusHandle* handle, Bq25798AdcValues* values);
// Limits: at most 3300 mA input, 5000 mA charge, 4200 mV (more is fatal).
bool bq25798_set_input_current_limit(TokaHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_current_limit(TokaHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_voltage_limit(TokaHalI2cBusHandle* handle, uint32_t value_mv);
bool bq25798_charge_enable(TokaHalI2cBusHandle* handle, bool enabled);
// False also when the read fails.
bool bq25798_is_charge_enabled(TokaHalI2cBusHandle* handle);
bool bq25798_power_switch(TokaHalI2cBusHandle* handle, Bq25798PowerSwitch mode);
