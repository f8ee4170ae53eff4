// The power service beside the reference update (2 MiB of firmware, 20 MiB
// of resources in 3000 files), with the charger charging and a USB-PD source
// on the cable, in virtual time:
// - goodcrc_max_us: the longest time from the end of a source message to the
//   start of the sink's GoodCRC (goal: 195 us);
// - request_max_ms: the longest time from the GoodCRC of Source_Capabilities
//   to the end of the sink's Request (goal: under 24 ms, the shortest time a
//   source waits);
// - tick_max_ms, tick_mean_ms: a power tick's charger work, from its first
//   I2C transfer to its last (status, faults, flags and the ADC block), and
//   tick_bus_ms the part the bus carried.
// The source is plugged in at start (a 9 V source; the service starts the
// sink once the charger reports fast charging, about 5 s in, in the firmware
// stage) or 10 s in, in the resources stage (a programmable source,
// refreshed every 10 s to the end).
// violations counts what the source peer found wrong (a GoodCRC too late to
// be heard, a Request after the source gave up); goals_met is 1 when both
// latency goals hold.
#include <benchmark/benchmark.h>
#include <sim/board/models.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "sim_harness.h"

using namespace updater_test;

namespace {

// Transfers closer than this belong to one power tick (ticks are 1 s apart).
constexpr uint64_t kTickGapCycles = SIM_CPU_HZ / 4;

std::string make_reference_card(const TempDir& dir) {
    return make_card(dir, "card.img", {make_reference_package(dir, false)});
}

// The figures from the board's models once the run is over.
std::string figures(sim::board::Board& board) {
    auto& m = board.models();
    std::ostringstream out;
    const sim::usbpd::PdSource& source = m.cable->source();
    out << source.goodcrc_latency_max() << ' ' << source.request_latency_max() << ' '
        << source.contracts().size() << ' ' << source.violations().size() << ' ';
    uint64_t ticks = 0, span_sum = 0, span_max = 0, bus_max = 0;
    uint64_t first = 0, last = 0, bus = 0;
    auto close_tick = [&] {
        if (last == 0) return;
        ticks++;
        span_sum += last - first;
        if (last - first > span_max) span_max = last - first;
        if (bus > bus_max) bus_max = bus;
    };
    for (const auto& t : m.i2c.transfers()) {
        if (last == 0 || t.start_cycle > last + kTickGapCycles) {
            close_tick();
            first = t.start_cycle;
            bus = 0;
        }
        last = t.end_cycle;
        bus += t.end_cycle - t.start_cycle;
    }
    close_tick();
    out << ticks << ' ' << span_max << ' ' << (ticks ? span_sum / ticks : 0) << ' ' << bus_max;
    for (const std::string& v : source.violations()) out << "\nviolation: " << v;
    return out.str();
}

// state.range(0): 0 a 9 V source plugged in at start, 1 a programmable one
// plugged in 10 s into the run.
void BM_PowerBesideTheUpdate(benchmark::State& state) {
    TempDir dir;
    const std::string card = make_reference_card(dir);
    std::string first_card = dir / "card-first.img";
    std::filesystem::copy_file(card, first_card);
    for (auto _ : state) {
        std::filesystem::copy_file(first_card, card,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(dir / "flash.bin");
        sim::board::Scenario s = scenario(card, dir / "flash.bin");
        s.charger.emplace();
        std::string error;
        for (const auto& [key, value] :
             {std::pair{"usb", "1"}, {"battery", "1"}, {"charge_state", "fast"}}) {
            sim::charger::parse_charger_setting(key, value, &*s.charger, &error);
        }
        s.usbpd.emplace();
        if (state.range(0) == 1) {
            sim::usbpd::parse_usbpd_setting("source", "pps", &*s.usbpd, &error);
            sim::usbpd::parse_usbpd_setting("plug", "10s", &*s.usbpd, &error);
        }
        BoardRun run = run_board(s, figures);
        if (!run.child_ok || run.exit_status() != 0) {
            std::fputs(run.console().c_str(), stderr);
            state.SkipWithError("the update did not complete");
            return;
        }
        std::istringstream in(run.after);
        uint64_t goodcrc = 0, request = 0, contracts = 0, violations = 0, ticks = 0, span_max = 0,
                 span_mean = 0, bus_max = 0;
        in >> goodcrc >> request >> contracts >> violations >> ticks >> span_max >> span_mean >>
            bus_max;
        std::fputs(sim::board::format_summary(run.report).c_str(), stderr);
        // Violations and missing contracts are figures here, not errors:
        // the goals below are what a run is measured against.
        if (violations != 0) std::fprintf(stderr, "figures: %s\n", run.after.c_str());
        const double us = static_cast<double>(SIM_CYCLES_PER_US);
        state.counters["goodcrc_max_us"] = static_cast<double>(goodcrc) / us;
        state.counters["request_max_ms"] = static_cast<double>(request) / us / 1000;
        state.counters["contracts"] = static_cast<double>(contracts);
        state.counters["violations"] = static_cast<double>(violations);
        state.counters["goals_met"] =
            goodcrc <= sim_us_to_cycles(195) && request < sim_ms_to_cycles(24) ? 1 : 0;
        state.counters["ticks"] = static_cast<double>(ticks);
        state.counters["tick_max_ms"] = static_cast<double>(span_max) / us / 1000;
        state.counters["tick_mean_ms"] = static_cast<double>(span_mean) / us / 1000;
        state.counters["tick_bus_max_ms"] = static_cast<double>(bus_max) / us / 1000;
        state.counters["update_s"] = static_cast<double>(run.report.end_cycle) / SIM_CPU_HZ;
    }
}
BENCHMARK(BM_PowerBesideTheUpdate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
