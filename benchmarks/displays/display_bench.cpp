// One back-display frame converted from 12800 L8 bytes to 6400 bytes of two
// pixels each, on the host; the goal is under 5 us a frame.
#include <back_display/back_display.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_BufferL8ToL4(benchmark::State& state) {
    std::vector<uint8_t> in(160 * 80), out(in.size() / 2);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i * 7);
    for (auto _ : state) {
        buffer_l8_to_l4(out.data(), in.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_BufferL8ToL4);

}  // namespace

BENCHMARK_MAIN();
