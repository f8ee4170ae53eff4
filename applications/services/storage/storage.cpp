// The storage client API: each call packs its arguments, queues one request
// for the storage thread and waits on an API lock until it has been served.
#include <toka/core/check.h>
#include <toka/core/log.h>
#include <toka/core/memmgr.h>

#include <cstring>

#include "storage_i.h"

#define TAG "StorageApi"

namespace {

// Trace lines show handles as offsets from the start of RAM.
constexpr uint32_t kRamBase = 0x20000000u;
uintptr_t trace_offset(const void* pointer) { return memmgr_device_address(pointer) - kRamBase; }

// `data` and `ret` are passed as pointers, usually into the caller's stack, so this must not
// return before the storage thread has finished with them. The storage thread itself must not call
// it, since it would wait for a request that only it can serve.
void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    StorageMessage message = {
        .lock = toka_api_lock_alloc_locked(),
        .command = (uint8_t)command,
        .data = data,
        .return_data = ret,
    };
    // A full queue makes the caller wait here for a free place; any other outcome than success is
    // fatal.
    toka_check(toka_message_queue_put(storage->message_queue, &message, TokaWaitForever) ==
               TokaStatusOk);
    toka_api_lock_wait_unlock_and_free(message.lock);
}

// Serves as the null check for the handle calls as well as the lookup, so run it before reading
// other fields of `file`.
Storage* file_storage(File* file) {
    toka_check(file != NULL);
    toka_check(file->storage != NULL);
    return file->storage;
}

// Serves the commands whose only argument is the handle. The whole SAReturn goes back, and each
// caller picks the member that belongs to its command.
SAReturn file_request(File* file, StorageCommand command) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    storage_send(storage, command, &data, &ret);
    return ret;
}

FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
    toka_check(storage != NULL);
    SAData data = {};
    data.path.path = path;
    // The caller's thread id has to be taken here, because on the storage thread the current id
    // would be that thread's own.
    data.path.thread_id = toka_thread_get_current_id();
    SAReturn ret = {};
    storage_send(storage, command, &data, &ret);
    return ret.error_value;
}

void storage_file_close_callback(const void* message, void* context) {
    toka_check(context != NULL);
    const StorageEvent* event = static_cast<const StorageEvent*>(message);
    // Other events are ignored. The callback does no more than set the flag, which leaves the
    // retry to the thread waiting in storage_open_blocking.
    if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        toka_event_flag_set(static_cast<TokaEventFlag*>(context), StorageEventFlagFileClose);
    }
}

// Sends an open and, while the path is held by another handle, waits for any
// close in the system and tries again.
bool storage_open_blocking(Storage* storage, File* file, StorageCommand command, SAData* data) {
    TokaEventFlag* flag = toka_event_flag_alloc();
    // Subscribing comes before the first attempt: a close that happens between a refused open and
    // the wait then still sets the flag. Subscribing after the refusal could miss the only close
    // and leave the caller waiting forever.
    TokaPubSubSubscription* subscription =
        toka_pubsub_subscribe(storage->pubsub, storage_file_close_callback, flag);
    SAReturn ret;
    for (;;) {
        ret = {};
        storage_send(storage, command, data, &ret);
        // Only FSE_ALREADY_OPEN leads to another attempt. Success and every other error end the
        // loop, with the reason left in the handle's error_id.
        if (ret.bool_value || file->error_id != FSE_ALREADY_OPEN) break;
        // The wait has no time limit, so a thread that holds the path through another handle must
        // close that one first, or open the file with FSOM_NONBLOCKING.
        toka_event_flag_wait(flag, StorageEventFlagFileClose, TokaFlagWaitAny, TokaWaitForever);
    }
    // The subscription goes first because its callback uses the flag as context; freeing the flag
    // earlier would let a late close event touch freed memory.
    toka_pubsub_unsubscribe(storage->pubsub, subscription);
    toka_event_flag_free(flag);
    return ret.bool_value;
}

}  // namespace

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

TokaPubSub* storage_get_pubsub(Storage* storage) {
    toka_check(storage != NULL);
    return storage->pubsub;
}

File* storage_file_alloc(Storage* storage) {
    toka_check(storage != NULL);
    File* file = static_cast<File*>(malloc(sizeof(File)));
    // Starting as closed lets storage_file_free release a handle that was never opened without
    // sending a close request.
    file->type = FileTypeClosed;
    file->storage = storage;
    toka_log_print_format(TokaLogLevelTrace, TAG, "File/Dir %p alloc", (void*)trace_offset(file));
    return file;
}

void storage_file_free(File* file) {
    toka_check(file != NULL);
    // An open handle is closed before its memory is released, so that the service is not left
    // working with a freed File. The handle's type decides which of the two close commands is
    // sent.
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    toka_log_print_format(TokaLogLevelTrace, TAG, "File/Dir %p free", (void*)trace_offset(file));
    free(file);
}

bool storage_file_is_open(File* file) {
    toka_check(file != NULL);
    // Answered from the handle alone, without a request to the storage thread. The open calls set
    // this type.
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    toka_check(file != NULL);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    toka_check(file != NULL);
    // Reads what the last request left in the handle, so fetch it before the next call on the same
    // handle, which may overwrite it.
    return (FS_Error)file->error_id;
}

int32_t storage_file_get_internal_error(File* file) {
    toka_check(file != NULL);
    return file->internal_error_id;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.fopen.file = file;
    data.fopen.path = path;
    data.fopen.access_mode = (uint8_t)access_mode;
    // FSOM_NONBLOCKING is handled on the client side and is removed from the request:
    // FSOM_CREATE_ALWAYS with FSOM_NONBLOCKING is 48 and goes out as 16.
    data.fopen.open_mode = (uint8_t)(open_mode & ~FSOM_NONBLOCKING);
    data.fopen.thread_id = toka_thread_get_current_id();
    // The type is set before the request is sent, so the handle already counts as a file while the
    // open is served. This function does not put it back when the open fails.
    file->type = FileTypeOpenFile;

    bool result;
    // A non-blocking open makes one attempt and returns false with FSE_ALREADY_OPEN in the handle
    // if the path is held; the other branch waits for it to be released.
    if (open_mode & FSOM_NONBLOCKING) {
        SAReturn ret = {};
        storage_send(storage, StorageCommandFileOpen, &data, &ret);
        result = ret.bool_value;
    } else {
        result = storage_open_blocking(storage, file, StorageCommandFileOpen, &data);
    }
    toka_log_print_format(TokaLogLevelTrace, TAG, "File %p - %p open (%s)",
                          (void*)trace_offset(file),
                          (void*)(file->file_id ? trace_offset((void*)file->file_id) : 0), path);
    return result;
}

bool storage_file_close(File* file) {
    // The service clears the identity on close; the trace line shows the old one.
    const uintptr_t file_id = file_storage(file) ? file->file_id : 0;
    bool result = file_request(file, StorageCommandFileClose).bool_value;
    toka_log_print_format(TokaLogLevelTrace, TAG, "File %p - %p closed", (void*)trace_offset(file),
                          (void*)(file_id ? trace_offset((void*)file_id) : 0));
    return result;
}

// Moves data in requests of at most 65535 bytes until done, short or failed.
template <typename Buffer, StorageCommand command>
static size_t storage_file_transfer(File* file, Buffer buff, size_t total) {
    Storage* storage = file_storage(file);
    size_t done = 0;
    while (done < total) {
        size_t chunk = total - done;
        // The request carries its length as uint16_t, hence the limit: 150000 bytes travel as
        // 65535, 65535 and 18930. A total of 0 sends no request at all and leaves error_id as it
        // was.
        if (chunk > 65535) chunk = 65535;
        SAData data = {};
        // The choice must be made at compile time: for a write, Buffer is `const void*`, and the
        // cast in the read branch would not compile.
        if constexpr (command == StorageCommandFileRead) {
            data.fread = {file, static_cast<uint8_t*>(buff) + done, (uint16_t)chunk};
        } else {
            data.fwrite = {file, static_cast<const uint8_t*>(buff) + done, (uint16_t)chunk};
        }
        SAReturn ret = {};
        storage_send(storage, command, &data, &ret);
        // Bytes of a short or failed chunk are added before the loop ends, so the result counts
        // everything the service reported as moved.
        done += ret.uint16_value;
        if (file->error_id != FSE_OK || ret.uint16_value < chunk) break;
    }
    return done;
}

// A count below `bytes_to_read` can mean the end of the file or a failure; storage_file_get_error
// tells them apart.
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    file_storage(file);
    return storage_file_transfer<void*, StorageCommandFileRead>(file, buff, bytes_to_read);
}

size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    file_storage(file);
    return storage_file_transfer<const void*, StorageCommandFileWrite>(file, buff, bytes_to_write);
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    storage_send(storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_request(file, StorageCommandFileTell).uint64_value;
}

bool storage_file_truncate(File* file) {
    return file_request(file, StorageCommandFileTruncate).bool_value;
}

uint64_t storage_file_size(File* file) {
    return file_request(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_sync(File* file) { return file_request(file, StorageCommandFileSync).bool_value; }

bool storage_file_eof(File* file) { return file_request(file, StorageCommandFileEof).bool_value; }

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info = {};
    // `info` is examined only after a successful stat. A directory gives false, and so does any
    // stat error, so false does not prove that the name is free.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_open(File* file, const char* path) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.dopen.file = file;
    data.dopen.path = path;
    data.dopen.thread_id = toka_thread_get_current_id();
    file->type = FileTypeOpenDir;
    // Directories have no non-blocking variant: while another handle holds the path, the caller
    // waits.
    bool result = storage_open_blocking(storage, file, StorageCommandDirOpen, &data);
    toka_log_print_format(TokaLogLevelTrace, TAG, "Dir %p - %p open (%s)",
                          (void*)trace_offset(file),
                          (void*)(file->file_id ? trace_offset((void*)file->file_id) : 0), path);
    return result;
}

bool storage_dir_close(File* file) {
    // The service clears the identity on close; the trace line shows the old one.
    const uintptr_t file_id = file_storage(file) ? file->file_id : 0;
    bool result = file_request(file, StorageCommandDirClose).bool_value;
    toka_log_print_format(TokaLogLevelTrace, TAG, "Dir %p - %p closed", (void*)trace_offset(file),
                          (void*)(file_id ? trace_offset((void*)file_id) : 0));
    return result;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    storage_send(storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_rewind(File* file) {
    return file_request(file, StorageCommandDirRewind).bool_value;
}

// `fileinfo` may be null when only the result code matters, as in storage_get_next_filename.
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    toka_check(storage != NULL);
    SAData data = {};
    data.cstat = {path, fileinfo, toka_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space) {
    toka_check(storage != NULL);
    // The request needs a place for the read-only state, but this call has no parameter for it, so
    // the value ends here.
    bool read_only = false;
    SAData data = {};
    data.cfsinfo = {fs_path, total_space, free_space, &read_only, toka_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error result = storage_common_mkdir(storage, path);
    // FSE_EXIST counts as success, which lets storage_simply_mkpath pass over the parents that are
    // already there.
    return result == FSE_OK || result == FSE_EXIST;
}

bool storage_simply_mkpath(Storage* storage, const char* path) {
    toka_check(storage != NULL);
    toka_check(path != NULL);
    // The full path is tried first, so a single request is enough when the parent already exists.
    if (storage_simply_mkdir(storage, path)) return true;

    TokaString* prefix = toka_string_alloc();
    bool ok = true;
    size_t length = strlen(path);
    // Starting at 1 keeps a leading slash from producing an empty prefix. For "/ext/a/b" the
    // prefixes are "/ext", "/ext/a" and "/ext/a/b", parents before children; the first one that
    // can be neither created nor found ends the loop.
    for (size_t i = 1; i <= length && ok; i++) {
        if (i == length || path[i] == '/') {
            toka_string_set_strn(prefix, path, i);
            ok = storage_simply_mkdir(storage, toka_string_get_cstr(prefix));
        }
    }
    toka_string_free(prefix);
    return ok;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, TokaString* nextfilename,
                               uint8_t max_len) {
    TokaString* candidate = toka_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    // The plain name is tried first, then numbers from 1 up. If "shot.png" and "shot1.png" exist,
    // the loop stops at n = 2. Any stat error ends the search, not only FSE_NOT_EXIST.
    while (storage_common_stat(storage, toka_string_get_cstr(candidate), NULL) == FSE_OK) {
        n++;
        toka_string_printf(candidate, "%s/%s%d%s", dirname, filename, n, fileextension);
    }
    if (n > 0 && max_len > strlen(filename)) {
        // The result holds neither directory nor extension ("shot2" in that case), so the caller
        // has to add both again.
        toka_string_printf(nextfilename, "%s%d", filename, n);
    } else {
        toka_string_printf(nextfilename, "%s", filename);
    }
    toka_string_free(candidate);
}

void storage_common_shutdown(Storage* storage) {
    toka_check(storage != NULL);
    // Shutdown runs once: after it the service takes no requests, so a later
    // call returns at once instead of waiting forever.
    if (!(toka_event_flag_get(storage->shutdown_gate) & STORAGE_SHUTDOWN_GATE_OPEN)) return;
    SAReturn ret = {};
    // Shutdown has no arguments, so the data pointer is null and the storage thread must not read
    // it for this command. The result is not passed on.
    storage_send(storage, StorageCommandCommonShutdown, NULL, &ret);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_partitions(Storage* storage) {
    return path_request(storage, StorageCommandSDMakePartitions, "/");
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    toka_check(storage != NULL);
    SAData data = {};
    // Built by hand instead of through path_request, because the request must also carry the
    // `info` pointer.
    data.sdinfo = {path, info, toka_thread_get_current_id()};
    SAReturn ret = {};
    storage_send(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDStatus, path);
}
