// The board around the platform bring-up: GPIO ports, the platform models
// (clock, power, EXTI, RNG, SYSCFG, USB core, SAI, DMA) and the flash
// controller (wait states), with test code run as a firmware task and the
// log captured.
#pragma once

#include <sim/cpu.h>
#include <sim/flash/flash_controller.h>
#include <sim/gpio/gpio.h>
#include <sim/misc/platform.h>

#include <functional>
#include <string>

namespace bringup_test {

struct Models {
    sim::gpio::GpioBank gpio;
    sim::misc::Platform platform{gpio};
    sim::flash::FlashController flash;
};

struct TaskRun {
    SimOutcome outcome;
    std::string log;
};

// Runs `body` as a firmware task (priority 10) with the log going to
// TaskRun::log. The run ends Stopped when the body returns; a crash resets the
// chip (outcome Reset). `limit_ms` bounds the run in virtual time.
TaskRun run_task(const std::function<void()>& body, uint64_t limit_ms = 5000);

// Clock tree, peripheral clocks and GPIO/EXTI as the early and thread
// start-up leave them (the parts of it that these tests build on).
void platform_start();

}  // namespace bringup_test
