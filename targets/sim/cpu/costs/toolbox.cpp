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

void leave(const Runner& runner) {
    auto& runners = file_crc_runners();
    const auto at = std::find(runners.begin(), runners.end(), runner);
    if (at != runners.end()) runners.erase(at);
}

struct FileCrc {
    Crc32ProgressCallback progress_cb;
    void* context;
    Runner runner;
};

// What the caller's progress callback does is not part of the file's CRC:
// a CRC it runs is charged as its own.
void report_outside(uint8_t progress, void* ctx) {
    auto* f = static_cast<FileCrc*>(ctx);
    leave(f->runner);
    f->progress_cb(progress, f->context);
    file_crc_runners().push_back(f->runner);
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
    FileCrc f{progress_cb, context, current_runner()};
    file_crc_runners().push_back(f.runner);
    const uint32_t r = crc32_calc_file(file, progress_cb != nullptr ? report_outside : nullptr, &f);
    leave(f.runner);
    const uint64_t size = storage_file_size(file);
    SimCostUnits u = sim::costs::bytes(size);
    u.calls = (size + 511) / 512;
    sim::costs::charge(SimRoutine::Crc32, u);
    return r;
}
