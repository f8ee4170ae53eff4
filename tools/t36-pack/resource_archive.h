// The resource archive of a package, written as a stream: the folder's
// entries and its Manifest, a ustar writer, and the container (plain tar,
// gzip or heatshrink) the bytes pass through on their way to the file. The
// memory it takes does not depend on the size of the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace t36pack {

// Receives bytes as they are produced; returns false when they cannot be kept.
using Sink = std::function<bool(const uint8_t* data, size_t size)>;

// One entry of the resource folder, in archive order.
struct ResourceItem {
    std::string name;             // "/"-separated; a directory's ends with "/"
    std::filesystem::path local;  // the file to read (empty for directories)
    bool directory = false;
    uint64_t size = 0;
};

// The folder's entries (directories before what they hold, sorted by name)
// and the text of its Manifest; every file is read once for its MD5. A
// symbolic link inside the folder is an entry under its own name with its
// target's contents; a link that leads out of the folder, loops or points
// nowhere is refused, naming the link.
bool resource_plan(const std::string& folder, uint64_t timestamp, std::vector<ResourceItem>* items,
                   std::string* manifest, std::string* error);

// ustar archive writer: headers, data padded to 512-byte blocks, two end
// blocks, and records of 10 blocks as tar writes them.
class TarWriter {
  public:
    explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}
    // Fails (`error` set) for a name that does not fit a ustar header.
    bool add_header(const std::string& name, uint64_t size, bool directory, std::string* error);
    bool add_data(const uint8_t* data, size_t size);
    bool end_file();  // pads the file's data to its block
    bool finish();
    uint64_t written() const { return written_; }

  private:
    bool emit(const uint8_t* data, size_t size);
    Sink sink_;
    uint64_t written_ = 0;
};

// The container around the tar bytes, written to `out` as they come.
class ArchiveStream {
  public:
    enum class Kind { Plain, Gzip, Heatshrink };
    // For Heatshrink, `window` and `lookahead` must be valid parameters.
    ArchiveStream(Kind kind, uint8_t window, uint8_t lookahead, Sink out);
    ~ArchiveStream();
    ArchiveStream(const ArchiveStream&) = delete;
    ArchiveStream& operator=(const ArchiveStream&) = delete;
    bool write(const uint8_t* data, size_t size);
    bool finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes the Manifest and then every item through `tar`, reading the files
// in pieces; `progress` gets the number of file bytes read so far.
bool resource_archive_write(const std::vector<ResourceItem>& items, const std::string& manifest,
                            TarWriter* tar, const std::function<void(uint64_t)>& progress,
                            std::string* error);

}  // namespace t36pack
