// The storage client API. Every call is one request to the storage service
// thread and blocks the caller until the service has carried it out.
#pragma once

#include <toka/core/pubsub.h>
#include <toka/core/string.h>

#include <cstddef>
#include <cstdint>

#include "filesystem_api_defines.h"
#include "storage_sd_api.h"

#define RECORD_STORAGE "storage"

// The service matches exactly four characters of "/ext" and "/bkp" and skips four to get past
// them, so a mount point of another length needs changes in storage_processing.cpp.
#define STORAGE_EXT_PATH_PREFIX "/ext"
#define STORAGE_BKP_PATH_PREFIX "/bkp"
// These two are aliases, not mount points: the service rewrites them to folders under "/ext" named
// after the application id of the calling thread.
#define STORAGE_APP_DATA_PATH_PREFIX "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

// Both bodies are in storage_i.h, so client code holds these types only by pointer.
typedef struct Storage Storage;
typedef struct File File;

typedef enum {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

// Carries only the kind of event; a listener isn't told which file, path or volume it concerns.
typedef struct {
    uint8_t type;  // StorageEventType
} StorageEvent;

// Bit of the flag a blocking open waits on for a close anywhere in the system.
#define StorageEventFlagFileClose (1U << 0)

File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
int32_t storage_file_get_internal_error(File* file);
const char* storage_error_get_desc(FS_Error error_id);
TokaPubSub* storage_get_pubsub(Storage* storage);

// An open that can create, truncate or append counts as a write even with read access: it
// conflicts with other opens of the same file and is denied on a read-only volume.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

// A directory shares with nobody: a second open of the same one fails with FSE_ALREADY_OPEN until
// the first handle is closed.
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// Fails with FSE_ALREADY_OPEN while a handle has the object open, even just for reading.
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space);
bool storage_simply_mkdir(Storage* storage, const char* path);
bool storage_simply_mkpath(Storage* storage, const char* path);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, TokaString* nextfilename,
                               uint8_t max_len);
void storage_common_shutdown(Storage* storage);

FS_Error storage_sd_format(Storage* storage, const char* path);
// Denied when either of the two volumes is read-only.
FS_Error storage_sd_make_partitions(Storage* storage);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
