// The platform models of the virtual board, to be instantiated together by a
// board beside its GPIO ports: clock and power controllers, EXTI, RNG,
// SYSCFG, the USB OTG core, SAI1 and the two DMA controllers.
#pragma once

#include <sim/gpdma/gpdma.h>
#include <sim/gpio/exti.h>
#include <sim/gpio/gpio.h>
#include <sim/misc/blocks.h>
#include <sim/rcc/pwr.h>
#include <sim/rcc/rcc.h>
#include <sim/rng/rng.h>

namespace sim::misc {

struct Platform {
    explicit Platform(sim::gpio::GpioBank& gpio, uint64_t rng_seed = 0x5EED);

    sim::rcc::Rcc rcc;
    sim::rcc::Pwr pwr;
    sim::gpio::Exti exti;
    sim::rng::Rng rng;
    Syscfg syscfg;
    OtgCore otg;
    Sai sai;
    sim::gpdma::Gpdma gpdma1;
    DmaRegisters lpdma1;
};

}  // namespace sim::misc
