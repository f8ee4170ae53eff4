// The power service: the charger (status, faults, ADC once a second, its
// interrupt pin), the battery's charge and state, the USB-PD sink, and the
// shutdown and reboot paths that let storage sync first.
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/message_queue.h>
#include <toka/core/record.h>
#include <toka/core/semaphore.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal.h>
#include <toka_hal/toka_hal_cortex.h>
#include <toka_hal/toka_hal_gpio.h>
#include <toka_hal/toka_hal_i2c.h>
#include <toka_hal/toka_hal_power.h>

#include <cstdlib>
#include <cstring>

#include "power_bat_cal.h"
#include "power_battery_state.h"
#include "power_i.h"
#include "power_usb_pd.h"
#include "power_usb_pd_ucpd.h"

#define TAG "Power"

namespace {

constexpr uint32_t kTickMs = 1000;
// Few slots, so callers that must not wait have to cope with a full queue: power_on_usb_pd_update
// drops its message then, and so does power_load_bat_cal on the power thread.
constexpr uint32_t kQueueSize = 4;
// Counted in ticks of kTickMs, so about ten seconds between attempts.
constexpr uint32_t kChargerRetryTicks = 10;  // identification retry while absent
constexpr uint32_t kChargerFailuresAbsent = 3;
constexpr uint32_t kChargeVoltageLimitMv = 4200;

}  // namespace

// Belongs to the thread that runs the event loop: requests from other threads arrive as messages
// and interrupts as a semaphore, so the fields need no lock. What other threads read directly (the
// queue, the event pubsub and the thread id) is set before the record is published and not changed
// afterwards.
struct Power {
    TokaEventLoop* event_loop;
    TokaMessageQueue* message_queue;
    // Holds at most one token, so several interrupts before the loop gets to run collapse into one
    // call of power_on_interrupt.
    TokaSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    TokaPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    // In mA: 500 at start, then the current of the latest supply update. It is kept even while the
    // charger is absent.
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    // The last requested setting until the next successful update replaces it with what the
    // charger reports.
    bool charger_enabled;
    PowerBatteryState battery_state;
    // Never null: the built-in table or a loaded one, which the service then owns and frees when
    // it is replaced.
    const PowerBatCalibration* bat_cal;
    bool tried_to_load_storage_cal;
    // The filtered charge with its fraction; negative until the first estimate has been taken.
    float charge_last;
    bool settings_first_loaded;
    struct {
        int32_t charge_limit;
    } settings;
    // Not in the record's published layout: the thread that runs the loop,
    // and the charger's failure bookkeeping.
    TokaThreadId thread;
    uint32_t charger_failures;
    uint32_t ticks_since_retry;
};

namespace {

TokaHalI2cBusHandle* charger_bus() { return &toka_hal_i2c_handle_1; }

// Decides between handling a call directly and queueing it, since this thread must not wait for a
// queue that it empties itself.
bool on_power_thread(Power* power) { return toka_thread_get_current_id() == power->thread; }

void power_publish(Power* power, PowerEventType type) {
    PowerEvent event{static_cast<uint8_t>(type)};
    toka_pubsub_publish(power->event_pubsub, &event);
}

// Hands a message to the power thread and, with `wait`, blocks until power_message_callback has
// handled it. Waiting is what lets callers pass pointers to their own locals in the message.
// Called from the power thread it would wait for itself, so that is checked first.
void power_send(Power* power, PowerMessage* message, bool wait) {
    toka_check(power != nullptr);
    toka_check(!on_power_thread(power));
    // Created locked before the message is queued, so the handler may unlock it before this thread
    // has even begun to wait.
    message->lock = wait ? toka_api_lock_alloc_locked() : nullptr;
    toka_check(toka_message_queue_put(power->message_queue, message, TokaWaitForever) ==
               TokaStatusOk);
    if (wait) toka_api_lock_wait_unlock_and_free(message->lock);
}

// Publishes on every call, whether or not the state changed, so callers that want only changes
// compare first. `present_line` is used only when `ready` is true and may be null otherwise.
void power_set_battery_ready(Power* power, bool ready, const char* present_line) {
    power->state.battery_ready = ready;
    if (ready) {
        power_publish(power, PowerEventBatteryPresent);
        TOKA_LOG_I(TAG, "%s", present_line);
    } else {
        power_publish(power, PowerEventBatteryNotPresent);
        TOKA_LOG_I(TAG, "Battery is not present");
    }
}

// Charger identification, then reset and configuration. Bus held.
bool power_charger_bring_up(Power* power) {
    TokaHalI2cBusHandle* bus = charger_bus();
    // Only a failed identification makes the bring-up fail. The later steps just warn, and the
    // charger still counts as alive.
    if (!bq25798_init(bus)) return false;
    TOKA_LOG_I(TAG, "Charger is ready");
    if (!bq25798_reset(bus)) TOKA_LOG_W(TAG, "Charger reset failed");
    if (!bq25798_set_cfg(bus)) TOKA_LOG_W(TAG, "Charger configuration failed");
    // Written after the reset, which would otherwise undo them. The current limit comes from
    // `power`, so a value requested while the charger was absent takes effect here.
    if (!bq25798_set_charge_current_limit(bus, power->charger_current_limit) ||
        !bq25798_set_charge_voltage_limit(bus, kChargeVoltageLimitMv)) {
        TOKA_LOG_W(TAG, "Charger limits not written");
    }
    return true;
}

// Takes the bus itself, so callers must have released it. The new setting is remembered even when
// the write fails; the next successful power_update_info corrects it from the charger.
void power_set_charger_enable(Power* power, bool enabled) {
    TOKA_LOG_D(TAG, "Charger enable: %s", enabled ? "true" : "false");
    power->charger_enabled = enabled;
    toka_hal_i2c_acquire(charger_bus());
    if (!bq25798_charge_enable(charger_bus(), enabled)) {
        TOKA_LOG_W(TAG, "Charger enable not written");
    }
    toka_hal_i2c_release(charger_bus());
}

void power_write_input_limit(Power* power) {
    toka_hal_i2c_acquire(charger_bus());
    if (!bq25798_set_input_current_limit(charger_bus(), power->input_current_limit)) {
        TOKA_LOG_W(TAG, "Input current limit not written");
    }
    toka_hal_i2c_release(charger_bus());
}

// Publishes two events for a transition, the end of the old state before the field changes and the
// start of the new one after it. Normal to Low sends 1 and then 2, Low to Critical 3 and then 4.
void power_process_battery_state(Power* power, uint8_t charge_level, bool charging) {
    PowerBatteryState old_state = power->battery_state;
    PowerBatteryState new_state = power_battery_state_next(old_state, charge_level, charging);
    if (new_state == old_state) return;
    TOKA_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(old_state),
               power_battery_state_name(new_state));
    // Stop and Start events of a state are 2 × state + 1 and 2 × state.
    power_publish(power, static_cast<PowerEventType>(2 * old_state + 1));
    power->battery_state = new_state;
    power_publish(power, static_cast<PowerEventType>(2 * new_state));
}

// Keeps the charge below a limit with a gap of ten points, so charging does not flip on and off
// around one value. With a limit of 80, charging stops at 80 % and resumes at 70 %; from 71 to 79
// % the setting is left alone.
void power_limit_battery_charge(Power* power) {
    int32_t limit = power->settings.charge_limit;
    // 100 means no limit, and at 10 or below the resume point would be zero or negative. The
    // start-up value is 100.
    if (limit == 100 || limit <= 10) return;
    if (power->info.charge >= limit) {
        TOKA_LOG_D(TAG, "Charge limit exceeded");
        power_set_charger_enable(power, false);
    } else if (power->info.charge <= limit - 10) {
        TOKA_LOG_D(TAG, "Discharge limit exceeded");
        power_set_charger_enable(power, true);
    }
}

// Termination is left out: a finished charge is reported as is_full_charged and not as charging.
bool charge_stat_is_charging(uint8_t chg_stat) {
    return chg_stat == Bq25798ChargerStatusChargeStatTrickle ||
           chg_stat == Bq25798ChargerStatusChargeStatPre ||
           chg_stat == Bq25798ChargerStatusChargeStatFast ||
           chg_stat == Bq25798ChargerStatusChargeStatTaper ||
           chg_stat == Bq25798ChargerStatusChargeStatTopOff;
}

// Unlike charge_stat_is_charging, this leaves out the trickle and pre-charge phases but accepts
// termination, so USB-PD waits for the battery to get past the early phases yet still starts with
// a full one.
bool charge_stat_starts_pd(uint8_t chg_stat) {
    return chg_stat == Bq25798ChargerStatusChargeStatFast ||
           chg_stat == Bq25798ChargerStatusChargeStatTaper ||
           chg_stat == Bq25798ChargerStatusChargeStatTopOff ||
           chg_stat == Bq25798ChargerStatusChargeStatTermination;
}

// While the charger is absent: identification again every 10 ticks.
void power_retry_charger(Power* power) {
    if (++power->ticks_since_retry < kChargerRetryTicks) return;
    power->ticks_since_retry = 0;
    toka_hal_i2c_acquire(charger_bus());
    bool alive = power_charger_bring_up(power);
    Bq25798ChargerStatus status{};
    // Read in the same bus hold as the bring-up. If only this read fails, the charger is still
    // marked alive and the next tick fetches the status.
    bool status_ok = alive && bq25798_get_charger_status(charger_bus(), &status);
    toka_hal_i2c_release(charger_bus());
    if (!alive) return;
    power->state.charger_alive = true;
    power->charger_failures = 0;
    if (status_ok) {
        power->state.usb_connected = status.vbus_present;
        if (status.vbat_present_stat && !power->state.battery_ready) {
            power_set_battery_ready(power, true, "Battery is ready");
        }
    }
}

// A failed charger read: a warning, `info` kept; the third in a row marks
// the charger absent.
void power_charger_read_failed(Power* power) {
    power->charger_failures++;
    TOKA_LOG_W(TAG, "Charger read failed (%lu in a row)",
               static_cast<unsigned long>(power->charger_failures));
    if (power->charger_failures < kChargerFailuresAbsent) return;
    TOKA_LOG_E(TAG, "Charger is absent");
    power->state.charger_alive = false;
    // Restarts the count, so the first new identification comes a full ten ticks after the charger
    // was given up.
    power->ticks_since_retry = 0;
    power_set_battery_ready(power, false, nullptr);
}

// One tick of the service: reads the charger, updates `info`, publishes what changed and moves the
// battery state on. With an absent charger it only runs the retry, and normal reads resume on the
// tick after a successful one.
void power_update_info(Power* power) {
    if (!power->state.charger_alive) {
        power_retry_charger(power);
        return;
    }
    TokaHalI2cBusHandle* bus = charger_bus();
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    Bq25798AdcValues adc{};
    toka_hal_i2c_acquire(bus);
    // The three reads count as one: the first failure skips the rest, and nothing from an
    // incomplete set reaches `info`.
    bool ok = bq25798_get_charger_status(bus, &status) && bq25798_get_charger_fault(bus, &fault) &&
              bq25798_get_adc_values(bus, &adc);
    bool enabled = ok && bq25798_is_charge_enabled(bus);
    // Released before the values are processed, because power_limit_battery_charge may switch the
    // charger, and that takes the bus again.
    toka_hal_i2c_release(bus);
    if (!ok) {
        power_charger_read_failed(power);
        return;
    }
    // Only failures in a row count towards absence, so one complete read starts the count afresh.
    power->charger_failures = 0;
    power->charger_enabled = enabled;
    PowerInfo* info = &power->info;
    info->debug.charger_status = status;
    info->debug.charger_fault = fault;

    // Compared with the known state first, so the battery events are sent on a change and not on
    // every tick.
    if (!power->state.battery_ready && status.vbat_present_stat) {
        power_set_battery_ready(power, true, "Battery is ready");
    } else if (power->state.battery_ready && !status.vbat_present_stat) {
        power_set_battery_ready(power, false, nullptr);
    }
    power->state.usb_connected = status.vbus_present;

    // Starting from 0, the average would need many ticks to approach the real voltage, so below
    // 2500 mV the reading is taken directly. Above that a tenth of the difference is applied: 3700
    // with a reading of 3800 becomes 3710.
    if (info->voltage_battery < 2500.0f) {
        info->voltage_battery = adc.bat_v;
    } else {
        info->voltage_battery = 0.9f * info->voltage_battery + 0.1f * adc.bat_v;
    }

    bool charging = charge_stat_is_charging(status.chg_stat);
    if (charging != info->is_charging) {
        info->is_charging = charging;
        power_publish(power, PowerEventChargingStateUpdate);
    }

    // Uses the unfiltered voltage together with the current of the same reading, because the curve
    // is chosen by that current. The smoothing is applied to the resulting percentage instead.
    uint8_t estimate = power_get_battery_charge(power->bat_cal, adc.bat_v, adc.bat_i);
    // The fraction has to be kept between ticks. From 50 towards an estimate of 45 the step gives
    // 49.75; feeding back the rounded 50 would hold the charge there forever.
    power->charge_last = power_charge_filter(power->charge_last, estimate, adc.bat_i);
    uint8_t charge = power_charge_round(power->charge_last);
    // The charge limit is checked only when the whole percentage changes, not on every tick.
    if (charge != info->charge) {
        info->charge = charge;
        power_publish(power, PowerEventChargeAmountUpdate);
        power_limit_battery_charge(power);
    }

    info->is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
    info->current_battery = adc.bat_i;
    info->current_usb = adc.usb_i;
    info->voltage_usb = adc.usb_v;
    info->temperature_charger = adc.temp_charger;
    info->temperature_battery = adc.temp_bat_pct;
    info->is_charging = charging;
    info->charge_ilim_usb = power->input_current_limit;
    info->charge_ilim_battery = power->charger_current_limit;
    info->charge_enabled = power->charger_enabled;
    info->charge_level_limit = static_cast<uint32_t>(power->settings.charge_limit);

    if (charge_stat_starts_pd(status.chg_stat) && !power->state.pd_initialized) {
        TOKA_LOG_I(TAG, "Initializing USB PD");
        // Set before the start, so a contract reported during it already passes the pd_initialized
        // test in power_handle_pd_update. Nothing clears the flag while the loop runs, so the sink
        // is started once.
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }

    // Comes last because it needs the charge and charging flag of this very reading.
    power_process_battery_state(power, info->charge, info->is_charging);
}

void power_tick_callback(void* context) {
    toka_check(context != nullptr);
    power_update_info(static_cast<Power*>(context));
}

// Only signals, because the charger is read over I2C and that belongs on the power thread. A
// failed release can be ignored: a token is then already waiting and will lead to the same read.
void power_gpio_isr(void* context) {
    toka_check(context != nullptr);
    (void)toka_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

// Indexed by bit number of the charger's interrupt flags; null entries are not logged. The order
// must not shift: bit 0 is the Vbus flag that power_on_interrupt tests.
const char* const kIrqFlagNames[32] = {
    "\tVbus present",
    "\tAC1 present",
    "\tAC2 present",
    "\tPower good",
    "\tPoor source",
    "\tWatchdog",
    "\tVindpm Votg",
    "\tIindpm Iotg",
    "\tBC1.2 done",
    "\tVbat present",
    "\tThermal regulation",
    nullptr,
    "\tVbus status",
    nullptr,
    "\tICO status",
    "\tCharge status",
    "\tTop off timer",
    "\tPre charge timer",
    "\tTrickle charge timer",
    "\tFast charge timer",
    "\tVsys min regulation",
    "\tADC done",
    "\tDP DM done",
    nullptr,
    "\tThermal shutdown",
    "\tThermal warm",
    "\tThermal cool",
    "\tThermal cold",
    "\tVbat OTG low",
    nullptr,
    nullptr,
    nullptr,
};

// Runs on the power thread after power_gpio_isr has signalled: reads and logs the interrupt flags,
// then follows a change of the USB supply without waiting for the next tick.
void power_on_interrupt(void* object, void* context) {
    toka_check(context != nullptr);
    Power* power = static_cast<Power*>(context);
    toka_check(object == power->gpio_semaphore);
    // The token is taken before any early return, so that the next interrupt can release it again.
    toka_check(toka_semaphore_acquire(power->gpio_semaphore, 0) == TokaStatusOk);
    if (!power->state.charger_alive) return;  // the pin of an absent charger
    TokaHalI2cBusHandle* bus = charger_bus();
    toka_hal_i2c_acquire(bus);
    uint32_t flags = 0;
    if (!bq25798_get_charger_irq_flags(bus, &flags)) {
        TOKA_LOG_W(TAG, "Charger interrupt flags not read");
        toka_hal_i2c_release(bus);
        return;
    }
    TOKA_LOG_D(TAG, "Charger Interrupt flags: %08lX", static_cast<unsigned long>(flags));
    for (uint32_t bit = 0; bit < 32; bit++) {
        if ((flags & (1UL << bit)) && kIrqFlagNames[bit]) TOKA_LOG_D(TAG, "%s", kIrqFlagNames[bit]);
    }
    Bq25798ChargerStatus status{};
    // The USB part needs both a readable status and bit 0 in the flags; other interrupts skip it.
    if (bq25798_get_charger_status(bus, &status) && (flags & 1)) {
        bool present = status.vbus_present;
        // On a plug-in, the limit in force is written to the charger again, even if the connection
        // was already known.
        if (present && !bq25798_set_input_current_limit(bus, power->input_current_limit)) {
            TOKA_LOG_W(TAG, "Input current limit not written");
        }
        // The tick also updates this field, so the event is sent only when the state really
        // differs from the last known one.
        if (present != power->state.usb_connected) {
            power->state.usb_connected = present;
            power_publish(power, PowerEventUsbConnectionStateUpdate);
        }
    }
    if (!bq25798_adc_enable(bus, true)) TOKA_LOG_W(TAG, "Charger ADC not re-enabled");
    toka_hal_i2c_release(bus);
}

// The log has no floating point: thousandths as "%lu.%03lu".
#define MILLI(v) static_cast<unsigned long>((v) / 1000), static_cast<unsigned long>((v) % 1000)

// Runs on the power thread for each new supply level: logs the source's offers, stores them for
// power_get_pd_info, may ask for a higher voltage and then adopts the current as input limit.
// MILLI supplies both arguments of a "%lu.%03lu" pair, so 9000 prints as 9.000.
void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    TOKA_LOG_I(TAG, "USB PD Mode: %lu.%03luV %lu.%03luA", MILLI(voltage), MILLI(current));
    PowerUsbPdCapability caps{};
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    TOKA_LOG_I(TAG, "PD Capabilities: %u (default %lu.%03luA)", caps.cap_number,
               MILLI(caps.passive_mode_current));
    for (uint8_t i = 0; i < caps.cap_number; i++) {
        const PowerUsbPdCap& cap = caps.cap[i];
        if (cap.is_fixed) {
            TOKA_LOG_I(TAG, "[%u] fixed %lu.%03luV %lu.%03luA", cap.pdo_id, MILLI(cap.voltage_max),
                       MILLI(cap.current_max));
        } else {
            TOKA_LOG_I(TAG, "[%u] PPS %lu.%03lu-%lu.%03luV %lu.%03luA", cap.pdo_id,
                       MILLI(cap.voltage_min), MILLI(cap.voltage_max), MILLI(cap.current_max));
        }
    }
    PowerPdInfo* pd_info = &power->pd_info;
    pd_info->voltage_set = voltage;
    pd_info->current_max = current;
    pd_info->cc_line = caps.cc_line;
    pd_info->cap_id = caps.cap_id_current;
    pd_info->passive_mode_current = caps.passive_mode_current;
    pd_info->cap_number = caps.cap_number;
    // Only the announced entries are copied. Those beyond cap_number keep older contents, so
    // readers must stop at cap_number.
    memcpy(pd_info->cap, caps.cap, sizeof(PowerUsbPdCap) * caps.cap_number);

    // The sink asks for 9 V only when the source offers it among two or more
    // capabilities, once per Source_Capabilities and never after a refusal.
    if (voltage == 5000 && power->state.pd_initialized) {
        (void)power_usb_pd_request_upgrade(power->usb_pd, 9000);
    }

    power->input_current_limit = current;
    // With an absent charger the value is only stored; power_on_interrupt writes it at a later
    // plug-in.
    if (power->state.charger_alive) power_write_input_limit(power);
}

// Callback given to the USB-PD sink. It goes through the public function, which handles the update
// at once or queues it, depending on the calling thread.
void power_usb_pd_report(void* context, uint32_t voltage_mv, uint32_t current_ma) {
    power_on_usb_pd_update(static_cast<Power*>(context), voltage_mv, current_ma);
}

// Switching the power off failed: storage has stopped already, so nothing
// may keep running; the microcontroller restarts.
[[noreturn]] void power_switch_failed(const char* what) {
    TOKA_LOG_E(TAG, "%s failed, resetting", what);
    toka_hal_power_reset();
}

void power_handle_shutdown(Power* power, bool full_shutdown) {
    // Announced before the supply is switched, while subscribers can still react.
    power_publish(power, PowerEventShutdown);
    toka_hal_i2c_acquire(charger_bus());
    bool ok =
        bq25798_power_switch(charger_bus(), full_shutdown ? Bq25798PowerShutdown : Bq25798PowerOff);
    toka_hal_i2c_release(charger_bus());
    if (!ok) power_switch_failed(full_shutdown ? "Shutdown" : "Ship mode");
}

// Works in two steps: the first switch deals with the charger's power reset or the 917, the second
// with this microcontroller. PowerRebootNormal takes part in both, while PowerRebootNormal917
// returns to the running service.
void power_handle_reboot(Power* power, PowerRebootMode mode) {
    // Restarting only the 917 leaves this microcontroller and its storage running, so no shutdown
    // is announced for it.
    if (mode != PowerRebootNormal917) power_publish(power, PowerEventShutdown);
    switch (mode) {
        case PowerRebootHardware: {
            toka_hal_i2c_acquire(charger_bus());
            bool ok = bq25798_power_switch(charger_bus(), Bq25798PowerReset);
            toka_hal_i2c_release(charger_bus());
            if (!ok) power_switch_failed("Power reset");
            // Gives the power reset time to take hold; still running after that is treated as a
            // crash.
            toka_delay_ms(100);
            toka_crash("Should never happen");
        }
        case PowerRebootNormal:
        case PowerRebootNormal917:
            toka_hal_power_reset_917(false);
            break;
        case PowerRebootDfu917:
            toka_hal_power_reset_917(true);
            break;
        default:
            break;
    }
    // Has to follow the 917's reset, because nothing more runs here once the system reset is
    // issued.
    switch (mode) {
        case PowerRebootNormal:
        case PowerRebootNormalU5:
            toka_hal_cortex_system_reset();
        case PowerRebootDfuU5:
            // The jump into the system bootloader is not built: the board has no
            // such bootloader to enter.
            toka_hal_deinit_early();
            toka_crash("DFU bootloader entry is not built");
        default:
            break;
    }
}

// Handles one queued message on the power thread, which is why the cases may use the fields
// without a lock. Pointers in the message refer to the waiting caller's variables and are valid
// only until the unlock at the end.
void power_message_callback(void* object, void* context) {
    toka_check(context != nullptr);
    Power* power = static_cast<Power*>(context);
    PowerMessage message;
    toka_check(toka_message_queue_get(static_cast<TokaMessageQueue*>(object), &message, 0) ==
               TokaStatusOk);
    switch (message.type) {
        case PowerMessageTypeOff:
            power_handle_shutdown(power, false);
            break;
        case PowerMessageTypeReboot:
            power_handle_reboot(power, static_cast<PowerRebootMode>(message.reboot_mode));
            break;
        case PowerMessageTypeGetInfo:
            toka_check(message.power_info != nullptr);
            *message.power_info = power->info;
            break;
        case PowerMessageTypeIsUsbConnected:
            *message.param_bool = power->state.usb_connected;
            break;
        case PowerMessageTypeIsBatteryReady:
            *message.param_bool = power->state.battery_ready;
            break;
        case PowerMessageTypeChargeEnable:
            power_set_charger_enable(power, *message.param_bool);
            break;
        case PowerMessageTypeSetChargeLimit:
            break;
        case PowerMessageTypeSetChargeCurrent:
            // Stored before the write, so the value survives a failed write or an absent charger
            // and is applied by the next bring-up.
            power->charger_current_limit = static_cast<uint32_t>(*message.param_int);
            toka_hal_i2c_acquire(charger_bus());
            if (!bq25798_set_charge_current_limit(charger_bus(), power->charger_current_limit)) {
                TOKA_LOG_W(TAG, "Charge current limit not written");
            }
            toka_hal_i2c_release(charger_bus());
            break;
        case PowerMessageTypePdGetInfo:
            toka_check(message.pd_info != nullptr);
            *message.pd_info = power->pd_info;
            break;
        case PowerMessageTypePdRequest:
            // Without a battery or before the sink has started, the request is skipped; the caller
            // is released all the same and not told.
            if (power->state.battery_ready && power->state.pd_initialized) {
                power_usb_pd_request_power(power->usb_pd, static_cast<uint32_t>(*message.param_int),
                                           0);
            }
            break;
        case PowerMessageTypeLoadBatCal: {
            PowerBatCalibration* cal = power_load_bat_calibration(message.param_str_owned);
            power->tried_to_load_storage_cal = true;
            // The old table is given up only once the new one has loaded, so a missing or unusable
            // file leaves the estimate working. It can be freed at once because only this thread
            // reads it; the built-in table is passed over by the free function.
            if (cal) {
                power_free_bat_calibration(const_cast<PowerBatCalibration*>(power->bat_cal));
                power->bat_cal = cal;
            }
            // The message owns its copy of the path, so it is freed here whether or not the load
            // worked.
            free(message.param_str_owned);
            break;
        }
        case PowerMessageTypeUsbPdUpdate:
            power_handle_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
            break;
        default:
            toka_crash("Unknown power message");
    }
    // Must come last: the caller may return as soon as it is unlocked, and its variables are then
    // gone. Messages sent without waiting have no lock.
    if (message.lock) toka_api_lock_unlock(message.lock);
}

// Has to run on the thread that later runs the loop, because the current thread is recorded as the
// power thread. The zeroed allocation leaves all state flags false and the readings at 0.
Power* power_alloc(void) {
    Power* power = static_cast<Power*>(calloc(1, sizeof(Power)));
    toka_check(power != nullptr);
    power->thread = toka_thread_get_current_id();
    power->event_loop = toka_event_loop_alloc();
    power->gpio_semaphore = toka_semaphore_alloc(1, 0);
    power->message_queue = toka_message_queue_alloc(kQueueSize, sizeof(PowerMessage));
    power->input_current_limit = 500;
    power->charger_current_limit = 1500;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    power->bat_cal = power_get_crude_calibration();
    // Negative, so that power_charge_filter takes the first estimate whole.
    power->charge_last = -1.0f;
    power->settings.charge_limit = 100;

    toka_event_loop_subscribe_message_queue(power->event_loop, power->message_queue,
                                            TokaEventLoopEventIn, power_message_callback, power);
    TokaMessageQueue* pd_queue = nullptr;
    power->usb_pd =
        power_usb_pd_alloc(&pd_queue, &power_usb_pd_ucpd, nullptr, power_usb_pd_report, power);
    toka_event_loop_subscribe_message_queue(power->event_loop, pd_queue, TokaEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    toka_event_loop_tick_set(power->event_loop, kTickMs, power_tick_callback, power);
    // Queued here, taken once the loop runs (the storage record exists by then).
    PowerMessage message{};
    message.type = PowerMessageTypeLoadBatCal;
    message.param_str_owned = strdup(POWER_BAT_CAL_FACTORY_PATH);
    // The queue was just created and has room, so this need not wait; waiting would block the only
    // thread that empties it.
    toka_check(toka_message_queue_put(power->message_queue, &message, 0) == TokaStatusOk);
    power->event_pubsub = toka_pubsub_alloc();
    return power;
}

[[noreturn]] void power_run(Power* power) {
    TOKA_LOG_I(TAG, "Configuring interrupt source");
    // The handler is in place before the pin's callback is added, and an interrupt during the
    // bring-up stays in the semaphore until the loop runs.
    toka_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore,
                                        TokaEventLoopEventIn, power_on_interrupt, power);
    toka_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    toka_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_isr, power);

    TOKA_LOG_I(TAG, "Initializing charger");
    toka_hal_i2c_acquire(charger_bus());
    // An absent charger does not stop the service; the ticks keep trying to identify it.
    power->state.charger_alive = power_charger_bring_up(power);
    if (power->state.charger_alive) {
        // Zeroed, so a failed status read counts as no USB and no battery until the first tick.
        Bq25798ChargerStatus status{};
        (void)bq25798_get_charger_status(charger_bus(), &status);
        power->state.usb_connected = status.vbus_present;
        if (status.vbat_present_stat) {
            power_set_battery_ready(power, true, "Battery is present");
        } else {
            power_set_battery_ready(power, false, nullptr);
        }
    } else {
        TOKA_LOG_E(TAG, "Charger is absent");
        power_set_battery_ready(power, false, nullptr);
    }
    toka_hal_i2c_release(charger_bus());
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;

    // Created only now, so whoever opens the record finds the queue and the pubsub ready; requests
    // sent before the loop starts wait in the queue. The battery events above came before this
    // point, so clients should ask for the state as well as subscribe.
    toka_record_create(RECORD_POWER, power);
    TOKA_LOG_I(TAG, "Running event loop");
    toka_event_loop_run(power->event_loop);
    toka_crash("Power service stopped");
}

}  // namespace

int32_t power_srv_app(void* context) {
    (void)context;
    power_run(power_alloc());
}

// Needs no message, since the pointer is set before the record exists and does not change, so any
// thread may call it.
TokaPubSub* power_get_pubsub(Power* power) {
    toka_check(power != nullptr);
    return power->event_pubsub;
}

void power_load_bat_cal(Power* power, const char* path) {
    toka_check(power != nullptr && path != nullptr);
    PowerMessage message{};
    message.type = PowerMessageTypeLoadBatCal;
    // Copied because this function returns before the file is loaded, when the caller's string may
    // be gone. The handler frees the copy.
    message.param_str_owned = strdup(path);
    toka_check(message.param_str_owned != nullptr);
    if (on_power_thread(power)) {
        // Never wait on the queue only this thread empties.
        if (toka_message_queue_put(power->message_queue, &message, 0) != TokaStatusOk) {
            TOKA_LOG_W(TAG, "Calibration load dropped: queue full");
            // No handler will see this message, so the copy has to be freed here.
            free(message.param_str_owned);
        }
        return;
    }
    power_send(power, &message, false);
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    toka_check(power != nullptr);
    if (on_power_thread(power)) {
        power_handle_pd_update(power, voltage_mv, current_ma);
        return;
    }
    PowerMessage message{};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.pd_mode.voltage = voltage_mv;
    message.pd_mode.current = current_ma;
    message.lock = nullptr;
    // Does not go through power_send, which would wait for a free slot. A full queue loses this
    // update, and the previous supply values stay in force.
    if (toka_message_queue_put(power->message_queue, &message, 0) != TokaStatusOk) {
        TOKA_LOG_W(TAG, "USB PD update dropped: queue full");
    }
}

// The handler writes through the pointer to `ready` while this thread waits in power_send, so the
// local outlives the message. The other requests that carry a pointer work the same way.
bool power_is_battery_ready(Power* power) {
    bool ready = false;
    PowerMessage message{};
    message.type = PowerMessageTypeIsBatteryReady;
    message.param_bool = &ready;
    power_send(power, &message, true);
    return ready;
}

bool power_is_usb_connected(Power* power) {
    bool connected = false;
    PowerMessage message{};
    message.type = PowerMessageTypeIsUsbConnected;
    message.param_bool = &connected;
    power_send(power, &message, true);
    return connected;
}

void power_off(Power* power) {
    PowerMessage message{};
    message.type = PowerMessageTypeOff;
    power_send(power, &message, true);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message{};
    message.type = PowerMessageTypeReboot;
    message.reboot_mode = mode;
    power_send(power, &message, true);
}

// The whole struct is copied on the power thread between other events, so the values belong
// together. A null `info` stops the service with a failed check.
void power_get_info(Power* power, PowerInfo* info) {
    PowerMessage message{};
    message.type = PowerMessageTypeGetInfo;
    message.power_info = info;
    power_send(power, &message, true);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    PowerMessage message{};
    message.type = PowerMessageTypePdGetInfo;
    message.pd_info = info;
    power_send(power, &message, true);
}

void power_enable_charging(Power* power, bool enabled) {
    PowerMessage message{};
    message.type = PowerMessageTypeChargeEnable;
    message.param_bool = &enabled;
    power_send(power, &message, true);
}

void power_set_charge_limit(Power* power, int32_t percent) {
    PowerMessage message{};
    message.type = PowerMessageTypeSetChargeLimit;
    message.param_int = &percent;
    power_send(power, &message, true);
}

void power_set_charge_current(Power* power, int32_t current_ma) {
    PowerMessage message{};
    message.type = PowerMessageTypeSetChargeCurrent;
    message.param_int = &current_ma;
    power_send(power, &message, true);
}

// Returns once the request has been handled, not when a contract exists. A new contract arrives
// later through power_on_usb_pd_update and then shows in power_get_pd_info.
void power_request_pd_voltage(Power* power, int32_t voltage_mv) {
    PowerMessage message{};
    message.type = PowerMessageTypePdRequest;
    message.param_int = &voltage_mv;
    power_send(power, &message, true);
}
