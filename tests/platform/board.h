// The platform part of the virtual board (flash, factory data, backup domain,
// GPIO, the serial ports) and a way to run test code as a firmware thread.
#pragma once

#include <sim/cpu.h>
#include <sim/flash/flash_controller.h>
#include <sim/gpio/exti.h>
#include <sim/gpio/gpio.h>
#include <sim/rcc/pwr.h>
#include <sim/rcc/rcc.h>
#include <sim/rtc/info_block.h>
#include <sim/rtc/rtc.h>
#include <sim/uart/uart.h>
#include <toka/core/log.h>

#include <functional>
#include <memory>
#include <string>

namespace platform_test {

struct Board {
    explicit Board(sim::flash::FlashConfig flash_config = {}, sim::rtc::RtcConfig rtc_config = {});
    sim::rcc::Rcc rcc;
    sim::rcc::Pwr pwr;
    sim::flash::FlashController flash;
    sim::rtc::InfoBlock info;
    sim::rtc::Rtc rtc;
    sim::gpio::GpioBank gpio;
    sim::gpio::Exti exti{gpio};
    sim::uart::Uart usart2;
    sim::uart::Uart usart6;
    sim::uart::Console console;
};

enum class RunEnd {
    Finished,  // the body returned
    Reset,     // the firmware reset the chip (a crash, with this board's hook)
    Other,
};

struct RunResult {
    RunEnd end;
    std::string log;  // what the log sinks received (the in-memory sink)
    uint64_t end_cycles;
};

// Boots the runtime core (early hardware start-up included), then runs `body`
// as the thread "Test" (priority 16). Crashes restart the chip. `level`
// Default keeps the level the persistent record chose.
RunResult run_on_board(const std::function<void()>& body, TokaLogLevel level = TokaLogLevelInfo);

bool crashed_with(const RunResult& result, const std::string& message);

std::string temp_path(const std::string& name);

}  // namespace platform_test

#define EXPECT_FINISHED(result) \
    EXPECT_EQ((result).end, platform_test::RunEnd::Finished) << (result).log
