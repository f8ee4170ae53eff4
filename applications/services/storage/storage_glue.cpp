// Mount-point state and the service's records of open handles.
#include <toka/core/check.h>
#include <toka_hal/toka_hal_rtc.h>

#include <cstring>

#include "storage_i.h"

// Leaves the volume not ready, so requests by path get FSE_NOT_READY until the status becomes
// StorageStatusOK.
void storage_data_init(StorageData* storage) {
    storage->data = NULL;
    storage->status = StorageStatusNotReady;
    storage->files.head = NULL;
    storage_data_timestamp(storage);
}

StorageStatus storage_data_status(StorageData* storage) { return (StorageStatus)storage->status; }

const char* storage_data_status_text(StorageData* storage) {
    switch (storage->status) {
        case StorageStatusOK:
            return "ok";
        case StorageStatusNotReady:
            return "not ready";
        case StorageStatusNotMounted:
            return "not mounted";
        case StorageStatusNoFS:
            return "no filesystem";
        case StorageStatusNotAccessible:
            return "not accessible";
        case StorageStatusErrorInternal:
            return "internal";
    }
    // Reached for a status value outside the enum, which the uint8_t field can hold.
    return "unknown";
}

// Takes the clock's value rather than counting, so two changes within one clock tick leave the
// same stamp.
void storage_data_timestamp(StorageData* storage) {
    storage->timestamp = (uint32_t)toka_hal_rtc_get_timestamp();
}

uint32_t storage_data_get_timestamp(StorageData* storage) { return storage->timestamp; }

void storage_set_read_only(StorageData* storage, bool read_only) { storage->read_only = read_only; }

bool storage_is_read_only(StorageData* storage) { return storage->read_only; }

// Must run before the backend's open, because storage_set_storage_file_data and
// storage_set_storage_file_entry check that the handle already has a record.
void storage_push_storage_file(File* file, const char* path, FS_AccessMode access_mode,
                               StorageData* storage) {
    StorageFile* record = static_cast<StorageFile*>(malloc(sizeof(StorageFile)));
    record->file = file;
    record->path = toka_string_alloc_set_str(path);
    record->access_mode = access_mode;
    // An empty entry keeps the record out of the conflict checks until the backend reports what
    // the open reached.
    record->entry = {};
    record->next = storage->files.head;
    storage->files.head = record;
    // The record's address becomes the handle's identity. A handle names one record at a time, so
    // it must not be pushed again while it still holds one.
    file->file_id = (uintptr_t)record;
}

static StorageFile* storage_find_record(const File* file, StorageData* storage,
                                        StorageFile*** link_out) {
    // A handle owns the record whose address is its identity and that points
    // back at it: a closed handle's identity is 0, and a record that the heap
    // placed where a closed one was belongs to its own handle only.
    if (file->file_id == 0) return NULL;
    // Walks the links rather than the records, so storage_pop_storage_file can unlink the head and
    // a middle record in the same way.
    StorageFile** link = &storage->files.head;
    while (*link) {
        // The identity is only compared as a number and never dereferenced, so a stale value can't
        // lead to freed memory.
        if ((uintptr_t)*link == file->file_id && (*link)->file == file) {
            if (link_out) *link_out = link;
            return *link;
        }
        link = &(*link)->next;
    }
    return NULL;
}

// Frees the record and its path but leaves file_id as it was; storage_do_close sets that to 0
// afterwards.
bool storage_pop_storage_file(File* file, StorageData* storage) {
    StorageFile** link = NULL;
    StorageFile* record = storage_find_record(file, storage, &link);
    if (!record) return false;
    *link = record->next;
    toka_string_free(record->path);
    free(record);
    return true;
}

bool storage_has_file(const File* file, StorageData* storage) {
    return storage_find_record(file, storage, NULL) != NULL;
}

// A read-only access mode is not enough to make an open harmless to the volume: FSAM_READ with
// FSOM_OPEN_ALWAYS yields true, since the open may create the file.
bool storage_open_changes_volume(uint8_t access_mode, uint8_t open_mode) {
    constexpr uint8_t kCreatingModes =
        FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS;
    return (access_mode & FSAM_WRITE) || (open_mode & kCreatingModes);
}

// Only two readers share an object.
static bool storage_modes_conflict(FS_AccessMode request, FS_AccessMode record) {
    // Compares whole values, not bits: read with read gives false, while read-write against read
    // gives true. A directory's mode 0 is never FSAM_READ, so it conflicts with everything.
    return !(request == FSAM_READ && record == FSAM_READ);
}

// A cheap test over the list alone. It ignores which object each record holds, so true only means
// that the entries must be compared.
bool storage_may_conflict(FS_AccessMode access_mode, StorageData* storage) {
    for (StorageFile* record = storage->files.head; record; record = record->next) {
        if (record->entry.kind != StorageEntryNone &&
            storage_modes_conflict(access_mode, record->access_mode)) {
            return true;
        }
    }
    return false;
}

bool storage_entry_already_open(const StorageEntry* entry, FS_AccessMode access_mode,
                                StorageData* storage) {
    // Without this, an empty entry would equal the empty entries of records whose open has not
    // succeeded.
    if (entry->kind == StorageEntryNone) return false;
    for (StorageFile* record = storage->files.head; record; record = record->next) {
        // All three fields must match for two entries to be the same object; the paths are not
        // compared.
        if (record->entry.kind == entry->kind && record->entry.where == entry->where &&
            record->entry.offset == entry->offset &&
            storage_modes_conflict(access_mode, record->access_mode)) {
            return true;
        }
    }
    return false;
}

// The handle must have a record in this volume's list, or the check below fails. The same holds
// for the getter and for storage_set_storage_file_entry.
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* record = storage_find_record(file, storage, NULL);
    toka_check(record != NULL);
    record->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* record = storage_find_record(file, storage, NULL);
    toka_check(record != NULL);
    return record->file_data;
}

void storage_set_storage_file_entry(const File* file, const StorageEntry* entry,
                                    StorageData* storage) {
    StorageFile* record = storage_find_record(file, storage, NULL);
    toka_check(record != NULL);
    record->entry = *entry;
}
