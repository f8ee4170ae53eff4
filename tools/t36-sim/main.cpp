// t36-sim: runs the firmware image on the virtual board with a card image
// and a flash image, prints the console and ends with a summary.
#include <sim/board/board.h>
#include <sim/board/models.h>
#include <sim/board/power_cut.h>
#include <sim/flash/flash_controller.h>
#include <sim/rtc/rtc.h>
#include <sim/trace/vcd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "picture_output.h"
#include "powercut_sweep.h"
#include "tool_cli.h"

namespace fs = std::filesystem;

namespace {

// Only --help prints this text, with fputs, so a percent sign in it needs no escaping. Usage
// errors point at --help and do not print it.
constexpr const char* kUsage =
    "usage: t36-sim --card IMAGE [--flash FLASH] [--scenario FILE]\n"
    "               [--until reset|halt|LOG-TEXT|TIME] [--limit TIME] [--state FILE]\n"
    "               [--color auto|always|never] [--quiet] [--trace FILE.vcd]\n"
    "               [--frames DIR] [--gif FILE] [--view]\n"
    "\n"
    "Boots the T36 updater image on the virtual board and prints its console,\n"
    "then a summary: the outcome, the virtual time of each update stage and the\n"
    "heap high-water mark; after a failed update, its failure text and code.\n"
    "\n"
    "  --card IMAGE      SD card image (t36-card create); used and changed in place\n"
    "  --flash FLASH     internal flash: the raw 4 MiB from 0x08000000, created\n"
    "                    erased (0xFF) when missing; an existing file must have\n"
    "                    that size; changed in place\n"
    "  --scenario FILE   board set-up, key = value lines: card, card_inserted\n"
    "                    (true, the default, or false: an empty card slot, no\n"
    "                    --card needed and a given one not used), flash, state,\n"
    "                    card_kind (sdhc|sdsc|emmc), otp1..otp4 (hex bytes),\n"
    "                    unique_id (12 hex bytes), flash_size_kib, debug_flag,\n"
    "                    debugger, rtc (YYYY-MM-DD HH:MM:SS), until, limit,\n"
    "                    console (usart6, the default: each byte when the line\n"
    "                    has carried it, or log: each as the firmware writes\n"
    "                    it into USART6), charger (yes: a BQ25798 on I2C1) and\n"
    "                    charger_<key> (usb, battery, battery_mv, battery_ma,\n"
    "                    charge_state: VALUE or TIME:VALUE, ...; nack FROM-TO, ...;\n"
    "                    usb_mv, usb_ma), battery_ready_at = TIME (a charger\n"
    "                    reporting no battery until TIME: the front panel stays\n"
    "                    dark until then), usbpd_source (a USB-PD source on the\n"
    "                    Type-C cable: 5v, 9v, pps, pd20, or one with faults:\n"
    "                    refusing, soft_reset, hard_resetting, retrying),\n"
    "                    usbpd_cc (1|2), usbpd_rp (usb|1.5a|3a), usbpd_plug and\n"
    "                    usbpd_unplug (TIME), back_display_frame_sync (the back\n"
    "                    display controller's frame-sync period, 1ms..1s,\n"
    "                    default 10ms); options given here win\n"
    "  --state FILE      backup domain (RTC, backup registers, backup SRAM) kept\n"
    "                    between runs; created when missing, and an existing file\n"
    "                    must be one t36-sim wrote\n"
    "  --until COND      reset (default), halt, a time, or a text the console\n"
    "                    prints (log:TEXT is always a text)\n"
    "  --limit TIME      virtual-time limit (default 30m)\n"
    "  --color WHEN      colour codes of the console: auto (only on a terminal,\n"
    "                    the default), always or never\n"
    "  --quiet           print only the summary\n"
    "  --trace FILE.vcd  pin-level trace of I2C1 (scl, sda), SPI1 (sclk, mosi,\n"
    "                    cs, dc) and the USB-PD CC line (cc, BMC) as a VCD file,\n"
    "                    written when the run ends\n"
    "  --frames DIR      a PNG of each panel whenever its glass changes (4x,\n"
    "                    named by virtual time: back_00012.345678s.png,\n"
    "                    front_...); the folder is made when missing\n"
    "  --gif FILE        an animated GIF of the whole run, back panel above the\n"
    "                    front one, one frame per change, delays in virtual time\n"
    "  --view            both panels live in the terminal (24-bit colour) above\n"
    "                    the console lines\n"
    "  --version         the build this tool comes from\n"
    "\n"
    "Power cuts (the card, flash and state files given are not changed):\n"
    "  --powercut-sweep  runs the update once, counting its writes (card write\n"
    "                    commands, flash erases and programming units, SiWx917\n"
    "                    commits), then cuts the power before, inside and after\n"
    "                    them and boots afresh each time (at most 3 boots); per\n"
    "                    cut: outcome, fsck and t36-card check of /ext after the\n"
    "                    cut and every boot, flash and /ext against the clean run;\n"
    "                    exit status 1 when a cut gives a finding\n"
    "  --stride N        every N-th cut (default 1: all)\n"
    "  --points LIST     these cuts only (3,10-20)\n"
    "  --subset [N]      the fixed subset: after every single-block card write,\n"
    "                    flash erase and commit, the first and last cut of each\n"
    "                    stage, and every N-th (default 16) of the other cuts\n"
    "  --jobs J          cuts booted at the same time (default 1)\n"
    "  --work DIR        keep the sweep's files there (the cuts with findings)\n"
    "  --verbose         a line for every cut, not only for findings\n"
    "  The scenario key powercut_torn_blocks = true tears the block being\n"
    "  written at a cut inside a card write (its first 256 bytes new, the rest\n"
    "  old) instead of leaving it whole or absent.\n"
    "\n"
    "TIME is a number with ms, s, m or h (500ms, 90s, 30m). Options also take\n"
    "the form --option=value.\n"
    "A power reset through the charger (the firmware's hardware reboot) boots\n"
    "the board again on the card, flash and backup domain as the power cut left\n"
    "them; --limit and a time --until count over all boots, the summary of each\n"
    "boot follows its console, --trace and the pictures record the first boot.\n"
    "Ship mode and shutdown end the run.\n"
    "Exit status (of the last boot): 0 when the condition is met, 1 usage or\n"
    "input error, or a device model failed (its message on stderr; the run ends\n"
    "there), 2 the update failed (rejected by the updater's checks), 3 the limit\n"
    "passed first or nothing can happen any more, 4 after a crash report.\n";

// Prints the message and returns the exit status, so a caller can write return usage_error(...) in
// one step. It gives the same status as input_error and differs only in the hint at --help.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "t36-sim: %s\n(t36-sim --help for usage)\n", message.c_str());
    return t36_tool::kExitInput;
}

// For faults in the files or in a run, where the option list would not help. The boot lambda in
// main also puts the returned status into its BootEnd.
int input_error(const std::string& message) {
    std::fprintf(stderr, "t36-sim: %s\n", message.c_str());
    return t36_tool::kExitInput;
}

// The card image, when a card is in the slot (see check_files).
std::string check_card(const std::string& card) {
    // The overloads with an error_code do not throw; a path that cannot be examined counts as not
    // existing and is reported that way.
    std::error_code ec;
    if (!fs::exists(card, ec)) return "no card image " + card;
    // Links are followed, so a symbolic link to an image passes, while a folder or a device node
    // is refused.
    if (!fs::is_regular_file(card, ec)) return card + ": not a card image file (a folder?)";
    // The device's layout needs the MBR, /bkp and /ext; less than 1 MiB holds none.
    constexpr uint64_t kMinCard = 1u << 20;
    // On failure file_size returns the largest value of its type, which would pass the minimum
    // below, so ec has to be tested before the size is used.
    const uint64_t card_size = fs::file_size(card, ec);
    if (ec) return card + ": " + ec.message();
    // The limit itself is allowed: 1048576 bytes pass, 1048575 do not.
    if (card_size < kMinCard) {
        return card + ": " + std::to_string(card_size) +
               " bytes is too small for a card image (make one with t36-card create)";
    }
    // For example 1049088 bytes are 2049 blocks and pass, while 1048577 leave a remainder of 1 and
    // are refused.
    if (card_size % 512 != 0) return card + ": not a whole number of 512-byte blocks";
    return "";
}

// Checks the files the board will work on, before anything is opened, so a
// file that is not what it is given as stays untouched. Empty when all fit.
std::string check_files(const sim::board::Scenario& scenario) {
    // Passed only to keep the calls from throwing; the decisions below rest on the returned
    // values.
    std::error_code ec;
    // With an empty slot the card path is not looked at, so a missing or unsuitable file named
    // there does not stop the run.
    if (scenario.card_inserted) {
        const std::string why = check_card(scenario.card_path);
        if (!why.empty()) return why;
    }
    const std::string& flash = scenario.flash_path;
    // A path that does not exist yet is accepted, because the flash file may be created by the
    // run; only an existing file has to fit.
    if (!flash.empty() && fs::exists(flash, ec)) {
        if (!fs::is_regular_file(flash, ec)) return flash + ": not a flash image file";
        const uint64_t size = fs::file_size(flash, ec);
        // If the size cannot be read, file_size returns its largest value, which also differs from
        // kFlashSize, so that case is refused here without a look at ec.
        if (size != sim::flash::kFlashSize) {
            return flash + ": " + std::to_string(size) + " bytes, but the board's flash is " +
                   std::to_string(sim::flash::kFlashSize) +
                   " bytes (4 MiB from 0x08000000); give a flash image or a new file name";
        }
    }
    const std::string& state = scenario.state_path;
    if (!state.empty() && fs::exists(state, ec)) {
        std::string why;
        if (!fs::is_regular_file(state, ec)) return state + ": not a state file";
        // The folder test has to come first, so that is_state_file is asked only about a regular
        // file; the reason it leaves in why becomes the message.
        if (!sim::rtc::Rtc::is_state_file(state, &why)) return state + ": " + why;
    }
    return "";
}

// Drops the console's colour codes (ESC [ ... final byte) when they are not
// wanted; a code may be split across two pieces of text.
class ColorFilter {
  public:
    explicit ColorFilter(bool keep) : keep_(keep) {}
    // Returns the part of the text to show. The position inside a code is kept in state_ between
    // calls: the pieces ESC [ 3 and 1 m O K give an empty string and then OK. One filter must
    // therefore see the whole console stream in order.
    std::string operator()(const std::string& text) {
        if (keep_) return text;
        std::string out;
        for (char c : text) {
            switch (state_) {
                case State::Text:
                    if (c == '\x1b') {
                        state_ = State::Escape;
                    } else {
                        out.push_back(c);
                    }
                    break;
                case State::Escape:
                    // Only ESC followed by [ opens a longer code. With another character after it,
                    // ESC and that character are both dropped and normal text goes on.
                    state_ = c == '[' ? State::Sequence : State::Text;
                    break;
                case State::Sequence:
                    // Digits and semicolons lie below 0x40 and keep the sequence open; the first
                    // byte from 0x40 to 0x7E, such as m, closes it and is itself dropped.
                    if (c >= 0x40 && c <= 0x7E) state_ = State::Text;
                    break;
            }
        }
        return out;
    }

  private:
    enum class State { Text, Escape, Sequence };
    bool keep_;
    State state_ = State::Text;
};

}  // namespace

// Works in stages whose order matters: read the options, read the scenario file, lay the options
// over it, check the files, then either hand over to the sweep or boot the board. Nothing is
// booted until the checks have passed.
int main(int argc, char** argv) {
    sim::board::Scenario scenario;
    // The device has its SiWx917 module; a scenario may set its behaviour.
    scenario.siwx917.emplace();
    // The option values wait here as text and are merged after the scenario file has been read, so
    // an option wins wherever it stands on the command line.
    std::string card, flash, state, scenario_file, until, limit, color = "auto", trace_path;
    bool quiet = false;
    PictureOptions pictures;
    bool sweep = false;
    SweepOptions sweep_options;
    // A fallback, replaced further down by the resolved path of the running program when that can
    // be found.
    sweep_options.self = argv[0];
    // Accepts whole decimal numbers from 1 to 1000000 and leaves *out untouched otherwise. 12x
    // fails because end stops at the x; -1 and numbers too large for strtoul come back as huge
    // values and fail the upper bound.
    auto number = [](const std::string& text, unsigned* out) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || v == 0 || v > 1000000) return false;
        *out = static_cast<unsigned>(v);
        return true;
    };
    // The loop below expects an option and its value as two separate elements.
    const std::vector<std::string> args = t36_tool::arguments(argc, argv);
    for (size_t i = 0; i < args.size(); i++) {
        // The reference stays on the option's own element when value() moves i forward, so the
        // message after the chain still names the option and not its value.
        const std::string& arg = args[i];
        // Takes the next element as it stands and steps i over it, so the loop does not read it
        // again as an option. It returns false when the option is the last element.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        // Options without a value leave this true; those with one report a missing value through
        // the single test at the end of the loop body.
        bool ok = true;
        // Answers at once, so whatever follows on the command line is not parsed and no card is
        // needed.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::fputs(t36_tool::version_text("t36-sim").c_str(), stdout);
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
        } else if (arg == "--color" || arg == "--colour") {
            ok = value(&color);
            // The word is checked only if there was one; a missing value falls through to the
            // common message below.
            if (ok && color != "auto" && color != "always" && color != "never") {
                return usage_error("--color takes auto, always or never");
            }
        } else if (arg == "--trace") {
            ok = value(&trace_path);
        } else if (arg == "--frames") {
            ok = value(&pictures.frames_dir);
        } else if (arg == "--gif") {
            ok = value(&pictures.gif_path);
        } else if (arg == "--view") {
            pictures.view = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--powercut-sweep") {
            sweep = true;
        } else if (arg == "--stride" || arg == "--jobs") {
            std::string v;
            ok = value(&v);
            // Both options share the parser and its range; the option's name picks the field that
            // receives the number.
            if (ok && !number(v, arg == "--stride" ? &sweep_options.stride : &sweep_options.jobs))
                return usage_error(arg + " takes a positive number");
        } else if (arg == "--points") {
            ok = value(&sweep_options.points);
        } else if (arg == "--subset") {
            sweep_options.subset = true;
            // The number is optional: an element that does not start with a dash is taken as the
            // number and must be valid. --subset 8 sets the stride to 8, while --subset --jobs 4
            // keeps the default and leaves --jobs for the next round.
            if (i + 1 < args.size() && args[i + 1][0] != '-') {
                if (!number(args[i + 1], &sweep_options.subset_stride))
                    return usage_error("--subset takes a positive number");
                i++;
            }
        } else if (arg == "--work") {
            ok = value(&sweep_options.work_dir);
        } else if (arg == "--verbose") {
            sweep_options.verbose = true;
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
        // The sweep gets the raw text as well as the parsed scenario.
        sweep_options.scenario_text = text.str();
        // The folder of the scenario file goes to the parser together with the text; it is empty
        // when the file is named without a folder.
        std::string base = fs::path(scenario_file).parent_path().string();
        if (!sim::board::parse_scenario(text.str(), &scenario, &error, base)) {
            return usage_error(scenario_file + ": " + error);
        }
    }
    // Only options that were given replace a scenario value; an empty string means not given.
    if (!card.empty()) scenario.card_path = card;
    if (!flash.empty()) scenario.flash_path = flash;
    if (!state.empty()) scenario.state_path = state;
    if (!until.empty() && !sim::board::parse_until(until, &scenario.until, &error)) {
        return usage_error(error);
    }
    if (!limit.empty() && !sim::board::parse_time_ms(limit, &scenario.limit_ms)) {
        return usage_error("--limit takes a number with ms, s, m or h");
    }
    // Tested after the merge, since the card may come from the option or from the scenario file.
    if (scenario.card_inserted && scenario.card_path.empty()) {
        return usage_error("--card IMAGE is required (or card_inserted = false)");
    }
    if (sweep && !scenario.card_inserted) return usage_error("--powercut-sweep needs a card");
    // Runs on the merged paths, so files named in the scenario are checked in the same way as
    // those given as options.
    error = check_files(scenario);
    if (!error.empty()) return input_error(error);
    // The trace is written only after the first boot has ended, so a path that cannot be written
    // is reported now and not after a long run.
    if (!trace_path.empty() && !sim::trace::BusTrace::can_write(trace_path, &error)) {
        return usage_error("--trace: " + error);
    }
    if (sweep && pictures.any())
        return usage_error("--frames, --gif and --view are not for --powercut-sweep");
    // Kept as the last check because it may create the frames folder; a run refused by an earlier
    // check leaves no new folder behind.
    error = picture_check(pictures);
    if (!error.empty()) return usage_error(error);

    if (sweep) {
        // Copied only here, when the options have been merged in and the checks are done.
        sweep_options.scenario = scenario;
        std::error_code ec;
        // argv[0] may be a bare name found through PATH or a path relative to the start folder;
        // the link in /proc gives the absolute path. If it cannot be resolved, argv[0] stays.
        const std::string self = fs::canonical("/proc/self/exe", ec).string();
        if (!ec) sweep_options.self = self;
        return run_powercut_sweep(sweep_options);
    }

    // With auto, output sent to a file or a pipe loses its colour codes.
    const bool colors = color == "always" || (color == "auto" && isatty(STDOUT_FILENO));
    // Each boot runs in a process of its own; after the charger's power
    // reset the board boots again on the files the first boot left. The
    // trace and the pictures are of the first boot.
    auto boot = [&](const sim::board::Scenario& boot_scenario, int number) {
        if (number > 1) {
            std::printf("\n== boot %d, after the charger's power reset\n", number);
            std::fflush(stdout);
        }
        // Later boots run without trace and pictures, so they cannot overwrite the files of the
        // first.
        const bool recorded = number == 1;
        // A new filter for the boot starts in plain text, so a colour code cut off by the end of
        // one boot cannot swallow the start of the next console.
        ColorFilter filter(colors);
        sim::board::RunReport report;
        // Declared outside the try block because the models write into it while the board runs and
        // it is saved after the board is gone.
        sim::trace::BusTrace trace;
        std::string pictures_line;
        std::string boot_error;
        try {
            sim::board::Board board(boot_scenario);
            // Declared after the board so that it is destroyed first: its destructor unhooks its
            // callbacks from the board's models, which must still exist then.
            std::unique_ptr<PictureOutput> picture_output;
            if (recorded && pictures.any())
                picture_output = std::make_unique<PictureOutput>(pictures, board.models());
            // The three models record into the same trace, so their signals end up in one file.
            if (recorded && !trace_path.empty()) {
                board.models().i2c.set_trace(&trace);
                board.models().spi.set_trace(&trace);
                board.models().ucpd.set_trace(&trace);
            }
            if (!quiet) {
                // The filter is captured by reference, which holds because it outlives the board.
                // fwrite with a length also passes on zero bytes, where fputs would stop.
                board.on_console([&filter](const std::string& text) {
                    const std::string shown = filter(text);
                    std::fwrite(shown.data(), 1, shown.size(), stdout);
                });
            }
            report = board.run();
            // Detached as soon as the run has ended, so nothing is added to the trace while the
            // board is taken down.
            board.models().i2c.set_trace(nullptr);
            board.models().spi.set_trace(nullptr);
            board.models().ucpd.set_trace(nullptr);
            if (picture_output) {
                // Must come before the end of the try block, because it reads the panels of the
                // live board once more. The end cycle gives the last GIF frame its delay.
                if (!picture_output->finish(report.end_cycle, &boot_error)) {
                    return sim::board::BootEnd{input_error(boot_error), false, 0};
                }
                // The two names must match those given to the panels in PictureOutput; an unknown
                // name counts as 0 changes.
                pictures_line = "pictures: " + std::to_string(picture_output->changes("back")) +
                                " changes of the back glass, " +
                                std::to_string(picture_output->changes("front")) +
                                " of the front\n";
            }
        } catch (const std::exception& e) {
            // Pushes out the console text held in the buffer first, so the error message on stderr
            // appears after what the firmware printed.
            std::fflush(stdout);
            return sim::board::BootEnd{input_error(e.what()), false, 0};
        }
        std::fflush(stdout);
        if (recorded && !trace_path.empty() && !trace.write_file(trace_path, &boot_error)) {
            return sim::board::BootEnd{input_error(boot_error), false, 0};
        }
        std::fputs("\n", stdout);
        std::fputs(sim::board::format_summary(report).c_str(), stdout);
        std::fputs(pictures_line.c_str(), stdout);
        std::fflush(stdout);
        // Does not return early: the summary is already out, this adds the reason on stderr, and
        // boot_end derives the status from the report.
        if (!report.model_error.empty()) {
            std::fprintf(stderr, "t36-sim: device model failed: %s\n", report.model_error.c_str());
        }
        return sim::board::boot_end(report);
    };
    // run_boots reports through the same string, and text left from before would be taken for a
    // failure below.
    error.clear();
    const std::vector<sim::board::BootEnd> boots = sim::board::run_boots(scenario, boot, &error);
    // Without a single boot there is only the error to report; this also guards boots.back() at
    // the end.
    if (boots.empty()) return input_error(error);
    std::fputs(sim::board::format_boots(boots).c_str(), stdout);
    std::fflush(stdout);
    // An error after some boots have run still lets their list be printed first, then overrides
    // the status of the last boot.
    if (!error.empty()) return input_error(error);
    return boots.back().status;
}
