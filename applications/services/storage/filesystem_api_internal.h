// The interface every filesystem backend of the storage service implements.
// `ctx` is the mount point's StorageData. File and directory entries report
// their outcome in the handle's error_id and internal_error_id.
#pragma once

#include "filesystem_api_defines.h"
#include "storage_sd_api.h"

typedef struct File File;
typedef void* FSContext;

// Identity of a file or directory on a mount point, as the backend resolves
// a path to it: two paths name the same object exactly when their entries
// are equal. Kind 0 (StorageEntryNone) names nothing.
typedef enum {
    StorageEntryNone = 0,
    StorageEntryFile = 1,
    StorageEntryDir = 2,
} StorageEntryKind;

typedef struct {
    uint8_t kind;  // StorageEntryKind
    uint32_t where;
    uint32_t offset;
} StorageEntry;

typedef struct {
    bool (*const open)(FSContext ctx, File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode);
    bool (*const close)(FSContext ctx, File* file);
    uint32_t (*const read)(FSContext ctx, File* file, void* buff, uint32_t bytes_to_read);
    uint32_t (*const write)(FSContext ctx, File* file, const void* buff, uint32_t bytes_to_write);
    bool (*const seek)(FSContext ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*const tell)(FSContext ctx, File* file);
    bool (*const truncate)(FSContext ctx, File* file);
    uint64_t (*const size)(FSContext ctx, File* file);
    bool (*const sync)(FSContext ctx, File* file);
    bool (*const eof)(FSContext ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*const open)(FSContext ctx, File* file, const char* path);
    bool (*const close)(FSContext ctx, File* file);
    bool (*const read)(FSContext ctx, File* file, FileInfo* fileinfo, char* name,
                       uint16_t name_length);
    bool (*const rewind)(FSContext ctx, File* file);
} FS_Dir_Api;

typedef struct {
    FS_Error (*const stat)(FSContext ctx, const char* path, FileInfo* fileinfo);
    FS_Error (*const remove)(FSContext ctx, const char* path);
    FS_Error (*const mkdir)(FSContext ctx, const char* path);
    FS_Error (*const fs_info)(FSContext ctx, const char* fs_path, uint64_t* total_space,
                              uint64_t* free_space);
    bool (*const equivalent_path)(const char* path1, const char* path2);
    // The entry of the existing file or directory `path` names.
    FS_Error (*const entry)(FSContext ctx, const char* path, StorageEntry* entry);
} FS_Common_Api;

typedef struct {
    FS_Error (*const mount)(FSContext ctx);
    FS_Error (*const unmount)(FSContext ctx);
    FS_Error (*const format)(FSContext ctx);
    FS_Error (*const info)(FSContext ctx, SDInfo* sd_info);
    const char* (*const prefix)(FSContext ctx);
} FS_Storage_Api;

typedef struct {
    const FS_File_Api file;
    const FS_Dir_Api dir;
    const FS_Common_Api common;
    const FS_Storage_Api storage;
} FS_Api;
