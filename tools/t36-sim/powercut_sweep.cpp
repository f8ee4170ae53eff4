#include "powercut_sweep.h"

#include <fcntl.h>
#include <sim/board/models.h>
#include <sim/board/power_cut.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using sim::board::CutPoint;
using sim::board::WriteOp;
using sim::board::WriteUnit;

namespace {

// ---- Host helpers ------------------------------------------------------------------

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Shell {
    int status = -1;
    std::string out;
};

Shell sh(const std::string& command) {
    Shell r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return r;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Copies [offset, offset + length) of `src` to a new file `dst`, keeping holes.
bool copy_range(const std::string& src, uint64_t offset, uint64_t length, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY);
    if (in < 0) return false;
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = ::ftruncate(out, static_cast<off_t>(length)) == 0;
    off_t at = static_cast<off_t>(offset);
    const off_t end = static_cast<off_t>(offset + length);
    while (ok && at < end) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= end) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        loff_t in_off = data, out_off = data - static_cast<off_t>(offset);
        size_t left = static_cast<size_t>(hole - data);
        while (ok && left > 0) {
            const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, left, 0);
            if (n <= 0) ok = false;
            left -= n > 0 ? static_cast<size_t>(n) : left;
        }
        at = hole;
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    return ok;
}

bool copy_file(const std::string& src, const std::string& dst) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return false;
    return copy_range(src, 0, static_cast<uint64_t>(st.st_size), dst);
}

// ---- Card checks -------------------------------------------------------------------

struct Check {
    std::vector<std::string> findings;
    std::vector<std::string> tolerated;
    std::string summary() const {
        if (!findings.empty()) return "FINDING";
        return tolerated.empty() ? "clean" : "tolerated";
    }
};

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// fsck.fat -n: lost clusters, FAT copies differing (it then uses the first),
// a wrong FSInfo free count and a chain longer than its file (clusters
// allocated past the file's end: lost clusters still linked to it, which
// fsck frees the same way) are tolerated; every other message is not.
void classify_fsck_fat(const std::string& out, Check* check) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || has(line, "fsck.fat ") || has(line, "Leaving filesystem unchanged") ||
            has(line, " files, ") || has(line, "  Using first FAT.") ||
            has(line, "  Auto-correcting.") || has(line, "  Truncating file to ") ||
            line[0] == '/') {  // the file the next message is about
            continue;
        }
        if (has(line, "cluster chain length is > ")) {
            check->tolerated.push_back("fsck: chain longer than its file");
        } else if (has(line, "Reclaimed ") && has(line, "unused cluster")) {
            check->tolerated.push_back("fsck: lost clusters");
        } else if (has(line, "FATs differ but appear to be intact")) {
            check->tolerated.push_back("fsck: FAT copies differ");
        } else if (has(line, "Free cluster summary wrong")) {
            check->tolerated.push_back("fsck: FSInfo free count");
        } else {
            check->findings.push_back("fsck: " + line);
        }
    }
}

// fsck.exfat -n: a chain longer than its file or directory (the clusters a
// growth allocated before the entry took the new size) is tolerated, with
// the summary lines it brings; every other message is not.
void classify_fsck_exfat(const Shell& r, Check* check) {
    std::istringstream in(r.out);
    std::string line;
    bool tolerated_only = true;
    while (std::getline(in, line)) {
        if (line.empty() || has(line, "exfatprogs version") || has(line, ": clean.") ||
            has(line, ": corrupted. directories ") || has(line, "files corrupted ")) {
            continue;
        }
        if (has(line, "ERROR: ") && has(line, "more clusters are allocated. truncate to")) {
            check->tolerated.push_back("fsck: chain longer than its file");
        } else {
            tolerated_only = false;
            check->findings.push_back("fsck: " + line);
        }
    }
    if (r.status != 0 && check->findings.empty() && !tolerated_only) {
        check->findings.push_back("fsck.exfat exit status " + std::to_string(r.status));
    }
}

// Whether our check's "needs N clusters, chain has M" says M > N.
bool chain_longer(const std::string& what) {
    const size_t needs = what.find("needs ");
    const size_t chain = what.find(" clusters, chain has ");
    if (needs == std::string::npos || chain == std::string::npos || chain < needs) return false;
    const unsigned long n = std::strtoul(what.c_str() + needs + 6, nullptr, 10);
    const unsigned long m = std::strtoul(what.c_str() + chain + 21, nullptr, 10);
    return m > n;
}

// Partition 2 of the card image ("/ext"): start and size in sectors.
bool ext_partition(const std::string& card, uint64_t* start, uint64_t* sectors) {
    std::ifstream in(card, std::ios::binary);
    uint8_t mbr[512];
    if (!in.read(reinterpret_cast<char*>(mbr), sizeof mbr)) return false;
    const uint8_t* e = mbr + 446 + 16;
    auto ld = [](const uint8_t* p) {
        return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
    };
    *start = ld(e + 8);
    *sectors = ld(e + 12);
    return e[4] != 0 && *sectors != 0;
}

// fsck of /ext and `t36-card check` of the whole card.
Check check_card(const std::string& card, const std::string& work, const std::string& t36_card) {
    Check check;
    uint64_t start = 0, sectors = 0;
    const std::string part = work + "/ext.part";
    if (!ext_partition(card, &start, &sectors) ||
        !copy_range(card, start * 512, sectors * 512, part)) {
        check.findings.push_back("no /ext partition to check");
        return check;
    }
    char oem[8] = {};
    {
        std::ifstream in(part, std::ios::binary);
        in.seekg(3);
        in.read(oem, sizeof oem);
    }
    const bool exfat = std::memcmp(oem, "EXFAT   ", 8) == 0;
    if (exfat) {
        classify_fsck_exfat(sh("fsck.exfat -n " + quote(part)), &check);
        if (!check.tolerated.empty()) {
            // What is tolerated must be what fsck repairs, leaving a clean volume.
            sh("fsck.exfat -y " + quote(part));
            const Shell again = sh("fsck.exfat -n " + quote(part));
            if (again.status != 0) {
                check.findings.push_back("fsck: still not clean after its repair: " + again.out);
            }
        }
    } else {
        classify_fsck_fat(sh("fsck.fat -n " + quote(part)).out, &check);
        if (!check.tolerated.empty()) {
            // What is tolerated must be what fsck repairs, leaving a clean volume.
            sh("fsck.fat -a " + quote(part));
            const Shell again = sh("fsck.fat -n " + quote(part));
            if (again.status != 0) {
                check.findings.push_back("fsck: still not clean after its repair: " + again.out);
            }
        }
    }
    ::unlink(part.c_str());
    const Shell r = sh(quote(t36_card) + " check " + quote(card));
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("PROBLEM: ");
        if (at == std::string::npos) continue;
        const std::string what = line.substr(at + 9);
        if (has(what, "lost cluster")) {
            check.tolerated.push_back("check: lost clusters");
        } else if (has(what, "the two FAT copies differ")) {
            check.tolerated.push_back("check: FAT copies differ");
        } else if (has(what, "FSInfo free count")) {
            check.tolerated.push_back("check: FSInfo free count");
        } else if (chain_longer(what)) {
            check.tolerated.push_back("check: chain longer than its file");
        } else {
            check.findings.push_back("check: " + line);
        }
    }
    // 2: problems found (listed above); anything else but 0: the check could not run.
    if (r.status != 0 && r.status != 2) check.findings.push_back("t36-card check failed: " + r.out);
    return check;
}

// The /ext tree with the CRC-32 and size of every file, one line each.
std::string ext_listing(const std::string& card, const std::string& work,
                        const std::string& t36_card) {
    const std::string out = work + "/ext.get";
    fs::remove_all(out);
    const Shell r = sh(quote(t36_card) + " get " + quote(card + ":/ext") + " " + quote(out));
    if (r.status != 0) return "cannot read /ext: " + r.out;
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string rel = fs::relative(e.path(), out).string();
        if (e.is_directory()) {
            lines.push_back(rel + "/");
            continue;
        }
        const std::string data = read_text(e.path().string());
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        char tail[48];
        std::snprintf(tail, sizeof tail, " %zu %08lx", data.size(), crc);
        lines.push_back(rel + tail);
    }
    fs::remove_all(out);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// ---- Boots -------------------------------------------------------------------------

enum class Outcome { Success, Failure, Crash, Hang };
const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Success:
            return "success";
        case Outcome::Failure:
            return "failure";
        case Outcome::Crash:
            return "crash";
        case Outcome::Hang:
            return "hang";
    }
    return "?";
}

Outcome boot(const std::string& self, const std::string& scenario, const std::string& log,
             uint64_t limit_ms) {
    const Shell r = sh(quote(self) + " --scenario " + quote(scenario) + " --until reset --limit " +
                       std::to_string(limit_ms) + "ms");
    write_text(log, r.out);
    if (r.status == 4 || has(r.out, "[CRASH]")) return Outcome::Crash;
    if (r.status == 2 || has(r.out, "Stage 13, progress")) return Outcome::Failure;
    if (r.status == 0 && has(r.out, "Stage 12, progress 100")) return Outcome::Success;
    return Outcome::Hang;
}

// ---- Choosing cuts -------------------------------------------------------------------

bool parse_list(const std::string& text, size_t count, std::vector<size_t>* out) {
    std::istringstream in(text);
    std::string item;
    std::set<size_t> chosen;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        char* end = nullptr;
        const unsigned long a = std::strtoul(item.c_str(), &end, 10);
        unsigned long b = a;
        if (*end == '-') b = std::strtoul(end + 1, &end, 10);
        if (*end != 0 || b < a) return false;
        for (unsigned long i = a; i <= b && i < count; i++) chosen.insert(i);
    }
    out->assign(chosen.begin(), chosen.end());
    return true;
}

// The fixed subset: every single-block card write (metadata), flash erase
// and commit landed, the first and last cut of each stage, and every
// `stride`-th cut of the multi-block card writes and programming units. A
// cut before a write leaves what the cut after the previous one leaves, so
// of those writes only the cut after each is taken.
std::vector<size_t> subset_points(const std::vector<WriteOp>& ops, const std::vector<CutPoint>& all,
                                  unsigned stride) {
    std::set<size_t> chosen;
    std::map<int, std::pair<size_t, size_t>> stages;  // first, last cut
    size_t data_cuts = 0;
    for (size_t i = 0; i < all.size(); i++) {
        const WriteOp& op = ops[all[i].op];
        auto it = stages.find(op.stage);
        if (it == stages.end()) {
            stages[op.stage] = {i, i};
        } else {
            it->second.second = i;
        }
        const bool single = op.kind == WriteUnit::CardBlock && op.units == 1;
        if (single || op.kind == WriteUnit::FlashErase || op.kind == WriteUnit::SiwxCommit) {
            if (all[i].done == op.units) chosen.insert(i);
        } else if (data_cuts++ % stride == 0) {
            chosen.insert(i);
        }
    }
    for (const auto& [stage, range] : stages) {
        chosen.insert(range.first);
        chosen.insert(range.second);
    }
    return std::vector<size_t>(chosen.begin(), chosen.end());
}

// ---- The sweep -----------------------------------------------------------------------

struct Paths {
    std::string work, base_card, flash0, state0, ops, clean;
    std::string point(size_t n) const { return work + "/cut" + std::to_string(n); }
};

// The scenario text a run of `dir` uses: the user's lines, then its files.
std::string scenario_for(const SweepOptions& o, const std::string& dir) {
    return o.scenario_text + "\ncard = " + dir + "/card.img\nflash = " + dir +
           "/flash.bin\nstate = " + dir + "/state.bin\nsiwx917_store_dir = " + dir + "/store\n";
}

sim::board::Scenario run_scenario(const SweepOptions& o, const std::string& dir,
                                  const std::string& card) {
    sim::board::Scenario s = o.scenario;
    s.card_path = card;
    s.card_in_memory = true;
    s.flash_path = dir + "/flash.bin";
    s.state_path = dir + "/state.bin";
    if (!s.siwx917) s.siwx917.emplace();
    s.siwx917->store_dir = dir + "/store";
    s.until = sim::board::Until{};
    return s;
}

void prepare_run_dir(const Paths& p, const std::string& dir) {
    fs::create_directories(dir + "/store");
    if (fs::exists(p.flash0)) {
        copy_file(p.flash0, dir + "/flash.bin");
        if (fs::exists(p.flash0 + ".ecc")) copy_file(p.flash0 + ".ecc", dir + "/flash.bin.ecc");
    }
    if (fs::exists(p.state0)) copy_file(p.state0, dir + "/state.bin");
}

// The clean run, in a child: the operations and the end state.
bool clean_run(const SweepOptions& o, const Paths& p, uint64_t* end_cycle) {
    prepare_run_dir(p, p.clean);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sim::board::Board board(run_scenario(o, p.clean, p.base_card));
        sim::board::WriteRecorder recorder;
        recorder.attach(board);
        sim::board::RunReport report = board.run();
        bool ok = board.models().card->save_image(p.clean + "/card.img") &&
                  write_text(p.ops, sim::board::format_ops(recorder.ops())) &&
                  write_text(p.clean + "/console.log", report.console) &&
                  write_text(p.clean + "/end", std::to_string(report.end_cycle));
        const bool done = report.exit_status() == 0 &&
                          report.console.find("Stage 12, progress 100") != std::string::npos;
        ::_exit(ok && done ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *end_cycle = std::strtoull(read_text(p.clean + "/end").c_str(), nullptr, 10);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct CutResult {
    size_t number;
    std::string line;
    bool finding;
};

}  // namespace

int run_powercut_sweep(const SweepOptions& o) {
    const auto wall_start = std::chrono::steady_clock::now();
    Paths p;
    bool keep = !o.work_dir.empty();
    if (keep) {
        p.work = fs::absolute(o.work_dir).string();
        fs::create_directories(p.work);
    } else {
        char tmpl[] = "/tmp/t36-sweep-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::perror("t36-sim: temporary folder");
            return 1;
        }
        p.work = tmpl;
    }
    p.base_card = p.work + "/base.img";
    p.flash0 = p.work + "/flash0.bin";
    p.state0 = p.work + "/state0.bin";
    p.ops = p.work + "/ops.txt";
    p.clean = p.work + "/clean";
    const std::string t36_card = (fs::path(o.self).parent_path() / "t36-card").string();

    auto cleanup = [&]() {
        if (!keep) fs::remove_all(p.work);
    };
    if (!copy_file(o.scenario.card_path, p.base_card)) {
        std::fprintf(stderr, "t36-sim: cannot copy the card image %s\n",
                     o.scenario.card_path.c_str());
        cleanup();
        return 1;
    }
    if (!o.scenario.flash_path.empty() && fs::exists(o.scenario.flash_path)) {
        copy_file(o.scenario.flash_path, p.flash0);
        if (fs::exists(o.scenario.flash_path + ".ecc"))
            copy_file(o.scenario.flash_path + ".ecc", p.flash0 + ".ecc");
    }
    if (!o.scenario.state_path.empty() && fs::exists(o.scenario.state_path)) {
        copy_file(o.scenario.state_path, p.state0);
    }

    uint64_t clean_end = 0;
    if (!clean_run(o, p, &clean_end)) {
        std::fprintf(stderr, "t36-sim: the clean run did not complete the update (console in %s)\n",
                     (p.clean + "/console.log").c_str());
        if (!keep) std::fputs(read_text(p.clean + "/console.log").c_str(), stderr);
        cleanup();
        return 1;
    }
    std::vector<WriteOp> ops;
    sim::board::parse_ops(read_text(p.ops), &ops);
    const std::vector<CutPoint> all = sim::board::all_cut_points(ops);
    const std::string clean_ext = ext_listing(p.clean + "/card.img", p.clean, t36_card);
    write_text(p.clean + "/ext.txt", clean_ext);

    std::vector<size_t> chosen;
    unsigned subset_stride = o.subset_stride;
    if (!o.points.empty()) {
        if (!parse_list(o.points, all.size(), &chosen)) {
            std::fprintf(stderr, "t36-sim: --points takes numbers and ranges (3,10-20)\n");
            cleanup();
            return 1;
        }
    } else if (o.subset) {
        if (subset_stride == 0) subset_stride = 16;
        chosen = subset_points(ops, all, subset_stride);
    } else {
        for (size_t i = 0; i < all.size(); i += o.stride ? o.stride : 1) chosen.push_back(i);
    }
    size_t per_kind[4] = {};
    for (const WriteOp& op : ops) per_kind[op.kind]++;
    std::printf(
        "powercut sweep: %zu write operations (%zu card commands, %zu flash erases, %zu "
        "programming units, %zu SiWx917 commits), %zu cuts, %zu chosen",
        ops.size(), per_kind[WriteUnit::CardBlock], per_kind[WriteUnit::FlashErase],
        per_kind[WriteUnit::FlashProgram], per_kind[WriteUnit::SiwxCommit], all.size(),
        chosen.size());
    if (o.subset && o.points.empty()) std::printf(" (subset, data-write stride %u)", subset_stride);
    if (o.scenario.powercut_torn_blocks) std::printf(", torn blocks");
    std::printf(", %u jobs\n", o.jobs);
    std::fflush(stdout);

    // Each boot may take three times the clean run, at least a minute.
    const uint64_t limit_ms = std::max<uint64_t>(60000, 3 * clean_end / SIM_CYCLES_PER_MS);
    const std::string clean_flash = read_text(p.clean + "/flash.bin");

    std::vector<CutPoint> points;
    for (size_t i : chosen) points.push_back(all[i]);
    const std::string run2 = p.work + "/run";
    prepare_run_dir(p, run2);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sim::board::Board board(run_scenario(o, run2, p.base_card));
        auto files = [&](size_t index) {
            const std::string dir = p.point(chosen[index]);
            fs::create_directories(dir);
            return sim::board::CutFiles{dir + "/card.img", dir + "/flash.bin", dir + "/state.bin",
                                        dir + "/store"};
        };
        auto work = [&](size_t index, bool diverged) {
            const size_t number = chosen[index];
            const CutPoint cut = all[number];
            const WriteOp& op = ops[cut.op];
            const std::string dir = p.point(number);
            write_text(dir + "/scenario.txt", scenario_for(o, dir));
            std::vector<std::string> findings;
            if (diverged) findings.push_back("the run's writes diverged from the clean run's");
            std::vector<std::string> tolerated;
            std::string checks;
            auto take = [&](const Check& c, const char* when) {
                for (const auto& f : c.findings) findings.push_back(std::string(when) + ": " + f);
                for (const auto& t : c.tolerated) tolerated.push_back(t);
                checks += std::string(checks.empty() ? "" : " ") + when + "=" + c.summary();
            };
            take(check_card(dir + "/card.img", dir, t36_card), "cut");
            // A cut after the session file's removal, before the restart,
            // leaves what a successful update leaves at its reset (the
            // pointer file and the package stay, the session file is gone):
            // an updater started again on that card runs the whole update
            // with every payload on, as after any success. So such a cut
            // must leave exactly the clean run's end state; the re-run the
            // sweep then boots is accepted and its flash reported, not
            // counted as a finding.
            const bool completed =
                op.stage == 12 &&
                sh(quote(t36_card) + " ls " + quote(dir + "/card.img:/ext/.update_session.json"))
                        .status != 0;
            if (completed && (read_text(dir + "/flash.bin") != clean_flash ||
                              fs::exists(dir + "/flash.bin.ecc") ||
                              ext_listing(dir + "/card.img", dir, t36_card) != clean_ext)) {
                findings.push_back(
                    "the cut after the session file's removal differs from the clean run's end");
            }
            int boots = 0;
            Outcome outcome = Outcome::Hang;
            Outcome first = Outcome::Hang;
            while (boots < 3) {
                boots++;
                outcome = boot(o.self, dir + "/scenario.txt",
                               dir + "/boot" + std::to_string(boots) + ".log", limit_ms);
                if (boots == 1) first = outcome;
                take(check_card(dir + "/card.img", dir, t36_card),
                     ("boot" + std::to_string(boots)).c_str());
                if (outcome == Outcome::Success || outcome == Outcome::Failure) break;
            }
            if (first != Outcome::Success) {
                findings.push_back(std::string("first boot after the cut: ") + outcome_name(first));
            }
            const std::string flash = read_text(dir + "/flash.bin");
            const bool ecc_left = fs::exists(dir + "/flash.bin.ecc");
            const bool flash_same = flash == clean_flash && !ecc_left;
            if (!flash_same && !completed) findings.push_back("flash differs from the clean run's");
            const std::string ext = ext_listing(dir + "/card.img", dir, t36_card);
            const bool ext_same = ext == clean_ext;
            if (!ext_same) {
                write_text(dir + "/ext.txt", ext);
                findings.push_back("/ext differs from the clean run's (see ext.txt)");
            }
            std::sort(tolerated.begin(), tolerated.end());
            tolerated.erase(std::unique(tolerated.begin(), tolerated.end()), tolerated.end());
            char head[200];
            std::snprintf(head, sizeof head,
                          "cut %zu: %s op %u (at %llu, %u of %u), stage %d, %d boot(s), %s;",
                          number, sim::board::write_kind_name(op.kind), cut.op,
                          static_cast<unsigned long long>(op.address), cut.done, op.units, op.stage,
                          boots, outcome_name(outcome));
            const char* flash_text =
                flash_same  ? "same"
                : completed ? "differs (re-run from the clean run's end state, accepted)"
                            : "DIFFERS";
            std::string line = std::string(head) + " " + checks + "; flash " + flash_text +
                               "; /ext " + (ext_same ? "same" : "DIFFERS");
            if (!tolerated.empty()) {
                line += "; tolerated:";
                for (const auto& t : tolerated) line += " [" + t + "]";
            }
            for (const auto& f : findings) line += "\n    FINDING " + f;
            write_text(dir + "/result.txt",
                       std::string(findings.empty() ? "0 " : "1 ") + line + "\n");
            // Keep the files of a cut with a finding; drop the others.
            if (findings.empty()) {
                for (const char* f : {"card.img", "flash.bin", "flash.bin.ecc", "state.bin"})
                    ::unlink((dir + "/" + f).c_str());
            }
            return 0;
        };
        sim::board::PowerCutter cutter(board, ops, points, files, work, o.jobs, run2 + "/store");
        cutter.set_torn_blocks(o.scenario.powercut_torn_blocks);
        board.run();
        cutter.wait_all();
        // Cuts the run never reached (it ended before them).
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);

    size_t findings = 0, tolerated_cuts = 0;
    for (size_t number : chosen) {
        const std::string text = read_text(p.point(number) + "/result.txt");
        if (text.empty()) {
            std::printf("cut %zu: FINDING the cut was never reached or its child died\n", number);
            findings++;
            continue;
        }
        const bool finding = text[0] == '1';
        findings += finding ? 1 : 0;
        if (text.find("tolerated:") != std::string::npos) tolerated_cuts++;
        if (finding || o.verbose) std::fputs(text.c_str() + 2, stdout);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf(
        "powercut sweep: %zu cuts, %zu with findings, %zu with tolerated findings; "
        "clean run %.3f s virtual; %.1f s wall (%.3f s per cut)\n",
        chosen.size(), findings, tolerated_cuts, static_cast<double>(clean_end) / SIM_CPU_HZ, wall,
        chosen.empty() ? 0.0 : wall / static_cast<double>(chosen.size()));
    if (findings && !keep) {
        std::printf("(run again with --work DIR to keep the files of the cuts with findings)\n");
    }
    cleanup();
    return findings ? 1 : 0;
}
