// The tar walker and extraction (every open mode picked by detection).
#include <toolbox/tar/tar_archive.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzCard card("/ext/a.tar", data, size);
    TarArchive* a = tar_archive_alloc(card.card);
    if (tar_archive_open(a, "/ext/a.tar", TarOpenModeReadAuto)) {
        tar_archive_unpack_to(a, "/ext/out", nullptr);
        tar_archive_list(a, nullptr, nullptr);
    }
    tar_archive_free(a);
    return 0;
}
