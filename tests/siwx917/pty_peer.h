// A program run on the slave side of a pseudo-terminal, as the peer of a
// serial protocol: it has the terminal as its controlling terminal, stdin and
// stdout, and runs in a directory of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace t36_test {

class PtyPeer {
  public:
    PtyPeer(const std::vector<std::string>& argv, const std::string& directory);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool started() const { return pid_ > 0; }
    // Writes everything; false if the terminal is gone.
    bool write(const uint8_t* data, size_t size);
    // Waits at most `guard_ms` for output (a guard against a hung peer, not a
    // timing check); empty when nothing came.
    std::vector<uint8_t> read(int guard_ms);
    // Waits for the program to end (killing it after `guard_ms`); its exit status.
    int wait(int guard_ms);

  private:
    int master_ = -1;
    pid_t pid_ = -1;
};

// A fresh directory under the temporary folder; removed with its files.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // The regular files in it.
    std::vector<std::string> files() const;

  private:
    std::string path_;
};

std::vector<uint8_t> read_file(const std::string& path);

}  // namespace t36_test
