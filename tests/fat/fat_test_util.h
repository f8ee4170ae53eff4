// Shared helpers of the filesystem tests: running the peer tools, building
// images, mounting them through our API, and walking trees on both sides.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_host_disk.h"

namespace fat_test {

struct RunResult {
    int status = -1;  // exit code, or -1 when the program could not run
    std::string out;  // stdout and stderr together
};

// Runs a shell command line; output captured.
RunResult run(const std::string& cmd);

// Full path of a peer program, searching PATH and the sbin folders. Fails the
// current test (loudly, naming the package to install) when it is missing.
std::string tool(const std::string& name, const std::string& package);

std::string quote(const std::string& s);

// A fresh temporary directory, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const std::string& path);

// Attaches an image file as physical drive 0 and mounts both logical drives
// (each mount's result is kept; a missing partition simply fails to mount).
class MountedImage {
  public:
    explicit MountedImage(const std::string& image, bool writable = true);
    ~MountedImage();
    FRESULT mount_result(int vol) const { return res_[vol]; }
    FATFS* fs(int vol) { return &fs_[vol]; }
    // Unmounts both drives (flushing) and detaches the file.
    void close();

  private:
    fat_host::FileDisk disk_;
    FATFS fs_[2];
    FRESULT res_[2];
    bool open_ = false;
};

// Same over a memory disk that the caller owns.
class MountedMemory {
  public:
    explicit MountedMemory(fat_host::BlockDevice* dev);
    ~MountedMemory();
    FRESULT mount(int vol);
    FATFS* fs(int vol) { return &fs_[vol]; }
    void unmount();

  private:
    FATFS fs_[2];
};

// Writes `data` to `path` through our API (create always).
FRESULT put(const std::string& path, const std::vector<uint8_t>& data, UINT chunk = 4096);
// Reads the whole file at `path` through our API.
FRESULT get(const std::string& path, std::vector<uint8_t>* data, UINT chunk = 4096);

// A tree: relative path -> contents; directories end with "/" and map to {}.
using Tree = std::map<std::string, std::vector<uint8_t>>;

// Lists the tree under `dir` (a drive path like "1:/a") through our API.
FRESULT walk(const std::string& dir, Tree* tree, int depth = 0);
// Writes `tree` below `dir` through our API.
FRESULT write_tree(const std::string& dir, const Tree& tree);
// Local folder <-> tree.
void write_local_tree(const std::string& dir, const Tree& tree);
Tree read_local_tree(const std::string& dir);

// An image with an MBR: partition 1 of `p1` sectors at 2048, partition 2 of
// the rest (when `p2` is true), both type `type`.
void make_partitioned(const std::string& image, uint64_t total_sectors, uint64_t p1, bool p2,
                      const char* type = "c");
// Formats partition `part` of a partitioned image with a peer mkfs ("fat12",
// "fat16", "fat32", "exfat").
void peer_format(const std::string& image, int part, const std::string& kind);
// Copies partition `part` out to its own file (for the checkers).
std::string extract_partition(const std::string& image, int part, const TempDir& tmp);
// Runs fsck.fat -n / fsck.exfat -n on partition `part`; true when clean.
bool peer_check(const std::string& image, int part, const std::string& kind, const TempDir& tmp,
                std::string* report);
uint64_t partition_offset(const std::string& image, int part);

}  // namespace fat_test
