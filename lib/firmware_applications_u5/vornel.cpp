/*
 * Boots the system by logging a banner and the boot mode, then launching one thread per table
 * entry, services first and start hooks second. Both loops read the file-wide `tables`, which
 * begins as the generated tables, so a replacement has to be set before vornel_init_services runs.
 * The loops do not wait for the threads they start, so the final log line means that they were
 * launched, not that the hooks have finished.
 */
#include "vornel.h"

#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/thread.h>
#include <toka_hal/toka_hal_rtc.h>

#define TAG "Vornel"
#define STARTUP_TAG "SvcStartup"

namespace {

VornelTables generated_tables() {
    return VornelTables{VORNEL_SERVICES, VORNEL_SERVICES_COUNT, VORNEL_ON_SYSTEM_START,
                        VORNEL_ON_SYSTEM_START_COUNT};
}

// Holds pointers into the entry arrays, not copies of them, so arrays handed to vornel_set_tables
// must stay valid after start-up too.
VornelTables tables = generated_tables();

void run_service(const VornelInternalApplication& service) {
    TOKA_LOG_D(STARTUP_TAG, "Starting service %s", service.name);
    TokaThread* thread = toka_thread_alloc_service(
        service.name, static_cast<uint32_t>(service.stack_size), service.app, nullptr);
    toka_thread_set_appid(thread, service.appid);
    toka_thread_start(thread);
}

void run_all_services() {
    TOKA_LOG_I(STARTUP_TAG, "Starting %d services", static_cast<int>(tables.services_count));
    for (size_t i = 0; i < tables.services_count; i++) {
        run_service(tables.services[i]);
    }
}

int32_t startup_hook_thread_callback(void* context) {
    // Restores the const that run_startup_hook cast away to fit the void* context.
    auto* hook = static_cast<const VornelInternalOnStartHook*>(context);
    hook->callback();
    return 0;
}

void startup_hook_thread_state_callback(TokaThread* thread, TokaThreadState state, void* context) {
    (void)context;
    toka_assert(thread != nullptr);
    if (state == TokaThreadStateStopped) {
        // run_startup_hook keeps no handle, so the stopped state is where a hook thread gets
        // freed.
        toka_thread_free(thread);
    }
}

void run_startup_hook(const VornelInternalOnStartHook& hook) {
    TokaThread* thread = toka_thread_alloc_ex("Hook thread", static_cast<uint32_t>(hook.stack_size),
                                              startup_hook_thread_callback,
                                              const_cast<VornelInternalOnStartHook*>(&hook));
    // Must come before the start: a short hook could otherwise stop before the callback is in
    // place, and its thread would stay allocated.
    toka_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    toka_thread_start(thread);
}

void run_all_startup_hooks() {
    TOKA_LOG_I(STARTUP_TAG, "Running %d startup hooks", static_cast<int>(tables.hooks_count));
    for (size_t i = 0; i < tables.hooks_count; i++) {
        run_startup_hook(tables.hooks[i]);
    }
}

}  // namespace

#if VORNEL_HAVE_VERSION_RECORD
void vornel_print_version(const char* target, const Version* version) {
    if (version == nullptr) {
        TOKA_LOG_I(TAG, "No build info for %s", target);
        return;
    }
    TOKA_LOG_I(
        TAG,
        "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit "
        "Branch:\t\t%s",
        target, version_get_version(version), version_get_builddate(version),
        version_get_githash(version), version_get_gitbranchnum(version),
        version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}
#endif

void vornel_set_tables(const VornelTables* new_tables) {
    // Copies the struct, so the caller's VornelTables itself may go out of scope.
    tables = new_tables != nullptr ? *new_tables : generated_tables();
}

void vornel_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

void vornel_init(void) {
#if VORNEL_HAVE_VERSION_RECORD
    vornel_print_version("Firmware", version_get());
#else
    // The image carries no build record until the version module is linked.
    TOKA_LOG_I(TAG, "No build info for %s", "Firmware");
#endif
    TOKA_LOG_I(TAG, "Boot mode %d", static_cast<int>(toka_hal_nvm_get_boot_mode()));
    vornel_init_services();
    TOKA_LOG_I(TAG, "Startup complete");
}
