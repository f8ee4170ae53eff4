// Power cuts at chosen write points of a run.
//
// The board's persistent writes (Board::on_write_unit) group into write
// operations: one card write command (its blocks), one flash page erase, one
// flash programming unit (a quad-word or a burst of 8 quad-words), one
// SiWx917 image commit. A cut lands before an operation, after it, or inside
// it after `done` of its units: k of n card blocks are written (a block is
// whole or absent), or k of the quad-words of a burst are programmed and the
// quad-word being programmed is left ECC-corrupt. In the torn-block variant
// a cut inside a card write (done < n) also leaves block k torn: its first
// 256 bytes new, the rest as they were.
//
// The run up to a cut is the same for every later cut, so nothing is
// replayed: PowerCutter forks the process at each chosen cut, and the child
// writes the persistent state as the cut left it (card image, flash image
// with its corrupt quad-words, backup domain, SiWx917 store) and then does
// its work (a fresh boot needs a fresh process: exec). The parent goes on
// with the run. The board must run with Scenario::card_in_memory.
#pragma once

#include <sim/board/board.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim::board {

struct WriteOp {
    WriteUnit::Kind kind;
    uint64_t address;  // first card block, flash offset, or the commit's image (0 NWP, 1 M4)
    uint32_t units;    // card: blocks of the command; flash program: quad-words; else 1
    bool multi;        // card: a multi-block command
    int stage;         // update stage when it began
    bool same_as(const WriteOp& other) const {
        return kind == other.kind && address == other.address && units == other.units;
    }
};

// Groups the write units of a run into operations.
class WriteRecorder {
  public:
    void attach(Board& board);
    void unit(const WriteUnit& unit, bool after);
    const std::vector<WriteOp>& ops() const { return ops_; }

  private:
    std::vector<WriteOp> ops_;
};

// Operations as text lines and back (for handing them between processes).
std::string format_ops(const std::vector<WriteOp>& ops);
bool parse_ops(const std::string& text, std::vector<WriteOp>* ops);
const char* write_kind_name(WriteUnit::Kind kind);

// A cut: after `done` units of operation `op` (0: before it; units: after).
struct CutPoint {
    uint32_t op;
    uint32_t done;
    bool operator<(const CutPoint& o) const { return op != o.op ? op < o.op : done < o.done; }
    bool operator==(const CutPoint& o) const { return op == o.op && done == o.done; }
};

// Every cut of a run: before and after each operation, and inside one of
// several units after 1 and after n - 1 of them.
std::vector<CutPoint> all_cut_points(const std::vector<WriteOp>& ops);

// Files the persistent state of a cut is written to.
struct CutFiles {
    std::string card;       // card image
    std::string flash;      // flash image (its corrupt quad-words in FLASH.ecc)
    std::string state;      // backup domain (RTC, backup registers, backup SRAM)
    std::string store_dir;  // the SiWx917 module's store (folder, created)
};

class PowerCutter {
  public:
    // In the child of cut `index` (into `points`), after the state was
    // written to files(index): returns the child's exit status. `diverged`
    // is true when the run's writes up to the cut differ from `expected`.
    using ChildWork = std::function<int(size_t index, bool diverged)>;

    // `points` sorted; `store_dir` is the run's SiWx917 store ("" = none).
    PowerCutter(Board& board, std::vector<WriteOp> expected, std::vector<CutPoint> points,
                std::function<CutFiles(size_t index)> files, ChildWork work, unsigned jobs,
                std::string store_dir);
    // The torn-block variant, for the cuts from now on.
    void set_torn_blocks(bool torn) { torn_ = torn; }
    // Waits for every child; returns how many ended with a non-zero status.
    size_t wait_all();
    // Cuts whose run diverged from `expected` before them.
    size_t diverged() const { return diverged_; }
    // Operations seen so far.
    size_t ops_seen() const { return op_ + (in_op_ ? 1 : 0); }

  private:
    void unit(const WriteUnit& unit, bool after);
    void cut_here(const WriteUnit& unit, bool after);
    void fork_cut(size_t index, const WriteUnit& unit, uint32_t done,
                  const std::vector<uint8_t>& flash,
                  const std::map<std::string, std::string>& store);
    void reap(bool block);

    Board& board_;
    std::vector<WriteOp> expected_;
    std::vector<CutPoint> points_;
    std::function<CutFiles(size_t)> files_;
    ChildWork work_;
    unsigned jobs_;
    std::string store_dir_;
    size_t next_ = 0;  // next point to cut
    size_t op_ = 0;    // index of the current operation
    bool in_op_ = false;
    bool diverged_now_ = false;
    bool torn_ = false;
    size_t diverged_ = 0;
    std::set<int> live_;
    size_t failed_ = 0;
};

// Writes `flash` (4 MiB) to `path` with its corrupt quad-word list; false on
// an I/O error.
bool save_flash_image(const std::string& path, const std::vector<uint8_t>& flash,
                      const std::vector<uint32_t>& ecc_corrupt);

// ---- Power cycles through the charger --------------------------------------------
//
// The charger's power reset (RunReport::power_switch "power reset") cuts the
// board's power and gives it back: the device boots again with its flash,
// card and backup domain as the cut left them, its RAM lost. As after any
// cut above, a boot needs a fresh process: run_boots runs each boot in a
// forked child of a process that has not booted, on the scenario's files
// (which Board::run leaves as the power went), and after a power reset
// starts the next boot on them. Ship mode and shutdown stay cuts for good.

// How one boot ended, as the parent of the boots sees it.
struct BootEnd {
    int status = 1;            // RunReport::exit_status(); 1: the boot could not run
    bool power_reset = false;  // it ended in the charger's power reset
    uint64_t end_cycle = 0;    // virtual time of its end, from its own power-on
};
BootEnd boot_end(const RunReport& report);

// One boot, in its child: builds the board from `scenario`, runs it and
// says how it ended. `boot` counts from 1.
using BootFn = std::function<BootEnd(const Scenario& scenario, int boot)>;

// Boots `scenario` until a boot ends other than in a power reset or the
// virtual-time limit (and a time `until`), counted over all boots, has
// passed. Later boots keep the clock the backup domain holds (the
// scenario's `rtc` sets the first power-on only). A flash image, backup
// domain or SiWx917 store the scenario does not name lives in a temporary
// folder for the run. The card is used on file: with
// Scenario::card_in_memory a power reset ends the run. Returns each boot's
// end; empty, with `error`, when a boot could not be started.
std::vector<BootEnd> run_boots(const Scenario& scenario, const BootFn& boot, std::string* error);

// The runner's lines on the boots ("" when the first boot was the only one
// and did not end in a power reset).
std::string format_boots(const std::vector<BootEnd>& boots);

}  // namespace sim::board
