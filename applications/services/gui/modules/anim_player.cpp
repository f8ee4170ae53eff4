/*
 * Drives an animation file from an LVGL timer: each tick asks the decoder for a frame, marks the
 * canvas for redraw and then calls the frame callback, if one is set. Decoder and canvas share one
 * ARGB8888 buffer that the player owns, so a replaced buffer must be passed to both. Loading stops
 * the timer, frees the old file, opens the new one, fits the buffer, selects a looping section and
 * starts the timer. The timer may run only while a file is loaded.
 */
#include "anim_player.h"

#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/record.h>

#include <cstdlib>
#include <cstring>

#include "builtin_images.h"

#define TAG "AnimPlayer"

// The widget must stay the first member: LVGL allocates the whole struct as one object, and the
// code casts between lv_obj_t and AnimPlayer pointers. LVGL clears that memory, so the file,
// buffer and callback begin as null.
struct AnimPlayer {
    Widget widget;
    lv_obj_t* canvas;
    uint8_t* canvas_buf;
    int32_t canvas_w;
    int32_t canvas_h;
    lv_timer_t* timer;
    char* file_path;
    Storage* storage;
    AnimFile* file;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
    AnimPlayerOption options;
    bool still;  // fps 0: the first frame only
};

static void anim_player_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void anim_player_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t anim_player_lvgl_class = {
    &widget_lvgl_class,
    anim_player_constructor,
    anim_player_destructor,
    nullptr,
    nullptr,
    "widget-anim-play",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    0,
    0,
    sizeof(AnimPlayer),
    0,
};

// The callback comes last, after the pause for a finished section, so a callback that starts the
// player again is not undone by that pause.
static void on_tick(lv_timer_t* timer) {
    AnimPlayer* player = static_cast<AnimPlayer*>(lv_timer_get_user_data(timer));
    toka_check(player->file);
    AnimFileFrameInfo info = anim_file_frame(player->file);
    lv_obj_invalidate(player->canvas);
    if (info.flags & AnimFileFrameFlagFinished) lv_timer_pause(player->timer);
    if (player->frame_cb) player->frame_cb(player, &info, player->frame_cb_context);
}

static void anim_player_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimPlayer* player = reinterpret_cast<AnimPlayer*>(obj);
    player->canvas = lv_canvas_create(obj);
    lv_obj_set_size(player->canvas, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    player->storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    // on_tick is fatal without a file, so the timer is made with the longest period and paused at
    // once; loading sets the real period. A repeat count of -1 means no limit.
    player->timer = lv_timer_create(on_tick, 0xFFFFFFFF, player);
    lv_timer_set_repeat_count(player->timer, -1);
    lv_timer_pause(player->timer);
}

static void free_canvas(AnimPlayer* player) {
    free(player->canvas_buf);
    player->canvas_buf = nullptr;
    player->canvas_w = player->canvas_h = 0;
}

static void anim_player_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimPlayer* player = reinterpret_cast<AnimPlayer*>(obj);
    // The timer goes first so that no tick can reach a freed file, and the file goes before the
    // buffer it was given to draw into.
    lv_timer_delete(player->timer);
    player->timer = nullptr;
    if (player->file) anim_file_free(player->file);
    player->file = nullptr;
    free(player->file_path);
    player->file_path = nullptr;
    // The canvas, a child, is already gone.
    player->canvas = nullptr;
    free_canvas(player);
    toka_record_close(RECORD_STORAGE);
}

// The canvas at the requested size within the animation's. Without the
// intermediate option the decoder draws into this buffer at the
// animation's size, which is kept (the widget clips it). An unchanged size
// keeps the buffer: in direct mode the picture lives there.
static void resize_canvas(AnimPlayer* player, int32_t width, int32_t height, bool new_file) {
    if (!player->file) return;
    AnimFileInfo info = anim_file_info(player->file);
    int32_t aw = (int32_t)info.width, ah = (int32_t)info.height;
    int32_t w = aw, h = ah;
    if (player->options & AnimPlayerOptionIntermediateInternalBuffer) {
        // Each side is held between 1 and the animation's size: for a 72 x 16 animation, a request
        // for 100 x 10 gives 72 x 10.
        w = width < 1 ? 1 : width > aw ? aw : width;
        h = height < 1 ? 1 : height > ah ? ah : height;
    }
    // A new file goes on even at an equal size, since its decoder has not been given the buffer
    // yet.
    if (!new_file && player->canvas_buf && w == player->canvas_w && h == player->canvas_h) return;
    if (!player->canvas_buf || w != player->canvas_w || h != player->canvas_h) {
        free_canvas(player);
        player->canvas_buf = static_cast<uint8_t*>(calloc((size_t)w * h, 4));
        player->canvas_w = w;
        player->canvas_h = h;
    }
    // After a replacement the old pointer is freed memory, so decoder and canvas are both given
    // the new one before anything can draw.
    anim_file_set_out_buf(player->file, (size_t)w, (size_t)h, player->canvas_buf);
    lv_canvas_set_buffer(player->canvas, player->canvas_buf, w, h, LV_COLOR_FORMAT_ARGB8888);
}

static void show_fallback(AnimPlayer* player) {
    free_canvas(player);
    const int32_t w = I_load_error_9x9.header.w, h = I_load_error_9x9.header.h;
    player->canvas_buf = static_cast<uint8_t*>(calloc((size_t)w * h, 4));
    player->canvas_w = w;
    player->canvas_h = h;
    lv_canvas_set_buffer(player->canvas, player->canvas_buf, w, h, LV_COLOR_FORMAT_ARGB8888);
    lv_canvas_copy_image(player->canvas, &I_load_error_9x9);
    lv_obj_invalidate(player->canvas);
}

static void on_size_changed(lv_event_t* e) {
    AnimPlayer* player = static_cast<AnimPlayer*>(lv_event_get_user_data(e));
    int32_t w = lv_obj_get_width(&player->widget.base), h = lv_obj_get_height(&player->widget.base);
    // A zero width or height is skipped; with the intermediate option it would otherwise shrink
    // the canvas to one pixel on that side.
    if (w > 0 && h > 0) resize_canvas(player, w, h, false);
}

AnimPlayer* anim_player_alloc(Widget* parent) {
    toka_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_player_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    AnimPlayer* player = reinterpret_cast<AnimPlayer*>(obj);
    lv_obj_add_event_cb(obj, on_size_changed, LV_EVENT_SIZE_CHANGED, player);
    return player;
}

void anim_player_free(AnimPlayer* instance) {
    toka_check(instance);
    lv_obj_delete(&instance->widget.base);
}

Widget* anim_player_get_base(AnimPlayer* instance) {
    toka_check(instance);
    return &instance->widget;
}

AnimFile* anim_player_get_file(AnimPlayer* instance) {
    toka_check(instance);
    return instance->file;
}

bool anim_player_set_source(AnimPlayer* instance, const char* file_path) {
    return anim_player_set_source_ex(instance, file_path, AnimPlayerOptionNone);
}

bool anim_player_set_source_ex(AnimPlayer* instance, const char* file_path,
                               AnimPlayerOption options) {
    toka_check(instance);
    toka_check(options < AnimPlayerOptionMAX);
    // A path that failed before gives false again without a second try, until another path or null
    // has been set in between.
    if (instance->file_path && file_path && strcmp(instance->file_path, file_path) == 0)
        return instance->file != nullptr;
    free(instance->file_path);
    instance->file_path = nullptr;
    // Must come before the file is freed: without a file the pause returns early, and a timer left
    // running would reach the fatal check in on_tick.
    anim_player_pause(instance);
    if (instance->file) anim_file_free(instance->file);
    instance->file = nullptr;
    instance->still = false;
    if (!file_path) return false;
    size_t len = strlen(file_path);
    instance->file_path = static_cast<char*>(malloc(len + 1));
    memcpy(instance->file_path, file_path, len + 1);
    instance->options = options;
    instance->file = anim_file_alloc(instance->storage, file_path, (AnimFileOption)options);
    if (!instance->file) {
        show_fallback(instance);
        return false;
    }
    AnimFileInfo info = anim_file_info(instance->file);
    resize_canvas(instance, (int32_t)info.width, (int32_t)info.height, true);
    anim_file_set_section(instance->file, AnimFilePlayFlagLoop, "default");
    if (info.fps == 0) {
        // No frame rate: the first frame, and no timer that would run on
        // every pass of the timer handler.
        TOKA_LOG_W(TAG, "%s has 0 frames per second: showing its first frame", file_path);
        instance->still = true;
        on_tick(instance->timer);
        return true;
    }
    // Whole milliseconds, rounded down: 30 frames per second gives 33 ms.
    lv_timer_set_period(instance->timer, (uint32_t)(1000 / info.fps));
    anim_player_start(instance);
    return true;
}

// Leaves the timer as it is: after a finished section has paused it, anim_player_start is needed
// to play the new one.
bool anim_player_set_section(AnimPlayer* instance, uint8_t play_flags, const char* name) {
    toka_check(instance);
    if (!instance->file) return false;
    return anim_file_set_section(instance->file, play_flags, name);
}

bool anim_player_start(AnimPlayer* instance) {
    toka_check(instance);
    if (!instance->file) return false;
    if (instance->still) return true;
    lv_timer_resume(instance->timer);
    // Makes the timer due at the next pass of the timer handler instead of up to a full period
    // later.
    lv_timer_ready(instance->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* instance) {
    toka_check(instance);
    if (!instance->file) return false;
    lv_timer_pause(instance->timer);
    return true;
}

// The context is kept as a bare pointer and must stay valid while the callback is set; a null
// callback turns the reports off.
void anim_player_set_frame_callback(AnimPlayer* instance, AnimPlayerFrameCallback callback,
                                    void* context) {
    toka_check(instance);
    instance->frame_cb = callback;
    instance->frame_cb_context = context;
}

bool anim_player_set_offset(AnimPlayer* instance, float x, float y) {
    toka_check(instance);
    if (!instance->file || !(instance->options & AnimPlayerOptionIntermediateInternalBuffer))
        return false;
    anim_file_set_offset(instance->file, x, y);
    return true;
}
