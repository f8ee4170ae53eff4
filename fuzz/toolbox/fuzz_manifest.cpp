// The update manifest parser and the configuration check.
#include <toolbox/update_lib/update_config.h>

#include "fuzz_common.h"

// Parses the bytes as a manifest in memory, then loads the same bytes as a configuration file from
// the card. Results are ignored, so path prefixing also follows a failed parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0) {
        UpdateManifest* m = updater_manifest_alloc();
        updater_manifest_init_from_memory(m, data, size);
        updater_manifest_prefix_paths(m, "/ext/update/pkg");
        updater_manifest_free(m);
    }
    FuzzCard card("/ext/update/pkg/update.json", data, size);
    UpdateConfig* c = update_config_alloc();
    update_config_load(c, "/ext/update/pkg/update.json");
    update_config_free(c);
    return 0;
}
