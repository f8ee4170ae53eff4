/*
 * Maps names to data pointers in a mutex-guarded hash table and lets threads wait on a per-name
 * event flag until a pointer is published. Creating and opening share one find-or-insert step, so
 * whichever comes first makes the entry, and an opener can wait for a name nobody has created yet.
 * Creation stores the pointer and raises the ready flag; an opener sleeps with the registry
 * unlocked, then locks it again to take its hold. Initialization has to run before the other
 * calls, which check the global registry pointer.
 */
#include <toka/core/check.h>
#include <toka/core/event_flag.h>
#include <toka/core/kernel.h>
#include <toka/core/memmgr.h>
#include <toka/core/mutex.h>
#include <toka/core/record.h>
#include <toka/core/thread.h>

#include <cstring>

namespace {

// Stays set once raised, since openers wait with TokaFlagNoClear; one create serves both current
// and later openers.
constexpr uint32_t kFlagReady = 1U;
constexpr uint32_t kFlagReleased = 2U;
// Largest value of the 16-bit counters, tested before an increment so that they can't wrap to 0.
constexpr uint16_t kCounterMax = 0xFFFF;

struct TokaRecordData {
    TokaThreadId owner;
    TokaEventFlag* flags;
    void* data;
    uint16_t holders_count;
    uint16_t pending_count;
    uint16_t waiting_count;
};

// One dictionary node: the registry's own copy of the name and its data.
struct RecordNode {
    RecordNode* next;
    char* name;
    // Full hash, kept so that growing needs no second pass over the name and lookups skip strcmp
    // when hashes differ.
    uint32_t hash;
    TokaRecordData record;
};

// Name dictionary: chained buckets, doubled when it holds as many names as
// buckets.
struct RecordDict {
    RecordNode** buckets;
    size_t bucket_count;
    size_t count;
};

struct TokaRecord {
    TokaMutex* mutex;
    RecordDict records;
};

TokaRecord* toka_record;

// 32-bit FNV-1a, with the product wrapping modulo 2^32. The cast to uint8_t keeps bytes above 0x7F
// from being sign-extended where char is signed.
uint32_t hash_name(const char* name) {
    uint32_t hash = 2166136261U;
    for (const char* p = name; *p != '\0'; p++) {
        hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619U;
    }
    return hash;
}

RecordNode* dict_find(RecordDict& dict, const char* name) {
    uint32_t hash = hash_name(name);
    for (RecordNode* node = dict.buckets[hash % dict.bucket_count]; node != nullptr;
         node = node->next) {
        if (node->hash == hash && strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

// Relinks the existing nodes instead of copying them, so record pointers held outside the lock
// remain valid. A node with hash 20 moves from bucket 4 of 16 to bucket 20 of 32.
void dict_grow(RecordDict& dict) {
    size_t bucket_count = dict.bucket_count * 2;
    auto** buckets = static_cast<RecordNode**>(fw_calloc(bucket_count, sizeof(RecordNode*)));
    for (size_t i = 0; i < dict.bucket_count; i++) {
        RecordNode* node = dict.buckets[i];
        while (node != nullptr) {
            // Saved first because relinking overwrites node->next.
            RecordNode* next = node->next;
            RecordNode** head = &buckets[node->hash % bucket_count];
            node->next = *head;
            *head = node;
            node = next;
        }
    }
    fw_free(dict.buckets);
    dict.buckets = buckets;
    dict.bucket_count = bucket_count;
}

// The mutex is of the normal type, so a thread already holding it must not call this again.
void lock() { toka_check(toka_mutex_acquire(toka_record->mutex, TokaWaitForever) == TokaStatusOk); }

void unlock() { toka_check(toka_mutex_release(toka_record->mutex) == TokaStatusOk); }

// Registry locked.
TokaRecordData* get_or_create(const char* name) {
    RecordDict& dict = toka_record->records;
    RecordNode* node = dict_find(dict, name);
    if (node == nullptr) {
        // Growing comes before the bucket is picked below, since the index depends on
        // bucket_count: with 16 names in 16 buckets, the next new name goes into a table of 32.
        if (dict.count >= dict.bucket_count) {
            dict_grow(dict);
        }
        node = static_cast<RecordNode*>(fw_malloc(sizeof(RecordNode)));
        node->name = fw_strdup(name);
        node->hash = hash_name(name);
        node->record.flags = toka_event_flag_alloc();
        RecordNode** head = &dict.buckets[node->hash % dict.bucket_count];
        node->next = *head;
        *head = node;
        dict.count++;
    }
    return &node->record;
}

}  // namespace

void toka_record_init(void) {
    toka_record = static_cast<TokaRecord*>(fw_malloc(sizeof(TokaRecord)));
    toka_record->mutex = toka_mutex_alloc(TokaMutexTypeNormal);
    toka_record->records.bucket_count = 16;
    toka_record->records.buckets = static_cast<RecordNode**>(
        fw_calloc(toka_record->records.bucket_count, sizeof(RecordNode*)));
}

void toka_record_create(const char* name, void* data) {
    toka_check(toka_record != nullptr);
    toka_check(name != nullptr);
    toka_check(data != nullptr);
    lock();
    TokaRecordData* record = get_or_create(name);
    toka_check(record->owner == nullptr);
    // Data is never reset, so a second create of the same name can't get past these checks.
    toka_check(record->data == nullptr);
    toka_check(record->pending_count == 0);
    record->owner = toka_thread_get_current_id();
    record->data = data;
    // Raised after the data is stored and still under the lock, so an opener woken by it finds the
    // pointer once it gets the lock.
    toka_event_flag_set(record->flags, kFlagReady);
    unlock();
}

void* toka_record_open_ex(const char* name, uint32_t timeout) {
    toka_check(toka_record != nullptr);
    toka_check(name != nullptr);
    const uint32_t start = toka_get_tick();

    lock();
    // This pointer is used after unlocking. Nodes are neither freed nor moved, so it stays valid
    // while other names are added.
    TokaRecordData* record = get_or_create(name);
    toka_check(record->waiting_count < kCounterMax);
    record->waiting_count++;
    unlock();

    void* result = nullptr;
    for (;;) {
        uint32_t remaining = TokaWaitForever;
        if (timeout != TokaWaitForever) {
            // Unsigned subtraction survives a wrap of the 32-bit tick: start 0xFFFFFFF0 and now
            // 0x10 give 32. Each pass waits only for what is left, so timeout 100 after 30 ticks
            // waits 70.
            uint32_t elapsed = toka_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        uint32_t flags =
            toka_event_flag_wait(record->flags, kFlagReady, TokaFlagNoClear, remaining);
        bool ready = false;
        if ((flags & TokaFlagError) == 0) {
            ready = (flags & kFlagReady) != 0;
        } else if (remaining == TokaWaitForever) {
            toka_crash();
        } else if (remaining == 0) {
            toka_check(flags == TokaFlagErrorResource);
        } else {
            toka_check(flags == TokaFlagErrorTimeout);
        }
        if (!ready) {
            break;
        }
        lock();
        // The hold is counted in the same locked section that reads the pointer.
        if (record->data != nullptr) {
            toka_check(record->holders_count < kCounterMax);
            record->holders_count++;
            result = record->data;
        }
        unlock();
        if (result != nullptr) {
            break;
        }
    }

    // Reached after success and after a timeout alike, to balance the increment made before
    // waiting.
    lock();
    if (record->waiting_count == 0) {
        toka_crash("Waiting count mismatch");
    }
    record->waiting_count--;
    unlock();
    return result;
}

void* toka_record_open(const char* name) { return toka_record_open_ex(name, TokaWaitForever); }

void toka_record_close(const char* name) {
    toka_check(toka_record != nullptr);
    toka_check(name != nullptr);
    lock();
    // Looks up without inserting, so closing an unknown name fails instead of adding an entry.
    RecordNode* node = dict_find(toka_record->records, name);
    toka_check(node != nullptr);
    TokaRecordData& record = node->record;
    if (record.pending_count > 0) {
        record.pending_count--;
        if (record.pending_count == 0) {
            toka_event_flag_set(record.flags, kFlagReleased);
        }
    } else if (record.holders_count > 0) {
        record.holders_count--;
    } else {
        toka_crash("Closed more times than opened");
    }
    unlock();
}

bool toka_record_get_info(const char* name, TokaRecordInfo* info) {
    toka_check(toka_record != nullptr);
    toka_check(name != nullptr && info != nullptr);
    lock();
    RecordNode* node = dict_find(toka_record->records, name);
    // For an unknown name `info` is left untouched. An entry made only by an opener reports
    // created as false.
    if (node != nullptr) {
        info->created = node->record.data != nullptr;
        info->holders_count = node->record.holders_count;
        info->pending_count = node->record.pending_count;
        info->waiting_count = node->record.waiting_count;
    }
    unlock();
    return node != nullptr;
}
