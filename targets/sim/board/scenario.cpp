/*
 * Turns scenario text into the settings a board is built from, and a finished run's report into
 * the printed summary. parse_scenario goes line by line, checks each value with the small parsers
 * above it, and hands keys with a charger_, usbpd_ or siwx917_ prefix to the parser of that
 * device. Lines apply on top of the scenario passed in, in their order, and the first bad one
 * stops the parse with its line number. format_summary works on counters that grow over the whole
 * run, so the figures of a stage are differences between two marks.
 */
#include <sim/board/board.h>
#include <sim/siwx917/board_attach.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace sim::board {

namespace {

// Text of nothing but whitespace gives an empty string. The casts to unsigned char matter because
// isspace is undefined for negative char values.
std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) begin++;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) end--;
    return text.substr(begin, end - begin);
}

// The words are matched exactly, so "True" is refused, and `value` is left alone on failure.
bool parse_bool(const std::string& text, bool* value) {
    if (text == "true" || text == "yes" || text == "1") {
        *value = true;
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        *value = false;
        return true;
    }
    return false;
}

// Separators are dropped before the digits are paired, so "12:34", "12 34" and "1234" all give the
// bytes 0x12, 0x34. Text without digits succeeds with no bytes; callers that need a certain length
// must check it.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* bytes) {
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return false;
    // Cleared after all checks have passed, so a refused text leaves the caller's bytes as they
    // were.
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool parse_unsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
        // Testing after each digit stops long input early. With max 65535, "65536" fails at its
        // last digit, when 6553 * 10 + 6 passes the limit. `max` must be small enough that max *
        // 10 + 9 fits in 64 bits.
        if (result > max) return false;
    }
    *value = result;
    return true;
}

std::string resolve(const std::string& path, const std::string& base_dir) {
    // Empty and absolute paths stay as they are; "a.img" with the base "cards" becomes
    // "cards/a.img".
    if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
    return base_dir + "/" + path;
}

}  // namespace

bool parse_time_ms(const std::string& text, uint64_t* ms) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) digits++;
    // Twelve digits are the bound that keeps the product below in range: 999999999999 hours is
    // about 3.6e18 ms, which still fits in 64 bits.
    if (digits == 0 || digits > 12) return false;
    uint64_t number = std::stoull(text.substr(0, digits));
    // Everything after the digits must be the unit, so "5s" is 5000 ms, while "5 s" and a bare "5"
    // are refused.
    std::string unit = text.substr(digits);
    uint64_t scale = 0;
    if (unit == "ms") {
        scale = 1;
    } else if (unit == "s") {
        scale = 1000;
    } else if (unit == "m" || unit == "min") {
        scale = 60 * 1000;
    } else if (unit == "h") {
        scale = 3600 * 1000;
    } else {
        return false;
    }
    *ms = number * scale;
    return true;
}

bool parse_until(const std::string& text, Until* until, std::string* error) {
    if (text.empty()) {
        *error = "empty --until condition";
        return false;
    }
    // Built apart from the output and copied at the end, so a failure leaves `until` unchanged.
    Until result;
    uint64_t ms = 0;
    // Tested first so that a log text which looks like a keyword or a time can still be asked for:
    // "log:reset" waits for the text "reset", while "reset" waits for a reset.
    if (text.rfind("log:", 0) == 0) {
        result.kind = Until::LogText;
        result.text = text.substr(4);
    } else if (text == "reset") {
        result.kind = Until::Reset;
    } else if (text == "halt") {
        result.kind = Until::Halt;
    } else if (parse_time_ms(text, &ms)) {
        // "90s" ends up here with time_ms = 90000.
        result.kind = Until::Time;
        result.time_ms = ms;
    } else {
        // Whatever is not a keyword or a time is taken as log text, so "90x" is no error but a
        // text to wait for.
        result.kind = Until::LogText;
        result.text = text;
    }
    *until = result;
    return true;
}

bool parse_scenario(const std::string& text, Scenario* scenario, std::string* error,
                    const std::string& base_dir) {
    // The scenario is not reset first: settings this text does not name keep their values, and
    // after an error the lines before it have already been applied.
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool battery_ready_at = false;  // seen in this text
    while (std::getline(in, raw)) {
        number++;
        // A '#' starts a comment wherever it stands, so a value cannot contain one.
        size_t hash = raw.find('#');
        std::string line = trim(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (line.empty()) continue;
        // The first '=' splits the line; further ones belong to the value.
        size_t eq = line.find('=');
        // Returns false so that a branch can report and leave in one statement. Messages from the
        // device parsers pass through it too and get the line number in front.
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        uint64_t n = 0;
        if (key == "card") {
            // Relative paths count from base_dir, normally the place the text came from, and not
            // from the current folder.
            scenario->card_path = resolve(value, base_dir);
        } else if (key == "card_inserted") {
            if (!parse_bool(value, &scenario->card_inserted))
                return fail("card_inserted is true or false");
        } else if (key == "flash") {
            scenario->flash_path = resolve(value, base_dir);
        } else if (key == "state") {
            scenario->state_path = resolve(value, base_dir);
        } else if (key == "card_kind") {
            if (value == "sdhc") {
                scenario->card_kind = CardKind::Sdhc;
            } else if (value == "sdsc") {
                scenario->card_kind = CardKind::Sdsc;
            } else if (value == "emmc") {
                scenario->card_kind = CardKind::Emmc;
            } else {
                return fail("card_kind is sdhc, sdsc or emmc");
            }
        } else if (key.size() == 4 && key.rfind("otp", 0) == 0 && key[3] >= '1' && key[3] <= '4') {
            std::vector<uint8_t> bytes;
            // Fewer than 128 bytes are accepted and stored at their own length; nothing is padded
            // here.
            if (!parse_hex_bytes(value, &bytes) || bytes.size() > 128) {
                return fail("an OTP block is up to 128 hexadecimal bytes");
            }
            // The keys otp1 to otp4 fill the entries 0 to 3.
            scenario->otp[static_cast<size_t>(key[3] - '1')] = bytes;
        } else if (key == "unique_id") {
            std::vector<uint8_t> bytes;
            if (!parse_hex_bytes(value, &bytes) || bytes.size() != 12) {
                return fail("unique_id is 12 hexadecimal bytes");
            }
            for (size_t i = 0; i < 12; i++) scenario->unique_id[i] = bytes[i];
            // Lets the user of the scenario tell a given ID from the default bytes.
            scenario->have_unique_id = true;
        } else if (key == "flash_size_kib") {
            if (!parse_unsigned(value, 0xFFFF, &n)) return fail("flash_size_kib is 0..65535");
            scenario->flash_size_kib = static_cast<uint16_t>(n);
        } else if (key == "back_display_frame_sync") {
            uint64_t ms = 0;
            // Zero is refused along with anything above 1000 ms.
            if (!parse_time_ms(value, &ms) || ms == 0 || ms > 1000)
                return fail("back_display_frame_sync is a time of 1 ms to 1 s");
            scenario->back_display_frame_sync_ms = ms;
        } else if (key == "powercut_torn_blocks") {
            if (!parse_bool(value, &scenario->powercut_torn_blocks))
                return fail("powercut_torn_blocks is true or false");
        } else if (key == "debug_flag") {
            if (!parse_bool(value, &scenario->debug_flag))
                return fail("debug_flag is true or false");
        } else if (key == "debugger") {
            if (!parse_bool(value, &scenario->debugger_attached)) {
                return fail("debugger is true or false");
            }
        } else if (key == "rtc") {
            unsigned y, mo, d, h, mi, s;
            char tail;
            // The last %c matches any character left after the seconds and raises the count to 7,
            // so a result of exactly 6 means that all fields were read and nothing follows. The
            // day is compared with 31 whatever the month.
            if (std::sscanf(value.c_str(), "%u-%u-%u %u:%u:%u%c", &y, &mo, &d, &h, &mi, &s,
                            &tail) != 6 ||
                y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
                s > 59) {
                return fail("rtc is YYYY-MM-DD HH:MM:SS (2000..2099)");
            }
            // The text itself is kept; the numbers above serve the check alone.
            scenario->rtc_datetime = value;
        } else if (key == "until") {
            // parse_until writes its reason to *error, and fail then puts the line number in front
            // of it.
            if (!parse_until(value, &scenario->until, error)) return fail(*error);
        } else if (key == "limit") {
            if (!parse_time_ms(value, &scenario->limit_ms)) {
                return fail("limit is a number with ms, s, m or h");
            }
        } else if (key == "battery_ready_at") {
            // The charger reports no battery until TIME, then one present
            // (the power service then announces it and the front panel starts).
            uint64_t ms = 0;
            if (!parse_time_ms(value, &ms))
                return fail("battery_ready_at is a time (ms, s, m or h)");
            // Naming the battery time is enough to give the board a charger.
            if (!scenario->charger) scenario->charger.emplace();
            // Finds battery steps that were there before this line, either from an earlier
            // charger_battery or from the scenario passed in. A negative `battery` marks a step
            // that does not set it.
            for (const sim::charger::ChargerStep& step : scenario->charger->steps) {
                if (step.battery >= 0)
                    return fail("battery_ready_at and charger_battery both set the battery");
            }
            // Goes through the same parser as charger_battery: a time of 5s becomes "0ms:0,
            // 5000ms:1", no battery at power-on and one present from 5 s.
            if (!sim::charger::parse_charger_setting("battery",
                                                     "0ms:0, " + std::to_string(ms) + "ms:1",
                                                     &*scenario->charger, error)) {
                return fail(*error);
            }
            // For the opposite order: a charger_battery line further down checks this flag and is
            // refused.
            battery_ready_at = true;
        } else if (key == "charger") {
            if (value == "yes") {
                // Keeps a charger that earlier lines have already set up, so "charger = yes" may
                // stand before or after them.
                if (!scenario->charger) scenario->charger.emplace();
            } else if (value == "no") {
                // Drops the settings made so far as well. A charger_ line after this one creates
                // the charger anew.
                scenario->charger.reset();
            } else {
                return fail("charger is yes or no");
            }
        } else if (key == "console") {
            if (value == "log") {
                scenario->console = Scenario::ConsoleSource::Log;
            } else if (value == "usart6") {
                scenario->console = Scenario::ConsoleSource::Usart6;
            } else {
                return fail("console is log or usart6");
            }
        } else {
            // Device keys share a prefix. substr(8) cuts off "charger_", so the device parser sees
            // "battery" for charger_battery, and the first such key creates the device's settings.
            if (key.rfind("charger_", 0) == 0) {
                if (key == "charger_battery" && battery_ready_at) {
                    return fail("battery_ready_at and charger_battery both set the battery");
                }
                if (!scenario->charger) scenario->charger.emplace();
                if (!sim::charger::parse_charger_setting(key.substr(8), value, &*scenario->charger,
                                                         error)) {
                    return fail(*error);
                }
                // The key is dealt with; without this the line would fall through to the
                // unknown-key error.
                continue;
            }
            if (key.rfind("usbpd_", 0) == 0) {
                // The same scheme for the PD source, with the 6 characters of "usbpd_" cut off.
                if (!scenario->usbpd) scenario->usbpd.emplace();
                if (!sim::usbpd::parse_usbpd_setting(key.substr(6), value, &*scenario->usbpd,
                                                     error)) {
                    return fail(*error);
                }
                continue;
            }
            if (key.rfind("siwx917_", 0) == 0) {
                // And for the SiWx917 module, where "siwx917_" has 8 characters.
                if (!scenario->siwx917) scenario->siwx917.emplace();
                if (!sim::siwx917::parse_siwx917_setting(key.substr(8), value, &*scenario->siwx917,
                                                         error)) {
                    return fail(*error);
                }
                continue;
            }
            // An unknown key is an error, so a misspelt setting cannot go unnoticed.
            return fail("unknown key '" + key + "'");
        }
    }
    return true;
}

const char* stage_name(int stage) {
    static const char* const names[] = {
        "...",
        "Loading update manifest",
        "Checking DFU file",
        "Writing flash",
        "Validating flash",
        "Writing 917 Radio FW",
        "Installing 917 Radio FW",
        "Writing 917 FW",
        "Installing 917 FW",
        "Cleaning up files",
        "Cleaning up folders",
        "Extracting resources",
        "Restarting...",
        "Error",
    };
    // The bound 14 is the number of entries in the table and must change with it. Numbers outside
    // it give "?" instead of reading past the end.
    return stage >= 0 && stage < 14 ? names[stage] : "?";
}

namespace {

double seconds_of(uint64_t cycles) {
    return static_cast<double>(cycles) / static_cast<double>(SIM_CPU_HZ);
}

// Busy cycles per line between two snapshots (lines only ever get added, so
// a line keeps its index), most first, lines without time left out.
std::vector<SimBusyLine> busy_between(const std::vector<SimBusyLine>& from,
                                      const std::vector<SimBusyLine>& to) {
    // Both snapshots hold running totals. `from` must be the earlier one, as the subtraction is
    // unsigned and would wrap otherwise.
    std::vector<SimBusyLine> lines;
    for (size_t i = 0; i < to.size(); i++) {
        SimBusyLine line = to[i];
        // A line that did not exist yet in `from` keeps its whole count.
        if (i < from.size()) line.cycles -= from[i].cycles;
        if (line.cycles != 0) lines.push_back(line);
    }
    // A stable sort leaves lines with equal time in the order of their index, so the same run
    // prints the same text.
    std::stable_sort(lines.begin(), lines.end(), [](const SimBusyLine& a, const SimBusyLine& b) {
        return a.cycles > b.cycles;
    });
    return lines;
}

uint64_t busy_total(const std::vector<SimBusyLine>& lines) {
    uint64_t total = 0;
    for (const SimBusyLine& line : lines) total += line.cycles;
    return total;
}

// "    cpu 0.210 s: UpdateWorker 150.20 ms, SysTick 8.00 ms, ..." for one stage.
std::string busy_stage_line(const StageMark& from, const StageMark& to) {
    const std::vector<SimBusyLine> lines = busy_between(from.busy, to.busy);
    char part[80];
    // The time before the bracket is the sum over all lines; the computation time comes from a
    // counter of its own and is not added to it.
    std::snprintf(part, sizeof part, "    cpu %.3f s (computation %.3f s)",
                  seconds_of(busy_total(lines)),
                  seconds_of(to.compute_cycles - from.compute_cycles));
    std::string out = part;
    for (size_t i = 0; i < lines.size(); i++) {
        // snprintf cuts a part that is too long for the buffer, so a long thread name shortens the
        // text and does not overrun it. The first part follows a colon, the others a comma.
        std::snprintf(part, sizeof part, "%s%s %.2f ms", i == 0 ? ": " : ", ", lines[i].name,
                      seconds_of(lines[i].cycles) * 1000.0);
        out += part;
    }
    return out + "\n";
}

}  // namespace

std::string format_summary(const RunReport& report) {
    char line[160];
    std::string out = "== t36-sim summary\n";
    // The first match wins: a crash hides the rest, and a met condition is named before a failed
    // update. The failure line below depends on its text alone, so "condition met" can appear
    // together with a failure.
    const char* result = report.crashed                 ? "crash"
                         : report.until_met             ? "condition met"
                         : !report.failure_text.empty() ? "update failed"
                                                        : "condition not met";
    std::snprintf(line, sizeof(line), "outcome: %s (%s, %s) at %.3f s virtual time\n", result,
                  sim_outcome_name(report.outcome), report.end_reason.c_str(),
                  static_cast<double>(report.end_cycle) / static_cast<double>(SIM_CPU_HZ));
    out += line;
    if (!report.failure_text.empty()) {
        out += "failure: " + report.failure_text +
               (report.failure_code.empty() ? "" : " " + report.failure_code) + "\n";
    }
    if (!report.power_switch.empty()) {
        std::snprintf(
            line, sizeof(line), "power: the charger switched to %s at %.3f s\n",
            report.power_switch.c_str(),
            static_cast<double>(report.power_switch_cycle) / static_cast<double>(SIM_CPU_HZ));
        out += line;
    }
    for (const std::string& power : report.power) out += power + "\n";
    // The widths match the rows below: "%8.3f s" fills the 10 characters of a heading and "%7.0fx"
    // fills 8. A change to one needs the same change in the others.
    std::snprintf(line, sizeof(line), "%-35s %10s %10s %10s %10s %10s %8s\n", "stage", "time",
                  "card bus", "card time", "flash busy", "wall", "ratio");
    out += line;
    auto secs = [](uint64_t cycles) {
        return static_cast<double>(cycles) / static_cast<double>(SIM_CPU_HZ);
    };
    // Virtual time over the host's wall time for it (the board run only).
    auto ratio = [&](uint64_t cycles, double wall) { return wall > 0 ? secs(cycles) / wall : 0.0; };
    // Counters start with the run, so the values of the first mark are themselves the cost of
    // start-up.
    if (!report.stages.empty()) {
        const StageMark& first = report.stages[0];
        std::snprintf(line, sizeof(line), "%-35s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %7.0fx\n",
                      "start-up", secs(first.cycle), secs(first.card_bus_cycles),
                      secs(first.card_cycles), secs(first.flash_busy_cycles), first.wall_s,
                      ratio(first.cycle, first.wall_s));
        out += line;
        // The default mark has no busy lines, so each line counts from zero.
        out += busy_stage_line(StageMark{}, first);
    }
    // Consecutive reports of the same stage count as one stay in it.
    for (size_t i = 0; i < report.stages.size(); i++) {
        // This mark was already covered by the row of the one before it.
        if (i > 0 && report.stages[i].stage == report.stages[i - 1].stage) continue;
        size_t next = i + 1;
        // Looks for the first mark of another stage. With the stages 3, 3, 4 the row for 3 runs
        // from mark 0 to mark 2, mark 1 is skipped, and the row for 4 starts at mark 2.
        while (next < report.stages.size() && report.stages[next].stage == report.stages[i].stage) {
            next++;
        }
        // For the last stage `next` equals the number of marks, one past the end, so the marks
        // must not be indexed with it directly.
        const StageMark end = report.mark_or_end(next);
        char name[40];
        std::snprintf(name, sizeof(name), "stage %2d %s", report.stages[i].stage,
                      stage_name(report.stages[i].stage));
        const double wall = end.wall_s - report.stages[i].wall_s;
        // The last column is virtual time over wall time: 120 s simulated in 2 s prints 60x. A
        // wall time of zero prints 0x instead of dividing by it.
        std::snprintf(line, sizeof(line), "%-35s %8.3f s %8.3f s %8.3f s %8.3f s %8.3f s %7.0fx\n",
                      name, secs(end.cycle - report.stages[i].cycle),
                      secs(end.card_bus_cycles - report.stages[i].card_bus_cycles),
                      secs(end.card_cycles - report.stages[i].card_cycles),
                      secs(end.flash_busy_cycles - report.stages[i].flash_busy_cycles), wall,
                      ratio(end.cycle - report.stages[i].cycle, wall));
        out += line;
        out += busy_stage_line(report.stages[i], end);
    }
    // The empty field of 33 characters spans the three columns without a total, each 10 wide with
    // a space before it, so the wall time stays under its heading.
    std::snprintf(line, sizeof(line), "%-35s %8.3f s%33s %8.3f s %7.0fx\n", "total",
                  secs(report.end_cycle), "", report.wall_s,
                  ratio(report.end_cycle, report.wall_s));
    out += line;
    // CPU time per thread over the whole run.
    const std::vector<SimBusyLine> busy = busy_between({}, report.busy);
    // The list was taken against an empty snapshot, which keeps the full counts and still sorts
    // the lines and leaves out idle ones.
    std::snprintf(line, sizeof(line),
                  "cpu time per thread and interrupt handler (virtual): %.3f s busy (%.3f s "
                  "computation), %.3f s asleep\n",
                  seconds_of(busy_total(busy)), seconds_of(report.compute_cycles),
                  seconds_of(report.asleep_cycles));
    out += line;
    for (const SimBusyLine& b : busy) {
        // The share is of the whole virtual time, sleep included, so the column need not add up to
        // 100. A run that ended at cycle 0 shows 0.0.
        std::snprintf(line, sizeof(line), "    %-31s %10.3f ms %5.1f %%\n", b.name,
                      seconds_of(b.cycles) * 1000.0,
                      report.end_cycle > 0 ? 100.0 * static_cast<double>(b.cycles) /
                                                 static_cast<double>(report.end_cycle)
                                           : 0.0);
        out += line;
    }
    // The casts make the arguments fit %llu on hosts where the 64-bit type is unsigned long.
    std::snprintf(line, sizeof(line),
                  "card: %llu read commands (%llu blocks), %llu write commands (%llu blocks)\n",
                  static_cast<unsigned long long>(report.card_read_commands),
                  static_cast<unsigned long long>(report.card_blocks_read),
                  static_cast<unsigned long long>(report.card_write_commands),
                  static_cast<unsigned long long>(report.card_blocks_written));
    out += line;
    std::snprintf(line, sizeof(line), "heap high-water mark: %zu of %zu bytes\n",
                  report.heap_high_water, report.heap_total);
    out += line;
    return out;
}

}  // namespace sim::board
