// Event-flag group of 24 bits (0..23).
#pragma once

#include <toka/core/base.h>

typedef struct TokaEventFlag TokaEventFlag;

TokaEventFlag* toka_event_flag_alloc(void);
void toka_event_flag_free(TokaEventFlag* flag);
// Returns the flags after setting; from an interrupt the set is deferred to
// the kernel's timer task and the requested flags are returned.
uint32_t toka_event_flag_set(TokaEventFlag* flag, uint32_t flags);
// Returns the flags before clearing.
uint32_t toka_event_flag_clear(TokaEventFlag* flag, uint32_t flags);
uint32_t toka_event_flag_get(TokaEventFlag* flag);
// Waits for any/all of `flags` (TokaFlagWaitAny/WaitAll, | TokaFlagNoClear).
uint32_t toka_event_flag_wait(TokaEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout);
