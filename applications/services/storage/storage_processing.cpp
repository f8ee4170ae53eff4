// The storage service's request processing: path resolution, the read-only
// and already-open rules, handle tracking and the calls into the backends.
#include <toka/core/check.h>
#include <toka/core/log.h>

#include <cstring>

#include "storage_i.h"
#include "storages/storage_ext.h"

#define TAG "StorageProcessing"

// Picks a function from the volume's backend table. It doesn't pass the volume on, so calls that
// need it name it again as the first argument.
#define FS_CALL(storage, fn) ((storage)->fs_api->fn)

namespace {

// Maps a path to its volume by the first four characters, which must be followed by "/" or the end
// of the string. "/ext" and "/ext/a" give ST_EXT, while "/extra" gives ST_MAX because its fifth
// character is "r".
StorageType storage_get_type_by_path(const char* path) {
    size_t length = strlen(path);
    // The length test comes first so that path[4] is not read beyond the end of a shorter string.
    if (length <= 4 || path[4] == '/') {
        if (strncmp(path, STORAGE_EXT_PATH_PREFIX, 4) == 0) return ST_EXT;
        if (strncmp(path, STORAGE_BKP_PATH_PREFIX, 4) == 0) return ST_BKP;
    }
    return ST_MAX;
}

// Tells two failures apart: FSE_INVALID_NAME when the path lies under no mount point,
// FSE_NOT_READY when the volume exists but its status is not OK. The volume pointer is left unset
// in the first case.
FS_Error storage_get_data(Storage* app, StorageType type, StorageData** storage) {
    if (type >= ST_MAX) return FSE_INVALID_NAME;
    *storage = &app->storage[type];
    if ((*storage)->status != StorageStatusOK) return FSE_NOT_READY;
    return FSE_OK;
}

// The backend's drive prefix followed by the path without its mount point.
const char* cstr_storage_path(Storage* app, StorageType type, const char* path) {
    // Callers must have ruled out ST_MAX, which a successful storage_resolve does.
    if (type >= ST_MAX) toka_crash("Invalid storage type");
    StorageData* storage = &app->storage[type];
    toka_string_set_str(app->path_storage, FS_CALL(storage, storage.prefix)(storage));
    // Skips the four characters of the mount point: "/ext/a.txt" becomes the prefix followed by
    // "/a.txt", and "/ext" becomes the prefix alone.
    toka_string_cat_str(app->path_storage, path + 4);
    // Points into the shared work string, so the result must be used before the next call
    // overwrites it.
    return toka_string_get_cstr(app->path_storage);
}

// Rewrites an application alias in place and leaves other paths as they are. For a thread whose
// application id is "demo", "/data/x.txt" becomes "/ext/apps_data/demo/x.txt" and "/assets/x.txt"
// becomes "/ext/apps_assets/demo/x.txt". With create_folders set, the data folder is made if it is
// missing; the assets folder is not.
void storage_process_alias(Storage* app, TokaString* path, TokaThreadId thread_id,
                           bool create_folders) {
    if (toka_string_start_with_str(path, STORAGE_APP_DATA_PATH_PREFIX)) {
        TokaString* apps_data =
            toka_string_alloc_printf("/ext/apps_data/%s", toka_thread_get_appid(thread_id));
        if (create_folders) {
            StorageData* storage = &app->storage[ST_EXT];
            FileInfo info;
            // The status test comes first, so the backend is not asked to stat on a volume that
            // isn't ready.
            if (storage->status != StorageStatusOK ||
                FS_CALL(storage, common.stat)(
                    storage, cstr_storage_path(app, ST_EXT, toka_string_get_cstr(apps_data)),
                    &info) != FSE_OK) {
                // The outer condition is also true when the volume isn't ready, so the status is
                // tested again before anything is created.
                if (storage->status == StorageStatusOK) {
                    // The parent folder has to exist before the application's own folder can be
                    // made in it. Both results are ignored, and a failure shows up in the request
                    // that follows.
                    FS_CALL(storage, common.mkdir)
                    (storage, cstr_storage_path(app, ST_EXT, "/ext/apps_data"));
                    FS_CALL(storage, common.mkdir)
                    (storage, cstr_storage_path(app, ST_EXT, toka_string_get_cstr(apps_data)));
                }
            }
        }
        // Replaces only the alias itself, so the rest of the path, including its leading "/",
        // stays behind the new folder.
        toka_string_replace_at(path, 0, strlen(STORAGE_APP_DATA_PATH_PREFIX),
                               toka_string_get_cstr(apps_data));
        toka_string_free(apps_data);
    } else if (toka_string_start_with_str(path, STORAGE_APP_ASSETS_PATH_PREFIX)) {
        TokaString* assets =
            toka_string_alloc_printf("/ext/apps_assets/%s", toka_thread_get_appid(thread_id));
        toka_string_replace_at(path, 0, strlen(STORAGE_APP_ASSETS_PATH_PREFIX),
                               toka_string_get_cstr(assets));
        toka_string_free(assets);
    }
}

// Aliases `path` into the work string and finds its mount point.
FS_Error storage_resolve(Storage* app, const char* path, TokaThreadId thread_id,
                         bool create_folders, StorageType* type, StorageData** storage) {
    // The rewritten path stays in path_aliased after the return, and the callers read it from
    // there. The request's own string is not modified.
    toka_string_set_str(app->path_aliased, path);
    storage_process_alias(app, app->path_aliased, thread_id, create_folders);
    *type = storage_get_type_by_path(toka_string_get_cstr(app->path_aliased));
    return storage_get_data(app, *type, storage);
}

// Searches both volumes' lists for the handle's record and gives NULL for a handle that is fresh
// or closed. The status is not consulted, so a handle can still be closed after its volume stopped
// being ready.
StorageData* get_storage_by_file(Storage* app, File* file) {
    StorageData* found = NULL;
    for (int i = 0; i < ST_MAX; i++) {
        if (storage_has_file(file, &app->storage[i])) found = &app->storage[i];
    }
    return found;
}

// Whether `path` names an object that an open record holds in a way that
// conflicts with `access_mode`. "Same" is decided by the entry the volume
// resolves the path to, so no spelling of an open file gets past the rule.
// The path is resolved only when some record could conflict.
bool storage_already_open(Storage* app, StorageType type, StorageData* storage, const char* path,
                          FS_AccessMode access_mode) {
    if (!storage_may_conflict(access_mode, storage)) return false;
    // Starts empty, and an entry whose kind is still none after the lookup counts as no conflict.
    StorageEntry entry = {};
    if (FS_CALL(storage, common.entry)(storage, cstr_storage_path(app, type, path), &entry) !=
        FSE_OK) {
        return false;  // nothing there (yet): nothing open can be it
    }
    return storage_entry_already_open(&entry, access_mode, storage);
}

void storage_publish(Storage* app, StorageEventType type) {
    // Lives on this stack frame, so a subscriber must not keep the pointer after the publish call
    // has returned.
    StorageEvent event = {.type = (uint8_t)type};
    toka_pubsub_publish(app->pubsub, &event);
}

// Closes through the backend, then drops the record and announces the close. The record goes even
// if the backend reports a failure, so the handle can't block later opens; the caller still gets
// the backend's result.
bool storage_do_close(Storage* app, StorageData* storage, File* file) {
    StorageEventType event;
    bool result;
    if (file->type == FileTypeOpenDir) {
        result = FS_CALL(storage, dir.close)(storage, file);
        event = StorageEventTypeDirClose;
    } else if (file->type == FileTypeOpenFile) {
        result = FS_CALL(storage, file.close)(storage, file);
        event = StorageEventTypeFileClose;
    } else {
        // A handle not marked open has no matching backend close, so nothing is released and no
        // event goes out.
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // Comes after the backend's close, which can look up its object only through the record, and
    // before the event, so that whoever reacts to it finds the object no longer held.
    storage_pop_storage_file(file, storage);
    // With identity 0 the handle matches no record, so a second close is answered with
    // FSE_INVALID_PARAMETER.
    file->file_id = 0;
    storage_publish(app, event);
    file->type = FileTypeClosed;
    return result;
}

// Checks in a fixed order: path and volume, conflict with open handles, then write protection. A
// file that is both in use and on a read-only volume therefore reports FSE_ALREADY_OPEN rather
// than FSE_DENIED.
bool storage_process_file_open(Storage* app, SADataFOpen* data) {
    File* file = data->file;
    StorageType type;
    StorageData* storage;
    // Asks for the data folder to be created, so an application's first open under "/data" finds
    // its folder in place.
    FS_Error error = storage_resolve(app, data->path, data->thread_id, true, &type, &storage);
    if (error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    // Stays valid during the calls below, because cstr_storage_path writes to the other work
    // string.
    const char* path = toka_string_get_cstr(app->path_aliased);
    // Create, truncate and append change the volume as much as a write does.
    uint8_t access_mode = data->access_mode;
    // The widened mode serves the conflict rule, the read-only rule and the record; the backend
    // still receives the mode the caller asked for. Reading with FSOM_CREATE_ALWAYS thus excludes
    // other readers of the file.
    if (storage_open_changes_volume(data->access_mode, data->open_mode)) access_mode |= FSAM_WRITE;
    if (storage_already_open(app, type, storage, path, (FS_AccessMode)access_mode)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    if (access_mode & FSAM_WRITE) {
        if (storage_is_read_only(storage)) {
            file->error_id = FSE_DENIED;
            return false;
        }
        // Stamped before the backend runs, so an open that then fails also moves the timestamp.
        storage_data_timestamp(storage);
    }
    // The backend stores its file data and entry in this record, so the record has to exist first.
    // A failed open doesn't remove it here; that is left to a close request, and until then its
    // empty entry conflicts with nothing.
    storage_push_storage_file(file, path, (FS_AccessMode)access_mode, storage);
    return FS_CALL(storage, file.open)(storage, file, cstr_storage_path(app, type, path),
                                       (FS_AccessMode)data->access_mode,
                                       (FS_OpenMode)data->open_mode);
}

// Follows the steps of a file open without the write rules: opening a directory neither needs a
// writable volume nor moves the timestamp.
bool storage_process_dir_open(Storage* app, SADataDOpen* data) {
    File* file = data->file;
    StorageType type;
    StorageData* storage;
    FS_Error error = storage_resolve(app, data->path, data->thread_id, true, &type, &storage);
    if (error != FSE_OK) {
        file->error_id = error;
        return false;
    }
    const char* path = toka_string_get_cstr(app->path_aliased);
    // Mode 0 conflicts with every record of the same directory, so two handles can't read through
    // one directory at the same time.
    if (storage_already_open(app, type, storage, path, (FS_AccessMode)0)) {
        file->error_id = FSE_ALREADY_OPEN;
        return false;
    }
    storage_push_storage_file(file, path, (FS_AccessMode)0, storage);
    return FS_CALL(storage, dir.open)(storage, file, cstr_storage_path(app, type, path));
}

// Syncs the files open for writing and then closes the gate. Handles stay open and their records
// stay in the lists. It all happens within one request on the storage thread, so no other request
// is processed between the syncs and the closing of the gate.
void storage_process_shutdown(Storage* app) {
    for (int i = 0; i < ST_MAX; i++) {
        StorageData* storage = &app->storage[i];
        // Sync counts as a modification, which a read-only volume refuses for ordinary requests as
        // well.
        if (storage_is_read_only(storage)) continue;
        for (StorageFile* record = storage->files.head; record; record = record->next) {
            // Also true for files opened to create, truncate or append, since the record holds the
            // widened mode. Directories have mode 0 and are passed over.
            if (record->access_mode & FSAM_WRITE) {
                FS_CALL(storage, file.sync)(storage, record->file);
            }
        }
    }
    toka_event_flag_clear(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN);
    toka_log_print_format(TokaLogLevelInfo, TAG, "Storage shutdown done");
}

// Strips every trailing "/" except a lone root.
void strip_trailing_slashes(TokaString* path) {
    size_t size = toka_string_size(path);
    while (size > 0 && toka_string_get_char(path, size - 1) == '/') size--;
    toka_string_left(path, size);
}

// Compares two paths after alias rewriting and leaves the actual comparison to the backend. Paths
// on different volumes, under no mount point or on a volume that isn't ready give false.
bool storage_process_equivalent_path(Storage* app, SADataCEquivPath* data) {
    // Works on its own copies, because both paths are needed at once and the shared work string
    // holds just one.
    TokaString* path1 = toka_string_alloc_set_str(data->path1);
    TokaString* path2 = toka_string_alloc_set_str(data->path2);
    // Makes "/ext/a/" and "/ext/a" equal, and leaves exactly one slash at the end when the
    // subfolder check appends its own.
    strip_trailing_slashes(path1);
    strip_trailing_slashes(path2);
    // A comparison must not change the volume, so no folders are created here.
    storage_process_alias(app, path1, data->thread_id, false);
    storage_process_alias(app, path2, data->thread_id, false);
    // Cuts path2 to the length of path1, both ending in a slash beforehand. For "/ext/a" and
    // "/ext/a/b" this compares "/ext/a/" with "/ext/a/", a match. For "/ext/ab" it compares
    // "/ext/a/" with "/ext/ab", no match; without the slashes, "/ext/ab" would be cut to "/ext/a"
    // and pass as a subfolder.
    if (data->check_subdir) {
        toka_string_push_back(path1, '/');
        toka_string_push_back(path2, '/');
        toka_string_left(path2, toka_string_size(path1));
    }
    bool result = false;
    StorageType type1 = storage_get_type_by_path(toka_string_get_cstr(path1));
    StorageType type2 = storage_get_type_by_path(toka_string_get_cstr(path2));
    StorageData* storage;
    // Equal types can also both be ST_MAX, which storage_get_data then refuses.
    if (type1 == type2 && storage_get_data(app, type1, &storage) == FSE_OK) {
        result = FS_CALL(storage, common.equivalent_path)(toka_string_get_cstr(path1),
                                                          toka_string_get_cstr(path2));
    }
    toka_string_free(path1);
    toka_string_free(path2);
    return result;
}

// Handles the commands that name their target by path. The first switch fetches path and thread
// from the command's own argument record, then the path is resolved once for all, and the second
// switch does the work.
FS_Error storage_process_path_command(Storage* app, StorageCommand command, SAData* data) {
    StorageType type;
    StorageData* storage;
    const char* request_path;
    TokaThreadId thread_id;
    switch (command) {
        case StorageCommandCommonTimestamp:
            request_path = data->ctimestamp.path;
            thread_id = data->ctimestamp.thread_id;
            break;
        case StorageCommandCommonStat:
            request_path = data->cstat.path;
            thread_id = data->cstat.thread_id;
            break;
        case StorageCommandCommonFSInfo:
            request_path = data->cfsinfo.fs_path;
            thread_id = data->cfsinfo.thread_id;
            break;
        case StorageCommandSDInfo:
            request_path = data->sdinfo.path;
            thread_id = data->sdinfo.thread_id;
            break;
        // Fits only the commands that use SADataPath. One with other fields between path and
        // thread_id needs its own case above, or the wrong bytes are read as the thread.
        default:
            request_path = data->path.path;
            thread_id = data->path.thread_id;
            break;
    }
    // Stat, remove and the other queries must not create an application's data folder as a side
    // effect, so only the mkdir command asks for it.
    bool create_folders = command == StorageCommandCommonMkDir;
    FS_Error error = storage_resolve(app, request_path, thread_id, create_folders, &type, &storage);
    if (error != FSE_OK) return error;
    const char* path = toka_string_get_cstr(app->path_aliased);

    switch (command) {
        case StorageCommandCommonTimestamp:
            *data->ctimestamp.timestamp = storage_data_get_timestamp(storage);
            // Reading the stamp doesn't move it, so two equal answers mean that no stamping
            // request came between them or that the clock had not advanced.
            return FSE_OK;
        case StorageCommandCommonStat:
            return FS_CALL(storage, common.stat)(storage, cstr_storage_path(app, type, path),
                                                 data->cstat.fileinfo);
        case StorageCommandCommonRemove:
            // Mode 0 conflicts with readers too, so an object can't be removed under any handle
            // that has it open.
            if (storage_already_open(app, type, storage, path, (FS_AccessMode)0)) {
                return FSE_ALREADY_OPEN;
            }
            if (storage_is_read_only(storage)) return FSE_DENIED;
            // Stamped before the call, so the time moves even if nothing could be removed.
            storage_data_timestamp(storage);
            return FS_CALL(storage, common.remove)(storage, cstr_storage_path(app, type, path));
        case StorageCommandCommonMkDir:
            if (storage_is_read_only(storage)) return FSE_DENIED;
            storage_data_timestamp(storage);
            return FS_CALL(storage, common.mkdir)(storage, cstr_storage_path(app, type, path));
        case StorageCommandCommonFSInfo:
            // The flag is written here and not by the backend, so unlike the two sizes it is
            // available even when the backend's call fails.
            toka_check(data->cfsinfo.is_read_only != NULL);
            *data->cfsinfo.is_read_only = storage_is_read_only(storage);
            return FS_CALL(storage, common.fs_info)(storage, cstr_storage_path(app, type, path),
                                                    data->cfsinfo.total_space,
                                                    data->cfsinfo.free_space);
        case StorageCommandSDFormat:
        case StorageCommandSDMount:
        case StorageCommandSDUnmount: {
            // Write protection covers all three commands, not just the format.
            if (storage_is_read_only(storage)) return FSE_DENIED;
            FS_Error result =
                command == StorageCommandSDFormat  ? FS_CALL(storage, storage.format)(storage)
                : command == StorageCommandSDMount ? FS_CALL(storage, storage.mount)(storage)
                                                   : FS_CALL(storage, storage.unmount)(storage);
            // Stamped whatever the result, since a failed format may already have altered the
            // volume.
            storage_data_timestamp(storage);
            return result;
        }
        case StorageCommandSDInfo: {
            FS_Error result = FS_CALL(storage, storage.info)(storage, data->sdinfo.info);
            storage_data_timestamp(storage);
            return result;
        }
        case StorageCommandSDStatus:
            // Needs no work: storage_resolve has already returned an error if the volume isn't
            // ready or the path is unknown.
            return FSE_OK;
        default:
            break;
    }
    // Reached only if storage_process_message forwards a command that has no case in the switch
    // above.
    toka_crash();
}

}  // namespace

// Runs one request to its end: dispatches on the command, writes the result into the caller's
// union, clears the work strings and releases the caller. Errors of handle requests go into the
// handle's error_id, and those of path and card commands into error_value.
void storage_process_message(Storage* app, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    StorageCommand command = (StorageCommand)message->command;

    switch (command) {
        case StorageCommandFileOpen:
            ret->bool_value = storage_process_file_open(app, &data->fopen);
            break;
        case StorageCommandDirOpen:
            ret->bool_value = storage_process_dir_open(app, &data->dopen);
            break;
        case StorageCommandFileClose:
        case StorageCommandDirClose: {
            File* file = data->file.file;
            // The volume is found through the handle's record, because a close request carries no
            // path.
            StorageData* storage = get_storage_by_file(app, file);
            if (!storage) {
                file->error_id = FSE_INVALID_PARAMETER;
                // The handle has no record on either volume, for instance because it was already
                // closed.
                ret->bool_value = false;
            } else {
                ret->bool_value = storage_do_close(app, storage, file);
            }
            break;
        }
        case StorageCommandFileRead:
        case StorageCommandFileSeek:
        case StorageCommandFileTell:
        case StorageCommandFileSize:
        case StorageCommandFileEof:
        case StorageCommandDirRead:
        case StorageCommandDirRewind:
        case StorageCommandFileWrite:
        case StorageCommandFileTruncate:
        case StorageCommandFileSync: {
            // All handle requests carry the handle first in their argument record.
            File* file = data->file.file;
            // A file request on a directory handle (or the reverse) would hand
            // the backend the wrong kind of open object.
            const uint8_t kind =
                command == StorageCommandDirRead || command == StorageCommandDirRewind
                    ? FileTypeOpenDir
                    : FileTypeOpenFile;
            // A wrong kind of handle and one without a record end alike, as NULL here and
            // FSE_INVALID_PARAMETER below.
            StorageData* storage = file->type == kind ? get_storage_by_file(app, file) : NULL;
            // Cleared through the widest member, so the early exits below report 0 bytes or false,
            // whichever member the command uses.
            ret->uint64_value = 0;
            if (!storage) {
                file->error_id = FSE_INVALID_PARAMETER;
                break;
            }
            // Sync belongs here because it may write pending data: it is denied on a read-only
            // volume and moves the timestamp like a write.
            bool modifies = command == StorageCommandFileWrite ||
                            command == StorageCommandFileTruncate ||
                            command == StorageCommandFileSync;
            if (modifies) {
                if (storage_is_read_only(storage)) {
                    // Checked on each request and not only at open, so a file opened for writing
                    // is refused from the moment its volume becomes read-only.
                    file->error_id = FSE_DENIED;
                    break;
                }
                storage_data_timestamp(storage);
            }
            switch (command) {
                case StorageCommandFileRead:
                    // The cast loses nothing as long as the backend returns no more than it was
                    // asked for, because the requested count is itself 16 bits wide.
                    ret->uint16_value = (uint16_t)FS_CALL(storage, file.read)(
                        storage, file, data->fread.buff, data->fread.bytes_to_read);
                    break;
                case StorageCommandFileWrite:
                    ret->uint16_value = (uint16_t)FS_CALL(storage, file.write)(
                        storage, file, data->fwrite.buff, data->fwrite.bytes_to_write);
                    break;
                case StorageCommandFileSeek:
                    ret->bool_value = FS_CALL(storage, file.seek)(storage, file, data->fseek.offset,
                                                                  data->fseek.from_start);
                    break;
                case StorageCommandFileTell:
                    ret->uint64_value = FS_CALL(storage, file.tell)(storage, file);
                    break;
                case StorageCommandFileSize:
                    ret->uint64_value = FS_CALL(storage, file.size)(storage, file);
                    break;
                case StorageCommandFileEof:
                    ret->bool_value = FS_CALL(storage, file.eof)(storage, file);
                    break;
                case StorageCommandFileTruncate:
                    ret->bool_value = FS_CALL(storage, file.truncate)(storage, file);
                    break;
                case StorageCommandFileSync:
                    ret->bool_value = FS_CALL(storage, file.sync)(storage, file);
                    break;
                case StorageCommandDirRead:
                    ret->bool_value =
                        FS_CALL(storage, dir.read)(storage, file, data->dread.fileinfo,
                                                   data->dread.name, data->dread.name_length);
                    break;
                case StorageCommandDirRewind:
                    ret->bool_value = FS_CALL(storage, dir.rewind)(storage, file);
                    break;
                default:
                    break;
            }
            break;
        }
        case StorageCommandCommonTimestamp:
        case StorageCommandCommonStat:
        case StorageCommandCommonRemove:
        case StorageCommandCommonMkDir:
        case StorageCommandCommonFSInfo:
        case StorageCommandSDFormat:
        case StorageCommandSDMount:
        case StorageCommandSDUnmount:
        case StorageCommandSDInfo:
        case StorageCommandSDStatus:
            ret->error_value = storage_process_path_command(app, command, data);
            break;
        case StorageCommandSDMakePartitions:
            // Addresses the whole card and not a mount point, so the path is compared with "/"
            // directly and never resolved.
            if (strcmp(data->path.path, "/") != 0) {
                ret->error_value = FSE_INVALID_NAME;
            } else if (storage_is_read_only(&app->storage[ST_BKP]) ||
                       storage_is_read_only(&app->storage[ST_EXT])) {
                ret->error_value = FSE_DENIED;
            } else {
                // Repartitioning affects both volumes, so both must be writable beforehand and
                // both are stamped afterwards, even on failure.
                ret->error_value = storage_ext_mk_partititons();
                storage_data_timestamp(&app->storage[ST_BKP]);
                storage_data_timestamp(&app->storage[ST_EXT]);
            }
            break;
        case StorageCommandCommonResolvePath:
            // Rewrites the caller's string and creates the data folder if needed. No mount point
            // is checked, and the result union is left untouched.
            storage_process_alias(app, data->cresolvepath.path, data->cresolvepath.thread_id, true);
            break;
        case StorageCommandCommonEquivalentPath:
            ret->bool_value = storage_process_equivalent_path(app, &data->cequivpath);
            break;
        case StorageCommandBackupReadOnly:
            // Affects only the backup volume. Handles already open stay open, but their next
            // write, truncate or sync is denied.
            storage_set_read_only(&app->storage[ST_BKP], data->readonly.readonly);
            ret->bool_value = true;
            break;
        case StorageCommandCommonShutdown:
            storage_process_shutdown(app);
            break;
    }

    // Emptied, not released: the reserved capacity is reused by the next request.
    toka_string_set_str(app->path_aliased, "");
    toka_string_set_str(app->path_storage, "");
    // Must stay the last step: the caller may continue at once and end the lifetime of the
    // message, its arguments and its result.
    toka_api_lock_unlock(message->lock);
}
