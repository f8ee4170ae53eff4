// Storage client API as the toolbox uses it: the types and calls of the
// card's file and directory interface.
//
// This header and host_storage.cpp are the host stand-in used by the
// toolbox's tests, fuzz targets and the desk tools (an in-memory card). The
// firmware's own storage service provides the same calls; when its target
// `storage` exists the firmware libraries build against it instead.
#pragma once

#include <toka/core/base.h>
#include <toka/core/string.h>

// The types are the storage service's own.
#include <storage/filesystem_api_defines.h>

typedef struct Storage Storage;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

typedef struct {
    uint32_t file_id;
    FileType type;
    uint8_t error_id;  // FS_Error
    int32_t internal_error_id;
    Storage* storage;
} File;

File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_error_get_desc(FS_Error error);

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
bool storage_file_exists(Storage* storage, const char* path);

bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
bool storage_simply_mkpath(Storage* storage, const char* path);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, TokaString* nextfilename,
                               uint8_t max_len);
