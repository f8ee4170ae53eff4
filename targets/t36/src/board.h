// The board's entry points: reset, main and the first thread.
#pragma once

#include <toka/core/thread.h>

extern "C" void Reset_Handler(void);
extern "C" void SystemInit(void);
// Body of the thread "Init".
int32_t init_task(void* context);

// On the host the build renames the firmware's main to t36_main, so that an
// executable keeps its own main and boots the firmware through Reset_Handler.
extern "C" int t36_main(void);
