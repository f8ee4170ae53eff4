// The update executor service ("UpdateExecutorSvc"): builds the update's
// screens on both displays, starts the update task and turns its progress
// reports into scene changes.
#pragma once

#include <update_executor/worker/update_executor_task.h>

#include <cstdint>

typedef struct UpdateExecutor UpdateExecutor;

// The service entry of the service table. It never returns.
int32_t update_executor_srv(void* context);

// The task's progress callback (runs on the worker thread; `context` is the
// executor). Takes the GUI lock only through the scene handlers, never
// around them, and never across its waits after the completed report.
void update_executor_task_on_progress(const char* status, UpdateExecutorTaskStage stage,
                                      uint8_t percent, void* context);
