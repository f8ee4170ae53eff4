#include "board_fixture.h"

#include <sim/misc/board_models.h>
#include <toka/core/check.h>
#include <toka_hal/toka_hal_rtc.h>

#include <string_view>

namespace {

std::string* console_sink;
const char* crash_marker;

void capture(const uint8_t* data, size_t size, void* context) {
    // Nothing of the host heap may be in flight here: the crash never returns.
    std::string_view chunk(reinterpret_cast<const char*>(data), size);
    static_cast<std::string*>(context)->append(chunk);
    if (crash_marker != nullptr && chunk.find(crash_marker) != std::string_view::npos) {
        toka_crash("console crash");
    }
}

}  // namespace

BootResult boot(const BootOptions& options) {
    BootResult result{};
    console_sink = &result.console;
    crash_marker = options.crash_when_printed;
    VornelTables tables{options.services.data(), options.services.size(), options.hooks.data(),
                        options.hooks.size()};
    vornel_set_tables(&tables);
    t36_board_set_console(TokaLogHandler{capture, &result.console});

    // The devices the hardware layer's start-up touches.
    sim::misc::BoardModels models;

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
    t36_board_set_console(TokaLogHandler{nullptr, nullptr});
    console_sink = nullptr;
    crash_marker = nullptr;
    return result;
}

VornelInternalApplication service(const char* name, TokaThreadCallback app, size_t stack_size) {
    return VornelInternalApplication{app, name, name, stack_size,
                                     VornelInternalApplicationFlagDefault};
}

const std::string& live_console() { return *console_sink; }

void end_run() {
    sim_request_stop();
    sim_halt("sim_request_stop returned");
}

std::string from(const std::string& console, const std::string& marker) {
    size_t at = console.find(marker);
    return at == std::string::npos ? std::string() : console.substr(at);
}
