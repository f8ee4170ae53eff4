// The descriptor registry kept beside the storage service: maps small
// descriptors to File handles. Created once at service start.
#pragma once

#include "storage.h"

void storage_posix_init(Storage* storage);
