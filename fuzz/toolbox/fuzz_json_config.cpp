// The session file reader (JsonConfig): any bytes as the file, the four
// switches read with defaults, one changed and written back; what was
// written back must read back as it was left.
#include <toolbox/json_config.h>

#include "fuzz_common.h"

namespace {

constexpr const char* kPath = "/ext/.update_session.json";
constexpr const char* kKeys[] = {"do_update_u5_firmware", "do_update_917_firmware",
                                 "do_update_917_radio_stack", "do_update_resources"};
constexpr size_t kReadCap = 10240;  // larger files are read as unparsable

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCard card(kPath, data, size);
    bool values[4] = {};
    JsonConfig* config = json_config_alloc();
    const JsonConfigStatus opened = json_config_open(config, kPath);
    for (size_t i = 0; i < 4; i++) {
        const bool fallback = i % 2 == 0;
        json_config_read_bool(config, kKeys[i], &values[i], &fallback);
    }
    if (opened != JsonConfigStatusError) {
        values[0] = !values[0];
        json_config_write_bool(config, kKeys[0], values[0]);
    }
    const JsonConfigStatus freed = json_config_free(config);

    std::vector<uint8_t> written;
    if (opened == JsonConfigStatusError || freed != JsonConfigStatusOk ||
        !host_storage_get(card.card, kPath, &written) || written.size() > kReadCap) {
        return 0;
    }
    JsonConfig* again = json_config_alloc();
    if (json_config_open(again, kPath) != JsonConfigStatusOk) __builtin_trap();
    for (size_t i = 0; i < 4; i++) {
        bool value = false;
        if (json_config_read_bool(again, kKeys[i], &value, nullptr) != JsonConfigStatusOk ||
            value != values[i]) {
            __builtin_trap();
        }
    }
    json_config_free(again);
    return 0;
}
