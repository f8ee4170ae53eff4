// The DFU header check and element walk.
#include <toolbox/update_lib/dfu_file.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCard card("/ext/fw.dfu", data, size);
    File* f = storage_file_alloc(card.card);
    if (storage_file_open(f, "/ext/fw.dfu", FSAM_READ, FSOM_OPEN_EXISTING)) {
        dfu_file_validate_crc(f, nullptr, nullptr);
        uint8_t targets = dfu_file_validate_headers(f, &qrv_dfu_params);
        DfuUpdateTask task{};
        task.task_cb = [](uint16_t, const uint8_t* block, uint16_t len) {
            return len > 0 && block != nullptr;
        };
        // Walk even files the header check refuses, to reach deep layouts.
        dfu_file_process_targets(&task, f, targets != 0 ? targets : (size > 10 ? data[10] : 1));
    }
    storage_file_free(f);
    return 0;
}
