// The storage service on the virtual board: boots the firmware with a small
// service table (the real "StorageSrv", a stand-in "PowerSrv" that publishes
// the "power" record, and a client service that runs the test body), with a
// card image in the SD slot. Each boot runs in a child process, because the
// firmware keeps static state from one boot to the next (disk driver
// registrations, the descriptor registry).
//
// Host helpers beside it build card images with the peer tools (sfdisk,
// mkfs.fat, mkfs.exfat, mtools) and check them (fsck.fat, fsck.exfat).
#pragma once

#include <gtest/gtest.h>
#include <power/power_service/power.h>
#include <sim/cpu.h>
#include <sim/sdcard/card.h>
#include <storage/storage.h>
#include <vornel.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace storage_test {

// ---- Child processes -----------------------------------------------------------

// Runs `fn` in a forked child. The child's gtest failures are printed by the
// child as they happen; the parent records one failure naming the child if
// any occurred (or if it crashed). `fn` returns text for the parent.
struct ChildResult {
    bool ok = false;
    std::string text;
};
ChildResult in_child(const std::function<std::string()>& fn);

// ---- Board -----------------------------------------------------------------------

struct BoardSpec {
    std::string image;  // card image; empty: the slot is empty
    sim::sdcard::CardKind kind = sim::sdcard::CardKind::Sdhc;
    // Runs on the client thread (app id "update_executor") with the service
    // handle; the run ends when it returns.
    std::function<void(Storage*)> body;
    // Replaces the real storage service (a test double serving the queue).
    TokaThreadCallback storage_entry = nullptr;
    uint64_t limit_ms = 600000;
    // Called in the child before the boot, with the card (null when the slot
    // is empty): arm faults, reset counters.
    std::function<void(sim::sdcard::Card*)> before;
    // Called in the child after the run; its text is returned to the parent.
    std::function<std::string(sim::sdcard::Card*)> after;
};

struct BoardResult {
    bool child_ok = false;
    SimOutcome outcome = SimOutcome::Halt;
    std::string end_reason;
    std::string console;
    std::string after;           // what BoardSpec::after returned
    uint64_t card_clock_hz = 0;  // the SD bus clock at the end of the run
    uint32_t bus_width = 0;
};

BoardResult boot(const BoardSpec& spec);

// The console lines of one tag, as "message" texts.
std::vector<std::string> log_messages(const std::string& console, const std::string& tag);

// From the client thread: has the power stand-in publish `type` on its
// thread. Returns whether every subscriber returned within `timeout_ms`.
bool power_publish(PowerEventType type, uint32_t timeout_ms);

// ---- Client thread helpers -----------------------------------------------------------

// Whole file through storage_file_read in `chunk`-byte calls; `error` gets the
// handle's error when the open or a read fails.
std::vector<uint8_t> client_read(Storage* storage, const std::string& path,
                                 FS_Error* error = nullptr, size_t chunk = 65536);
// Creates (or truncates) `path` and writes `data` in `chunk`-byte calls.
bool client_write(Storage* storage, const std::string& path, const std::vector<uint8_t>& data,
                  size_t chunk = 65536);
// Every entry below `root`, relative to it: files with their contents,
// directories with a trailing "/" and no contents.
using Tree = std::map<std::string, std::vector<uint8_t>>;
Tree client_tree(Storage* storage, const std::string& root);
// The same of a host directory.
Tree host_tree(const std::string& root);
// Writes a tree under `root` through the storage API (directories first).
bool client_put_tree(Storage* storage, const std::string& root, const Tree& tree);

// ---- Host side: images and peer tools -------------------------------------------------

struct RunResult {
    int status = -1;
    std::string out;  // stdout and stderr together
};
RunResult sh(const std::string& command);
// Full path of a peer tool; fails the test loudly (naming the package) when missing.
std::string tool(const std::string& name, const std::string& package);
std::string quote(const std::string& text);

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
void write_host_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_host_file(const std::string& path);

enum class Fs { None, Fat12, Fat16, Fat32, Exfat };

struct Partition {
    Fs fs = Fs::None;
    uint32_t sectors = 0;      // size; 0 for the second one: the rest of the card
    std::string mkfs_options;  // extra options for mkfs.fat / mkfs.exfat
    uint32_t start = 0;        // filled in by make_card
};

// A card image of `card_mib` MiB with an MBR holding the partitions (first at
// sector 2048, 1 MiB aligned), each formatted with its tool. Sparse.
struct CardImage {
    std::string path;
    std::vector<Partition> partitions;
    // mtools' image argument for partition n (0-based).
    std::string mtools_image(size_t n) const;
};
CardImage make_card(const std::string& path, uint32_t card_mib, std::vector<Partition> partitions);
// Partition n copied out into a file of its own (for fsck, which takes no offset).
std::string extract_partition(const CardImage& card, size_t n, const std::string& out);
// fsck.fat -n or fsck.exfat -n on partition n.
RunResult fsck_partition(const CardImage& card, size_t n, Fs fs, const std::string& scratch);

}  // namespace storage_test
