// t36-sim: runs the firmware image on the virtual board with a card image
// and a flash image, prints the console and ends with a summary.
#include <sim/board/board.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: t36-sim --card IMAGE [--flash FLASH] [--scenario FILE]\n"
    "               [--until reset|halt|LOG-TEXT|TIME] [--limit TIME] [--state FILE]\n"
    "\n"
    "Boots the T36 updater image on the virtual board and prints its console,\n"
    "then a summary: the outcome, the virtual time of each update stage and the\n"
    "heap high-water mark.\n"
    "\n"
    "  --card IMAGE      SD card image (t36-card create); used and changed in place\n"
    "  --flash FLASH     internal flash: the raw 4 MiB from 0x08000000, created\n"
    "                    erased (0xFF) when missing; changed in place\n"
    "  --scenario FILE   board set-up, key = value lines: card, flash, state,\n"
    "                    card_kind (sdhc|sdsc|emmc), otp1..otp4 (hex bytes),\n"
    "                    unique_id (12 hex bytes), flash_size_kib, debug_flag,\n"
    "                    debugger, rtc (YYYY-MM-DD HH:MM:SS), until, limit,\n"
    "                    console (usart6, the default, or log: the log sinks\n"
    "                    directly); options given here win\n"
    "  --state FILE      backup domain (RTC, backup registers, backup SRAM) kept\n"
    "                    between runs\n"
    "  --until COND      reset (default), halt, a time, or a text the console\n"
    "                    prints (log:TEXT is always a text)\n"
    "  --limit TIME      virtual-time limit (default 30m)\n"
    "  --quiet           print only the summary\n"
    "\n"
    "TIME is a number with ms, s, m or h (500ms, 90s, 30m).\n"
    "Exit status: 0 when the condition is met without a crash, 2 after a crash\n"
    "report, 3 when the limit passes first or nothing can happen any more,\n"
    "1 on a usage error.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "t36-sim: %s\n(t36-sim --help for usage)\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    sim::board::Scenario scenario;
    // The device has its SiWx917 module; a scenario may set its behaviour.
    scenario.siwx917.emplace();
    std::string card, flash, state, scenario_file, until, limit;
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--card") {
            ok = value(&card);
        } else if (arg == "--flash") {
            ok = value(&flash);
        } else if (arg == "--state") {
            ok = value(&state);
        } else if (arg == "--scenario") {
            ok = value(&scenario_file);
        } else if (arg == "--until") {
            ok = value(&until);
        } else if (arg == "--limit") {
            ok = value(&limit);
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
        if (!ok) return usage_error("option " + arg + " needs a value");
    }

    std::string error;
    if (!scenario_file.empty()) {
        std::ifstream in(scenario_file);
        if (!in) return usage_error("cannot read scenario " + scenario_file);
        std::stringstream text;
        text << in.rdbuf();
        std::string base = std::filesystem::path(scenario_file).parent_path().string();
        if (!sim::board::parse_scenario(text.str(), &scenario, &error, base)) {
            return usage_error(scenario_file + ": " + error);
        }
    }
    if (!card.empty()) scenario.card_path = card;
    if (!flash.empty()) scenario.flash_path = flash;
    if (!state.empty()) scenario.state_path = state;
    if (!until.empty() && !sim::board::parse_until(until, &scenario.until, &error)) {
        return usage_error(error);
    }
    if (!limit.empty() && !sim::board::parse_time_ms(limit, &scenario.limit_ms)) {
        return usage_error("--limit takes a number with ms, s, m or h");
    }
    if (scenario.card_path.empty()) return usage_error("--card IMAGE is required");
    if (!std::filesystem::is_regular_file(scenario.card_path)) {
        return usage_error("no card image " + scenario.card_path);
    }

    sim::board::Board board(scenario);
    if (!quiet) {
        board.on_console(
            [](const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); });
    }
    sim::board::RunReport report = board.run();
    std::fflush(stdout);
    std::fputs("\n", stdout);
    std::fputs(sim::board::format_summary(report).c_str(), stdout);
    std::fflush(stdout);
    return report.exit_status();
}
