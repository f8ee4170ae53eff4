// The resource manifest reader, forwards then backwards.
#include <toolbox/update_lib/resource_manifest.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCard card("/ext/Manifest", data, size);
    ResourceManifestReader* r = resource_manifest_reader_alloc(card.card);
    if (resource_manifest_reader_open(r, "/ext/Manifest")) {
        size_t forward = 0, backward = 0;
        while (resource_manifest_reader_next(r) != nullptr) forward++;
        // Walking back never returns more entries than there are lines.
        while (resource_manifest_reader_previous(r) != nullptr) {
            if (++backward > size + 1) __builtin_trap();
        }
        (void)forward;
    }
    resource_manifest_reader_free(r);
    return 0;
}
