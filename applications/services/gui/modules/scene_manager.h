// Scene manager: an application's screens as a stack of scenes, with the
// handlers of the current scene called on changes and custom events.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size;
} Scene;

typedef const Scene* const SceneArray;
typedef void* SceneData;
typedef struct SceneManager SceneManager;

#define SCENE_MANAGER_NO_SCENE 0xFFFFFFFFu

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
void scene_manager_free(SceneManager* instance);
void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id);
void scene_manager_next_scenes(SceneManager* instance, const uint32_t* scene_ids,
                               uint32_t scene_ids_count);
bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id);
bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event);
uint32_t scene_manager_get_current_scene_id(SceneManager* instance);
SceneData scene_manager_get_scene_data(SceneManager* instance, uint32_t scene_id);

// Back: offered to the current scene; when it does not handle it, goes to the
// previous scene (false if there is none). Tick: offered to the current scene.
bool scene_manager_handle_back_event(SceneManager* instance);
void scene_manager_handle_tick_event(SceneManager* instance);
// Pops the current scene and enters the one below; false with one scene or none.
bool scene_manager_previous_scene(SceneManager* instance);
// True when scene_id is on the stack below the current scene.
bool scene_manager_has_previous_scene(SceneManager* instance, uint32_t scene_id);
// Pops scenes until scene_id is current; false (and nothing changed) when it is
// not on the stack below the current scene.
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id);
// Depth of the stack (for tests and diagnostics).
uint32_t scene_manager_get_stack_depth(SceneManager* instance);
uint32_t scene_manager_get_stack_capacity(SceneManager* instance);
