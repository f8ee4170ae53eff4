// The power service's face to the other services: its record, its event hub
// and the battery query.
#pragma once

#include <toka/core/pubsub.h>

#include <cstdint>

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
    PowerEventShutdown = 11,
} PowerEventType;

typedef struct {
    uint8_t type;  // PowerEventType
} PowerEvent;

// The hub of PowerEvent; subscribers run on the power service's thread.
TokaPubSub* power_get_pubsub(Power* power);

// Whether the power service saw the battery present at its latest check.
bool power_is_battery_ready(Power* power);
