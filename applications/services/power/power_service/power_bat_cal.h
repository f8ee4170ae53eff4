// Battery state of charge from voltage and current: a table of voltage
// curves, one per battery current, either built in or loaded from the
// device's factory calibration file.
#pragma once

#include <cstdint>

#define POWER_BAT_CAL_FACTORY_PATH "/bkp/recovery/resources/power/factory.bat_cal"

// Limits of a loadable calibration file's header.
#define POWER_BAT_CAL_PERCENT_POINTS_MIN 4
#define POWER_BAT_CAL_PERCENT_POINTS_MAX 201
#define POWER_BAT_CAL_CURRENT_POINTS_MAX 201

// Curves are packed one after the other, each `percent_points` + 4 bytes:
// points 0 and 1 as uint16 little-endian mV, then the points up to
// `percent_points` - 3 as int8 steps from the previous point, then the last
// two points as uint16 mV. Curve k belongs to the current
// (k - h) * current_range / h mA with h = current_points / 2 (charging > 0).
typedef struct {
    const uint8_t* curves;
    uint16_t percent_points;  // point i stands for i * 100 / (percent_points - 1) %
    uint16_t current_points;  // number of curves
    uint16_t current_range;   // mA: curves cover -current_range .. +current_range
    uint16_t tolerance;       // percent, for the uncertainty band of the trace line
    bool is_in_flash;         // true for the built-in table
} PowerBatCalibration;

// The built-in table (21 curves of 21 points, -3000..+3000 mA); never freed.
const PowerBatCalibration* power_get_crude_calibration(void);

// Loads a calibration file through the storage service; null (after an
// error line) when it cannot be opened or is not a usable calibration.
PowerBatCalibration* power_load_bat_calibration(const char* path);
// Frees a loaded calibration (the built-in one is left alone).
void power_free_bat_calibration(PowerBatCalibration* cal);

// Decodes curve `curve` into `points` (room for `percent_points` values).
void power_bat_cal_decode_curve(const PowerBatCalibration* cal, uint16_t curve, uint16_t* points);

// Charge in percent (0..100) for a battery voltage and current (mA,
// positive while charging).
uint8_t power_get_battery_charge(const PowerBatCalibration* cal, int32_t voltage_mv,
                                 int32_t current_ma);
