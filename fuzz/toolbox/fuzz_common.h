// A fresh in-memory card per input, with the file under test on it.
#pragma once

#include <toka/core/record.h>
#include <toolbox_host/host_core.h>
#include <toolbox_host/host_storage.h>

#include <cstddef>
#include <cstdint>

struct FuzzCard {
    Storage* card;
    FuzzCard(const char* path, const uint8_t* data, size_t size) {
        host_core_set_log_level(TokaLogLevelNone);
        host_core_reset_records();
        card = host_storage_alloc();
        toka_record_create("storage", card);
        host_storage_put(card, path, std::vector<uint8_t>(data, data + size));
    }
    ~FuzzCard() {
        host_core_reset_records();
        host_storage_free(card);
    }
};
