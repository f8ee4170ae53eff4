/*
 * Replaces the resources on the card: the package's archive is opened, the entries listed in the
 * old manifest are removed, and the archive is unpacked into the card root. Cleanup is best effort
 * and reports nothing back, while a failed open or unpack fails the stage. The task passes through
 * all of it as the source of the storage handle and the receiver of progress.
 */
#include "update_task_resources.h"

#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toolbox/path.h>
#include <toolbox/tar/tar_archive.h>
#include <toolbox/update_lib/resource_manifest.h>
#include <update_executor/worker/update_executor_task_i.h>

#define TAG "UpdExecTask"

namespace {

constexpr const char* kResourcesRoot = STORAGE_EXT_PATH_PREFIX;
constexpr const char* kOldManifestPath = STORAGE_EXT_PATH_PREFIX "/Manifest";

// Removes one listed entry below the card root. A path that would leave the
// root is refused like an invalid name, without touching the card.
void remove_entry(UpdateExecutorTask* task, const ResourceManifestEntry* entry, bool folder) {
    // Manifest names are relative to the card root. The check below looks at this raw name, while
    // the joined path is used for the removal and the log.
    const char* name = toka_string_get_cstr(entry->name);
    TokaString* path = toka_string_alloc();
    path_concat(kResourcesRoot, name, path);
    if (folder) {
        TOKA_LOG_D(TAG, "Removing folder %s", toka_string_get_cstr(path));
    } else {
        TOKA_LOG_D(TAG, "Removing %s", toka_string_get_cstr(path));
    }
    FS_Error result = resource_manifest_path_is_safe(name)
                          ? storage_common_remove(task->storage, toka_string_get_cstr(path))
                          : FSE_INVALID_NAME;
    // FSE_EXIST passes without a log line. Other failures are only logged, so one entry that
    // cannot be removed does not stop the cleanup.
    if (result != FSE_OK && result != FSE_EXIST) {
        TOKA_LOG_E(TAG, "%s remove failed, cause %s", toka_string_get_cstr(path),
                   storage_error_get_desc(result));
    }
    toka_string_free(path);
}

}  // namespace

void update_task_cleanup_resources(UpdateExecutorTask* update_task) {
    toka_check(update_task != nullptr);
    TOKA_LOG_D(TAG, "Cleaning up old manifest");
    ResourceManifestReader* reader = resource_manifest_reader_alloc(update_task->storage);
    // Without an old manifest nothing is known to be ours, so nothing is removed and unpacking
    // goes on over whatever the card holds.
    if (!resource_manifest_reader_open(reader, kOldManifestPath)) {
        TOKA_LOG_W(TAG, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }

    // Both counts start at 1, which keeps the divisions below from dividing by zero and the
    // percentage under 100: four files give a count of 5 and reports of 0, 20, 40 and 60.
    uint32_t file_count = 1;
    uint32_t dir_count = 1;
    for (ResourceManifestEntry* entry = resource_manifest_reader_next(reader); entry != nullptr;
         entry = resource_manifest_reader_next(reader)) {
        if (entry->type == ResourceManifestEntryTypeDirectory) dir_count++;
        if (entry->type == ResourceManifestEntryTypeFile) file_count++;
    }

    // Counting has read the manifest to its end, so the file pass has to start over.
    resource_manifest_rewind(reader);
    update_executor_task_set_progress(update_task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t files_done = 0;
    // Files go first, so that the folders holding them can be empty when their turn comes.
    for (ResourceManifestEntry* entry = resource_manifest_reader_next(reader); entry != nullptr;
         entry = resource_manifest_reader_next(reader)) {
        if (entry->type != ResourceManifestEntryTypeFile) continue;
        update_executor_task_set_progress(update_task, UpdateExecutorTaskStageProgress,
                                          static_cast<uint8_t>(files_done * 100 / file_count));
        remove_entry(update_task, entry, false);
        files_done++;
    }

    update_executor_task_set_progress(update_task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    uint32_t dirs_done = 0;
    // The reader stands at the end after the file pass, so this walk needs no rewind. Going
    // backwards removes a folder listed after its parent before that parent: "apps/nfc" goes
    // before "apps".
    for (ResourceManifestEntry* entry = resource_manifest_reader_previous(reader); entry != nullptr;
         entry = resource_manifest_reader_previous(reader)) {
        if (entry->type != ResourceManifestEntryTypeDirectory) continue;
        update_executor_task_set_progress(update_task, UpdateExecutorTaskStageProgress,
                                          static_cast<uint8_t>(dirs_done * 100 / dir_count));
        remove_entry(update_task, entry, true);
        dirs_done++;
    }
    resource_manifest_reader_free(reader);
}

bool update_task_resource_unpack_cb(const char* name, bool is_directory, void* context) {
    (void)name;
    (void)is_directory;
    auto* progress = static_cast<TarUnpackProgress*>(context);
    toka_check(progress != nullptr);
    int32_t consumed = 0;
    int32_t size = 0;
    tar_archive_get_read_progress(progress->archive, &consumed, &size);
    // In 64 bits: consumed x 100 leaves 32 bits once 21,474,836 bytes are read.
    int64_t percent = static_cast<int64_t>(consumed) * 100 / (static_cast<int64_t>(size) + 1);
    // The 1 added to the size avoids a division by zero for an empty archive and keeps the result
    // below 100: 1000 of 1000 bytes give 100000 / 1001 = 99.
    update_executor_task_set_progress(progress->update_task, UpdateExecutorTaskStageProgress,
                                      static_cast<uint8_t>(percent));
    return true;
}

bool update_task_handle_resources(UpdateExecutorTask* update_task) {
    toka_check(update_task != nullptr);
    TarArchive* archive = tar_archive_alloc(update_task->storage);
    // Resources that were not selected count as success, and the card is left as it is.
    if ((update_task->state.groups & UpdateExecutorTaskStageGroupResources) == 0) {
        tar_archive_free(archive);
        return true;
    }
    const UpdateManifest* manifest = update_config_get_manifest(update_task->config);
    const TokaString* path = updater_manifest_get_path(manifest, UpdateManifestPathResources);
    // Format detection, so heatshrink and gzip archives install as well as
    // plain ones.
    if (!tar_archive_open(archive, toka_string_get_cstr(path), TarOpenModeReadAuto)) {
        tar_archive_free(archive);
        return false;
    }

    // Runs only once the archive has opened; in the other order, an archive that cannot be opened
    // would cost the card its old resources.
    update_task_cleanup_resources(update_task);

    update_executor_task_set_progress(update_task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    // Lives on this stack frame and only borrows both pointers, so the unpacking that uses it has
    // to finish before this function returns.
    TarUnpackProgress progress = {update_task, archive};
    tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
    bool ok = tar_archive_unpack_to(archive, kResourcesRoot, nullptr);
    tar_archive_free(archive);
    return ok;
}
