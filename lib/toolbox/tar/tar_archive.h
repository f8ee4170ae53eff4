// Tar archive reader: opens a plain, heatshrink or gzip archive on the card
// (or detects which it is) and unpacks it into a directory.
#pragma once

#include <storage/storage.h>
#include <toka/core/string.h>

#include <cstdint>

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a',
} TarOpenMode;

// The 7-byte header in front of a heatshrink-compressed archive.
typedef struct __attribute__((packed)) {
    uint32_t magic;  // "HSDS"
    uint8_t version;
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkStreamHeader;
static_assert(sizeof(HeatshrinkStreamHeader) == 7, "heatshrink stream header is 7 bytes");

#define HEATSHRINK_MAGIC 0x53445348u

typedef struct TarArchive TarArchive;

// Filter: false skips the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// May rewrite a file entry's name before it is joined to the destination.
typedef void (*TarArchiveNameConverter)(TokaString* name);
// One entry of tar_archive_list.
typedef bool (*TarArchiveListCallback)(const char* name, char type, uint64_t size, void* context);

TarArchive* tar_archive_alloc(Storage* storage);
// Closes the archive first if it is open.
void tar_archive_free(TarArchive* archive);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
bool tar_archive_unpack_to(TarArchive* archive, const char* destination,
                           TarArchiveNameConverter converter);
// Archive file position and size (compressed bytes for compressed archives);
// false for an archive opened for writing.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);

// Walks every entry (reading all data, so truncation is found) and reports
// it to `callback` (which may stop the walk by returning false). True when
// the end-of-archive record was reached without error.
bool tar_archive_list(TarArchive* archive, TarArchiveListCallback callback, void* context);
// The mode an 'a' open detected (or the mode given); 0 before an open.
TarOpenMode tar_archive_get_mode(TarArchive* archive);

// True when a "/"-separated name has a ".." component.
bool tar_archive_name_has_parent_ref(const char* name);
