/*
 * Connects EXTI to the GPIO bank, passes on the generator's seed and places LPDMA1's registers.
 */
#include <ll/gpdma.h>
#include <sim/misc/platform.h>

namespace sim::misc {

Platform::Platform(sim::gpio::GpioBank& gpio, uint64_t rng_seed)
    : exti(gpio), rng(rng_seed), lpdma1(ll::LPDMA1_BASE, ll::LPDMA1_CHANNELS) {}

}  // namespace sim::misc
