// The resources stage: the files and folders of the old resource manifest
// removed, then the package's archive unpacked into "/ext".
#pragma once

typedef struct UpdateExecutorTask UpdateExecutorTask;
typedef struct TarArchive TarArchive;

typedef struct {
    UpdateExecutorTask* update_task;
    TarArchive* archive;
} TarUnpackProgress;

bool update_task_handle_resources(UpdateExecutorTask* update_task);
// Stages 9 and 10; never fails.
void update_task_cleanup_resources(UpdateExecutorTask* update_task);
// Reports the unpack progress; filters nothing.
bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context);
