// The board's CRC-32 wrappers: the sliced CRC against the firmware's 4-bit
// table loop (every length around the 16-byte step, every start alignment,
// a continued register), and what a file's CRC is charged.
#include <gtest/gtest.h>
#include <sim/cost_stats.h>
#include <sim/cpu.h>
#include <storage/storage.h>
#include <toolbox/crc32_calc.h>
#include <toolbox_host/host_storage.h>

#include <cstdint>
#include <vector>

#include "board.h"
#include "crc32_sliced.h"

extern "C" uint32_t t36_cost_crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
extern "C" uint32_t t36_cost_crc32_calc_file(File* file, Crc32ProgressCallback progress_cb,
                                             void* context);

namespace {

TEST(Crc32Sliced, GivesTheFirmwareLoopsValueForEveryLengthAlignmentAndStart) {
    // The furthest read is offset 7 plus length 4099, which is 4106 bytes and fits.
    std::vector<uint8_t> data(4200);
    uint32_t x = 0x9E3779B9u;
    for (uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period. The fixed seed gives the same data on each run.
        b = static_cast<uint8_t>(x >> 24);
    }
    const size_t lengths[] = {0, 1, 3, 15, 16, 17, 31, 32, 33, 255, 511, 512, 513, 4099};
    // A start other than 0 stands for a CRC carried on from earlier data.
    const uint32_t starts[] = {0, 0xFFFFFFFFu, 0x12345678u};
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length : lengths) {
            for (uint32_t start : starts) {
                const uint8_t* p = data.data() + offset;
                EXPECT_EQ(sim::costs::crc32_sliced(start, p, length),
                          crc32_calc_buffer(start, p, length))
                    << "offset " << offset << ", length " << length << ", from " << start;
            }
        }
    }
    // This is the published check value of CRC-32, so the two routines cannot pass merely by
    // agreeing on a wrong result.
    EXPECT_EQ(sim::costs::crc32_sliced(0, "123456789", 9), 0xCBF43926u);
}

class CostCrc32 : public kt::Board {};

// A 1000-byte file costs its two 512-byte pieces once; a CRC that the
// progress callback runs on the same thread is charged on its own.
TEST_F(CostCrc32, AFileIsChargedOnceAndItsProgressCallbacksWorkOnItsOwn) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 5);
    Storage* card = host_storage_alloc();
    host_storage_put(card, "/ext/f.bin", data);
    SimCostUnits file_units;
    // The 1000 bytes are read as 512 + 488, hence two calls but only 1000 units.
    file_units.n[0] = 1000;
    file_units.calls = 2;
    SimCostUnits callback_units;
    callback_units.n[0] = 100;
    // The expected cycles come from the same pricing function, so the test pins the counts charged
    // and not the price of a unit.
    const uint64_t file_cycles = sim_routine_cycles(SimRoutine::Crc32, file_units);
    const uint64_t callback_cycles = sim_routine_cycles(SimRoutine::Crc32, callback_units);

    struct Case {
        bool with_callback;
        uint64_t charged;
    };
    for (const Case c : {Case{false, file_cycles}, Case{true, file_cycles + callback_cycles}}) {
        uint32_t crc = 0;
        uint64_t charged = 0, took = 0;
        sim_run_in_task([&] {
            File* file = storage_file_alloc(card);
            // A failed ASSERT leaves only this closure. The checks after the run still execute and
            // then see crc and charged at 0.
            ASSERT_TRUE(storage_file_open(file, "/ext/f.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            // The counter is read before and after, so what it already holds does not matter.
            const uint64_t before = sim_cost_stats(SimRoutine::Crc32).cycles;
            const uint64_t start = sim_now();
            // A lambda without captures converts to the plain function pointer the callback type
            // needs, so the data comes in through the context argument. Its CRC value is dropped,
            // as only its charge counts.
            Crc32ProgressCallback report = [](uint8_t, void* extra) {
                t36_cost_crc32_calc_buffer(0, extra, 100);
            };
            crc = t36_cost_crc32_calc_file(file, c.with_callback ? report : nullptr, data.data());
            charged = sim_cost_stats(SimRoutine::Crc32).cycles - before;
            took = sim_now() - start;
            storage_file_free(file);
        });
        EXPECT_EQ(crc, crc32_calc_buffer(0, data.data(), data.size()));
        EXPECT_EQ(charged, c.charged) << (c.with_callback ? "with" : "without") << " a callback";
        // Virtual time has to move by exactly the cycles booked, so a charge that is counted but
        // not spent, or the reverse, fails here.
        EXPECT_EQ(took, c.charged) << "the host's card costs no virtual time";
    }
    host_storage_free(card);
}

}  // namespace
