/*
 * Runs the front panel from a single event-loop thread. Public calls and the transfer-done
 * callback post messages, the power line and the power hub raise event bits, and a periodic timer
 * steps the brightness fades. Their handlers change the service state on that thread, which is why
 * it has no mutex, and then call send_if_due to start a transfer if the panel is enabled, idle and
 * out of date. Start-up waits for battery readiness and a high power line; a low line stops the
 * panel.
 */
#include "front_display/front_display.h"

#include <power/power_service/power.h>
#include <toka/core/api_lock.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/event_loop_timer.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/message_queue.h>
#include <toka/core/pubsub.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_display_power.h>

#include <cstdlib>
#include <cstring>

#include "front_display/front_display_driver.h"
#include "front_display/front_display_scan.h"
#include "front_display/led_driver_encoding.h"

#define TAG "FrontDisplaySrv"

namespace {

// When this many messages are waiting, the public calls block until the thread takes one.
constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kFadePeriodMs = 16;
constexpr uint8_t kMaxBrightness = 100;
// Event-loop custom bits set from interrupts and the power hub: the thread
// acts on them, so a bouncing line or a repeated report cannot overflow the
// queue.
constexpr uint32_t kEventLineChanged = 1u << 0;
constexpr uint32_t kEventBatteryReady = 1u << 1;

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeSleep = 4,
    FrontDisplayMessageTypeOn = 5,
    FrontDisplayMessageTypeOff = 6,
    FrontDisplayMessageTypeBatteryReady = 7,
} FrontDisplayMessageType;

// The type selects the union member: Draw uses frame_buffer, Brightness uses brightness, Blanking
// and Sleep use bool_param.
struct FrontDisplayMessage {
    // Set only by front_display_draw, whose caller waits on it; null for messages nobody waits
    // for.
    TokaApiLock api_lock;
    FrontDisplayMessageType type;
    union {
        // Borrowed from the caller, who may reuse it as soon as api_lock is released.
        const uint8_t* frame_buffer;
        uint8_t brightness;
        bool bool_param;
    };
};

}  // namespace

struct FrontDisplaySrv {
    Power* power;
    TokaEventLoop* event_loop;
    TokaEventLoopTimer* transition_timer;
    TokaMessageQueue* message_queue;
    // Non-null while the battery has not been reported ready; custom_events uses it to hold back a
    // start on a line change.
    TokaPubSubSubscription* power_subscription;
    bool enabled;
    // True from handing a frame to the driver until its DrawEnd message; no second frame is sent
    // meanwhile.
    bool send_in_progress;
    bool need_update;
    bool is_blanked;
    // Asks the DrawEnd handler to cut the panel supply.
    bool power_off_pending;
    bool sleeping;  // sends go out black until Sleep(false)
    uint8_t last_frame[FRONT_DISPLAY_FRAME_BYTES];
    // The requested brightness, 0 to 100, and the end point of an unblanking fade.
    uint8_t brightness_override;
    // The current step of a fade; it is set afresh when a fade starts from rest.
    uint8_t brightness_current;
    TokaThreadId thread;
};

namespace {

// While blanked, the faded value counts, so a new brightness setting does not light a dark panel;
// it takes effect on unblanking.
uint8_t effective_brightness(const FrontDisplaySrv* srv) {
    return srv->is_blanked ? srv->brightness_current : srv->brightness_override;
}

void post(FrontDisplaySrv* srv, const FrontDisplayMessage& message, uint32_t timeout) {
    toka_check(toka_message_queue_put(srv->message_queue, &message, timeout) == TokaStatusOk);
}

void transfer_done(void* context) {
    FrontDisplayMessage message{};
    message.type = FrontDisplayMessageTypeDrawEnd;
    // The zero timeout means this never waits for room; a full queue fails the check in post.
    post(static_cast<FrontDisplaySrv*>(context), message, 0);
}

void line_changed(void* context) {
    toka_event_loop_set_custom_event(static_cast<FrontDisplaySrv*>(context)->event_loop,
                                     kEventLineChanged);
}

// Only raises a bit; unsubscribing and starting the panel are left to the service thread.
void power_event_callback(const void* message, void* context) {
    const auto* event = static_cast<const PowerEvent*>(message);
    if (event->type != PowerEventBatteryPresent) return;
    toka_event_loop_set_custom_event(static_cast<FrontDisplaySrv*>(context)->event_loop,
                                     kEventBatteryReady);
}

void panel_stop() {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

// False (logged once per boot) when the drivers did not come up in time; the
// panel is then stopped and stays not enabled.
bool panel_start(FrontDisplaySrv* srv) {
    static bool logged = false;
    front_display_scan_init();
    bool ok = front_display_driver_init(effective_brightness(srv));
    front_display_driver_set_update_callback(transfer_done, srv);
    front_display_scan_start();
    // A failed init skips the driver start, but the scan is already running by then, so panel_stop
    // below takes down both.
    ok = ok && front_display_driver_start();
    if (!ok) {
        panel_stop();
        if (!logged) TOKA_LOG_E(TAG, "LED drivers did not start");
        logged = true;
        return false;
    }
    toka_delay_ms(5);
    return true;
}

// Power cycle of the panel; edges seen during it are dropped with the mask.
void power_reset() {
    toka_hal_display_power_pin_interrupt_disable();
    toka_hal_display_power_disable();
    toka_delay_ms(50);
    toka_hal_display_power_enable();
    toka_delay_ms(50);
    toka_hal_display_power_pin_interrupt_enable();
}

// Starts the panel after a power reset, if the line is still high after it.
void handle_on(FrontDisplaySrv* srv) {
    if (srv->enabled) return;
    power_reset();
    // Edges were masked during the reset, so the line is read directly. If it is low, the panel
    // stays off until a later event calls this again.
    if (!toka_hal_display_power_pin_read() || !panel_start(srv)) return;
    srv->enabled = true;
    // The restarted panel has received no frame yet, so the stored one is sent again.
    srv->need_update = true;
}

void handle_off(FrontDisplaySrv* srv) {
    if (!srv->enabled) return;
    panel_stop();
    srv->enabled = false;
    // A transfer stopped with the panel may never report its end; leaving this set would block
    // sends after the next start.
    srv->send_in_progress = false;
}

// Harmless to repeat: the pointer is cleared after the first call.
void drop_subscription(FrontDisplaySrv* srv) {
    if (srv->power_subscription == nullptr) return;
    toka_pubsub_unsubscribe(power_get_pubsub(srv->power), srv->power_subscription);
    srv->power_subscription = nullptr;
}

// Changes made during a transfer only leave need_update set, so several of them merge into one
// send when DrawEnd arrives.
void send_if_due(FrontDisplaySrv* srv) {
    if (!srv->enabled || srv->send_in_progress || !srv->need_update) return;
    srv->need_update = false;
    srv->send_in_progress = true;
    // While sleeping, last_frame is kept but not shown, so waking can bring it back.
    front_display_driver_send_frame(srv->sleeping ? front_display_black_frame : srv->last_frame);
}

void transition_tick(void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    // The end is detected one tick after the last step, and that tick only stops the timer.
    if (srv->is_blanked ? srv->brightness_current == 0
                        : srv->brightness_current >= srv->brightness_override) {
        toka_event_loop_timer_stop(srv->transition_timer);
        return;
    }
    // A full fade takes 12 or more steps. At brightness 100 the step is 8: fading out runs 100, 92
    // and so on to 4, and the thirteenth tick reaches 0, about 208 ms in. Below 12 the division
    // gives 0, so the step is raised to 1 to keep the fade moving.
    int step = srv->brightness_override / 12;
    if (step < 1) step = 1;
    int value = srv->brightness_current + (srv->is_blanked ? -step : step);
    // Unblanking ends at the asked-for brightness.
    const int top = srv->brightness_override;
    if (value < 0) value = 0;
    // Also pulls the fade down at once if the requested brightness was lowered while it was
    // running.
    if (value > top) value = top;
    srv->brightness_current = static_cast<uint8_t>(value);
    front_display_driver_set_brightness(srv->brightness_current);
    srv->need_update = true;
    send_if_due(srv);
}

// Repeating the current state does nothing.
void handle_blanking(FrontDisplaySrv* srv, bool blanked) {
    if (blanked == srv->is_blanked) return;
    srv->is_blanked = blanked;
    // A fade under way just changes direction from its present value, so the brightness does not
    // jump.
    if (toka_event_loop_timer_is_running(srv->transition_timer)) return;
    srv->brightness_current = blanked ? srv->brightness_override : 0;
    toka_event_loop_timer_start(srv->transition_timer, kFadePeriodMs);
}

void handle_message(FrontDisplaySrv* srv, const FrontDisplayMessage& message) {
    switch (message.type) {
        case FrontDisplayMessageTypeDraw:
            toka_check(message.frame_buffer != nullptr);
            // Frames drawn while blanked are dropped, so the fade-out keeps showing the last
            // accepted frame. The break still reaches the unlock below, which releases the waiting
            // caller.
            if (srv->is_blanked) break;
            memcpy(srv->last_frame, message.frame_buffer, FRONT_DISPLAY_FRAME_BYTES);
            srv->need_update = true;
            break;
        case FrontDisplayMessageTypeDrawEnd:
            srv->send_in_progress = false;
            if (srv->power_off_pending) {
                srv->power_off_pending = false;
                toka_hal_display_power_disable();
            }
            break;
        case FrontDisplayMessageTypeBrightness:
            srv->brightness_override =
                message.brightness > kMaxBrightness ? kMaxBrightness : message.brightness;
            front_display_driver_set_brightness(effective_brightness(srv));
            srv->need_update = true;
            break;
        case FrontDisplayMessageTypeBlanking:
            handle_blanking(srv, message.bool_param);
            break;
        case FrontDisplayMessageTypeSleep:
            if (message.bool_param) {
                if (!srv->enabled) break;
                srv->sleeping = true;
                // Makes send_if_due start a transfer even on an idle panel, so that a DrawEnd
                // follows and the pending power cut is carried out.
                srv->need_update = true;
                front_display_scan_output_enable(false);
                // The cut waits for DrawEnd because switching the supply off here could interrupt
                // a transfer.
                srv->power_off_pending = true;
            } else {
                // If the supply was already cut and the panel stopped, it comes back through
                // handle_on when the line changes.
                toka_hal_display_power_enable();
                srv->power_off_pending = false;
                srv->sleeping = false;
                if (srv->enabled) {
                    // The cut has not happened: light the panel again.
                    front_display_scan_output_enable(true);
                    srv->need_update = true;
                }
            }
            break;
        case FrontDisplayMessageTypeOn:
            handle_on(srv);
            break;
        case FrontDisplayMessageTypeOff:
            handle_off(srv);
            break;
        case FrontDisplayMessageTypeBatteryReady:
            drop_subscription(srv);
            handle_on(srv);
            break;
    }
    // The caller may free the lock once it is released, so nothing may touch it after this.
    if (message.api_lock != nullptr) toka_api_lock_unlock(message.api_lock);
    send_if_due(srv);
}

void queue_callback(void* object, void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage message;
    // The loop calls this when the queue has a message, so a zero timeout is enough and finding
    // none is fatal.
    if (toka_message_queue_get(static_cast<TokaMessageQueue*>(object), &message, 0) !=
        TokaStatusOk) {
        toka_crash("FrontDisplaySrv: Failed to get message from queue");
    }
    handle_message(srv, message);
}

void custom_events(uint32_t events, void* context) {
    auto* srv = static_cast<FrontDisplaySrv*>(context);
    // Handled before the line bit: when both arrive together, the subscription is already gone by
    // the time the line is checked, and the second handle_on returns at once if the first
    // succeeded.
    if (events & kEventBatteryReady) {
        drop_subscription(srv);
        handle_on(srv);
    }
    if (events & kEventLineChanged) {
        if (toka_hal_display_power_pin_read()) {
            // A high line alone does not start the panel; the battery must have been reported
            // ready first.
            if (srv->power_subscription == nullptr) handle_on(srv);
        } else {
            handle_off(srv);
        }
    }
    send_if_due(srv);
}

FrontDisplaySrv* front_display_alloc() {
    auto* srv = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    toka_check(srv != nullptr);
    srv->brightness_override = kMaxBrightness;
    // Must run on the service thread itself, since front_display_draw compares its caller with
    // this id.
    srv->thread = toka_thread_get_current_id();
    srv->event_loop = toka_event_loop_alloc();
    srv->transition_timer = toka_event_loop_timer_alloc(srv->event_loop, transition_tick,
                                                        TokaEventLoopTimerTypePeriodic, srv);
    srv->message_queue = toka_message_queue_alloc(kQueueLength, sizeof(FrontDisplayMessage));
    toka_event_loop_subscribe_message_queue(srv->event_loop, srv->message_queue,
                                            TokaEventLoopEventIn, queue_callback, srv);
    toka_event_loop_set_custom_event_callback(srv->event_loop, custom_events, srv);

    srv->power = static_cast<Power*>(toka_record_open("power"));

    toka_hal_display_power_pin_init();
    toka_hal_display_power_enable();
    toka_hal_display_power_pin_attach_callback(line_changed, srv);
    toka_delay_ms(50);

    // Subscribing before asking for the state leaves no gap in which a readiness report could be
    // missed. If both succeed, the late event finds the panel enabled and changes nothing.
    srv->power_subscription =
        toka_pubsub_subscribe(power_get_pubsub(srv->power), power_event_callback, srv);
    if (power_is_battery_ready(srv->power)) {
        drop_subscription(srv);
        // The line is read after the wait: start only while it is high.
        if (toka_hal_display_power_pin_read() && panel_start(srv)) srv->enabled = true;
    }
    // Published last, when the queue, loop and thread id that the public calls rely on are in
    // place.
    toka_record_create(RECORD_FRONT_DISPLAY, srv);
    return srv;
}

}  // namespace

// Returns once the frame has been copied or dropped, not once it is on the panel.
void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    toka_check(instance != nullptr && frame_buffer != nullptr);
    // Waiting for the service from its own thread or an interrupt would never end.
    toka_check(!toka_kernel_is_irq_or_masked());
    toka_check(toka_thread_get_current_id() != instance->thread);
    FrontDisplayMessage message{};
    message.api_lock = toka_api_lock_alloc_locked();
    message.type = FrontDisplayMessageTypeDraw;
    message.frame_buffer = frame_buffer;
    post(instance, message, TokaWaitForever);
    toka_api_lock_wait_unlock_and_free(message.api_lock);
}

// Does not wait for the change to be applied, only for room in the queue. Values above 100 are cut
// to 100 by the handler.
void front_display_set_brightness(FrontDisplaySrv* instance, FrontDisplayBrightness brightness) {
    toka_check(instance != nullptr);
    FrontDisplayMessage message{};
    message.type = FrontDisplayMessageTypeBrightness;
    message.brightness = brightness.val;
    post(instance, message, TokaWaitForever);
}

void front_display_set_blanked(FrontDisplaySrv* instance, bool is_blanked) {
    toka_check(instance != nullptr);
    FrontDisplayMessage message{};
    message.type = FrontDisplayMessageTypeBlanking;
    message.bool_param = is_blanked;
    post(instance, message, TokaWaitForever);
}

void front_display_sleep_mode(FrontDisplaySrv* instance, bool sleep) {
    toka_check(instance != nullptr);
    FrontDisplayMessage message{};
    message.type = FrontDisplayMessageTypeSleep;
    message.bool_param = sleep;
    post(instance, message, TokaWaitForever);
}

int32_t front_display_srv(void*) {
    FrontDisplaySrv* srv = front_display_alloc();
    TOKA_LOG_I(TAG, "Front Display Service started");
    toka_event_loop_run(srv->event_loop);
    return 0;
}
