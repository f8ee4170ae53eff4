// Record registry: named service handles. A service creates its record once;
// any thread opens it by name, blocking until it exists. Records are never
// removed. Not for interrupts.
#pragma once

#include <toka/core/base.h>

void toka_record_init(void);
// Publishes `data` under `name`; both non-null; a name is created at most once.
void toka_record_create(const char* name, void* data);
// Waits up to `timeout` ticks (TokaWaitForever: no limit, 0: no wait);
// null when the record was not created in time.
void* toka_record_open_ex(const char* name, uint32_t timeout);
// Waits without limit; never returns null.
void* toka_record_open(const char* name);
// Gives back one hold.
void toka_record_close(const char* name);

// Bookkeeping of one name, for diagnostics; false when the name is unknown.
typedef struct {
    bool created;
    uint16_t holders_count;
    uint16_t pending_count;
    uint16_t waiting_count;
} TokaRecordInfo;
bool toka_record_get_info(const char* name, TokaRecordInfo* info);
