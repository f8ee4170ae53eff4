// System tests of the update on the virtual board.
//
// Each boot of the whole image runs in a forked child process (the firmware
// keeps static state from one boot to the next); the child sends the
// console, the outcome and whatever the test asks for back through a pipe.
// Host helpers build packages with t36-pack and cards with t36-card, and
// write DFU files and flash images by hand where a test needs a broken one.
#pragma once

#include <sim/board/board.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace updater_test {

// ---- One boot in a child process ------------------------------------------------------

struct BoardRun {
    bool child_ok = false;  // the child reported back
    sim::board::RunReport report;
    std::string after;  // what the `after` callback returned
    int exit_status() const { return report.exit_status(); }
    const std::string& console() const { return report.console; }
};

// Boots the board for `scenario` in a child. `after` runs in the child once
// the run is over, with the board's models still there; `before` runs in the
// child before the board is made (a test board's own service table, say).
BoardRun run_board(const sim::board::Scenario& scenario,
                   const std::function<std::string(sim::board::Board&)>& after = {},
                   const std::function<void()>& before = {});

// What must stay the same from one engine version to the next: the outcome,
// every stage mark with its card and flash totals, the run's totals, and
// the console (its build banner masked: version, date, commit and branch
// change with every build), card and flash files as FNV-1a hashes with their
// lengths.
// One line per item, so a difference shows where it is.
std::string run_fingerprint(const sim::board::RunReport& report, const std::string& card,
                            const std::string& flash);

// The messages of one log tag, in order ("<tick> ESC..[L][tag] ESC[0m<message>").
std::vector<std::string> log_messages(const std::string& console, const std::string& tag);
// The update executor's console trace of the reports (a line per stage and
// per tenth of the overall percentage): status texts in order, with their
// stage and overall percentage.
struct Report {
    unsigned percent;
    unsigned stage;
    std::string status;
};
std::vector<Report> reports(const std::string& console);
// The final error report's status ("" when there is none).
std::string error_status(const std::string& console);

// ---- Host side -----------------------------------------------------------------------

struct Shell {
    int status = -1;
    std::string out;  // stdout and stderr
};
Shell sh(const std::string& command);
std::string quote(const std::string& text);
// A tool of build/bin (t36-pack, t36-card, t36-sim).
std::string bin(const std::string& tool);

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
void write_text(const std::string& path, const std::string& text);
std::vector<uint8_t> read_file(const std::string& path);

// A DfuSe file: targets of elements, with the suffix's identifiers.
struct DfuElement {
    uint32_t address;
    std::vector<uint8_t> data;
};
struct DfuOptions {
    uint16_t vendor = 0x0483;
    uint16_t product = 0xDF11;
    uint16_t device = 0xFFFF;
    bool corrupt_crc = false;
};
std::vector<uint8_t> make_dfu(const std::vector<DfuElement>& elements,
                              const DfuOptions& options = {});

// A package made by t36-pack in `dir`/NAME, from the given options (the
// payload arguments: "--firmware X", "--resources DIR --compress gzip", ...).
// The stage file is made here. Returns the package directory.
std::string make_package(const TempDir& dir, const std::string& name, const std::string& args,
                         int target = 36);

// A card with the device's layout; `package` (if not empty) goes to
// /ext/update/<name>, its pointer file to /ext and, unless `with_session` is
// false, its session file too.
struct CardLayout {
    std::string package;
    bool with_session = true;
    // Extra files and folders put into /ext before the package (host paths).
    std::vector<std::string> ext_content;
    // t36-card create options instead of "--size 128M --bkp-size 16M".
    std::string create_options;
};
std::string make_card(const TempDir& dir, const std::string& name, const CardLayout& layout);

// The reference package in `dir`: 2 MiB of firmware, 20 MiB of resources
// in 3000 files (heatshrink) and, `with_wifi`, the two SiWx917 images
// (1.5 MiB application, 0.5 MiB network processor). Returns its directory.
std::string make_reference_package(const TempDir& dir, bool with_wifi);

// t36-card wrappers.
bool card_exists(const std::string& card, const std::string& path);
std::string card_cat(const std::string& card, const std::string& path);
std::string card_tree(const std::string& card);
// Every file below `path` on the card, relative to it, with its contents.
std::map<std::string, std::vector<uint8_t>> card_files(const TempDir& dir, const std::string& card,
                                                       const std::string& path);

// The card's time, in virtual seconds, for reading `bytes` in aligned
// commands of `command_bytes`, as the card model times a read: command and
// response, access time, the blocks and the gaps between them, and the stop
// after a multi-block read (at the run's card clock and bus width).
double card_read_seconds(const sim::board::RunReport& report, uint64_t bytes,
                         uint64_t command_bytes);

// From the first mark of `stage` to the mark after it, in virtual seconds:
// the whole time, and the card's time for the block reads in it.
struct StageTime {
    double total_s = 0;
    double card_read_s = 0;
    double compute_s = 0;  // charged computation of every thread in the stage
};
StageTime stage_time(const sim::board::RunReport& report, int stage);

// A scenario for the card and flash files (until reset, a 30 minute limit).
sim::board::Scenario scenario(const std::string& card, const std::string& flash);

}  // namespace updater_test
