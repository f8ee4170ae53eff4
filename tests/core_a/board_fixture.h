// Boots the firmware on the virtual board with a service table of the test's
// own and collects the console: what the firmware sends on USART6.
#pragma once

#include <board.h>
#include <sim/cpu.h>
#include <vornel.h>

#include <functional>
#include <string>
#include <vector>

namespace sim::misc {
struct BoardModels;
}

struct BootResult {
    SimOutcome outcome;
    std::string console;
};

struct BootOptions {
    std::vector<VornelInternalApplication> services;
    std::vector<VornelInternalOnStartHook> hooks;
    bool debug_flag = false;         // persistent debug flag (log level Debug, halt on crash)
    bool debugger_attached = false;  // a debugger on the board
    uint64_t limit_ms = 60000;       // virtual-time limit of the run
    // Runs once the board's device models exist, before the boot (to put
    // contents into the flash, the backup domain...).
    std::function<void(sim::misc::BoardModels&)> prepare;
};

BootResult boot(const BootOptions& options);

// A service entry with the table's defaults.
VornelInternalApplication service(const char* name, TokaThreadCallback app,
                                  size_t stack_size = 2048);

// The console of the run in progress: every byte whose frame has ended.
const std::string& live_console();

// From firmware code: adds a log sink (after the console's) that crashes
// the firmware when it is handed output containing `marker`, from inside
// the log's output path.
void add_crashing_sink(const char* marker);

// From firmware code: ends the run (outcome Stopped).
[[noreturn]] void end_run();

// The console from the first occurrence of `marker` on ("" when absent).
std::string from(const std::string& console, const std::string& marker);
