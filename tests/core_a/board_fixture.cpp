#include "board_fixture.h"

#include <sim/misc/board_models.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka_hal/toka_hal_rtc.h>

#include <string_view>

namespace {

// The console's FIFO and the frame on its line: 9 frames, 0.4 ms at 230400 baud.
constexpr uint32_t kConsoleDrainMs = 1;

sim::uart::Console* console;

void crash_when_printed(const uint8_t* data, size_t size, void* context) {
    std::string_view chunk(reinterpret_cast<const char*>(data), size);
    if (chunk.find(static_cast<const char*>(context)) != std::string_view::npos) {
        toka_crash("console crash");
    }
}

}  // namespace

BootResult boot(const BootOptions& options) {
    BootResult result{};
    VornelTables tables{options.services.data(), options.services.size(), options.hooks.data(),
                        options.hooks.size()};
    vornel_set_tables(&tables);

    // The devices the hardware layer's start-up touches, and the console:
    // what the firmware sends on USART6.
    sim::misc::BoardModels models;
    sim::uart::Console usart6(*models.uarts.back());
    console = &usart6;

    // A board fresh from the factory, with or without the debug flag.
    NvmData* nvm = toka_hal_nvm_get_data();
    toka_hal_nvm_reset();
    nvm->flags = options.debug_flag ? (1U << TokaHalNvmFlagDebug) : 0;
    if (options.prepare) options.prepare(models);

    SimBoardConfig config;
    config.limit_cycles = sim_ms_to_cycles(options.limit_ms);
    config.debugger_attached = options.debugger_attached;
    sim_board_config(config);
    result.outcome = sim_board_run(Reset_Handler);

    vornel_set_tables(nullptr);
    result.console = usart6.captured();
    console = nullptr;
    return result;
}

VornelInternalApplication service(const char* name, TokaThreadCallback app, size_t stack_size) {
    return VornelInternalApplication{app, name, name, stack_size,
                                     VornelInternalApplicationFlagDefault};
}

const std::string& live_console() {
    console->catch_up();
    return console->captured();
}

void add_crashing_sink(const char* marker) {
    toka_log_add_handler(TokaLogHandler{crash_when_printed, const_cast<char*>(marker)});
}

void end_run() {
    // What the console port still holds goes out before the run ends.
    toka_delay_ms(kConsoleDrainMs);
    sim_request_stop();
    sim_halt("sim_request_stop returned");
}

std::string from(const std::string& console, const std::string& marker) {
    size_t at = console.find(marker);
    return at == std::string::npos ? std::string() : console.substr(at);
}
