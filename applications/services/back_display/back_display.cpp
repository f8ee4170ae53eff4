#include "back_display.h"

#include <ssd1320/ssd1320.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/mutex.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_gpio.h>

#include <cstdlib>
#include <cstring>

#define TAG "BackDisplay"

namespace {
constexpr uint32_t kWidth = SSD1320_WIDTH;
constexpr uint32_t kHeight = SSD1320_HEIGHT;
constexpr size_t kFrameSize = SSD1320_FRAME_SIZE;
// A frame that has waited this long for a frame-sync edge is written anyway.
constexpr uint32_t kNoSyncMs = 100;
}  // namespace

struct BackDisplaySrv {
    TokaEventLoop* event_loop;
    uint8_t data[2][kFrameSize];
    TokaMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    bool dirty;
    TokaMutex* property_mutex;
    BackDisplayGammaTable gamma_table;
    uint8_t sensor_contrast;
    size_t sleep_holders;
    // Service-thread state: when the waiting frame was swapped in, the last
    // frame-sync edge, the last failed write, and which failures were
    // logged already.
    uint32_t dirty_since;
    uint32_t last_edge;
    uint32_t failed_at;
    bool failed;
    bool tx_failure_logged;
    bool no_sync_logged;
};

// Eight input bytes at a time as one little-endian word: each 16-bit lane
// holds a pixel pair and becomes one byte, then the four bytes are packed.
void buffer_l8_to_l4(uint8_t* out, const uint8_t* in, size_t out_size) {
    size_t i = 0;
    for (; i + 4 <= out_size; i += 4) {
        uint64_t w;
        memcpy(&w, in + 2 * i, sizeof(w));
        uint64_t lanes = ((w & 0xF000F000F000F000ull) >> 8) | ((w >> 4) & 0x000F000F000F000Full);
        lanes = (lanes | (lanes >> 8)) & 0x0000FFFF0000FFFFull;
        lanes = (lanes | (lanes >> 16)) & 0x00000000FFFFFFFFull;
        const uint32_t packed = static_cast<uint32_t>(lanes);
        memcpy(out + i, &packed, sizeof(packed));
    }
    for (const uint8_t* pair = in + 2 * i; i < out_size; i++, pair += 2)
        out[i] = static_cast<uint8_t>((pair[1] & 0xF0) | (pair[0] >> 4));
}

uint32_t back_display_get_width(void) { return kWidth; }
uint32_t back_display_get_height(void) { return kHeight; }

static void lock(TokaMutex* mutex) {
    toka_check(toka_mutex_acquire(mutex, TokaWaitForever) == TokaStatusOk);
}
static void unlock(TokaMutex* mutex) { toka_check(toka_mutex_release(mutex) == TokaStatusOk); }

void back_display_draw(BackDisplaySrv* instance, const uint8_t* data) {
    toka_check(instance != nullptr);
    toka_check(data != nullptr);
    lock(instance->buffers_mutex);
    buffer_l8_to_l4(instance->draw_buffer, data, kFrameSize);
    unlock(instance->buffers_mutex);
    toka_event_loop_set_custom_event(instance->event_loop, BackDisplayEventDraw);
}

void back_display_set_contrast(BackDisplaySrv* instance, BackDisplayContrast contrast) {
    toka_check(instance != nullptr);
    lock(instance->property_mutex);
    instance->sensor_contrast = contrast.val;
    unlock(instance->property_mutex);
    toka_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateContrast);
}

void back_display_set_gamma_table(BackDisplaySrv* instance, BackDisplayGammaTable table) {
    toka_check(instance != nullptr);
    lock(instance->property_mutex);
    instance->gamma_table = table;
    unlock(instance->property_mutex);
    toka_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateGamma);
}

void back_display_sleep_mode(BackDisplaySrv* instance, bool sleep) {
    toka_check(instance != nullptr);
    lock(instance->property_mutex);
    if (sleep) {
        instance->sleep_holders++;
    } else {
        toka_check(instance->sleep_holders > 0);
        instance->sleep_holders--;
    }
    unlock(instance->property_mutex);
    toka_event_loop_set_custom_event(instance->event_loop, BackDisplayEventUpdateSleep);
}

// Writes the waiting frame; a lost transmission leaves it waiting for the
// next edge (logged once).
static void write_frame(BackDisplaySrv* srv) {
    if (ssd1320_draw(srv->send_buffer)) {
        srv->dirty = false;
        srv->failed = false;
        return;
    }
    srv->failed = true;
    srv->failed_at = toka_get_tick();
    if (!srv->tx_failure_logged) {
        srv->tx_failure_logged = true;
        TOKA_LOG_E(TAG, "frame write timed out");
    }
}

// Edges that came while a write was timing out are behind it: the retry
// waits for a fresh edge, so a stuck bus leaves the other threads time.
static bool fresh_edge(const BackDisplaySrv* srv) {
    return !srv->failed || toka_get_tick() - srv->failed_at >= 2;
}

static void on_events(uint32_t events, void* context) {
    auto* srv = static_cast<BackDisplaySrv*>(context);
    if (events & BackDisplayEventDraw) {
        lock(srv->buffers_mutex);
        uint8_t* swap = srv->send_buffer;
        srv->send_buffer = srv->draw_buffer;
        srv->draw_buffer = swap;
        unlock(srv->buffers_mutex);
        if (!srv->dirty) srv->dirty_since = toka_get_tick();
        srv->dirty = true;
    }
    if (events & BackDisplayEventTearing) {
        srv->last_edge = toka_get_tick();
        if (srv->dirty && fresh_edge(srv)) write_frame(srv);
    }
    if (events & (BackDisplayEventUpdateContrast | BackDisplayEventUpdateGamma |
                  BackDisplayEventUpdateSleep)) {
        lock(srv->property_mutex);
        if (events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(srv->sensor_contrast);
        if (events & BackDisplayEventUpdateGamma) {
            SSD1320GrayscaleTable table;
            memcpy(table.data, srv->gamma_table.data, sizeof(table.data));
            ssd1320_set_grayscale_table(&table);
        }
        if (events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(srv->sleep_holders != 0);
        unlock(srv->property_mutex);
    }
}

// Frame-sync edge (interrupt): only raises the event.
static void on_frame_sync(void* context) {
    toka_event_loop_set_custom_event(static_cast<BackDisplaySrv*>(context)->event_loop,
                                     BackDisplayEventTearing);
}

// A frame that no edge has taken for kNoSyncMs is written anyway, so that a
// broken frame-sync line does not leave the panel blank.
static void on_tick(void* context) {
    auto* srv = static_cast<BackDisplaySrv*>(context);
    const uint32_t now = toka_get_tick();
    if (!srv->dirty || now - srv->dirty_since < kNoSyncMs || now - srv->last_edge < kNoSyncMs ||
        !fresh_edge(srv))
        return;
    if (!srv->no_sync_logged) {
        srv->no_sync_logged = true;
        TOKA_LOG_W(TAG, "no frame-sync");
    }
    write_frame(srv);
}

static BackDisplaySrv* back_display_alloc(void) {
    auto* srv = static_cast<BackDisplaySrv*>(calloc(1, sizeof(BackDisplaySrv)));
    srv->event_loop = toka_event_loop_alloc();
    srv->buffers_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    srv->property_mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    srv->send_buffer = srv->data[0];
    srv->draw_buffer = srv->data[1];
    srv->sensor_contrast = 25;
    toka_event_loop_set_custom_event_callback(srv->event_loop, on_events, srv);
    toka_event_loop_tick_set(srv->event_loop, kNoSyncMs, on_tick, srv);

    ssd1320_init();
    ssd1320_set_contrast(srv->sensor_contrast);

    toka_hal_gpio_init_simple(&gpio_back_display_fr, GpioModeInterruptRise);
    toka_hal_gpio_add_int_callback(&gpio_back_display_fr, on_frame_sync, srv);

    toka_thread_set_current_priority(TokaThreadPriorityHigh);
    toka_record_create(RECORD_BACK_DISPLAY, srv);
    return srv;
}

int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* srv = back_display_alloc();
    toka_event_loop_run(srv->event_loop);
    return 0;
}
