// The update task object, shared by the task and its stages.
#pragma once

#include <session/updater_session.h>
#include <storage/storage.h>
#include <toka/core/thread.h>
#include <toolbox/update_lib/update_config.h>

#include "update_executor_task.h"

struct UpdateExecutorTask {
    UpdateExecutorTaskState state;
    UpdateConfig* config;
    UpdaterSessionConfig session_config;
    TokaThread* thread;
    Storage* storage;
    File* file;  // one file open at a time, shared by the stages
    UpdateExecutorTaskProgressCallback status_change_callback;
    void* status_change_callback_context;
};

// The installing stages.
bool update_task_write_dfu(UpdateExecutorTask* update_task);
bool update_task_handle_resources(UpdateExecutorTask* update_task);
