// The toolbox's CRC-32. crc32_calc_file reads the file in pieces and runs the
// CRC over each; its reads cost their own time, and the CRC's is charged
// when it returns (512-byte calls over the whole file). On the host the CRC
// itself is the sliced one, which gives the firmware loop's value.
#include <sim/cpu.h>
#include <storage/storage.h>
#include <toolbox/crc32_calc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "charge.h"
#include "crc32_sliced.h"

namespace {

// Where a file's CRC runs: its context and exception (a handler that
// interrupts it and runs a CRC of its own is charged for that one).
using Runner = std::pair<SimContext*, uint32_t>;

// Emptied when a run ends: a crash inside a file's CRC never returns to
// take its entry out.
std::vector<Runner>& file_crc_runners() {
    static std::vector<Runner>* runners = [] {
        auto* list = new std::vector<Runner>;
        sim_on_run_end([](void* ctx) { static_cast<std::vector<Runner>*>(ctx)->clear(); }, list);
        return list;
    }();
    return *runners;
}

Runner current_runner() { return {sim_context_current(), sim_current_exception()}; }

bool inside_file_crc() {
    const auto& runners = file_crc_runners();
    return !runners.empty() &&
           std::find(runners.begin(), runners.end(), current_runner()) != runners.end();
}

}  // namespace

extern "C" uint32_t t36_cost_crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint32_t r = sim::costs::crc32_sliced(crc, buffer, size);
    // The pieces of a file's CRC are part of the file's charge.
    if (!inside_file_crc()) sim::costs::charge(SimRoutine::Crc32, sim::costs::bytes(size));
    return r;
}

extern "C" uint32_t t36_cost_crc32_calc_file(File* file, Crc32ProgressCallback progress_cb,
                                             void* context) {
    auto& runners = file_crc_runners();
    const Runner me = current_runner();
    runners.push_back(me);
    const uint32_t r = crc32_calc_file(file, progress_cb, context);
    runners.erase(std::find(runners.begin(), runners.end(), me));
    const uint64_t size = storage_file_size(file);
    SimCostUnits u = sim::costs::bytes(size);
    u.calls = (size + 511) / 512;
    sim::costs::charge(SimRoutine::Crc32, u);
    return r;
}
