// The toolbox's CRC-32. crc32_calc_file reads the file in pieces and runs the
// CRC over each; its reads cost their own time, and the CRC's is charged
// when it returns (512-byte calls over the whole file).
#include <storage/storage.h>
#include <toolbox/crc32_calc.h>

#include "charge.h"

extern "C" uint32_t t36_cost_crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint32_t r = crc32_calc_buffer(crc, buffer, size);
    sim::costs::charge(SimRoutine::Crc32, sim::costs::bytes(size));
    return r;
}

extern "C" uint32_t t36_cost_crc32_calc_file(File* file, Crc32ProgressCallback progress_cb,
                                             void* context) {
    const uint32_t r = crc32_calc_file(file, progress_cb, context);
    const uint64_t size = storage_file_size(file);
    SimCostUnits u = sim::costs::bytes(size);
    u.calls = (size + 511) / 512;
    sim::costs::charge(SimRoutine::Crc32, u);
    return r;
}
