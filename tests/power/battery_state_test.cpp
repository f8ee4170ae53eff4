// The battery state's hysteresis and the charge filter's directions.
#include <gtest/gtest.h>
#include <power/power_service/power_battery_state.h>

namespace {

// One step of the state machine: the state before, the inputs, and the state expected after.
struct StateCase {
    PowerBatteryState from;
    uint8_t charge;
    bool charging;
    PowerBatteryState to;
};

TEST(PowerBatteryState, Transitions) {
    // Entering and leaving a state use different limits, so a charge that wavers around one value
    // does not flip the state. Low begins at 11 but ends only at 19; Critical begins at 1 and ends
    // at 9. Between 12 and 18 % the result depends on the state before: Normal stays Normal and
    // Low stays Low.
    const StateCase cases[] = {
        {PowerBatteryStateNormal, 12, false, PowerBatteryStateNormal},
        {PowerBatteryStateNormal, 11, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 2, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 1, false, PowerBatteryStateCritical},
        {PowerBatteryStateLow, 18, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 19, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 2, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 1, false, PowerBatteryStateCritical},
        {PowerBatteryStateLow, 5, true, PowerBatteryStateNormal},  // charging overrides
        {PowerBatteryStateCritical, 8, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 9, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 18, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 19, false, PowerBatteryStateNormal},
        {PowerBatteryStateCritical, 0, true, PowerBatteryStateNormal},
    };
    for (const StateCase& c : cases) {
        EXPECT_EQ(power_battery_state_next(c.from, c.charge, c.charging), c.to)
            << power_battery_state_name(c.from) << " at " << int(c.charge) << "% charging "
            << c.charging;
    }
    // A value outside the enumeration must still give a printable name.
    EXPECT_STREQ(power_battery_state_name(static_cast<PowerBatteryState>(7)), "Unknown");
}

// A negative last value means that there is no earlier estimate yet.
struct FilterCase {
    float last;
    float estimate;
    int32_t current_ma;
    float expected;
};

TEST(PowerChargeFilter, FollowsOnlyTheCurrentsDirection) {
    // The filter moves by a twentieth of the gap: from 50 towards 40 that is 50 - 0.05 * 10 =
    // 49.5, and towards 60 it is 50.5.
    const FilterCase cases[] = {
        {-1.0f, 37.0f, -200, 37.0f},  // first estimate unfiltered
        {-1.0f, 37.0f, 500, 37.0f},   //
        {50.0f, 60.0f, 0, 50.0f},     // idle: a higher estimate is ignored
        {50.0f, 60.0f, -200, 50.0f},  // discharging: ignored too
        {50.0f, 40.0f, -200, 49.5f},  // discharging: falls by 5 % of the gap
        {50.0f, 50.0f, 0, 50.0f},     //
        {50.0f, 40.0f, 300, 50.0f},   // charging: a lower estimate is ignored
        {50.0f, 60.0f, 300, 50.5f},   // charging: rises
    };
    for (const FilterCase& c : cases) {
        // Compared with a small tolerance, because 0.05 has no exact binary form.
        EXPECT_FLOAT_EQ(power_charge_filter(c.last, c.estimate, c.current_ma), c.expected)
            << c.last << " -> " << c.estimate << " at " << c.current_ma << " mA";
    }
}

TEST(PowerChargeFilter, RoundsHalvesAway) {
    // 11.5 and 11.49 fall on either side of the step from 12 to 11, where Normal turns to Low in
    // the table above.
    EXPECT_EQ(power_charge_round(11.5f), 12);
    EXPECT_EQ(power_charge_round(11.49f), 11);
    EXPECT_EQ(power_charge_round(0.4f), 0);
    EXPECT_EQ(power_charge_round(100.0f), 100);
}

}  // namespace
