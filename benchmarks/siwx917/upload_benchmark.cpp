// A 1.5 MiB radio image sent at 921600 baud to the SiWx917 model, timed in
// virtual time from the first byte of the Send-Init to the ACK of the Break.
// Reported per image kind:
//   virtual_s       the transfer time on the wire
//   data_wire_s     wire time of the file's encoded bytes alone
//   ratio           virtual_s / data_wire_s (the budget is 1.15)
//   efficiency      file bytes / bytes the sender put on the wire
// The iteration time is the virtual time, so the table reads in device seconds.
#include <benchmark/benchmark.h>
#include <model_bench.h>
#include <toka/core/log.h>

using namespace t36_test;

namespace {

constexpr uint32_t kBaud = 921600;
constexpr size_t kImageSize = 1536 * 1024;

void upload(benchmark::State& state, bool zeros) {
    const std::vector<uint8_t> image =
        zeros ? std::vector<uint8_t>(kImageSize, 0) : random_image(kImageSize, 5);
    for (auto _ : state) {
        ModelBench bench;
        if (!walk_to_upload_prompt(bench, '4', kBaud, true)) {
            state.SkipWithError("the boot ROM dialogue did not reach the upload");
            return;
        }
        Upload up(bench, image);
        if (!kermit_start(up.kermit, 2) || !up.run(600 * sim::siwx917::kNsPerSecond) ||
            bench.model.receiver()->data() != image) {
            state.SkipWithError("the upload did not complete");
            return;
        }
        const double virtual_s = static_cast<double>(bench.now - up.first_byte_ns) / 1e9;
        const double data_wire_s = static_cast<double>(up.encoded_data_bytes) * 10.0 / kBaud;
        state.SetIterationTime(virtual_s);
        state.counters["virtual_s"] = virtual_s;
        state.counters["data_wire_s"] = data_wire_s;
        state.counters["ratio"] = virtual_s / data_wire_s;
        state.counters["efficiency"] =
            static_cast<double>(image.size()) / static_cast<double>(up.wire_bytes);
        if (virtual_s > 1.15 * data_wire_s)
            state.SkipWithError("above 1.15 x the data's wire time");
    }
}

void BM_RadioImageRandom(benchmark::State& state) { upload(state, false); }
void BM_RadioImageZeroFilled(benchmark::State& state) { upload(state, true); }

BENCHMARK(BM_RadioImageRandom)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadioImageZeroFilled)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    toka_log_init();
    toka_log_set_level(TokaLogLevelError);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
