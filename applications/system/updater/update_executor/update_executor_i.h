// The executor's state, shared by the service and its scenes.
#pragma once

#include <gui/gui.h>
#include <gui/modules/scene_manager.h>
#include <gui/modules/widget.h>
#include <storage/storage.h>
#include <toka/core/event_loop.h>

#include "update_executor.h"

struct UpdateExecutor {
    Gui* gui;
    Storage* storage;
    TokaEventLoop* event_loop;
    UpdateExecutorTask* update_task;
    SceneManager* scene_manager;
    // One container per display in the GUI's main layer.
    Widget* back_container;
    Widget* front_container;
    // The last report: a pointer into the task's status text (valid until
    // the task's next report, which comes on the same thread) and the
    // overall percentage.
    const char* update_status;
    uint8_t update_percent;
};

// The executor with its screens and the install scene entered, but no task
// (the task is allocated and started by update_executor_alloc): what the
// service and the screen tests share.
UpdateExecutor* update_executor_alloc_screens(void);
// The whole executor: screens, then the task with its progress callback,
// started.
UpdateExecutor* update_executor_alloc(void);
// Waits for the task's worker (if any) to end, leaves the current scene and
// releases everything.
void update_executor_free(UpdateExecutor* executor);

// Pauses of the completed update: the success scene, then the reboot scene
// (the worker ends after the second and the device restarts 10 ms later).
constexpr uint32_t kUpdateExecutorSuccessMs = 2500;
constexpr uint32_t kUpdateExecutorRebootMs = 3000;
