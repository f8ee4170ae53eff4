/*
 * Runs the graphics library and the input dispatch for both displays on one event loop. A periodic
 * tick lets the library render straight into each display's full-frame buffer, and the flush
 * callback hands the finished frame to that display's service. Input events arrive through a queue
 * and are offered layer by layer until one consumes them. Other threads that touch widgets or
 * layers must hold the lock, which the input walk also holds while handlers run.
 */
#include "gui.h"

#include <back_display/back_display.h>
#include <front_display/front_display.h>
#include <gui/modules/widget.h>
#include <lvgl_addons/fs/lv_storage_fs.h>
#include <lvgl_addons/themes/lv_themes.h>
#include <power/power_service/power.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/message_queue.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>

#include <cstdlib>
#include <cstring>

#include "gui_input_handler.h"
#include "lvgl.h"

#define TAG "Gui"

namespace {
// Senders wait once this many events are pending.
constexpr uint32_t kInputQueueSize = 16;
constexpr uint32_t kTickMs = 8;
constexpr int32_t kFrontWidth = 72;
constexpr int32_t kFrontHeight = 16;
constexpr size_t kFrontBufferSize = kFrontWidth * kFrontHeight * 3;
// The back Main root leaves this strip free on the right.
constexpr int32_t kBackMainStrip = 12;
}  // namespace

// The library keeps a pointer to this struct as its driver data, so it must not move; it lives
// inside the Gui, which is not freed.
struct GuiDisplay {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver;  // FrontDisplaySrv or BackDisplaySrv
};

// A node of a layer's singly linked list, allocated on adding and freed on removal.
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
};

struct GuiLayer {
    GuiInputItem* input_list;
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

// Input is offered to the layers in array order, so the order of the layer ids is also the input
// priority.
struct Gui {
    Power* power;
    TokaEventLoop* event_loop;
    TokaMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
    // The thread that holds the lock through gui_lock or the input walk.
    TokaThreadId lock_owner;
};

void gui_lock(Gui* gui) {
    toka_check(gui != nullptr);
    // Only this thread can have stored its own id, so the test is valid before the lock is taken.
    // Input handlers run with the owner set and must therefore not call gui_lock.
    if (gui->lock_owner != nullptr && gui->lock_owner == toka_thread_get_current_id())
        toka_crash("gui_lock: taken twice by one thread");
    lv_lock();
    gui->lock_owner = toka_thread_get_current_id();
}

void gui_unlock(Gui* gui) {
    toka_check(gui != nullptr);
    // Cleared while the lock is still held. Done after the unlock, it could wipe the mark of the
    // next owner.
    gui->lock_owner = nullptr;
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    toka_check(gui != nullptr);
    toka_check(layer_id < GuiLayerIdMax);
    return &gui->layers[layer_id];
}

// The roots are the library's own layers, screens and plain objects, only cast to Widget; none is
// created by the widget module.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    toka_check(layer != nullptr);
    toka_check(display_id < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

// Appends at the tail, so callbacks run in the order they were added. It takes no lock: the caller
// must hold it, because the input walk reads the same list.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    toka_check(layer != nullptr);
    toka_check(callback != nullptr);
    GuiInputItem** tail = &layer->input_list;
    // A callback may be present once per layer, even with another context, because removal finds
    // it by the function alone. The loop also leaves tail at the final link, or at the list head
    // when the list is empty.
    for (; *tail != nullptr; tail = &(*tail)->next) toka_check((*tail)->callback != callback);
    auto* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    *item = GuiInputItem{callback, context, nullptr};
    *tail = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    toka_check(layer != nullptr);
    GuiInputItem** at = &layer->input_list;
    while (*at != nullptr && (*at)->callback != callback) at = &(*at)->next;
    // Removing a callback that was not added fails here, as does removing from an empty list.
    toka_check(*at != nullptr);
    GuiInputItem* item = *at;
    *at = item->next;
    free(item);
}

void gui_send_input(Gui* gui, const InputEvent* event) {
    toka_check(gui != nullptr);
    toka_check(event != nullptr);
    // Waits without limit when the queue is full. The GUI thread is the one that empties it, so a
    // handler sending into a full queue would wait for itself.
    toka_check(toka_message_queue_put(gui->input_queue, event, TokaWaitForever) == TokaStatusOk);
}

GuiDisplayParameters gui_display_get_parameters(GuiDisplayId display_id) {
    toka_check(display_id < GuiDisplayIdMax);
    if (display_id == GuiDisplayIdFront)
        return GuiDisplayParameters{kFrontWidth, kFrontHeight, 24, kFrontBufferSize};
    // The back panel's size comes from its service; at 8 bits a pixel its buffer takes width x
    // height bytes.
    uint32_t w = back_display_get_width(), h = back_display_get_height();
    return GuiDisplayParameters{w, h, 8, static_cast<size_t>(w) * h};
}

// Returns the live buffer the library draws into, so hold the lock while reading to get a whole
// picture.
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    toka_check(gui != nullptr);
    toka_check(display_id < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}

// The library flushes once per refreshed area; the display service takes
// the whole frame once, with the last area of the refresh.
static void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    auto* display = static_cast<GuiDisplay*>(lv_display_get_driver_data(disp));
    toka_check(display != nullptr);
    // In direct mode with a single buffer, the library passes the start of the whole frame,
    // whatever the area.
    toka_check(px_map == display->draw_buffer);
    // A refresh with three changed areas calls this three times, and only the third call hands
    // over the frame.
    if (lv_display_flush_is_last(disp)) {
        // The user data is the display id stored as a pointer value, not an address.
        if (reinterpret_cast<uintptr_t>(lv_display_get_user_data(disp)) == GuiDisplayIdFront) {
            front_display_draw(static_cast<FrontDisplaySrv*>(display->driver),
                               display->draw_buffer);
        } else {
            back_display_draw(static_cast<BackDisplaySrv*>(display->driver), display->draw_buffer);
        }
    }
    // Due for each area, including those that draw nothing; without it the library would go on
    // waiting for the flush.
    lv_display_flush_ready(disp);
}

// New widgets get their display's styling before their creator sets any.
static void on_object_created(lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_param(e));
    if (obj != nullptr && lv_obj_has_class(obj, &widget_lvgl_class))
        widget_style(nullptr, reinterpret_cast<Widget*>(obj));
}

static void on_tick(void* context) {
    (void)context;
    // Rendering, and with it the flush callback, runs from here on the event loop's thread.
    lv_timer_periodic_handler();
}

// Offers the event to the widgets directly under the layer's roots, front
// display first. Every widget sees it; a snapshot of the children keeps the
// walk safe when a handler deletes one.
static bool offer_to_widgets(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for (lv_obj_t* root : layer->root_objs) {
        uint32_t count = lv_obj_get_child_count(root);
        // Skips the allocation for an empty root.
        if (count == 0) continue;
        auto* children = static_cast<lv_obj_t**>(malloc(count * sizeof(lv_obj_t*)));
        // Taken before any handler runs, so a widget that a handler adds does not see the current
        // event.
        for (uint32_t i = 0; i < count; i++) children[i] = lv_obj_get_child(root, (int32_t)i);
        for (uint32_t i = 0; i < count; i++) {
            if (lv_obj_has_class(children[i], &widget_lvgl_class) &&
                widget_input(reinterpret_cast<Widget*>(children[i]), event))
                consumed = true;
        }
        free(children);
    }
    return consumed;
}

// Calls every callback of the layer; the next item is read before the
// current one runs, so a callback may remove itself.
static bool offer_to_callbacks(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for (GuiInputItem* item = layer->input_list; item != nullptr;) {
        GuiInputItem* next = item->next;
        // No early exit: a callback that consumes the event does not hide it from the rest of its
        // layer.
        if (item->callback(event, item->context)) consumed = true;
        item = next;
    }
    return consumed;
}

void gui_input_handler(void* object, void* context) {
    auto* gui = static_cast<Gui*>(context);
    toka_check(object == gui->input_queue);
    lv_lock();
    // Marks the walk as an owner, so that a handler calling gui_lock is caught.
    gui->lock_owner = toka_thread_get_current_id();
    InputEvent event;
    // A zero timeout empties the queue without waiting, so pending events are handled under a
    // single hold of the lock.
    while (toka_message_queue_get(gui->input_queue, &event, 0) == TokaStatusOk) {
        for (GuiLayer& layer : gui->layers) {
            // Widgets come before callbacks within a layer. If a widget consumes the event, this
            // layer's callbacks and all following layers are skipped.
            if (offer_to_widgets(&layer, &event)) break;
            if (offer_to_callbacks(&layer, &event)) break;
        }
    }
    gui->lock_owner = nullptr;
    lv_unlock();
}

// Library log lines end in a line break, which the log adds itself.
static void log_cb(lv_log_level_t level, const char* buf) {
    size_t length = strlen(buf);
    // The length test keeps an empty string from being read before its start.
    if (length > 0 && buf[length - 1] == '\n') length--;
    // Levels other than info, warning and error are logged as debug.
    TokaLogLevel toka_level = level == LV_LOG_LEVEL_INFO    ? TokaLogLevelInfo
                              : level == LV_LOG_LEVEL_WARN  ? TokaLogLevelWarn
                              : level == LV_LOG_LEVEL_ERROR ? TokaLogLevelError
                                                            : TokaLogLevelDebug;
    toka_log_print_format(toka_level, TAG, "%.*s", static_cast<int>(length), buf);
}

// The library takes the returned value as milliseconds.
static uint32_t tick_cb(void) { return toka_get_tick(); }

static void setup_display(GuiDisplay* display, GuiDisplayId id, int32_t width, int32_t height,
                          lv_color_format_t format, size_t buffer_size, const char* record,
                          lv_theme_t* (*theme)(lv_display_t*)) {
    // Direct rendering needs room for the full frame; zeroing it gives a defined picture before
    // the first refresh.
    display->draw_buffer = static_cast<uint8_t*>(calloc(1, buffer_size));
    display->lv_display = lv_display_create(width, height);
    display->driver = toka_record_open(record);
    lv_display_set_driver_data(display->lv_display, display);
    lv_display_set_user_data(display->lv_display, reinterpret_cast<void*>(uintptr_t{id}));
    lv_display_set_flush_cb(display->lv_display, flush_cb);
    // The format comes before the buffers, because the library derives the row size from it when
    // it takes them.
    lv_display_set_color_format(display->lv_display, format);
    lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr,
                           static_cast<uint32_t>(buffer_size), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(display->lv_display, theme(display->lv_display));
    // Registered before create_roots runs, so objects created from then on pass through it.
    lv_display_add_event_cb(display->lv_display, on_object_created, LV_EVENT_CREATE, nullptr);
}

// Gives each layer its root on one display. A layer added to the enum needs a root here too,
// because the loop at the end and the input walk use the roots of all layers.
static void create_roots(Gui* gui, GuiDisplayId id) {
    lv_display_t* d = gui->displays[id].lv_display;
    gui->layers[GuiLayerIdSystem].root_objs[id] = lv_display_get_layer_sys(d);
    gui->layers[GuiLayerIdTop].root_objs[id] = lv_display_get_layer_top(d);
    gui->layers[GuiLayerIdBottom].root_objs[id] = lv_display_get_layer_bottom(d);
    lv_obj_t* screen = lv_display_get_screen_active(d);
    if (id == GuiDisplayIdFront) {
        gui->layers[GuiLayerIdMain].root_objs[id] = screen;
    } else {
        // Makes the back display the default, which the library uses where no display is named.
        lv_display_set_default(d);
        // The back Main layer gets its own object because the screen itself would cover the full
        // width, including the strip.
        lv_obj_t* main_root = lv_obj_create(screen);
        lv_obj_set_size(main_root, lv_display_get_horizontal_resolution(d) - kBackMainStrip,
                        lv_display_get_vertical_resolution(d));
        gui->layers[GuiLayerIdMain].root_objs[id] = main_root;
    }
    for (GuiLayer& layer : gui->layers)
        lv_obj_remove_flag(layer.root_objs[id], LV_OBJ_FLAG_SCROLLABLE);
}

static Gui* gui_alloc(void) {
    auto* gui = static_cast<Gui*>(calloc(1, sizeof(Gui)));
    gui->power = static_cast<Power*>(toka_record_open(RECORD_POWER));

    gui->event_loop = toka_event_loop_alloc();
    gui->input_queue = toka_message_queue_alloc(kInputQueueSize, sizeof(InputEvent));
    toka_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, TokaEventLoopEventIn,
                                            gui_input_handler, gui);
    toka_event_loop_tick_set(gui->event_loop, kTickMs, on_tick, gui);

    // Has to come before the other library calls.
    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(tick_cb);
    lv_delay_set_cb(toka_delay_ms);
    lv_log_register_print_cb(log_cb);

    lv_lock();
    setup_display(&gui->displays[GuiDisplayIdFront], GuiDisplayIdFront, kFrontWidth, kFrontHeight,
                  LV_COLOR_FORMAT_RGB888, kFrontBufferSize, RECORD_FRONT_DISPLAY,
                  lv_theme_front_alloc);
    const int32_t back_w = static_cast<int32_t>(back_display_get_width());
    const int32_t back_h = static_cast<int32_t>(back_display_get_height());
    setup_display(&gui->displays[GuiDisplayIdBack], GuiDisplayIdBack, back_w, back_h,
                  LV_COLOR_FORMAT_L8, static_cast<size_t>(back_w) * back_h, RECORD_BACK_DISPLAY,
                  lv_theme_back_alloc);
    // Both displays are set up before any roots are made.
    create_roots(gui, GuiDisplayIdFront);
    create_roots(gui, GuiDisplayIdBack);
    lv_unlock();

    toka_thread_set_current_priority(TokaThreadPriorityHigh);
    // Published last, so that clients opening the record find displays, layers and queue complete.
    toka_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* context) {
    (void)context;
    Gui* gui = gui_alloc();
    // The thread stays in this loop; ticks and input are both served from it, so a slow handler
    // also delays drawing.
    toka_event_loop_run(gui->event_loop);
    return 0;
}
