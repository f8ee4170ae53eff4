/*
 * Keeps an application's scenes as a stack of ids whose top entry is the current scene. Navigation
 * follows one order: the exit callback of the current scene, the change to the stack, then the
 * enter callback of the new top. Scenes that are merely stacked or dropped in between get neither
 * callback. Events go to the current scene, and a back event it declines pops the stack. Scene
 * data is allocated with the manager and lasts until it is freed, so a scene finds its earlier
 * data when entered again.
 */
#include "scene_manager.h"

#include <toka/core/check.h>

#include <cstdint>
#include <cstdlib>

struct SceneIdStack {
    size_t size;
    size_t capacity;
    uint32_t* storage;
};

struct SceneManager {
    // Borrowed, not copied: the array and its scenes must outlive the manager.
    const SceneArray* scenes;
    // Indexed by scene id; the entry stays null for a scene whose data_size is 0.
    void** scene_data;
    uint32_t scene_count;
    SceneIdStack scene_id_stack;
    void* context;
};

// Enters no scene: the stack starts empty, and the first scene_manager_next_scene call enters one.
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    toka_check(scenes);
    toka_check(scene_count >= 1);
    SceneManager* m = static_cast<SceneManager*>(calloc(1, sizeof(SceneManager)));
    m->scenes = scenes;
    m->scene_count = scene_count;
    m->context = context;
    m->scene_data = static_cast<void**>(calloc(scene_count, sizeof(void*)));
    for (uint32_t i = 0; i < scene_count; i++) {
        if (scenes[i]->data_size) m->scene_data[i] = calloc(1, scenes[i]->data_size);
    }
    return m;
}

static bool has_current(const SceneManager* m) { return m->scene_id_stack.size > 0; }
// Needs a non-empty stack, since size - 1 would wrap around at zero; callers check has_current or
// have just pushed.
static uint32_t current(const SceneManager* m) {
    return m->scene_id_stack.storage[m->scene_id_stack.size - 1];
}

static void push(SceneManager* m, uint32_t id) {
    SceneIdStack* s = &m->scene_id_stack;
    if (s->size == s->capacity) {
        // The first growth goes from 0 to 16 entries (base 8, doubled), the next from 16 to 32.
        size_t base = s->capacity > 8 ? s->capacity : 8;
        // Dividing the limit, rather than multiplying base, keeps the check itself from
        // overflowing.
        if (base > SIZE_MAX / 2 / sizeof(uint32_t)) abort();
        size_t cap = base * 2;
        // With storage still null on the first push, realloc acts as malloc.
        uint32_t* bigger = static_cast<uint32_t*>(realloc(s->storage, cap * sizeof(uint32_t)));
        if (bigger == nullptr) abort();
        s->storage = bigger;
        s->capacity = cap;
    }
    s->storage[s->size++] = id;
}

static void call_exit(SceneManager* m) {
    if (has_current(m)) m->scenes[current(m)]->exit_callback(m->context);
}
static void call_enter(SceneManager* m) { m->scenes[current(m)]->enter_callback(m->context); }

void scene_manager_free(SceneManager* instance) {
    toka_check(instance);
    // The exit callback runs while the stack and the scene data still exist, so it can use both.
    // Scenes below the current one get no exit call.
    call_exit(instance);
    free(instance->scene_id_stack.storage);
    for (uint32_t i = 0; i < instance->scene_count; i++) free(instance->scene_data[i]);
    free(instance->scene_data);
    free(instance);
}

void scene_manager_next_scene(SceneManager* instance, uint32_t scene_id) {
    scene_manager_next_scenes(instance, &scene_id, 1);
}

// Pushes several scenes but enters just the last: ids 3, 5, 7 leave 7 current, with 5 and then 3
// reached by going back.
void scene_manager_next_scenes(SceneManager* instance, const uint32_t* scene_ids,
                               uint32_t scene_ids_count) {
    toka_check(instance);
    toka_check(scene_ids);
    toka_check(scene_ids_count >= 1);
    call_exit(instance);
    for (uint32_t i = 0; i < scene_ids_count; i++) {
        toka_check(scene_ids[i] < instance->scene_count);
        push(instance, scene_ids[i]);
    }
    call_enter(instance);
}

bool scene_manager_replace_current_scene(SceneManager* instance, uint32_t scene_id) {
    toka_check(instance);
    toka_check(scene_id < instance->scene_count);
    if (!has_current(instance)) return false;
    // Must come before the overwrite, because call_exit finds its callback through the top of the
    // stack.
    call_exit(instance);
    instance->scene_id_stack.storage[instance->scene_id_stack.size - 1] = scene_id;
    call_enter(instance);
    return true;
}

static bool send_event(SceneManager* m, SceneManagerEventType type, uint32_t value) {
    if (!has_current(m)) return false;
    // The event lives on the call stack, so a callback must not keep the pointer.
    SceneManagerEvent e{type, value};
    return m->scenes[current(m)]->event_callback(&e, m->context);
}

bool scene_manager_handle_custom_event(SceneManager* instance, uint32_t custom_event) {
    toka_check(instance);
    return send_event(instance, SceneManagerEventTypeCustom, custom_event);
}

uint32_t scene_manager_get_current_scene_id(SceneManager* instance) {
    toka_check(instance);
    return has_current(instance) ? current(instance) : SCENE_MANAGER_NO_SCENE;
}

SceneData scene_manager_get_scene_data(SceneManager* instance, uint32_t scene_id) {
    toka_check(instance);
    // Data is handed out for the current scene alone. This holds inside enter and exit callbacks
    // too, as the stack changes between them.
    toka_check(has_current(instance) && current(instance) == scene_id);
    return instance->scene_data[scene_id];
}

bool scene_manager_previous_scene(SceneManager* instance) {
    toka_check(instance);
    // The bottom scene is not popped, so the stack never becomes empty once a scene has been
    // entered.
    if (instance->scene_id_stack.size < 2) return false;
    call_exit(instance);
    instance->scene_id_stack.size--;
    call_enter(instance);
    return true;
}

bool scene_manager_handle_back_event(SceneManager* instance) {
    toka_check(instance);
    if (send_event(instance, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(instance);
}

void scene_manager_handle_tick_event(SceneManager* instance) {
    toka_check(instance);
    send_event(instance, SceneManagerEventTypeTick, 0);
}

bool scene_manager_has_previous_scene(SceneManager* instance, uint32_t scene_id) {
    toka_check(instance);
    SceneIdStack* s = &instance->scene_id_stack;
    // Writing i + 1 < size leaves out the current scene and also copes with an empty stack, where
    // size - 1 would wrap.
    for (size_t i = 0; i + 1 < s->size; i++)
        if (s->storage[i] == scene_id) return true;
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* instance, uint32_t scene_id) {
    toka_check(instance);
    if (!scene_manager_has_previous_scene(instance, scene_id)) return false;
    call_exit(instance);
    SceneIdStack* s = &instance->scene_id_stack;
    // The current scene goes first, so an earlier entry with the same id is found: searching for 2
    // in 2, 4, 2, 5, 2 leaves 2, 4, 2. The check above guarantees that the loop finds a match
    // before the stack runs out.
    s->size--;
    while (s->storage[s->size - 1] != scene_id) s->size--;
    call_enter(instance);
    return true;
}

uint32_t scene_manager_get_stack_depth(SceneManager* instance) {
    toka_check(instance);
    return (uint32_t)instance->scene_id_stack.size;
}
uint32_t scene_manager_get_stack_capacity(SceneManager* instance) {
    toka_check(instance);
    return (uint32_t)instance->scene_id_stack.capacity;
}
