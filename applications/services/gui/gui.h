// The GUI service ("Gui", record "gui"): owns the graphics library and both
// displays, renders every frame into a full-frame buffer per display and
// hands it to the display service that drives the glass. Clients place
// widgets under the roots of four layers per display and reach library
// objects only between gui_lock and gui_unlock.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_GUI "gui"

typedef struct Widget Widget;
typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;

typedef enum : uint8_t {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

// Lower numbers are offered input first.
typedef enum : uint8_t {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

typedef enum : uint8_t {
    InputKeyUp = 0,
    InputKeyDown = 1,
    InputKeyRight = 2,
    InputKeyLeft = 3,
    InputKeyOk = 4,
    InputKeyBack = 5,
    InputKeyStart = 6,
    InputKeyTind = 7,
    InputKeyCustom = 8,
    InputKeyOff = 9,
    InputKeyApps = 10,
    InputKeySettings = 11,
    InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
    InputTypePress = 0,
    InputTypeRelease = 1,
    InputTypeShort = 2,
    InputTypeLong = 3,
    InputTypeRepeat = 4,
    InputTypeMAX = 5,
} InputType;

typedef struct {
    InputKey key;
    InputType type;
    uint8_t sequence_source;
    uint32_t sequence_number;
} InputEvent;

// Returns true when it consumed the event.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t bits_per_pixel;
    size_t buffer_size;
} GuiDisplayParameters;

// The library's global lock. Taking it twice on one thread is fatal; input
// callbacks run with it held.
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
// The layer's root on a display: the parent for widget_alloc.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
// The display a widget lives on (the user data of its library display).
GuiDisplayId gui_get_display_id(Widget* widget);

// New callbacks go to the end of the list. Adding a callback that is there
// already, or removing one that is not, is fatal.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

// Offers an input event to the layers (from any thread): the entry point an
// input source posts to. Waits for room in the 16-event queue.
void gui_send_input(Gui* gui, const InputEvent* event);

GuiDisplayParameters gui_display_get_parameters(GuiDisplayId display_id);
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);

int32_t gui_srv(void* context);
