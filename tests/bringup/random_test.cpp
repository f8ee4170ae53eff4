// Hardware random numbers on the virtual board.
#include <gtest/gtest.h>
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

}  // namespace
