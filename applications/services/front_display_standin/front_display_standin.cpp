/*
 * Keeps the newest drawn frame and a count of draws behind the display record; draws run on the
 * caller's thread under a mutex, while the service's own loop has nothing subscribed.
 */
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/log.h>
#include <toka/core/mutex.h>
#include <toka/core/record.h>

#include <cstdlib>
#include <cstring>

#include "front_display.h"

#define TAG "FrontDisplay"

struct FrontDisplaySrv {
    TokaMutex* mutex;
    uint8_t frame[FRONT_DISPLAY_FRAME_SIZE];
    uint32_t frames;
};

void front_display_draw(FrontDisplaySrv* instance, const uint8_t* frame_buffer) {
    toka_check(instance != nullptr);
    toka_check(frame_buffer != nullptr);
    // Held during the copy so that two drawing threads cannot mix their frames.
    toka_check(toka_mutex_acquire(instance->mutex, TokaWaitForever) == TokaStatusOk);
    memcpy(instance->frame, frame_buffer, sizeof(instance->frame));
    instance->frames++;
    toka_check(toka_mutex_release(instance->mutex) == TokaStatusOk);
}

// Points at the live buffer, which the next draw overwrites; no lock is taken.
const uint8_t* front_display_standin_frame(FrontDisplaySrv* instance) {
    toka_check(instance != nullptr);
    return instance->frame;
}

uint32_t front_display_standin_frames(FrontDisplaySrv* instance) {
    toka_check(instance != nullptr);
    return instance->frames;
}

int32_t front_display_srv(void* context) {
    (void)context;
    // Zeroed, so the frame is black and the count 0 before the first draw.
    auto* srv = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    srv->mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    TokaEventLoop* loop = toka_event_loop_alloc();
    // Published only once the mutex exists, since clients may draw from here on.
    toka_record_create(RECORD_FRONT_DISPLAY, srv);
    TOKA_LOG_I(TAG, "Stand-in front display service: frames taken, no panel");
    toka_event_loop_run(loop);
    toka_crash("Front display service stopped");
}
