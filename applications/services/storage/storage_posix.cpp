/*
 * Creates the one descriptor registry, with an empty entry list and a pointer to the storage
 * service; a second call to the init function fails its check.
 */
#include "storage_posix.h"

#include <toka/core/check.h>

#include <cstdlib>

namespace {

struct StoragePosixEntry {
    uint16_t descriptor;
    File* file;
    StoragePosixEntry* next;  // ordered by descriptor
};

struct StoragePosix {
    Storage* storage;
    StoragePosixEntry* entries;
};

StoragePosix* storage_posix = NULL;

}  // namespace

void storage_posix_init(Storage* storage) {
    toka_check(storage_posix == NULL);
    storage_posix = static_cast<StoragePosix*>(malloc(sizeof(StoragePosix)));
    storage_posix->storage = storage;
    storage_posix->entries = NULL;
}
