// Hardware random numbers on the virtual board.
#include <gtest/gtest.h>
#include <ll/rng.h>
#include <sim/cpu.h>
#include <sim/rng/rng.h>
#include <toka_hal/toka_hal_bus.h>
#include <toka_hal/toka_hal_random.h>

#include <vector>

#include "bringup_board.h"

using namespace bringup_test;

namespace {

TEST(Random, ValuesFollowTheScenarioSeedThroughErrors) {
    Models models;
    models.platform.rng.set_seed(1234);
    std::vector<uint32_t> got;
    TaskRun run = run_task([&] {
        toka_hal_bus_init_early();
        toka_hal_random_init();  // takes the first word for srand
        got.push_back(toka_hal_random_get());
        models.platform.rng.inject_clock_error();
        got.push_back(toka_hal_random_get());
        models.platform.rng.inject_seed_error();
        got.push_back(toka_hal_random_get());
        got.push_back(toka_hal_random_get());
    });
    ASSERT_EQ(run.outcome, SimOutcome::Stopped) << run.log;
    const auto& delivered = models.platform.rng.delivered();
    ASSERT_EQ(delivered.size(), 5u);
    EXPECT_EQ(delivered[0], sim::rng::Rng::word(1234, 0));
    // Each value returned is one the generator delivered as valid, in order;
    // the error recovery skips what the seed error spoilt.
    EXPECT_EQ(std::vector<uint32_t>(delivered.begin() + 1, delivered.end()), got);
    EXPECT_EQ(got[0], sim::rng::Rng::word(1234, 1));
    EXPECT_EQ(got[1], sim::rng::Rng::word(1234, 2));
    EXPECT_FALSE(models.platform.rng.enabled());         // switched off between reads
    EXPECT_TRUE(models.platform.rcc.enabled(0x8C, 18));  // RNG clock
}

// A generator that never reports data (its registers read as zero) ends in a
// crash naming it, not in a task spinning for ever.
TEST(Random, AGeneratorThatNeverDeliversIsFatal) {
    Models models;
    TaskRun run = run_task([&] {
        toka_hal_bus_init_early();
        toka_hal_random_init();
        sim_mmio_unmap(ll::RNG_BASE);
        sim_mmio_map(
            ll::RNG_BASE, 0x400, [](void*, uint32_t, uint32_t) -> uint32_t { return 0; },
            [](void*, uint32_t, uint32_t, uint32_t) {}, nullptr);
        (void)toka_hal_random_get();
    });
    EXPECT_EQ(run.outcome, SimOutcome::Reset) << run.log;
    EXPECT_NE(run.log.find("RNG not ready"), std::string::npos) << run.log;
}

}  // namespace
