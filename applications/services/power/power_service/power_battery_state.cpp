/*
 * Pure functions that smooth the charge, round it and derive the battery state; the caller keeps
 * the previous charge and state and passes them back in.
 */
#include "power_battery_state.h"

#include <cmath>

const char* power_battery_state_name(PowerBatteryState state) {
    switch (state) {
        case PowerBatteryStateNormal:
            return "Normal";
        case PowerBatteryStateLow:
            return "Low";
        case PowerBatteryStateCritical:
            return "Critical";
    }
    return "Unknown";
}

PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t charge, bool charging) {
    if (charging) return PowerBatteryStateNormal;
    switch (state) {
        case PowerBatteryStateNormal:
            // Tested before the Low threshold, which such a charge would also meet, so a sudden
            // fall goes straight to Critical.
            if (charge <= 1) return PowerBatteryStateCritical;
            if (charge <= 11) return PowerBatteryStateLow;
            return state;
        case PowerBatteryStateLow:
            if (charge >= 19) return PowerBatteryStateNormal;
            if (charge <= 1) return PowerBatteryStateCritical;
            return state;
        case PowerBatteryStateCritical:
            // The higher threshold comes first, because 19 also passes the test for 9.
            if (charge >= 19) return PowerBatteryStateNormal;
            if (charge >= 9) return PowerBatteryStateLow;
            return state;
    }
    return state;
}

float power_charge_filter(float charge_last, float estimate, int32_t battery_current_ma) {
    if (charge_last < 0.0f) return estimate;
    bool charging = battery_current_ma > 0;
    bool follows = charging ? charge_last < estimate : charge_last >= estimate;
    if (!follows) return charge_last;
    // From 50 with an estimate of 40 while discharging, one step gives 49.5.
    return 0.95f * charge_last + 0.05f * estimate;
}

uint8_t power_charge_round(float charge) {
    // Both bounds are handled before the cast, so it stays within uint8_t.
    if (charge <= 0.0f) return 0;
    if (charge >= 255.0f) return 255;
    return static_cast<uint8_t>(std::lround(charge));
}
