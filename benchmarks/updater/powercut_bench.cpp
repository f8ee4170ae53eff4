// The power-cut sweep's cost: the full sweep over the sweep package (every
// cut before, inside and after every write) on exFAT and FAT32 with 2 jobs,
// and the reference package (2 MiB of firmware, 3000 resource files, both
// SiWx917 images) with a stride giving at least 2000 cuts. Reported: cuts,
// findings, the clean run's virtual time (what each boot after a cut
// replays), wall time per cut and in all.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_harness.h"
#include "sweep_package.h"

using namespace updater_test;

namespace {

struct SweepFigures {
    bool ok = false;
    double cuts = 0, findings = 0, virtual_s = 0, wall_s = 0, per_cut_s = 0, all_cuts = 0;
};

SweepFigures sweep(const std::string& card, const std::string& options) {
    const Shell r = sh(bin("t36-sim") + " --card " + quote(card) + " --powercut-sweep " + options);
    std::fputs(r.out.c_str(), stderr);
    SweepFigures f;
    const size_t head = r.out.find("write operations");
    if (head != std::string::npos) {
        const size_t at = r.out.find("), ", head);
        if (at != std::string::npos) f.all_cuts = std::atof(r.out.c_str() + at + 3);
    }
    const size_t at = r.out.rfind("powercut sweep: ");
    if (at == std::string::npos) return f;
    unsigned long cuts = 0, findings = 0, tolerated = 0;
    double virt = 0, wall = 0, per = 0;
    if (std::sscanf(r.out.c_str() + at,
                    "powercut sweep: %lu cuts, %lu with findings, %lu with tolerated findings; "
                    "clean run %lf s virtual; %lf s wall (%lf s per cut)",
                    &cuts, &findings, &tolerated, &virt, &wall, &per) == 6) {
        f.ok = true;
        f.cuts = static_cast<double>(cuts);
        f.findings = static_cast<double>(findings);
        f.virtual_s = virt;
        f.wall_s = wall;
        f.per_cut_s = per;
    }
    return f;
}

void report(benchmark::State& state, const SweepFigures& f) {
    if (!f.ok) {
        state.SkipWithError("the sweep did not report");
        return;
    }
    state.counters["write_cuts"] = f.all_cuts;
    state.counters["cuts_swept"] = f.cuts;
    state.counters["findings"] = f.findings;
    state.counters["virtual_s_per_cut"] = f.virtual_s;
    state.counters["wall_s_per_cut_2_jobs"] = f.per_cut_s;
    state.counters["wall_s"] = f.wall_s;
}

void BM_SweepPackageFull(benchmark::State& state) {
    TempDir dir;
    SweepCard what;
    what.fat32 = state.range(0) != 0;
    const std::string card = make_sweep_card(dir, "card.img", what);
    for (auto _ : state) report(state, sweep(card, "--jobs 2"));
}
BENCHMARK(BM_SweepPackageFull)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fat32")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ReferencePackageStride(benchmark::State& state) {
    TempDir dir;
    SweepCard what;
    what.reference = true;
    const std::string card = make_sweep_card(dir, "card.img", what);
    for (auto _ : state) {
        // The number of cuts first (one clean run and one cut), then the stride.
        const SweepFigures count = sweep(card, "--points 0 --jobs 2");
        const unsigned stride =
            count.all_cuts >= 4000 ? static_cast<unsigned>(count.all_cuts / 2000) : 1;
        report(state, sweep(card, "--stride " + std::to_string(stride) + " --jobs 2"));
        state.counters["stride"] = stride;
    }
}
BENCHMARK(BM_ReferencePackageStride)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
