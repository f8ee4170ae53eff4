// Stand-in for the power service until the charger, charge estimation and
// USB-PD sink exist: it publishes the "power" record with its event hub so
// that the services that wait for it (storage first) can start, and reports
// the battery as present. It publishes no events of its own. It takes the
// power service's place in the service table ("PowerSrv").
#include <power/power_service/power.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/log.h>
#include <toka/core/record.h>

#include <cstdlib>

#define TAG "Power"

struct Power {
    TokaPubSub* event_pubsub;
};

TokaPubSub* power_get_pubsub(Power* power) {
    toka_check(power != nullptr);
    return power->event_pubsub;
}

bool power_is_battery_ready(Power* power) {
    toka_check(power != nullptr);
    return true;
}

int32_t power_srv_app(void* context) {
    (void)context;
    auto* power = static_cast<Power*>(calloc(1, sizeof(Power)));
    power->event_pubsub = toka_pubsub_alloc();
    TokaEventLoop* loop = toka_event_loop_alloc();
    toka_record_create(RECORD_POWER, power);
    TOKA_LOG_I(TAG, "Stand-in power service: battery reported present");
    toka_event_loop_run(loop);
    toka_crash("Power service stopped");
}
