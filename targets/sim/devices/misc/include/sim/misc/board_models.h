// Every device model that the image's start-up touches, with a board's
// defaults, for tests that boot the firmware (or run its start-up) with a
// service table of their own: GPIO ports, the platform set (clock, power,
// EXTI, RNG, SYSCFG, USB core, SAI1, DMA), the flash controller over an
// erased flash, the factory data block, the backup domain, the SDMMC host
// without a card, and the six U(S)ART ports. Nothing here is kept between
// processes.
#pragma once

#include <sim/flash/flash_controller.h>
#include <sim/gpio/gpio.h>
#include <sim/misc/platform.h>
#include <sim/rtc/info_block.h>
#include <sim/rtc/rtc.h>
#include <sim/sdcard/sdmmc_controller.h>
#include <sim/uart/uart.h>

#include <memory>
#include <vector>

namespace sim::misc {

struct BoardModels {
    BoardModels();

    sim::gpio::GpioBank gpio;
    Platform platform{gpio};
    sim::flash::FlashController flash;
    sim::rtc::InfoBlock info;
    sim::rtc::Rtc rtc;
    sim::sdcard::SdmmcController sdmmc;
    // USART1, USART2, USART3, UART4, UART5, USART6
    std::vector<std::unique_ptr<sim::uart::Uart>> uarts;
};

}  // namespace sim::misc
