// A benchmark whose run fails, as a broken board run would: it reports the
// error through SkipWithError and the program still exits with 0.
#include <benchmark/benchmark.h>

namespace {

void BM_RunThatFails(benchmark::State& state) {
    for (auto _ : state) {
        state.SkipWithError("the board run did not finish");
        break;
    }
}

BENCHMARK(BM_RunThatFails);

}  // namespace

BENCHMARK_MAIN();
