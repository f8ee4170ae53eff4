// The update task's SiWx917 stages: the network-processor image (stages
// "Writing 917 Radio FW" and "Installing 917 Radio FW") and the application
// image ("Writing 917 FW" and "Installing 917 FW"), each through the boot ROM
// dialogue with up to three attempts at 921600, 460800 and 230400 baud.
#pragma once

#include <update_executor/worker/update_executor_task.h>

#include "sl_updater.h"

// Runs on the worker thread. `use_stack_image` selects the network-processor
// image (the manifest's radio path), else the application image. True when
// an attempt installed the image; then the install stage is reported at 100.
bool update_task_write_917(UpdateExecutorTask* update_task, bool use_stack_image);

// Maps the dialogue's progress onto the task's stages (context: the task):
// upload percentages go to the write stage, the install wait first switches
// to the install stage and then reports there. Exposed for tests.
void update_task_sl_updater_progress_callback(SlUpdaterProgressPhase phase, uint8_t percentage,
                                              void* context);
