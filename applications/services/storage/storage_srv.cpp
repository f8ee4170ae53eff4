// The storage service thread: mounts the card, publishes "storage" and then
// serves requests one at a time.
#include <power/power_service/power.h>
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/record.h>

#include "storage_i.h"
#include "storage_posix.h"
#include "storages/storage_ext.h"

#define TAG "Storage"

// Largest "/bkp" partition the service accepts; a bigger one comes from an
// old partition table.
static constexpr uint64_t kBackupMaxSize = 0x200FFFFF;

static void storage_power_event_callback(const void* message, void* context) {
    toka_check(message != NULL);
    toka_check(context != NULL);
    const PowerEvent* event = static_cast<const PowerEvent*>(message);
    Storage* app = static_cast<Storage*>(context);
    if (event->type != PowerEventShutdown) return;
    // Returns at once when an earlier announcement already shut the service.
    storage_common_shutdown(app);
}

static FS_Error storage_check_backup(Storage* app) {
    uint64_t total = 0;
    bool read_only = false;
    SAData data = {};
    data.cfsinfo = {STORAGE_BKP_PATH_PREFIX, &total, NULL, &read_only,
                    toka_thread_get_current_id()};
    SAReturn ret = {};
    StorageMessage message = {
        .lock = NULL, .command = StorageCommandCommonFSInfo, .data = &data, .return_data = &ret};
    // Processed in place: the service is not serving its queue yet.
    message.lock = toka_api_lock_alloc_locked();
    storage_process_message(app, &message);
    toka_api_lock_free(message.lock);
    if (ret.error_value != FSE_OK) return ret.error_value;
    if (total > kBackupMaxSize) {
        toka_log_print_format(
            TokaLogLevelError, TAG,
            "Backup partition is too big, probably old partition table, size: %lluMiB",
            (unsigned long long)(total / 1048576));
        return FSE_DENIED;
    }
    return FSE_OK;
}

Storage* storage_app_alloc(void) {
    Storage* app = static_cast<Storage*>(malloc(sizeof(Storage)));
    app->message_queue = toka_message_queue_alloc(8, sizeof(StorageMessage));
    app->shutdown_gate = toka_event_flag_alloc();
    toka_event_flag_set(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN);
    app->pubsub = toka_pubsub_alloc();
    app->path_aliased = toka_string_alloc();
    app->path_storage = toka_string_alloc();

    Power* power = static_cast<Power*>(toka_record_open(RECORD_POWER));
    toka_pubsub_subscribe(power_get_pubsub(power), storage_power_event_callback, app);
    toka_record_close(RECORD_POWER);

    toka_string_reserve(app->path_aliased, 256);
    toka_string_reserve(app->path_storage, 256);

    for (int i = 0; i < ST_MAX; i++) {
        storage_data_init(&app->storage[i]);
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    storage_set_read_only(&app->storage[ST_BKP], false);
    storage_set_read_only(&app->storage[ST_EXT], false);

    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    FS_Error error = storage_ext_init_bsp();
    if (error != FSE_OK) {
        toka_log_print_format(TokaLogLevelError, TAG, "Storage bsp init failed: %d", error);
    } else if (storage_ext_mount(bkp) != FSE_OK) {
        toka_log_print_format(TokaLogLevelError, TAG, "Backup mount failed: %s",
                              storage_data_status_text(bkp));
    } else {
        FS_Error check = storage_check_backup(app);
        if (check != FSE_OK) {
            if (check != FSE_DENIED) {
                toka_log_print_format(TokaLogLevelError, TAG, "Backup check failed: %s",
                                      storage_data_status_text(bkp));
            }
            storage_ext_unmount(bkp);
        } else {
            storage_set_read_only(bkp, true);
            if (storage_ext_mount(ext) != FSE_OK) {
                toka_log_print_format(TokaLogLevelError, TAG, "External mount failed: %s",
                                      storage_data_status_text(ext));
            }
        }
    }

    storage_posix_init(app);
    return app;
}

int32_t storage_srv(void* p) {
    (void)p;
    Storage* app = storage_app_alloc();
    toka_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    for (;;) {
        if (toka_message_queue_get(app->message_queue, &message, TokaWaitForever) != TokaStatusOk) {
            continue;
        }
        if (toka_event_flag_get(app->shutdown_gate) & STORAGE_SHUTDOWN_GATE_OPEN) {
            storage_process_message(app, &message);
        } else if (message.command == StorageCommandCommonShutdown) {
            // A shutdown that raced the first one past the gate: the files are
            // synced already, so its caller returns.
            toka_api_lock_unlock(message.lock);
        }
        // Any other request after the shutdown is never served: its caller
        // stays blocked, as the service takes no requests any more.
    }
    return 0;
}
