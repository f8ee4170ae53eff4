// A 1.5 MiB radio image sent by SlUpdater at 921600 baud to the SiWx917
// model on the virtual board, read from the card through the storage
// service, timed in virtual time from the first byte of the Send-Init to the
// arrival of the ACK of the Break. Reported per image kind:
//   virtual_s    that time
//   data_wire_s  wire time of the file's encoded bytes alone
//   ratio        virtual_s / data_wire_s (the budget is 1.15)
//   efficiency   file bytes / bytes the sender put on the wire
// The iteration time is the virtual time.
#include <benchmark/benchmark.h>
#include <sl_updater.h>
#include <wifi_board.h>

#include <sstream>

using namespace wifi_test;

namespace {

constexpr uint32_t kBaud = 921600;
constexpr size_t kImageSize = 1536 * 1024;

void upload(benchmark::State& state, bool zeros) {
    const std::vector<uint8_t> image =
        zeros ? std::vector<uint8_t>(kImageSize, 0) : updater_test::pattern(kImageSize, 5);
    for (auto _ : state) {
        WifiRun run;
        run.module.install_duration_ns = 1'000'000'000ULL;
        run.ext_files["/radio.rps"] = image;
        run.body = [] {
            SlUpdater* updater = sl_updater_alloc();
            sl_updater_run(updater, "/ext/radio.rps", true, 30, 0);
            sl_updater_free(updater);
        };
        run.after = [&](sim::siwx917::Siwx917Attachment& module, sim::uart::Uart& usart2) {
            const std::vector<WirePacket> sent = wire_packets(module.from_controller());
            std::vector<sim::siwx917::TxByte> arrived;
            for (const sim::uart::LineByte& b : usart2.received()) {
                arrived.push_back({b.byte, kBaud, b.cycle * 25 / 4});
            }
            const std::vector<WirePacket> answers = wire_packets(arrived);
            uint64_t start = 0, end = 0, wire = 0, encoded = 0;
            uint8_t break_seq = 0xFF;
            bool ok = module.images().size() == 1 && module.images()[0].data == image;
            for (const WirePacket& p : sent) {
                if (p.type == 'S' && start == 0)
                    start = p.first_byte_ns - 10ULL * 1'000'000'000 / kBaud;
                wire += p.data.size() + (p.extended ? 9 : 6);
                if (p.type == 'D') encoded += p.data.size();
                if (p.type == 'B') break_seq = p.seq;
            }
            for (const WirePacket& p : answers) {
                if (p.type == 'Y' && p.seq == break_seq && p.last_byte_ns > start)
                    end = p.last_byte_ns;
            }
            std::ostringstream out;
            out << (ok && end > start ? 1 : 0) << ' ' << (end - start) << ' ' << wire << ' '
                << encoded;
            return out.str();
        };
        const WifiResult r = run_wifi_board(run);
        std::istringstream in(r.after);
        int ok = 0;
        uint64_t ns = 0, wire = 0, encoded = 0;
        in >> ok >> ns >> wire >> encoded;
        if (!ok) {
            state.SkipWithError("the upload did not complete");
            return;
        }
        const double virtual_s = static_cast<double>(ns) / 1e9;
        const double data_wire_s = static_cast<double>(encoded) * 10.0 / kBaud;
        state.SetIterationTime(virtual_s);
        state.counters["virtual_s"] = virtual_s;
        state.counters["data_wire_s"] = data_wire_s;
        state.counters["ratio"] = virtual_s / data_wire_s;
        state.counters["efficiency"] =
            static_cast<double>(image.size()) / static_cast<double>(wire);
        if (virtual_s > 1.15 * data_wire_s)
            state.SkipWithError("above 1.15 x the data's wire time");
    }
}

void BM_BoardRadioImageRandom(benchmark::State& state) { upload(state, false); }
void BM_BoardRadioImageZeroFilled(benchmark::State& state) { upload(state, true); }

BENCHMARK(BM_BoardRadioImageRandom)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardRadioImageZeroFilled)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
