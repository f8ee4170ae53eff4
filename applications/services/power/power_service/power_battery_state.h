// The battery state (Normal, Low, Critical) with its hysteresis, and the
// filter that turns raw charge estimates into the published charge.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

// "Normal", "Low", "Critical"; "Unknown" for any other value.
const char* power_battery_state_name(PowerBatteryState state);

// The state that follows `state` for a whole-percent charge: charging is
// always Normal; Normal drops to Low at 11 % and to Critical at 1 %; Low and
// Critical come back to Normal at 19 %; Critical rises to Low from 9 %.
PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t charge, bool charging);

// One step of the charge filter: the first estimate (`charge_last` < 0) is
// taken as it is; afterwards the charge may only rise while the battery
// current is positive and only fall otherwise, each time by 5 % of the gap.
float power_charge_filter(float charge_last, float estimate, int32_t battery_current_ma);

// Rounded to the nearest whole percent, halves away from zero.
uint8_t power_charge_round(float charge);
