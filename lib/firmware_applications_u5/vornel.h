// System start-up: the service table, the start hooks and the order in
// which "Init" brings them up.
#pragma once

#include <toka/core/thread.h>

#if __has_include(<toka_hal/toka_hal_version.h>)
#include <toka_hal/toka_hal_version.h>
#define VORNEL_HAVE_VERSION_RECORD 1
#else
#define VORNEL_HAVE_VERSION_RECORD 0
#endif

typedef enum {
    VornelInternalApplicationFlagDefault = 0,
    VornelInternalApplicationFlagInsomniaSafe = 1,
} VornelInternalApplicationFlag;

// One service: its thread runs `app(NULL)`, which must never return.
typedef struct {
    TokaThreadCallback app;
    const char* name;
    const char* appid;
    size_t stack_size;
    VornelInternalApplicationFlag flags;
} VornelInternalApplication;

// One start hook, run once in a short-lived "Hook thread".
typedef struct {
    void (*callback)(void);
    size_t stack_size;
} VornelInternalOnStartHook;

// Generated at build time from the services that are part of the image.
extern const VornelInternalApplication VORNEL_SERVICES[];
extern const size_t VORNEL_SERVICES_COUNT;
extern const VornelInternalOnStartHook VORNEL_ON_SYSTEM_START[];
extern const size_t VORNEL_ON_SYSTEM_START_COUNT;

// Version banner, start of services and hooks, "Startup complete".
void vornel_init(void);
#if VORNEL_HAVE_VERSION_RECORD
// The banner of `version` under `target` ("Firmware"); without a record,
// "No build info for <target>".
void vornel_print_version(const char* target, const Version* version);
#endif
// Services in table order, then the start hooks.
void vornel_init_services(void);

// The tables the start-up uses. A board under test may boot a table of its
// own; null restores the generated ones.
typedef struct {
    const VornelInternalApplication* services;
    size_t services_count;
    const VornelInternalOnStartHook* hooks;
    size_t hooks_count;
} VornelTables;
void vornel_set_tables(const VornelTables* tables);
