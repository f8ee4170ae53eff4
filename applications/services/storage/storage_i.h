// Internals shared by the storage client API and the storage service.
#pragma once

#include <toka/core/api_lock.h>
#include <toka/core/event_flag.h>
#include <toka/core/message_queue.h>
#include <toka/core/pubsub.h>
#include <toka/core/string.h>
#include <toka/core/thread.h>

#include <cstdio>
#include <cstdlib>

#include "filesystem_api_internal.h"
#include "storage.h"

// The service compares this with the kind of request, so a read on a directory handle is refused
// before it gets to the backend.
typedef enum {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

struct File {
    uintptr_t file_id;  // identity of the service's record for this handle; 0 when fresh
    // Selects the file or directory close in storage_do_close, so it must still hold the open kind
    // when a close request arrives.
    uint8_t type;       // FileType
    uint8_t error_id;   // FS_Error of the last operation
    int32_t internal_error_id;
    Storage* storage;
};

// The values index Storage.storage. ST_MAX is both the array size and the answer for a path under
// no known mount point.
typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

// Path requests pass only with StorageStatusOK; storage_get_data turns every other value into
// FSE_NOT_READY. Requests on an open handle don't look at the status.
typedef enum {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

// One record per handle that was handed to the backend to open, kept in the list of the volume it
// was opened on. The record owns its path string and is freed when the handle is closed.
typedef struct StorageFile {
    // Points back at the handle. Together with the record's address it proves ownership, so the
    // handle must stay at the same address while it is open.
    File* file;
    void* file_data;
    TokaString* path;
    // Holds the widened mode: FSAM_WRITE is added for opens that can create, truncate or append,
    // and storage_process_shutdown picks the files to sync by it.
    FS_AccessMode access_mode;  // 0 for directories
    StorageEntry entry;         // what the open reached; none while it has not succeeded
    struct StorageFile* next;
} StorageFile;

typedef struct {
    StorageFile* head;
} StorageFileList;

// State of one volume. Requests go through fs_api to whichever backend serves it, so the
// processing code is the same for both volumes.
typedef struct {
    const FS_Api* fs_api;
    void* data;
    uint8_t status;  // StorageStatus
    StorageFileList files;
    uint32_t timestamp;
    // Checked before writes, truncates, syncs, removals, directory creation and opens that can
    // change the volume.
    bool read_only;
} StorageData;

struct Storage {
    TokaMessageQueue* message_queue;
    TokaEventFlag* shutdown_gate;  // bit 0 set while requests are taken
    StorageData storage[ST_MAX];
    TokaPubSub* pubsub;
    // Work strings shared by all requests, which is possible because only the storage thread uses
    // them. The first holds the path after alias rewriting, the second the path given to the
    // backend.
    TokaString* path_aliased;
    TokaString* path_storage;
};

#define STORAGE_SHUTDOWN_GATE_OPEN (1U << 0)

// A new path command needs a case in storage_process_message and one in
// storage_process_path_command, which crashes on a command it doesn't know.
typedef enum {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    uint8_t access_mode;
    uint8_t open_mode;
    // The requesting thread, whose application id replaces "/data" and "/assets"; the service's
    // own thread would give the wrong id.
    TokaThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    // Limits one request to 65535 bytes, although the client API takes a size_t.
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    TokaThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    TokaThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    TokaThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    // Must not be NULL. The public storage_common_fs_info has no such argument, so the code
    // building the request has to provide the place.
    bool* is_read_only;
    TokaThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    // Both input and output: the service rewrites the string in place.
    TokaString* path;
    TokaThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    // When set, path1 is the parent and path2 is tested for being the same folder or lying below
    // it.
    bool check_subdir;
    TokaThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    uint32_t id;
} SADataError;

// The service reads the handle of every handle request through this type, so such argument records
// must keep their File* as the first member.
typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    TokaThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    TokaThreadId thread_id;
} SADataSDInfo;

typedef struct {
    bool readonly;
} SADataReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataError error;
    SADataFile file;
    SADataPath path;
    SADataSDInfo sdinfo;
    SADataReadOnly readonly;
} SAData;

// The command decides which member is valid. Requests on open handles first clear uint64_value, so
// a refused one reads as 0 or false through the other result members too.
typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

// Passed by pointer, along with the argument and result unions, which must stay alive until the
// service unlocks the lock.
typedef struct {
    TokaApiLock lock;
    uint8_t command;  // StorageCommand
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

// ---- Service internals (storage thread only) --------------------------------

Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);

void storage_data_init(StorageData* storage);
StorageStatus storage_data_status(StorageData* storage);
const char* storage_data_status_text(StorageData* storage);
void storage_data_timestamp(StorageData* storage);
uint32_t storage_data_get_timestamp(StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(StorageData* storage);

void storage_push_storage_file(File* file, const char* path, FS_AccessMode access_mode,
                               StorageData* storage);
bool storage_pop_storage_file(File* file, StorageData* storage);
bool storage_has_file(const File* file, StorageData* storage);
// Whether an open record of `entry` conflicts with a request of
// `access_mode` (0 for directory opens and removals): only readers share.
bool storage_entry_already_open(const StorageEntry* entry, FS_AccessMode access_mode,
                                StorageData* storage);
// Whether some open record could conflict with a request of `access_mode`
// (the request's path then needs resolving).
bool storage_may_conflict(FS_AccessMode access_mode, StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);
// The backend records what a successful open reached.
void storage_set_storage_file_entry(const File* file, const StorageEntry* entry,
                                    StorageData* storage);
// Whether an open with these modes can change the volume.
bool storage_open_changes_volume(uint8_t access_mode, uint8_t open_mode);
