/*
 * Counts a board's persistent writes into numbered operations and forks a child at chosen points
 * among them, so that one run yields many of the states a power loss can leave. WriteRecorder
 * collects the operations, all_cut_points turns them into cut points, and PowerCutter compares the
 * writes of its own run with the expected list while it looks for those points. Its operation
 * number and its index into the sorted points both move forward, so order matters throughout.
 * run_boots works apart from this: it runs boots one after another in children that report back
 * through a pipe.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sim/board/models.h>
#include <sim/board/power_cut.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim::board {

namespace {

// A card command reports a unit per block, so block 0 opens the operation. A unit of another kind
// is an operation by itself.
bool starts_op(const WriteUnit& u) { return u.kind != WriteUnit::CardBlock || u.index == 0; }

WriteOp op_of(const WriteUnit& u) {
    // A flash unit already knows its quad-words. A card command starts at 1 and
    // WriteRecorder::unit adds one for each further block.
    return WriteOp{u.kind, u.address, u.kind == WriteUnit::FlashProgram ? u.quad_words : 1u,
                   u.multi, u.stage};
}

// Writes beside the target and renames at the end, so `path` holds either its old contents or all
// of the new ones. On failure the temporary file is removed and the old file stays.
bool write_whole(const std::string& path, const void* data, size_t size) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = true;
    // write() may take fewer bytes than asked, so the rest is offered again from where it stopped.
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // close() can report a write error that came late, so it is checked before the rename replaces
    // the old file.
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// The files of a folder (not recursive), name to contents.
std::map<std::string, std::string> read_folder(const std::string& dir) {
    // A missing folder gives an empty map, the same as an empty one; callers cannot tell them
    // apart.
    std::map<std::string, std::string> files;
    if (dir.empty()) return files;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return files;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and ".." and with them every other name that starts with a dot.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files[e->d_name] = text.str();
    }
    ::closedir(d);
    return files;
}

}  // namespace

const char* write_kind_name(WriteUnit::Kind kind) {
    switch (kind) {
        case WriteUnit::CardBlock:
            return "card";
        case WriteUnit::FlashErase:
            return "erase";
        case WriteUnit::FlashProgram:
            return "program";
        case WriteUnit::SiwxCommit:
            return "commit";
    }
    return "?";
}

void WriteRecorder::attach(Board& board) {
    // The callback keeps a plain pointer to this recorder, so the recorder must not move or die
    // while the board can still call it.
    board.on_write_unit([this](const WriteUnit& u, bool after) { unit(u, after); });
}

void WriteRecorder::unit(const WriteUnit& u, bool after) {
    // Each unit is announced before and after it happens; counting the first call alone keeps it
    // from counting twice.
    if (after) return;
    // The empty() test covers a recorder attached in the middle of a card command, where back()
    // would have nothing to return.
    if (starts_op(u) || ops_.empty()) {
        ops_.push_back(op_of(u));
    } else {
        ops_.back().units++;
    }
}

// One line per operation: kind, address, units, multi as 0 or 1, stage. A card command of 8 blocks
// at block 2048 in stage 3 becomes "card 2048 8 1 3".
std::string format_ops(const std::vector<WriteOp>& ops) {
    std::string text;
    char line[96];
    for (const WriteOp& op : ops) {
        std::snprintf(line, sizeof line, "%s %llu %u %d %d\n", write_kind_name(op.kind),
                      static_cast<unsigned long long>(op.address), op.units, op.multi ? 1 : 0,
                      op.stage);
        text += line;
    }
    return text;
}

bool parse_ops(const std::string& text, std::vector<WriteOp>* ops) {
    ops->clear();
    std::istringstream in(text);
    std::string kind;
    while (in >> kind) {
        WriteOp op{};
        unsigned long long address = 0;
        int multi = 0;
        // Fields are split at any whitespace. On a short or unknown entry the result is false, and
        // `ops` keeps the entries read before it.
        if (!(in >> address >> op.units >> multi >> op.stage)) return false;
        if (kind == "card") {
            op.kind = WriteUnit::CardBlock;
        } else if (kind == "erase") {
            op.kind = WriteUnit::FlashErase;
        } else if (kind == "program") {
            op.kind = WriteUnit::FlashProgram;
        } else if (kind == "commit") {
            op.kind = WriteUnit::SiwxCommit;
        } else {
            return false;
        }
        op.address = address;
        op.multi = multi != 0;
        ops->push_back(op);
    }
    return true;
}

std::vector<CutPoint> all_cut_points(const std::vector<WriteOp>& ops) {
    std::vector<CutPoint> points;
    for (uint32_t i = 0; i < ops.size(); i++) {
        const uint32_t n = ops[i].units;
        // The points come out already sorted and without duplicates: 1 unit gives 0, 1; 2 units
        // give 0, 1, 2; 8 units give 0, 1, 7, 8. The test for n >= 3 keeps n - 1 from repeating
        // the point 1.
        points.push_back({i, 0});
        if (n >= 2) points.push_back({i, 1});
        if (n >= 3) points.push_back({i, n - 1});
        points.push_back({i, n});
    }
    return points;
}

bool save_flash_image(const std::string& path, const std::vector<uint8_t>& flash,
                      const std::vector<uint32_t>& ecc_corrupt) {
    return write_whole(path, flash.data(), flash.size()) &&
           sim::flash::save_ecc_list(path, ecc_corrupt);
}

PowerCutter::PowerCutter(Board& board, std::vector<WriteOp> expected, std::vector<CutPoint> points,
                         std::function<CutFiles(size_t)> files, ChildWork work, unsigned jobs,
                         std::string store_dir)
    : board_(board),
      expected_(std::move(expected)),
      points_(std::move(points)),
      files_(std::move(files)),
      work_(std::move(work)),
      jobs_(jobs ? jobs : 1),
      store_dir_(std::move(store_dir)) {
    // cut_here walks the points once, front to back. The index given to files_ and work_ is the
    // position after this sort, so it matches the caller's own list when that was sorted too.
    std::sort(points_.begin(), points_.end());
    board_.on_write_unit([this](const WriteUnit& u, bool after) { unit(u, after); });
}

void PowerCutter::unit(const WriteUnit& u, bool after) {
    if (!after && starts_op(u)) {
        // The number moves on when the next operation starts, not when one ends, so "after" calls
        // still count to the operation they finish. The first operation keeps number 0.
        if (in_op_) op_++;
        in_op_ = true;
        const WriteOp seen = op_of(u);
        // The length of a card command is unknown at its first block, so units are compared here
        // for flash programming alone; extra card blocks are caught below. Once set, diverged_now_
        // stays set for the rest of the run.
        if (op_ >= expected_.size() || expected_[op_].kind != seen.kind ||
            expected_[op_].address != seen.address ||
            (seen.kind == WriteUnit::FlashProgram && expected_[op_].units != seen.units)) {
            diverged_now_ = true;
        }
    }
    if (u.kind == WriteUnit::CardBlock && !after && op_ < expected_.size() &&
        u.index >= expected_[op_].units) {
        diverged_now_ = true;
    }
    cut_here(u, after);
}

void PowerCutter::cut_here(const WriteUnit& u, bool after) {
    // Points of operations that never came (the run diverged) are passed.
    while (next_ < points_.size() && points_[next_].op < op_) next_++;
    // The next point belongs to a later operation, so this unit has no cut.
    if (next_ >= points_.size() || points_[next_].op != op_) return;
    // Which `done` values this instant stands for.
    uint32_t lo, hi;  // inclusive range
    // An operation past the end of the expected list has no known length and counts as one unit.
    const uint32_t units = op_ < expected_.size() ? expected_[op_].units : 1;
    if (u.kind == WriteUnit::CardBlock) {
        // Before block k, k blocks are written; after it, k + 1 are.
        lo = hi = after ? u.index + 1 : u.index;
        // Torn cuts need the new data of the block being written, so a cut with 3 of 8 blocks done
        // is taken before block 3 instead of after block 2. After the last block the cut is whole
        // again.
        if (torn_) {
            // A cut inside the write lands while block k is being written.
            if (after && u.index + 1 < units) return;
        } else if (!after && u.index != 0) {
            return;  // "before block k" is "after block k-1"
        }
    } else if (u.kind == WriteUnit::FlashProgram && !after) {
        // A burst is announced once for all its quad-words, so every cut short of its end is taken
        // here, and fork_cut builds the partly programmed flash from the unit's data.
        lo = 0;
        hi = units - 1;
    } else {
        lo = hi = after ? units : 0;
    }
    // Filled at the first point that is due and shared by the others of this instant, since
    // copying the whole flash for every write would be costly.
    std::vector<uint8_t> flash;
    std::map<std::string, std::string> store;
    bool taken = false;
    while (next_ < points_.size() && points_[next_].op == op_ && points_[next_].done <= hi) {
        const CutPoint p = points_[next_];
        if (p.done >= lo) {
            if (!taken) {
                // The flash array and the store are shared with the parent's
                // files; the child gets copies as they are now.
                const uint8_t* array = board_.models().flash.data();
                flash.assign(array, array + sim::flash::kFlashSize);
                store = read_folder(store_dir_);
                taken = true;
            }
            fork_cut(next_, u, p.done, flash, store);
        }
        // Points below `lo` are passed without a cut, because their instant is over.
        next_++;
    }
}

void PowerCutter::reap(bool block) {
    while (!live_.empty()) {
        int status = 0;
        // Waits for any child of the process; one that is not in live_ was not started here and is
        // ignored.
        const pid_t pid = ::waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0) return;
        if (live_.erase(pid) == 0) continue;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_++;
        // One ended child per blocking call, so that the callers test their own condition again
        // before they wait on.
        if (block) return;
    }
}

void PowerCutter::fork_cut(size_t index, const WriteUnit& u, uint32_t done,
                           const std::vector<uint8_t>& flash_now,
                           const std::map<std::string, std::string>& store) {
    // Collects children that have already ended, then waits until fewer than jobs_ are left.
    reap(false);
    while (live_.size() >= jobs_) reap(true);
    if (diverged_now_) diverged_++;
    // Text still in the buffers would be copied by fork and printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("power cut: fork");
        failed_++;
        return;
    }
    if (pid > 0) {
        live_.insert(pid);
        return;
    }
    // The child: the state as the cut left it, then the work.
    const CutFiles files = files_(index);
    // From here on changes to memory stay in the child; the parent's run does not see them.
    Board::Models& m = board_.models();
    std::vector<uint8_t> flash = flash_now;
    std::vector<uint32_t> ecc = m.flash.ecc_corrupt();
    // With done = 0 nothing is copied and the first quad-word becomes the corrupt one. With
    // address 0x1000 and done = 3, 48 bytes are new and the quad-word at 0x1030 is corrupt.
    if (u.kind == WriteUnit::FlashProgram && done < u.quad_words) {
        // `done` quad-words programmed; the next one was being programmed:
        // some of its bits cleared, its ECC not written.
        const size_t at = static_cast<size_t>(u.address);
        std::memcpy(flash.data() + at, u.data, done * 16u);
        for (unsigned i = 0; i < 16; i++) {
            // The low four bits of each byte get their new value and the high four read as erased:
            // 0x3A becomes 0xFA.
            flash[at + done * 16u + i] = static_cast<uint8_t>(u.data[done * 16u + i] | 0xF0);
        }
        const uint32_t bad = static_cast<uint32_t>(at + done * 16u);
        // Inserted at its place so that the list stays in ascending order.
        ecc.insert(std::lower_bound(ecc.begin(), ecc.end(), bad), bad);
    }
    // done equals the block's index just in the "before" call, so a cut after the last block tears
    // nothing.
    if (torn_ && u.kind == WriteUnit::CardBlock && done == u.index) {
        // The block being written when the power went: half new, half old.
        uint8_t block[512];
        m.card->peek(u.address, block, 1);
        std::memcpy(block, u.data, 256);
        m.card->poke(u.address, block, 1);
    }
    // An empty slot has no card file to keep.
    bool ok = (!m.card || m.card->save_image(files.card)) &&
              save_flash_image(files.flash, flash, ecc) && m.rtc.save_state(files.state);
    if (ok && !files.store_dir.empty()) {
        ::mkdir(files.store_dir.c_str(), 0755);
        for (const auto& [name, data] : store) {
            // After the first failure the remaining files are not tried.
            ok = ok && write_whole(files.store_dir + "/" + name, data.data(), data.size());
        }
    }
    // The non-zero status makes the parent count this cut as failed. _exit leaves out the exit
    // handlers and destructors of the copied parent state.
    if (!ok) {
        std::fprintf(stderr, "power cut: cannot write the state of cut %zu\n", index);
        std::fflush(stderr);
        ::_exit(90);
    }
    // The parent sees the low 8 bits of this status, so a failure must be a value from 1 to 255.
    const int status = work_(index, diverged_now_);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

size_t PowerCutter::wait_all() {
    while (!live_.empty()) reap(true);
    // Counts failed forks and children killed by a signal as well as non-zero exits.
    return failed_;
}

BootEnd boot_end(const RunReport& report) {
    return BootEnd{report.exit_status(), report.power_switch == "power reset", report.end_cycle};
}

namespace {

// Runs one boot in a child and reads back how it ended.
bool boot_in_child(const Scenario& scenario, int number, const BootFn& boot, BootEnd* end,
                   std::string* error) {
    // Carries the BootEnd as raw bytes, which works because both ends are the same program.
    int fds[2];
    if (::pipe(fds) != 0) {
        *error = std::string("boot: pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("boot: fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const BootEnd result = boot(scenario, number);
        std::fflush(stdout);
        std::fflush(stderr);
        const bool sent = ::write(fds[1], &result, sizeof result) == sizeof result;
        ::_exit(sent ? 0 : 91);
    }
    ::close(fds[1]);
    BootEnd result;
    // The parent has closed its write end, so a child that dies without writing gives end of file
    // here instead of a read that waits forever.
    const ssize_t got = ::read(fds[0], &result, sizeof result);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A started boot that died still returns true, with status 4; false is kept for boots that
    // could not start.
    if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        result = BootEnd{4, false, 0};  // the boot's process died: a crash of the host side
    }
    *end = result;
    return true;
}

}  // namespace

std::vector<BootEnd> run_boots(const Scenario& scenario, const BootFn& boot, std::string* error) {
    namespace fs = std::filesystem;
    // A copy, because the paths and the remaining limits change from boot to boot.
    Scenario s = scenario;
    std::string temp;
    const bool need_temp =
        s.flash_path.empty() || s.state_path.empty() || (s.siwx917 && s.siwx917->store_dir.empty());
    // A second boot needs the charger's power reset and a card on file. Without these nothing has
    // to outlast the first boot, and empty paths stay empty.
    if (need_temp && s.charger && !s.card_in_memory) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/t36-boots-XXXXXX";
        // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            *error = "boot: cannot make a temporary folder: " + std::string(std::strerror(errno));
            return {};
        }
        temp = pattern;
        if (s.flash_path.empty()) s.flash_path = temp + "/flash.bin";
        if (s.state_path.empty()) s.state_path = temp + "/state.bin";
        if (s.siwx917 && s.siwx917->store_dir.empty()) {
            s.siwx917->store_dir = temp + "/store";
            fs::create_directories(s.siwx917->store_dir);
        }
    }
    std::vector<BootEnd> ends;
    for (int number = 1;; number++) {
        BootEnd end;
        if (!boot_in_child(s, number, boot, &end, error)) break;
        ends.push_back(end);
        if (!end.power_reset || s.card_in_memory) break;
        // The next boot: what is left of the limits, the clock as the backup
        // domain keeps it.
        const uint64_t elapsed_ms = (end.end_cycle + SIM_CYCLES_PER_MS - 1) / SIM_CYCLES_PER_MS;
        // Time is rounded up to whole milliseconds: a boot of 1500.2 ms counts as 1501 and leaves
        // 8499 of a 10000 ms limit. Leaving at >= also keeps the unsigned subtraction from
        // wrapping.
        if (elapsed_ms >= s.limit_ms) break;
        s.limit_ms -= elapsed_ms;
        if (s.until.kind == Until::Time) {
            // Each boot counts its time from its own power-on, so the target shrinks by what
            // earlier boots used.
            if (elapsed_ms >= s.until.time_ms) break;
            s.until.time_ms -= elapsed_ms;
        }
        s.rtc_datetime.clear();
    }
    if (!temp.empty()) {
        // With an error code remove_all reports failure without throwing, so the results are
        // returned even if the folder stays.
        std::error_code ec;
        fs::remove_all(temp, ec);
    }
    return ends;
}

std::string format_boots(const std::vector<BootEnd>& boots) {
    std::string text;
    char line[160];
    for (size_t i = 0; i < boots.size(); i++) {
        // A boot that ended in another way gets no line of its own; the closing line gives the
        // last one's status.
        if (!boots[i].power_reset) continue;
        std::snprintf(line, sizeof line, "boot %zu: the charger's power reset at %.3f s; %s\n",
                      i + 1,
                      static_cast<double>(boots[i].end_cycle) / static_cast<double>(SIM_CPU_HZ),
                      i + 1 < boots.size() ? "the board booted again"
                                           : "no virtual time left for another boot");
        text += line;
    }
    if (boots.size() > 1) {
        std::snprintf(line, sizeof line, "boots: %zu, the last ended with exit status %d\n",
                      boots.size(), boots.back().status);
        text += line;
    }
    return text;
}

}  // namespace sim::board
